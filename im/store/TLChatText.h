/*
 * Wraps a shared TLChatTextInternal as a chat object. The text and the link to the message body
 * live in the internal, so facades over one internal show the same content, and setText() changes
 * what description() returns.
 */
#pragma once
// A text as chat content (also the JSON text of a house card).
#include "im/store/TLChatObjectInternal.h"

class TLChatText : public ITLChatObject {
  public:
    TLChatText() : internal_(std::make_shared<TLChatTextInternal>()) {}
    // The pointer must not be null, as the methods use it unchecked.
    explicit TLChatText(std::shared_ptr<TLChatTextInternal> internal)
        : internal_(std::move(internal)) {}
    static std::shared_ptr<TLChatText> initWithText(const std::string& text) {
        return std::make_shared<TLChatText>(TLChatTextInternal::initWithText(text));
    }

    const std::shared_ptr<TLChatTextInternal>& internal() const { return internal_; }
    // Returns a copy, which later setText() calls do not change.
    std::string text() const { return internal_->text(); }
    void setText(const std::string& text) { internal_->setText(text); }

    std::shared_ptr<ITLMessageBody> messageBody() const override {
        return internal_->messageBody();
    }
    void setMessageBody(const std::shared_ptr<ITLMessageBody>& body) override {
        internal_->setMessageBody(body);
    }
    std::string description() const override { return internal_->description(); }

  private:
    std::shared_ptr<TLChatTextInternal> internal_;
};
