/*
 * Keeps the data of one chat message receipt and declares the two record kinds that write it as a
 * stanza or read it from one, along with predicates that classify message stanzas. The base class
 * holds the fields, and each derived class adds its own stanza form and its own tests. The create
 * functions return a record for whatever message they are given, so a caller runs the matching
 * test first to know that the message is a receipt.
 */
#pragma once
// Receipt records of chat messages, and the predicates that sort message stanzas.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/xmpp/Element.h"

// Used both to write receipt children and to find them, so an "acked" element outside this
// namespace is not taken for a receipt.
inline constexpr const char* kXMPPReceiptsNamespace = "urn:xmpp:receipts";

class XMPPReceipt {
  public:
    virtual ~XMPPReceipt() = default;
    const std::string& fromJid() const { return fromJid_; }
    void setFromJid(const std::string& v) { fromJid_ = v; }
    const std::string& toJid() const { return toJid_; }
    void setToJid(const std::string& v) { toJid_ = v; }
    // The id of the message the receipt is about.
    const std::string& chatId() const { return chatId_; }
    void setChatId(const std::string& v) { chatId_ = v; }
    bool isGroup() const { return isGroup_; }
    void setIsGroup(bool v) { isGroup_ = v; }
    int64_t timestamp() const { return timestamp_; }
    void setTimestamp(int64_t v) { timestamp_ = v; }
    bool isAnonymous() const { return isAnonymous_; }
    void setIsAnonymous(bool v) { isAnonymous_ = v; }
    // Filled from the sender's resource when an anonymous message has an "acked" or "delivery"
    // child.
    const std::string& anonymousNick() const { return anonymousNick_; }
    void setAnonymousNick(const std::string& v) { anonymousNick_ = v; }

    // The base record has no stanza form and gives null, so code holding an XMPPReceipt pointer
    // has to check the result.
    virtual platform::xmpp::ElementPtr toXMPPMessage() const { return nullptr; }

  private:
    std::string fromJid_, toJid_, chatId_;
    bool isGroup_ = false;
    int64_t timestamp_ = 0;
    bool isAnonymous_ = false;
    std::string anonymousNick_;
};

class XMPPReceiptReq : public XMPPReceipt {
  public:
    platform::xmpp::ElementPtr toXMPPMessage() const override;
    static std::shared_ptr<XMPPReceiptReq> createFromXMPPMessage(
        const platform::xmpp::Element& message);
    static bool isXMPPReceiptReq(const platform::xmpp::Element& message);
};

// The three tests can overlap: a message with both "acked" and "delivery" passes the read test and
// the delivered test.
class XMPPReceiptResp : public XMPPReceipt {
  public:
    platform::xmpp::ElementPtr toXMPPMessage() const override;
    static std::shared_ptr<XMPPReceiptResp> createFromXMPPMessage(
        const platform::xmpp::Element& message);
    static bool isXMPPReceiptHasReadResp(const platform::xmpp::Element& message);
    static bool isXMPPMessageSendSuccessResp(const platform::xmpp::Element& message);
    static bool isXMPPReceiptHasDeliveredResp(const platform::xmpp::Element& message);
};

// Predicates on message stanzas.
namespace XMPPMessagePredicates {
bool isGroupchatMessage(const platform::xmpp::Element& m);
// "normal", or no type at all (a message's type defaults to normal).
bool isNormalStateMessage(const platform::xmpp::Element& m);
bool isChatStateMessage(const platform::xmpp::Element& m);
bool isEncryptMessage(const platform::xmpp::Element& m);
bool isAnonymousChat(const platform::xmpp::Element& m);
bool isOfflineMessage(const platform::xmpp::Element& m);
// Room messages.
bool isGroupChatMessage(const platform::xmpp::Element& m);
bool isGroupChatMessageWithBody(const platform::xmpp::Element& m);
bool isGroupChatMessageWithSubject(const platform::xmpp::Element& m);
bool isGroupChatChangeRoomSubjectErrorMessage(const platform::xmpp::Element& m);
}  // namespace XMPPMessagePredicates
