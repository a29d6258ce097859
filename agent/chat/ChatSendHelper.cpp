/*
 * Builds outgoing chat messages and reads the extension that messages carry. Each typed send wraps
 * its content in a chat object and a body, then passes through sendMessage, which adds the
 * extension, the encryption and group flags, and hands the message to the chat manager. The
 * readers in chatext build on has, so a missing key, a null and an extension that is not an object
 * all read as 0 or false.
 */
#include "agent/chat/ChatSendHelper.h"

#include "agent/chat/ChatServices.h"
#include "agent/chat/Emoji.h"
#include "agent/shell/PParser.h"
#include "im/store/TLChatImage.h"
#include "im/store/TLChatLocation.h"
#include "im/store/TLChatText.h"
#include "im/store/TLImageMessageBody.h"
#include "im/store/TLLocationMessageBody.h"
#include "im/store/TLTextMessageBody.h"
#include "im/store/TLVideoMessageBody.h"
#include "im/store/TLVoiceMessageBody.h"
#include "platform/foundation/UserDefaults.h"

using Json = nlohmann::ordered_json;

namespace chatext {

bool has(const Json& ext, const char* key) {
    // The order matters: indexing a const Json is valid only on an object that holds the key, so
    // both checks must come before the null test.
    return ext.is_object() && ext.contains(key) && !ext[key].is_null();
}

int64_t integer(const Json& ext, const char* key) {
    return has(ext, key) ? PParser::integerValue(ext[key]) : 0;
}

bool boolean(const Json& ext, const char* key) {
    if (!has(ext, key)) return false;
    const Json& v = ext[key];
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        // The three spellings match exactly; other texts count by their integer value, so "1" is
        // true and "0" is false.
        return s == "true" || s == "YES" || s == "yes" || integer(ext, key) != 0;
    }
    return integer(ext, key) != 0;
}

bool isRequirementCard(const Json& ext, const std::string& sender) {
    // A message without the key reads as 0 and so is no card, while both 1 and the text "1" pass.
    return sender != "admin" && integer(ext, kServer) == 1;
}

}  // namespace chatext

Json ChatSendHelper::extensionFor(bool isHouse) {
    auto& defaults = platform::foundation::UserDefaults::standard();
    Json agentInfo = Json::object();
    for (const char* key : chatext::kAgentInfoKeys) {
        // Every send assumes a logged-in agent; a value that is missing goes out empty.
        auto value = defaults.json(key);
        // An empty text stands in for a missing or null default, so all four keys are present in
        // every message.
        agentInfo[key] = value && !value->is_null() ? *value : Json("");
    }
    Json ext = Json::object();
    // The key is left out rather than set to false for ordinary messages; boolean reads both the
    // same way. Insertion order is kept, so isHouse comes before agentInfo.
    if (isHouse) ext[chatext::kIsHouse] = true;
    ext[chatext::kAgentInfo] = agentInfo;
    return ext;
}

ChatSendHelper::MessagePtr ChatSendHelper::sendMessage(
    const std::string& receiver, const std::shared_ptr<ITLMessageBody>& messageBody,
    bool isChatGroup, bool requireEncryption, bool isHouse) {
    auto message = TLMessage::initWithReceiver(receiver, {messageBody});
    // The extension and both flags are set before the hand-over below, because sending then goes
    // on in the background.
    message->setExt(extensionFor(isHouse));
    message->setRequireEncryption(requireEncryption);
    message->setIsGroup(isChatGroup);
    return ChatServices::chatManager()->asyncSendMessage(message, nullptr);
}

ChatSendHelper::MessagePtr ChatSendHelper::sendTextMessageWithString(
    const std::string& text, const std::string& toUsername, bool isChatGroup,
    bool requireEncryption, bool isHouse) {
    // Every text is converted here, including the JSON of a house card.
    auto chat = TLChatText::initWithText(ConvertToCommonEmoticonsHelper::convertToCommonEmoticons(text));
    return sendMessage(toUsername, TLTextMessageBody::initWithChatObject(chat), isChatGroup,
                       requireEncryption, isHouse);
}

ChatSendHelper::MessagePtr ChatSendHelper::sendImageMessageWithImage(
    const TLImage& image, const std::string& toUsername, bool isChatGroup,
    bool requireEncryption, bool isHouse) {
    auto chat = TLChatImage::initWithUIImage(image, kImageDisplayName);
    auto options = std::make_shared<ChatImageOptions>();
    // New options start at quality 0, so the 0.6 has to be set explicitly before they are
    // attached.
    options->setCompressionQuality(kImageQuality);
    chat->setImageOptions(options);
    return sendMessage(toUsername, TLImageMessageBody::initWithImage(chat, nullptr), isChatGroup,
                       requireEncryption, isHouse);
}

ChatSendHelper::MessagePtr ChatSendHelper::sendVoice(const std::shared_ptr<TLChatVoice>& voice,
                                                     const std::string& toUsername,
                                                     bool isChatGroup, bool requireEncryption,
                                                     bool isHouse) {
    // The recording arrives as a finished chat object, so it is only wrapped in a body.
    return sendMessage(toUsername, TLVoiceMessageBody::initWithChatObject(voice), isChatGroup,
                       requireEncryption, isHouse);
}

ChatSendHelper::MessagePtr ChatSendHelper::sendVideo(const std::shared_ptr<TLChatVideo>& video,
                                                     const std::string& toUsername,
                                                     bool isChatGroup, bool requireEncryption,
                                                     bool isHouse) {
    return sendMessage(toUsername, TLVideoMessageBody::initWithChatObject(video), isChatGroup,
                       requireEncryption, isHouse);
}

ChatSendHelper::MessagePtr ChatSendHelper::sendLocationLatitude(
    double latitude, double longitude, const std::string& address, const std::string& toUsername,
    bool isChatGroup, bool requireEncryption, bool isHouse) {
    auto chat = TLChatLocation::initWithLatitude(latitude, longitude, address);
    return sendMessage(toUsername, TLLocationMessageBody::initWithChatObject(chat), isChatGroup,
                       requireEncryption, isHouse);
}
