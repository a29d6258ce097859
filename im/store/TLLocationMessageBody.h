/*
 * Gives a location message body its typed interface; coordinates and address are read from and
 * written to the wrapped internal object.
 */
#pragma once
#include "im/store/TLMessageBodyFacade.h"

class TLLocationMessageBody : public TLMessageBodyFacade<TLLocationMessageBodyInternal> {
  public:
    using TLMessageBodyFacade::TLMessageBodyFacade;
    static std::shared_ptr<TLLocationMessageBody> create() {
        return std::make_shared<TLLocationMessageBody>();
    }
    /* Passes the chat object on to the internal body; bodyFromObject then calls setMessageBody on
       the chat object to link it back. */
    static std::shared_ptr<TLLocationMessageBody> initWithChatObject(
        std::shared_ptr<ITLChatObject> chat) {
        return std::make_shared<TLLocationMessageBody>(
            std::make_shared<TLLocationMessageBodyInternal>(std::move(chat)));
    }
    double latitude() const { return internal_->latitude(); }
    void setLatitude(double v) { internal_->setLatitude(v); }
    double longitude() const { return internal_->longitude(); }
    void setLongitude(double v) { internal_->setLongitude(v); }
    std::string address() const { return internal_->address(); }
    void setAddress(const std::string& a) { internal_->setAddress(a); }
};
