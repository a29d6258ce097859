#pragma once
#include "im/store/TLMessageBodyFacade.h"

class TLCommandMessageBody : public TLMessageBodyFacade<TLCommandMessageBodyInternal> {
  public:
    using TLMessageBodyFacade::TLMessageBodyFacade;
    // The plain form also links its internal back to the new facade.
    static std::shared_ptr<TLCommandMessageBody> create() {
        auto body = std::make_shared<TLCommandMessageBody>();
        body->internal_->setMessageBody(body);
        return body;
    }
    static std::shared_ptr<TLCommandMessageBody> initWithChatObject(
        std::shared_ptr<ITLChatObject> chat) {
        return std::make_shared<TLCommandMessageBody>(
            std::make_shared<TLCommandMessageBodyInternal>(std::move(chat)));
    }
    std::string action() const { return internal_->action(); }
    // Commands carry no parameters.
    nlohmann::ordered_json params() const { return nullptr; }
};
