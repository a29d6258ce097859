#pragma once
#include "im/store/TLMessageBodyFacade.h"

class TLTextMessageBody : public TLMessageBodyFacade<TLTextMessageBodyInternal> {
  public:
    using TLMessageBodyFacade::TLMessageBodyFacade;
    static std::shared_ptr<TLTextMessageBody> create() {
        return std::make_shared<TLTextMessageBody>();
    }
    static std::shared_ptr<TLTextMessageBody> initWithChatObject(
        std::shared_ptr<ITLChatObject> chat) {
        return std::make_shared<TLTextMessageBody>(
            std::make_shared<TLTextMessageBodyInternal>(std::move(chat)));
    }
    std::string text() const { return internal_->text(); }
    void setText(const std::string& text) { internal_->setText(text); }
};
