#pragma once
#include "im/store/TLMessageBodyFacade.h"

class TLVoiceMessageBody : public TLFileMessageBodyFacade<TLVoiceMessageBodyInternal> {
  public:
    using TLFileMessageBodyFacade::TLFileMessageBodyFacade;
    static std::shared_ptr<TLVoiceMessageBody> create() {
        return std::make_shared<TLVoiceMessageBody>();
    }
    static std::shared_ptr<TLVoiceMessageBody> initWithChatObject(
        std::shared_ptr<ITLChatObject> chat) {
        return std::make_shared<TLVoiceMessageBody>(
            std::make_shared<TLVoiceMessageBodyInternal>(std::move(chat)));
    }
    int64_t duration() const { return internal_->duration(); }
    void setDuration(int64_t seconds) { internal_->setDuration(seconds); }
};
