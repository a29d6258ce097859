/*
 * Reads and writes the contents of text, command and location bodies, and describes them as JSON.
 * The values sit in the chat object, which each accessor casts to the kind it expects; if it is
 * absent or of another kind, reads give an empty string or 0.0 and writes are dropped.
 * Descriptions grow in layers: the virtual descriptionObject() starts with the type, and each
 * subclass adds its own keys.
 */
#include "im/store/TLMessageBodyInternal.h"

#include "im/store/TLChatCommand.h"
#include "im/store/TLChatLocation.h"
#include "im/store/TLChatText.h"

namespace {

// Indexed by the body type's number, so the order matters: 1 gives "txt" and 7 gives "cmd". Slot 0
// only fills the gap.
const char* const kTypeNames[] = {"", "txt", "img", "video", "loc", "audio", "file", "cmd"};

}  // namespace

TLMessageBodyInternal::TLMessageBodyInternal(std::shared_ptr<ITLChatObject> chatObject)
    : chatObject_(std::move(chatObject)) {
    // A later setMessageBody() updates just the internal's own reference and does not pass the
    // facade on to the chat object.
    if (chatObject_) chatObject_->setMessageBody(messageBody_.lock());
}

std::string TLMessageBodyInternal::messageBodyTypeToString(int32_t type) {
    // Keeps the index inside kTypeNames; a new kind needs both a table entry and a higher bound.
    if (type < 1 || type > 7) return "";
    return kTypeNames[type];
}

std::string TLMessageBodyInternal::description() const {
    return tlstore::jsonText(descriptionObject());
}

nlohmann::ordered_json TLMessageBodyInternal::descriptionObject() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    // The type call is virtual, so a subclass gets its own name here without overriding this key.
    j["type"] = messageBodyTypeToString(messageBodyType());
    return j;
}

std::string TLTextMessageBodyInternal::text() const {
    auto chat = std::dynamic_pointer_cast<TLChatText>(chatObject());
    return chat ? chat->text() : std::string();
}

void TLTextMessageBodyInternal::setText(const std::string& text) {
    if (auto chat = std::dynamic_pointer_cast<TLChatText>(chatObject())) chat->setText(text);
}

nlohmann::ordered_json TLTextMessageBodyInternal::descriptionObject() const {
    auto j = TLMessageBodyInternal::descriptionObject();
    const std::string t = text();
    if (!t.empty()) j["msg"] = t;
    return j;
}

std::string TLCommandMessageBodyInternal::action() const {
    auto chat = std::dynamic_pointer_cast<TLChatCommand>(chatObject());
    return chat ? chat->cmd() : std::string();
}

nlohmann::ordered_json TLCommandMessageBodyInternal::descriptionObject() const {
    auto j = TLMessageBodyInternal::descriptionObject();
    const std::string a = action();
    if (!a.empty()) j["action"] = a;
    return j;
}

namespace {
// A null pointer gives null as well, so callers need just one check for both an absent and a
// different chat object.
std::shared_ptr<TLChatLocation> chatLocation(const std::shared_ptr<ITLChatObject>& o) {
    return std::dynamic_pointer_cast<TLChatLocation>(o);
}
}  // namespace

double TLLocationMessageBodyInternal::latitude() const {
    auto c = chatLocation(chatObject());
    return c ? c->latitude() : 0.0;
}
void TLLocationMessageBodyInternal::setLatitude(double v) {
    if (auto c = chatLocation(chatObject())) c->setLatitude(v);
}
double TLLocationMessageBodyInternal::longitude() const {
    auto c = chatLocation(chatObject());
    return c ? c->longitude() : 0.0;
}
void TLLocationMessageBodyInternal::setLongitude(double v) {
    if (auto c = chatLocation(chatObject())) c->setLongitude(v);
}
std::string TLLocationMessageBodyInternal::address() const {
    auto c = chatLocation(chatObject());
    return c ? c->address() : std::string();
}
void TLLocationMessageBodyInternal::setAddress(const std::string& a) {
    if (auto c = chatLocation(chatObject())) c->setAddress(a);
}

nlohmann::ordered_json TLLocationMessageBodyInternal::descriptionObject() const {
    auto j = TLMessageBodyInternal::descriptionObject();
    // Coordinates are written even without a location object, then as 0.0, whereas an empty
    // address leaves its key out.
    j["lat"] = latitude();
    j["lng"] = longitude();
    const std::string a = address();
    if (!a.empty()) j["address"] = a;
    return j;
}
