// The body objects of the message JSON, one writer and one reader per body kind.
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "im/chat/TLChatSerializer.h"
#include "im/core/DirectoryUtils.h"
#include "im/store/TLChatCommand.h"
#include "im/store/TLChatFile.h"
#include "im/store/TLChatImage.h"
#include "im/store/TLChatLocation.h"
#include "im/store/TLChatText.h"
#include "platform/foundation/Numbers.h"
#include "im/store/TLChatVideo.h"
#include "im/store/TLChatVoice.h"
#include "im/store/TLCommandMessageBody.h"
#include "im/store/TLFileMessageBody.h"
#include "im/store/TLImageMessageBody.h"
#include "im/store/TLLocationMessageBody.h"
#include "im/store/TLTextMessageBody.h"
#include "im/store/TLVideoMessageBody.h"
#include "im/store/TLVoiceMessageBody.h"

namespace {

using Json = nlohmann::ordered_json;

// The writers and the readers share these kind names, so changing one means bodies already encoded
// with the old name are no longer recognised and read as no body at all.
constexpr const char* kType = "type";
constexpr const char* kTypeText = "txt";
constexpr const char* kTypeImage = "img";
constexpr const char* kTypeVideo = "video";
constexpr const char* kTypeLocation = "loc";
constexpr const char* kTypeVoice = "audio";
constexpr const char* kTypeFile = "file";
constexpr const char* kTypeCommand = "cmd";

constexpr const char* kMsg = "msg";
constexpr const char* kUrl = "url";
constexpr const char* kFilename = "filename";
constexpr const char* kSecret = "secret";
constexpr const char* kThumb = "thumb";
constexpr const char* kThumbSecret = "thumb_secret";
constexpr const char* kSize = "size";
constexpr const char* kWidth = "width";
constexpr const char* kHeight = "height";
constexpr const char* kFileLength = "file_length";
// Holds the duration of a voice or video body. The length of the file itself goes under
// file_length.
constexpr const char* kLength = "length";
constexpr const char* kAddr = "addr";
constexpr const char* kLat = "lat";
constexpr const char* kLng = "lng";
constexpr const char* kAction = "action";

// Chat objects of received files start from a path that names no file, so they adopt none.
constexpr const char* kNoFile = "dummy";
// Put in front of a thumbnail's name only when that name would equal the name of the picture or
// video it belongs to.
constexpr const char* kThumbNameFormatPrefix = "thumb_";
constexpr const char* kVideoExtension = ".mp4";
// Width, then height, of the box that calculateThumbSize hands to the sampling helper.
constexpr TLSize kThumbnailBox{120, 90};

// Text properties have no "absent" state here: an empty text counts as unset and is left out.
void putIfSet(Json& dict, const char* key, const std::string& value) {
    // Leaving the key out loses nothing where the reader falls back to "". For thumb_secret, and
    // for a video's thumb, the fallback is another field, so an empty value there can read back as
    // the main secret or the main url.
    if (!value.empty()) dict[key] = value;
}

// Each inner pair starts with a string, so the JSON library builds an object here and not an array
// of arrays.
Json sizeObject(const TLSize& size) {
    return Json{{kWidth, size.width}, {kHeight, size.height}};
}

// A missing key, a JSON null and a value of another type all give nullopt, while an empty text
// counts as present. Callers that use value_or therefore keep an empty text and do not take the
// fallback.
std::optional<std::string> stringAt(const Json& dict, const char* key) {
    auto it = dict.find(key);
    if (it == dict.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Numbers may come as JSON numbers or as numeric texts; anything else reads 0.
double doubleAt(const Json& dict, const char* key) {
    auto it = dict.find(key);
    if (it == dict.end()) return 0;
    if (it->is_number()) return it->get<double>();
    // A boolean is not a number to the JSON library, so it needs its own branch: true reads 1 and
    // false reads 0.
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    // strtod reads the leading number and ignores the rest, so "12.5px" gives 12.5 and "abc" gives
    // 0.
    if (it->is_string()) return std::strtod(it->get_ref<const std::string&>().c_str(), nullptr);
    return 0;
}

// The integer counterpart of doubleAt, used for durations and file lengths. It does not go through
// double, which cannot hold every integer above 2^53 exactly.
int64_t int64At(const Json& dict, const char* key) {
    auto it = dict.find(key);
    if (it == dict.end()) return 0;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
    if (it->is_number_float()) {
        const double v = it->get<double>();
        // Casting a double outside the int64 range is undefined behaviour in C++, so the
        // conversion goes through a helper. NaN and the infinities have no integer value and read
        // 0.
        return std::isfinite(v) ? platform::foundation::saturatedInt64(v) : 0;
    }
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    // Base 10 parsing stops at the first character that is no digit, so "37.9" gives 37 and "abc"
    // gives 0. Values out of range are clamped to the nearest limit of long long.
    if (it->is_string())
        return std::strtoll(it->get_ref<const std::string&>().c_str(), nullptr, 10);
    return 0;
}

// A missing size, or one that is not an object, gives a value-initialized TLSize. Inside an object
// each side is read on its own, so a missing width reads 0 and the height is still kept.
TLSize sizeAt(const Json& dict) {
    auto it = dict.find(kSize);
    if (it == dict.end() || !it->is_object()) return {};
    return {doubleAt(*it, kWidth), doubleAt(*it, kHeight)};
}

// The last path component of an address ("" for none), as the address gives it.
std::string lastPathComponent(const std::string& path) {
    // Trailing slashes go first, so "/a/b/" becomes "/a/b" and gives "b". The loop stops at one
    // character, which leaves "/" as it is.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    // A text without a slash is returned whole. The size check covers "/", where substr would give
    // an empty name. Nothing else is cut: "a/b?x=1" gives "b?x=1".
    return slash == std::string::npos || p.size() == 1 ? p : p.substr(slash + 1);
}

// A file in the chatter's folder. Names come from peers, so they never leave the folder.
std::string pathIn(const std::string& dir, const std::string& name) {
    // The path operator / drops the left side when the right side is absolute, so the name has to
    // pass through sanitizedPathComponent before the join.
    return (std::filesystem::path(dir) / DirectoryUtils::sanitizedPathComponent(name)).string();
}

// Common to video, voice and file bodies. The local path is not written, since the reader builds
// its own from the url and the chatter.
void writeFileFields(Json& dict, const ITLFileMessageBody& body) {
    putIfSet(dict, kUrl, body.remotePath());
    putIfSet(dict, kFilename, body.displayName());
    putIfSet(dict, kSecret, body.secretKey());
}

// ---- writers ----

Json textDict(const TLTextMessageBody& body) {
    Json dict{{kType, kTypeText}};
    putIfSet(dict, kMsg, body.text());
    return dict;
}

// The JSON type keeps insertion order, so the order of these statements is the order of keys in
// the output. thumb_secret comes before secret here, which is why writeFileFields is not used.
Json imageDict(const TLImageMessageBody& body) {
    Json dict{{kType, kTypeImage}};
    putIfSet(dict, kUrl, body.remotePath());
    putIfSet(dict, kFilename, body.displayName());
    putIfSet(dict, kThumbSecret, body.thumbnailSecretKey());
    putIfSet(dict, kSecret, body.secretKey());
    // An empty thumb reads back as "", whereas a missing one would make readImage fall back to the
    // picture's url.
    dict[kThumb] = body.thumbnailRemotePath();  // written even when empty
    dict[kSize] = sizeObject(body.size());
    dict[kFileLength] = body.fileLength();
    return dict;
}

// Unlike imageDict, this leaves out an empty thumb, so readVideo then uses the video's own url as
// the thumbnail address.
Json videoDict(const TLVideoMessageBody& body) {
    Json dict{{kType, kTypeVideo}};
    writeFileFields(dict, body);
    putIfSet(dict, kThumbSecret, body.thumbnailSecretKey());
    putIfSet(dict, kThumb, body.thumbnailRemotePath());
    dict[kLength] = body.duration();
    dict[kFileLength] = body.fileLength();
    dict[kSize] = sizeObject(body.size());
    return dict;
}

Json voiceDict(const TLVoiceMessageBody& body) {
    Json dict{{kType, kTypeVoice}};
    writeFileFields(dict, body);
    dict[kLength] = body.duration();
    dict[kFileLength] = body.fileLength();
    return dict;
}

Json fileDict(const TLFileMessageBody& body) {
    Json dict{{kType, kTypeFile}};
    writeFileFields(dict, body);
    dict[kFileLength] = body.fileLength();
    return dict;
}

// Latitude and longitude are written even when 0. The reader also gives 0 for a missing
// coordinate, so the two cases look the same after reading.
Json locationDict(const TLLocationMessageBody& body) {
    Json dict{{kType, kTypeLocation}};
    putIfSet(dict, kAddr, body.address());
    dict[kLat] = body.latitude();
    dict[kLng] = body.longitude();
    return dict;
}

Json commandDict(const TLCommandMessageBody& body) {
    // The action is written even when empty, and readCommand treats an empty and a missing action
    // alike.
    return Json{{kType, kTypeCommand}, {kAction, body.action()}};
}

// ---- readers ----

std::shared_ptr<ITLMessageBody> readText(const Json& dict) {
    // A missing msg gives a body with empty text, not a null body, which matches textDict leaving
    // out an empty msg.
    return TLTextMessageBody::initWithChatObject(
        TLChatText::initWithText(stringAt(dict, kMsg).value_or("")));
}

std::shared_ptr<ITLMessageBody> readLocation(const Json& dict) {
    return TLLocationMessageBody::initWithChatObject(TLChatLocation::initWithLatitude(
        doubleAt(dict, kLat), doubleAt(dict, kLng), stringAt(dict, kAddr).value_or("")));
}

std::shared_ptr<ITLMessageBody> readCommand(const Json& dict) {
    auto command = TLChatCommand::create();
    command->setCmd(stringAt(dict, kAction).value_or(""));
    return TLCommandMessageBody::initWithChatObject(command);
}

// Sets what voice and file bodies have in common after construction. The status starts as pending
// because only the address is known at this point and nothing here fetches the file.
void setTransferFields(ITLFileMessageBody& body, const Json& dict) {
    body.setRemotePath(stringAt(dict, kUrl).value_or(""));
    body.setAttachmentDownloadStatus(TLAttachmentDownloadStatusPending);
    body.setSecretKey(stringAt(dict, kSecret).value_or(""));
}

std::shared_ptr<ITLMessageBody> readVoice(const Json& dict, const std::string& chatter) {
    // The name on disk comes from the url and the display name from filename. A url ending in
    // "/f81" with filename "note.amr" is shown as "note.amr" and stored as "f81" in the chatter's
    // audio folder.
    const std::string urlName = lastPathComponent(stringAt(dict, kUrl).value_or(""));
    auto voice = TLChatVoice::initWithFile(kNoFile, stringAt(dict, kFilename).value_or(""));
    voice->setLocalPath(pathIn(DirectoryUtils::chatAudioDirForChatter(chatter), urlName));
    voice->setDuration(int64At(dict, kLength));
    voice->setFileLength(int64At(dict, kFileLength));
    auto body = TLVoiceMessageBody::initWithChatObject(voice);
    setTransferFields(*body, dict);
    return body;
}

// Works like readVoice, but in the chatter's file folder and without a duration.
std::shared_ptr<ITLMessageBody> readFile(const Json& dict, const std::string& chatter) {
    const std::string urlName = lastPathComponent(stringAt(dict, kUrl).value_or(""));
    auto file = TLChatFile::initWithFile(kNoFile, stringAt(dict, kFilename).value_or(""));
    file->setLocalPath(pathIn(DirectoryUtils::chatFileDirForChatter(chatter), urlName));
    file->setFileLength(int64At(dict, kFileLength));
    auto body = TLFileMessageBody::initWithChatObject(file);
    setTransferFields(*body, dict);
    return body;
}

std::shared_ptr<ITLMessageBody> readImage(const Json& dict, const std::string& chatter) {
    const std::string url = stringAt(dict, kUrl).value_or("");
    const std::string urlName = lastPathComponent(url);
    const std::string displayName = stringAt(dict, kFilename).value_or("");
    const std::string dir = DirectoryUtils::chatImageDirForChatter(chatter);

    auto picture = TLChatImage::initWithFile(kNoFile, displayName);
    picture->setLocalPath(pathIn(dir, urlName));
    picture->setFileLength(int64At(dict, kFileLength));
    // Has to come before the thumbnail is built, because its size is calculated from
    // picture->size().
    picture->setSize(sizeAt(dict));

    const std::string secret = stringAt(dict, kSecret).value_or("");
    // Without a thumb the picture's own url is used. For a url ending in "/ab12" both names are
    // then "ab12", and the check below turns the thumbnail's into "thumb_ab12".
    const std::string thumbRemote = stringAt(dict, kThumb).value_or(url);
    std::string thumbName = lastPathComponent(thumbRemote);
    // Picture and thumbnail never share a file.
    if (thumbName == urlName) thumbName = kThumbNameFormatPrefix + urlName;
    // A thumbnail without a secret of its own uses the picture's secret.
    const std::string thumbSecret = stringAt(dict, kThumbSecret).value_or(secret);

    auto thumbnail = TLChatImage::initWithFile(kNoFile, displayName);
    thumbnail->setLocalPath(pathIn(dir, thumbName));
    thumbnail->setSize(TLChatSerializer::calculateThumbSize(picture->size()));

    auto body = TLImageMessageBody::initWithImage(picture, thumbnail);
    body->setRemotePath(url);
    body->setAttachmentDownloadStatus(TLAttachmentDownloadStatusPending);
    body->setSecretKey(secret);
    body->setThumbnailRemotePath(thumbRemote);
    body->setThumbnailSecretKey(thumbSecret);
    return body;
}

std::shared_ptr<ITLMessageBody> readVideo(const Json& dict, const std::string& chatter) {
    const std::string url = stringAt(dict, kUrl).value_or("");
    // The extension is added whatever the url ends in: "/ab12" gives "ab12.mp4", and "/ab12.mp4"
    // gives "ab12.mp4.mp4".
    const std::string videoName = lastPathComponent(url) + kVideoExtension;
    const std::string dir = DirectoryUtils::chatVideoDirForChatter(chatter);

    auto video = TLChatVideo::initWithFile(kNoFile, stringAt(dict, kFilename).value_or(""));
    video->setDuration(int64At(dict, kLength));
    // Received videos take their cover from the sender, not from a local first frame.
    video->setShouldGenerateThumbnail(false);
    auto body = TLVideoMessageBody::initWithChatObject(video);
    video->setLocalPath(pathIn(dir, videoName));
    video->setFileLength(int64At(dict, kFileLength));

    const std::string secret = stringAt(dict, kSecret).value_or("");
    body->setRemotePath(url);
    body->setAttachmentDownloadStatus(TLAttachmentDownloadStatusPending);
    body->setSecretKey(secret);

    const std::string thumbRemote = stringAt(dict, kThumb).value_or(url);
    std::string thumbName = lastPathComponent(thumbRemote);
    // The comparison includes the added extension. With no thumb and a url ending in "/ab12", the
    // names "ab12" and "ab12.mp4" already differ and no prefix is added. A thumb ending in
    // "/ab12.mp4" becomes "thumb_ab12.mp4".
    if (thumbName == videoName) thumbName = kThumbNameFormatPrefix + videoName;
    body->setThumbnailLocalPath(pathIn(dir, thumbName));
    body->setSize(sizeAt(dict));
    body->setThumbnailRemotePath(thumbRemote);
    body->setThumbnailSecretKey(stringAt(dict, kThumbSecret).value_or(secret));
    return body;
}

}  // namespace

// Matching is exact and case-sensitive, so "IMG" is unknown. Unknown and missing names both give
// 0, and createMessageBodyFromBodyDict relies on no body type having that value.
int32_t TLChatSerializer::messageBodyTypeFromString(const std::optional<std::string>& type) {
    if (!type) return 0;
    static const std::pair<const char*, TLMessageBodyType> kTypes[] = {
        {kTypeText, TLMessageBodyTypeText},       {kTypeImage, TLMessageBodyTypeImage},
        {kTypeVoice, TLMessageBodyTypeVoice},     {kTypeLocation, TLMessageBodyTypeLocation},
        {kTypeVideo, TLMessageBodyTypeVideo},     {kTypeFile, TLMessageBodyTypeFile},
        {kTypeCommand, TLMessageBodyTypeCommand},
    };
    for (const auto& [name, value] : kTypes) {
        if (*type == name) return value;
    }
    return 0;
}

// Both sides are multiplied by one factor, which keeps the proportions: a factor of 0.25 would
// turn 400 by 300 into 100 by 75.
TLSize TLChatSerializer::calculateThumbSize(const TLSize& size) {
    const double factor = UIImageData::_calculateInSampleSize(kThumbnailBox, size);
    return {factor * size.width, factor * size.height};
}

// The type value picks the case and the cast then checks the real class. If the two disagree, or
// the type has no case here, the result is nullopt and not a partly filled object. A new body kind
// needs a case here, a name in the kTypes table and a case in the reader.
std::optional<Json> TLChatSerializer::createMessageBodyDictFromBody(
    const std::shared_ptr<ITLMessageBody>& body) {
    if (!body) return std::nullopt;
    switch (body->messageBodyType()) {
        case TLMessageBodyTypeText:
            if (auto b = std::dynamic_pointer_cast<TLTextMessageBody>(body)) return textDict(*b);
            break;
        case TLMessageBodyTypeImage:
            if (auto b = std::dynamic_pointer_cast<TLImageMessageBody>(body)) return imageDict(*b);
            break;
        case TLMessageBodyTypeVideo:
            if (auto b = std::dynamic_pointer_cast<TLVideoMessageBody>(body)) return videoDict(*b);
            break;
        case TLMessageBodyTypeLocation:
            if (auto b = std::dynamic_pointer_cast<TLLocationMessageBody>(body))
                return locationDict(*b);
            break;
        case TLMessageBodyTypeVoice:
            if (auto b = std::dynamic_pointer_cast<TLVoiceMessageBody>(body)) return voiceDict(*b);
            break;
        case TLMessageBodyTypeFile:
            if (auto b = std::dynamic_pointer_cast<TLFileMessageBody>(body)) return fileDict(*b);
            break;
        case TLMessageBodyTypeCommand:
            if (auto b = std::dynamic_pointer_cast<TLCommandMessageBody>(body))
                return commandDict(*b);
            break;
    }
    return std::nullopt;
}

// Only an unusable type makes this return null. Missing or mistyped fields fall back to defaults,
// so an object holding just the type "img" still gives an image body. The chatter matters only to
// the four kinds that store files, as it selects their folder.
std::shared_ptr<ITLMessageBody> TLChatSerializer::createMessageBodyFromBodyDict(
    const Json& bodyDict, const std::string& chatter) {
    if (!bodyDict.is_object()) return nullptr;
    switch (messageBodyTypeFromString(stringAt(bodyDict, kType))) {
        case TLMessageBodyTypeText:
            return readText(bodyDict);
        case TLMessageBodyTypeImage:
            return readImage(bodyDict, chatter);
        case TLMessageBodyTypeVideo:
            return readVideo(bodyDict, chatter);
        case TLMessageBodyTypeLocation:
            return readLocation(bodyDict);
        case TLMessageBodyTypeVoice:
            return readVoice(bodyDict, chatter);
        case TLMessageBodyTypeFile:
            return readFile(bodyDict, chatter);
        case TLMessageBodyTypeCommand:
            return readCommand(bodyDict);
        default:
            return nullptr;
    }
}
