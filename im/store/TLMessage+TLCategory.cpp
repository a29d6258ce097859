/*
 * Converts messages to stored rows and back, with the bodies kept as JSON objects in one array
 * text. Writing goes from toManagedObject through bodiesText to bodyObject, and a body that cannot
 * be encoded yields no row. Reading checks that the text is a JSON array, then hands it to the
 * message together with the function that parses it through bodyFromObject. A message of one plain
 * text takes a shortcut past the JSON parser, which depends on the exact text the writer produces.
 * Writer and readers share key names, so a key must change in both.
 */
#include "im/store/TLMessage+TLCategory.h"

#include "im/core/TLEncryption.h"
#include "im/store/TLChatCommand.h"
#include "im/store/TLChatFile.h"
#include "im/store/TLChatImage.h"
#include "im/store/TLChatLocation.h"
#include "im/store/TLChatText.h"
#include "im/store/TLChatVideo.h"
#include "im/store/TLChatVoice.h"
#include "im/store/TLCommandMessageBody.h"
#include "im/store/TLFileMessageBody.h"
#include "im/store/TLImageMessageBody.h"
#include "im/store/TLLocationMessageBody.h"
#include "im/store/TLTextMessageBody.h"
#include "im/store/TLVideoMessageBody.h"
#include "im/store/TLVoiceMessageBody.h"
#include "platform/foundation/Numbers.h"

namespace TLMessageCategory {
namespace {

using json = nlohmann::ordered_json;

// Chat objects read back from the store are made on this name: no such file exists, so nothing
// is adopted, and the stored path arrives right after.
constexpr const char* kPlaceholderFile = "dummy";

// Empty strings are left out; textOf gives an empty string for a missing key, so nothing is lost
// on the way back.
void putText(json& j, const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
}

// The key names are passed in because the thumbnail uses "thumbWidth" and "thumbHeight" where the
// picture uses "width" and "height".
json sizeObject(const TLSize& size, const char* w, const char* h) {
    json s = json::object();
    s[w] = size.width;
    s[h] = size.height;
    return s;
}

std::string textOf(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Tells a missing or null key from one holding an empty string, which textOf alone cannot do.
bool has(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && !it->is_null();
}

// Accepts numbers and booleans: 3 gives 3, true gives 1, and a string such as "3" gives 0. Doubles
// go through saturatedInt64 because casting an out-of-range double to an integer is undefined in
// C++.
int64_t intOf(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return 0;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_float()) return platform::foundation::saturatedInt64(it->get<double>());
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    return 0;
}

// Whole numbers are accepted too, so a latitude stored as 52 reads as 52.0.
double doubleOf(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
}

TLSize sizeOf(const json& j, const char* key, const char* w, const char* h) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_object()) return {};
    return {doubleOf(*it, w), doubleOf(*it, h)};
}

TLAttachmentDownloadStatus statusOf(const json& j, const char* key) {
    return static_cast<TLAttachmentDownloadStatus>(intOf(j, key));
}

// Puts the type key first. ordered_json keeps insertion order, and loneTextOfStoredBodies relies
// on the type coming before the text.
json header(TLMessageBodyType type) {
    json j = json::object();
    j["messageBodyType"] = static_cast<int>(type);
    return j;
}

// The path is touched only when one was stored, while the length is set regardless and becomes 0
// when missing.
template <class Chat>
void adoptStoredFile(const std::shared_ptr<Chat>& chat, const json& j, const char* pathKey,
                     const char* lengthKey) {
    if (has(j, pathKey)) chat->setLocalPath(textOf(j, pathKey));
    chat->setFileLength(intOf(j, lengthKey));
}

// Links both ways: the body is built on the chat object, which then needs setMessageBody because
// the body did not exist when it was made.
std::shared_ptr<ITLMessageBody> textBody(const std::string& text) {
    auto chat = TLChatText::initWithText(text);
    auto body = TLTextMessageBody::initWithChatObject(chat);
    chat->setMessageBody(body);
    return body;
}

std::shared_ptr<ITLMessageBody> imageFrom(const json& j) {
    auto image = TLChatImage::initWithFile(kPlaceholderFile, textOf(j, "filename"));
    adoptStoredFile(image, j, "localPath", "length");
    image->setSize(sizeOf(j, "size", "width", "height"));
    auto thumb = TLChatImage::initWithFile(kPlaceholderFile, textOf(j, "thumbFilename"));
    adoptStoredFile(thumb, j, "thumbLocalPath", "thumbFileLength");
    thumb->setSize(sizeOf(j, "thumbSize", "thumbWidth", "thumbHeight"));
    // Passing a separate thumbnail object, even one with no stored path, avoids the null or
    // same-picture case in which initWithImage generates a thumbnail.
    auto body = TLImageMessageBody::initWithImage(image, thumb);
    body->setRemotePath(textOf(j, "url"));
    body->setThumbnailRemotePath(textOf(j, "thumbUrl"));
    body->setSecretKey(textOf(j, "secret"));
    body->setThumbnailSecretKey(textOf(j, "thumbSecret"));
    body->setAttachmentDownloadStatus(statusOf(j, "attachmentDownloadStatus"));
    body->setThumbnailDownloadStatus(statusOf(j, "thumbnailDownloadStatus"));
    image->setMessageBody(body);
    thumb->setMessageBody(body);
    return body;
}

std::shared_ptr<ITLMessageBody> videoFrom(const json& j) {
    auto video = TLChatVideo::initWithFile(kPlaceholderFile, textOf(j, "filename"));
    // Switched off before the body is built: the thumbnail's paths and secret come from the stored
    // fields below.
    video->setShouldGenerateThumbnail(false);
    auto body = TLVideoMessageBody::initWithChatObject(video);
    // A missing path skips the setter instead of writing an empty path.
    if (has(j, "localPath")) body->setLocalPath(textOf(j, "localPath"));
    body->setRemotePath(textOf(j, "url"));
    body->setFileLength(intOf(j, "length"));
    body->setDuration(intOf(j, "duration"));
    body->setThumbnailSecretKey(textOf(j, "thumbSecret"));
    body->setThumbnailRemotePath(textOf(j, "thumbUrl"));
    if (has(j, "thumbLocalPath")) body->setThumbnailLocalPath(textOf(j, "thumbLocalPath"));
    body->setSize(sizeOf(j, "size", "width", "height"));
    body->setSecretKey(textOf(j, "secret"));
    body->setAttachmentDownloadStatus(statusOf(j, "attachmentDownloadStatus"));
    body->setThumbnailDownloadStatus(statusOf(j, "thumbnailDownloadStatus"));
    video->setMessageBody(body);
    return body;
}

std::shared_ptr<ITLMessageBody> voiceFrom(const json& j) {
    auto voice = TLChatVoice::initWithFile(kPlaceholderFile, textOf(j, "filename"));
    auto body = TLVoiceMessageBody::initWithChatObject(voice);
    if (has(j, "localPath")) body->setLocalPath(textOf(j, "localPath"));
    body->setRemotePath(textOf(j, "url"));
    body->setDuration(intOf(j, "duration"));
    body->setFileLength(intOf(j, "length"));
    body->setSecretKey(textOf(j, "secret"));
    body->setAttachmentDownloadStatus(statusOf(j, "attachmentDownloadStatus"));
    voice->setMessageBody(body);
    return body;
}

std::shared_ptr<ITLMessageBody> fileFrom(const json& j) {
    auto file = TLChatFile::initWithFile(kPlaceholderFile, textOf(j, "filename"));
    auto body = TLFileMessageBody::initWithChatObject(file);
    if (has(j, "localPath")) body->setLocalPath(textOf(j, "localPath"));
    body->setRemotePath(textOf(j, "url"));
    body->setFileLength(intOf(j, "length"));
    body->setSecretKey(textOf(j, "secret"));
    file->setMessageBody(body);
    return body;
}

}  // namespace

// Picks the concrete class from messageBodyType(); the unchecked static_casts are valid only if
// that type matches the object. A type not listed gives a JSON null, which bodiesText skips.
json bodyObject(const ITLMessageBody& body) {
    switch (body.messageBodyType()) {
        case TLMessageBodyTypeText: {
            json j = header(TLMessageBodyTypeText);
            // Must stay directly after the type and be the last key, or loneTextOfStoredBodies no
            // longer matches and reading falls back to the parser.
            putText(j, "text", static_cast<const TLTextMessageBody&>(body).text());
            return j;
        }
        case TLMessageBodyTypeImage: {
            const auto& b = static_cast<const TLImageMessageBody&>(body);
            json j = header(TLMessageBodyTypeImage);
            putText(j, "url", b.remotePath());
            putText(j, "filename", b.displayName());
            putText(j, "localPath", b.localPath());
            putText(j, "secret", b.secretKey());
            j["size"] = sizeObject(b.size(), "width", "height");
            j["length"] = b.fileLength();
            putText(j, "thumbUrl", b.thumbnailRemotePath());
            putText(j, "thumbFilename", b.thumbnailDisplayName());
            putText(j, "thumbLocalPath", b.thumbnailLocalPath());
            putText(j, "thumbSecret", b.thumbnailSecretKey());
            // The statuses are written as numbers, so renumbering the enum would change the
            // meaning of stored rows.
            j["thumbnailDownloadStatus"] = static_cast<uint64_t>(b.thumbnailDownloadStatus());
            j["attachmentDownloadStatus"] = static_cast<uint64_t>(b.attachmentDownloadStatus());
            j["thumbSize"] = sizeObject(b.thumbnailSize(), "thumbWidth", "thumbHeight");
            j["thumbFileLength"] = b.thumbnailFileLength();
            return j;
        }
        case TLMessageBodyTypeVideo: {
            const auto& b = static_cast<const TLVideoMessageBody&>(body);
            json j = header(TLMessageBodyTypeVideo);
            putText(j, "url", b.remotePath());
            putText(j, "filename", b.displayName());
            j["duration"] = b.duration();
            putText(j, "localPath", b.localPath());
            putText(j, "secret", b.secretKey());
            putText(j, "thumbUrl", b.thumbnailRemotePath());
            putText(j, "thumbLocalPath", b.thumbnailLocalPath());
            putText(j, "thumbSecret", b.thumbnailSecretKey());
            j["thumbnailDownloadStatus"] = static_cast<uint64_t>(b.thumbnailDownloadStatus());
            j["attachmentDownloadStatus"] = static_cast<uint64_t>(b.attachmentDownloadStatus());
            j["size"] = sizeObject(b.size(), "width", "height");
            j["length"] = b.fileLength();
            return j;
        }
        case TLMessageBodyTypeLocation: {
            const auto& b = static_cast<const TLLocationMessageBody&>(body);
            json j = header(TLMessageBodyTypeLocation);
            putText(j, "address", b.address());
            j["latitude"] = b.latitude();
            j["longitude"] = b.longitude();
            return j;
        }
        case TLMessageBodyTypeVoice: {
            const auto& b = static_cast<const TLVoiceMessageBody&>(body);
            json j = header(TLMessageBodyTypeVoice);
            putText(j, "url", b.remotePath());
            putText(j, "filename", b.displayName());
            j["duration"] = b.duration();
            putText(j, "localPath", b.localPath());
            putText(j, "secret", b.secretKey());
            j["attachmentDownloadStatus"] = static_cast<uint64_t>(b.attachmentDownloadStatus());
            j["length"] = b.fileLength();
            return j;
        }
        case TLMessageBodyTypeFile: {
            const auto& b = static_cast<const TLFileMessageBody&>(body);
            json j = header(TLMessageBodyTypeFile);
            putText(j, "url", b.remotePath());
            putText(j, "filename", b.displayName());
            putText(j, "localPath", b.localPath());
            putText(j, "secret", b.secretKey());
            j["length"] = b.fileLength();
            return j;
        }
        case TLMessageBodyTypeCommand: {
            json j = header(TLMessageBodyTypeCommand);
            putText(j, "action", static_cast<const TLCommandMessageBody&>(body).action());
            return j;
        }
    }
    return nullptr;
}

// Null for anything that is not an object and for a type number not listed, so a caller can skip
// one body and keep the rest.
std::shared_ptr<ITLMessageBody> bodyFromObject(const json& j) {
    if (!j.is_object()) return nullptr;
    switch (intOf(j, "messageBodyType")) {
        case TLMessageBodyTypeText:
            return textBody(textOf(j, "text"));
        case TLMessageBodyTypeImage:
            return imageFrom(j);
        case TLMessageBodyTypeVideo:
            return videoFrom(j);
        case TLMessageBodyTypeLocation: {
            auto chat = TLChatLocation::initWithLatitude(
                doubleOf(j, "latitude"), doubleOf(j, "longitude"), textOf(j, "address"));
            auto body = TLLocationMessageBody::initWithChatObject(chat);
            chat->setMessageBody(body);
            return body;
        }
        case TLMessageBodyTypeVoice:
            return voiceFrom(j);
        case TLMessageBodyTypeFile:
            return fileFrom(j);
        case TLMessageBodyTypeCommand: {
            auto chat = TLChatCommand::create();
            chat->setCmd(textOf(j, "action"));
            auto body = TLCommandMessageBody::initWithChatObject(chat);
            chat->setMessageBody(body);
            return body;
        }
        default:
            return nullptr;
    }
}

// Null bodies and unlisted types are skipped, so a message without any gives "[]", not none. None
// is kept for text that dump cannot encode, where its strict default handler throws.
std::optional<std::string> bodiesText(const TLMessage& message) {
    json array = json::array();
    for (const auto& body : message.messageBodies()) {
        if (!body) continue;
        json object = bodyObject(*body);
        if (!object.is_null()) array.push_back(std::move(object));
    }
    try {
        return array.dump();
    } catch (const json::exception&) {
        return std::nullopt;  // a text that is not UTF-8
    }
}

std::optional<TLMessageRow> toManagedObject(const TLMessage& message, const std::string& account,
                                            const std::optional<TLMessageRow>& oldObject) {
    auto bodies = bodiesText(message);
    if (!bodies) return std::nullopt;
    // Starting from the old row preserves what the lines below may leave alone, such as the ext or
    // the delivery state.
    TLMessageRow row = oldObject.value_or(TLMessageRow{});
    std::optional<std::string> ext;
    // A null ext, or one that cannot be encoded, leaves the old row's ext in place instead of
    // failing the whole row.
    if (const auto held = message.ext(); !held.is_null()) {
        try {
            ext = held.dump();
        } catch (const json::exception&) {
        }
    }
    row.account = account;
    row.from = message.from();
    row.to = message.to();
    row.isAnonymousChat = message.isAnonymous();
    row.timestamp = message.timestamp();
    row.isRead = message.isRead();
    row.requireEncryption = message.requireEncryption();
    if (ext && !ext->empty()) row.ext = std::move(ext);
    row.isGroup = message.isGroup();
    row.groupSenderName = message.groupSenderName();
    row.messageId = message.messageId();
    row.isAcked = message.isAcked();
    row.isDelivered = message.isDelivered();
    row.isEncryptedOnServer = message.isEncryptedOnServer();
    row.bodies = std::move(*bodies);
    // While a message is being delivered, the row keeps the state it already had.
    if (message.deliveryState() != TLMessageDeliveryStateDelivering)
        row.deliveryState = message.deliveryState();
    return row;
}

// Finds the text of a message with one plain text body without parsing. For
// [{"messageBodyType":1,"text":"hi"}] the head takes 30 characters and the tail 3 of the 35,
// leaving 2 for "hi". The result is a view into `stored` and must not outlive it. An empty text is
// stored without its key, so it does not match and goes through the parser.
std::optional<std::string_view> loneTextOfStoredBodies(std::string_view stored) {
    constexpr std::string_view head = R"([{"messageBodyType":1,"text":")";
    constexpr std::string_view tail = R"("}])";
    // The size check comes first so that head and tail cannot overlap and the subtraction below
    // cannot wrap.
    if (stored.size() < head.size() + tail.size() || !stored.starts_with(head) ||
        !stored.ends_with(tail))
        return std::nullopt;
    // A quote inside means more keys or bodies follow, and a backslash means an escape to decode.
    // Bytes are compared as unsigned because, where char is signed, UTF-8 bytes above 0x7F would
    // be negative and so fall below 0x20.
    const auto text = stored.substr(head.size(), stored.size() - head.size() - tail.size());
    // What the JSON writer would have escaped, and text that is not UTF-8, leave it to the parser.
    for (const char c : text)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    // The parser would reject such text, so the shortcut must not accept it.
    if (!TLIsValidUtf8(text)) return std::nullopt;
    return text;
}

namespace {

// The stored bodies text holds a JSON array.
bool readableBodies(const std::string& stored) {
    // A match on the shortcut already proves a well-formed array, so the full check is skipped.
    if (loneTextOfStoredBodies(stored)) return true;
    const auto first = stored.find_first_not_of(" \t\n\r");
    // accept checks the syntax without building values; the first character tells an array from
    // other valid JSON, such as {}.
    return first != std::string::npos && stored[first] == '[' && json::accept(stored);
}

// Elements that give no body are dropped, so the list can be shorter than the array; unparsable
// text gives an empty list.
TLMessageBodyList bodiesFromText(const std::string& stored) {
    TLMessageBodyList bodies;
    if (const auto text = loneTextOfStoredBodies(stored)) {
        bodies.push_back(textBody(std::string(*text)));
        return bodies;
    }
    json array = json::parse(stored, nullptr, false);
    if (!array.is_array()) return bodies;
    bodies.reserve(array.size());
    for (const auto& element : array) {
        if (auto body = bodyFromObject(element)) bodies.push_back(std::move(body));
    }
    return bodies;
}

}  // namespace

// Null when the bodies text is damaged; this is the check that createMessageFromReadableObject
// leaves to its caller.
std::shared_ptr<TLMessage> createMessageFromObject(const TLMessageRow& row) {
    return readableBodies(row.bodies) ? createMessageFromReadableObject(row) : nullptr;
}

std::shared_ptr<TLMessage> createMessageFromReadableObject(const TLMessageRow& row) {
    // Passes the raw text with the parsing function instead of parsed bodies, so when to parse is
    // up to TLMessage.
    auto message = TLMessage::initStored(row.from, row.to, row.messageId, row.timestamp, row.bodies,
                                         &bodiesFromText);
    message->setIsRead(row.isRead);
    json ext = row.ext ? json::parse(*row.ext, nullptr, false) : json();
    // Only an object is accepted; missing, broken or other JSON sets a null ext.
    message->setExt(ext.is_object() ? ext : json());
    message->setIsAnonymous(row.isAnonymousChat);
    message->setIsGroup(row.isGroup);
    message->setGroupSenderName(row.groupSenderName);
    // A row without a state, as when it was first written during delivery, reads as value 0.
    message->setDeliveryState(static_cast<TLMessageDeliveryState>(row.deliveryState.value_or(0)));
    message->setIsAcked(row.isAcked);
    message->setIsDelivered(row.isDelivered);
    message->setIsEncryptedOnServer(row.isEncryptedOnServer);
    // The stored form keeps this flag and gives it back.
    message->setRequireEncryption(row.requireEncryption);
    return message;
}

}  // namespace TLMessageCategory
