#pragma once
// Turns what the agent sends (a text, a picture, a voice recording, a video, a location) into a
// message with one body and the application's extension, and hands it to the chat manager,
// which sends it in the background. Every operation runs on the calling thread and returns the
// message now being sent: already in its conversation, in delivery state 1.
//
// The extension keys the chat screens write and read:
//   agentInfo  {workerId, workerName, headPic, showPhone} from the user defaults, on every send
//   isHouse    true on a house card (a text whose text is the card's JSON)
//   isPlayed   a voice message was played once; kept in the local store only
//   requireId  a lead's requirement id, from received messages only
//   server     1 marks a requirement card, from received messages only
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "im/store/ITLChatObject.h"
#include "im/store/ITLMessageBody.h"
#include "im/store/TLChatVideo.h"
#include "im/store/TLChatVoice.h"
#include "im/store/TLMessage.h"
#include "im/store/UIImageData.h"

namespace chatext {
inline constexpr const char* kAgentInfo = "agentInfo";
inline constexpr const char* kIsHouse = "isHouse";
inline constexpr const char* kIsPlayed = "isPlayed";
inline constexpr const char* kRequireId = "requireId";
inline constexpr const char* kServer = "server";
inline constexpr const char* kAgentInfoKeys[] = {"workerId", "workerName", "headPic", "showPhone"};

// Whether the extension has a value under `key` (null counts as none).
bool has(const nlohmann::ordered_json& ext, const char* key);
// The value under `key` read as an integer (numbers and numeric texts), else 0.
int64_t integer(const nlohmann::ordered_json& ext, const char* key);
// The value under `key` read as a Boolean (true, non-zero numbers, "1"/"true" texts).
bool boolean(const nlohmann::ordered_json& ext, const char* key);
// A requirement card: `server` is 1 and the sender is not "admin".
bool isRequirementCard(const nlohmann::ordered_json& ext, const std::string& sender);
}  // namespace chatext

// The picture quality the messaging client uses when it re-saves an outgoing picture.
class ChatImageOptions : public IChatImageOptions {
  public:
    double compressionQuality() const override { return compressionQuality_; }
    void setCompressionQuality(double quality) override { compressionQuality_ = quality; }

  private:
    double compressionQuality_ = 0;
};

class ChatSendHelper {
  public:
    static constexpr double kImageQuality = 0.6;
    static constexpr const char* kImageDisplayName = "image.jpg";

    ChatSendHelper() = delete;

    using MessagePtr = std::shared_ptr<TLMessage>;
    static MessagePtr sendTextMessageWithString(const std::string& text,
                                                const std::string& toUsername, bool isChatGroup,
                                                bool requireEncryption, bool isHouse);
    static MessagePtr sendImageMessageWithImage(const TLImage& image,
                                                const std::string& toUsername, bool isChatGroup,
                                                bool requireEncryption, bool isHouse);
    static MessagePtr sendVoice(const std::shared_ptr<TLChatVoice>& voice,
                                const std::string& toUsername, bool isChatGroup,
                                bool requireEncryption, bool isHouse);
    static MessagePtr sendVideo(const std::shared_ptr<TLChatVideo>& video,
                                const std::string& toUsername, bool isChatGroup,
                                bool requireEncryption, bool isHouse);
    static MessagePtr sendLocationLatitude(double latitude, double longitude,
                                           const std::string& address,
                                           const std::string& toUsername, bool isChatGroup,
                                           bool requireEncryption, bool isHouse);
    static MessagePtr sendMessage(const std::string& receiver,
                                  const std::shared_ptr<ITLMessageBody>& messageBody,
                                  bool isChatGroup, bool requireEncryption, bool isHouse);

    // The extension of an outgoing message: {agentInfo} or {isHouse, agentInfo}.
    static nlohmann::ordered_json extensionFor(bool isHouse);
};
