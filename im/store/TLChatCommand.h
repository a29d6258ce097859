/*
 * Keeps the command in an internal object made by the constructor and forwards the command text,
 * the body link and the description to it.
 */
#pragma once
// A command as chat content. Its parameters are not carried: params() is always null.
#include "im/store/TLChatObjectInternal.h"

class TLChatCommand : public ITLChatObject {
  public:
    TLChatCommand() : internal_(std::make_shared<TLChatCommandInternal>()) {}
    static std::shared_ptr<TLChatCommand> create() { return std::make_shared<TLChatCommand>(); }

    // The object this facade itself writes to, so a command set through either one is seen through
    // both.
    const std::shared_ptr<TLChatCommandInternal>& internal() const { return internal_; }
    std::string cmd() const { return internal_->cmd(); }
    void setCmd(const std::string& cmd) { internal_->setCmd(cmd); }
    nlohmann::ordered_json params() const { return nullptr; }
    void setParams(const nlohmann::ordered_json&) {}

    std::shared_ptr<ITLMessageBody> messageBody() const override {
        return internal_->messageBody();
    }
    void setMessageBody(const std::shared_ptr<ITLMessageBody>& body) override {
        internal_->setMessageBody(body);
    }
    std::string description() const override { return internal_->description(); }

  private:
    // Filled by the constructor, so the forwards use it without a null check.
    std::shared_ptr<TLChatCommandInternal> internal_;
};
