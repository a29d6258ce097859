#pragma once
// The receipt records: a request for a receipt, and a reply (read or delivery receipt).
#include <cstdint>
#include <memory>
#include <string>

#include "im/store/TLMessage.h"

class TLReceiptBase {
  public:
    virtual ~TLReceiptBase() = default;
    const std::string& from() const { return from_; }
    void setFrom(const std::string& v) { from_ = v; }
    const std::string& to() const { return to_; }
    void setTo(const std::string& v) { to_ = v; }
    const std::string& chatId() const { return chatId_; }
    void setChatId(const std::string& v) { chatId_ = v; }
    bool isGroup() const { return isGroup_; }
    void setIsGroup(bool v) { isGroup_ = v; }
    int64_t timestamp() const { return timestamp_; }
    void setTimestamp(int64_t v) { timestamp_ = v; }

  private:
    std::string from_;
    std::string to_;
    std::string chatId_;
    bool isGroup_ = false;
    int64_t timestamp_ = 0;
};

class TLReceiptReq : public TLReceiptBase {
  public:
    // From the message's sender to its receiver, about its id; null for null.
    static std::shared_ptr<TLReceiptReq> createFromMessage(const std::shared_ptr<TLMessage>& m) {
        if (!m) return nullptr;
        auto r = std::make_shared<TLReceiptReq>();
        r->setFrom(m->from());
        r->setTo(m->to());
        r->setChatId(m->messageId());
        return r;
    }
};

class TLReceiptResp : public TLReceiptBase {
  public:
    // Addressed back to the message's sender; null for null.
    static std::shared_ptr<TLReceiptResp> createFromMessage(const std::shared_ptr<TLMessage>& m) {
        if (!m) return nullptr;
        auto r = std::make_shared<TLReceiptResp>();
        r->setFrom(m->to());
        r->setTo(m->from());
        r->setChatId(m->messageId());
        r->setIsAnonymous(m->isAnonymous());
        return r;
    }
    // Not kept in the store.
    bool isAnonymous() const { return isAnonymous_; }
    void setIsAnonymous(bool v) { isAnonymous_ = v; }

  private:
    bool isAnonymous_ = false;
};
