/*
 * Builds the description objects of the chat kinds and keeps a location's numbers in step with its
 * coordinate. description() calls the virtual descriptionObject(), the overrides extend the base's
 * empty object, and jsonText turns the result into text.
 */
#include "im/store/TLChatObjectInternal.h"

namespace tlstore {
// dump() throws on a string that is not valid UTF-8; the catch turns that into an empty result.
std::string jsonText(const nlohmann::ordered_json& j) {
    try {
        return j.dump();
    } catch (const nlohmann::json::exception&) {
        return {};
    }
}
}  // namespace tlstore

std::string TLChatObjectInternal::description() const {
    return tlstore::jsonText(descriptionObject());
}

nlohmann::ordered_json TLChatTextInternal::descriptionObject() const {
    auto j = TLChatObjectInternal::descriptionObject();
    j["type"] = className();
    if (!text_.empty()) j["text"] = text_;
    return j;
}

std::shared_ptr<TLChatLocationInternal> TLChatLocationInternal::initWithLatitude(
    double latitude, double longitude, const std::string& address) {
    auto p = std::make_shared<TLChatLocationInternal>();
    p->location_ = TLLocation{{latitude, longitude}};
    p->address_ = address;
    // Fills latitude_ and longitude_ from location_, so it must follow the assignment above:
    // {31.2, 121.5} gives latitude 31.2.
    p->update();
    return p;
}

std::shared_ptr<TLChatLocationInternal> TLChatLocationInternal::initWithCLLocation(
    const TLLocation& location) {
    auto p = std::make_shared<TLChatLocationInternal>();
    p->setLocation(location);
    return p;
}

void TLChatLocationInternal::setLocation(const std::optional<TLLocation>& location) {
    location_ = location;
    update();
}

bool TLChatLocationInternal::update() {
    // With nothing to copy, the numbers stay as they were.
    if (!location_) return false;
    latitude_ = location_->coordinate.latitude;
    longitude_ = location_->coordinate.longitude;
    return true;
}

nlohmann::ordered_json TLChatLocationInternal::descriptionObject() const {
    auto j = TLChatObjectInternal::descriptionObject();
    j["type"] = className();
    // The object keeps insertion order, so longitude is written before latitude.
    j["longitude"] = longitude_;
    j["latitude"] = latitude_;
    if (!address_.empty()) j["address"] = address_;
    return j;
}

nlohmann::ordered_json TLChatCommandInternal::descriptionObject() const {
    auto j = TLChatObjectInternal::descriptionObject();
    j["type"] = className();
    if (!cmd_.empty()) j["command"] = cmd_;
    // An empty array is not null and would still be written.
    if (!params_.is_null()) j["params"] = params_;
    return j;
}
