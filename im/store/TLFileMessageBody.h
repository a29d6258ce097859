/*
 * Wraps a TLFileMessageBodyInternal in the public file body; initWithChatObject first builds that
 * internal around the given chat object, then passes it to the inherited facade constructor.
 */
#pragma once
#include "im/store/TLMessageBodyFacade.h"

class TLFileMessageBody : public TLFileMessageBodyFacade<TLFileMessageBodyInternal> {
  public:
    using TLFileMessageBodyFacade::TLFileMessageBodyFacade;
    static std::shared_ptr<TLFileMessageBody> create() {
        return std::make_shared<TLFileMessageBody>();
    }
    static std::shared_ptr<TLFileMessageBody> initWithChatObject(
        std::shared_ptr<ITLChatObject> chat) {
        return std::make_shared<TLFileMessageBody>(
            std::make_shared<TLFileMessageBodyInternal>(std::move(chat)));
    }
};
