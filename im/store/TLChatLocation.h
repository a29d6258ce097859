/*
 * Presents a geographic place as a chat object by holding one shared TLChatLocationInternal and
 * forwarding to it, so the facade keeps no state of its own. The factories let the internal build
 * itself and then wrap it. Facades made over the same internal see each other's changes.
 */
#pragma once
// A place as chat content.
#include "im/store/TLChatObjectInternal.h"

class TLChatLocation : public ITLChatObject {
  public:
    TLChatLocation() : internal_(std::make_shared<TLChatLocationInternal>()) {}
    // Takes shared ownership; the pointer must not be null, because the accessors dereference it
    // without a check.
    explicit TLChatLocation(std::shared_ptr<TLChatLocationInternal> internal)
        : internal_(std::move(internal)) {}
    static std::shared_ptr<TLChatLocation> initWithLatitude(double latitude, double longitude,
                                                            const std::string& address) {
        return std::make_shared<TLChatLocation>(
            TLChatLocationInternal::initWithLatitude(latitude, longitude, address));
    }
    static std::shared_ptr<TLChatLocation> initWithCLLocation(const TLLocation& location) {
        return std::make_shared<TLChatLocation>(
            TLChatLocationInternal::initWithCLLocation(location));
    }

    const std::shared_ptr<TLChatLocationInternal>& internal() const { return internal_; }
    double latitude() const { return internal_->latitude(); }
    // Changes the number alone: location() still returns the older coordinate until setLocation()
    // runs.
    void setLatitude(double v) { internal_->setLatitude(v); }
    double longitude() const { return internal_->longitude(); }
    void setLongitude(double v) { internal_->setLongitude(v); }
    std::string address() const { return internal_->address(); }
    void setAddress(const std::string& a) { internal_->setAddress(a); }
    std::optional<TLLocation> location() const { return internal_->location(); }
    // Passing no location clears the stored one but leaves latitude and longitude at their last
    // values.
    void setLocation(const std::optional<TLLocation>& l) { internal_->setLocation(l); }

    std::shared_ptr<ITLMessageBody> messageBody() const override {
        return internal_->messageBody();
    }
    void setMessageBody(const std::shared_ptr<ITLMessageBody>& body) override {
        internal_->setMessageBody(body);
    }
    std::string description() const override { return internal_->description(); }

  private:
    std::shared_ptr<TLChatLocationInternal> internal_;
};
