#pragma once
// The chat screens' view of one message: what a row and its bubble draw, rebuilt from its
// TLMessage for every row build or refresh and never stored. Only isPlaying changes afterwards
// (the read manager sets it), so it lives as long as the row.
#include <cstdint>
#include <memory>
#include <string>

#include "im/store/ITLMessageBody.h"
#include "im/store/TLChatVoice.h"
#include "im/store/TLMessage.h"
#include "platform/ui/Image.h"

struct MessageModel {
    int32_t type = 0;  // TLMessageBodyType of the first body; 0 without bodies
    int32_t status = 0;  // TLMessageDeliveryState shown: the own message's, else 2
    bool isSender = false;
    bool isRead = false;
    bool isChatGroup = false;
    std::string messageId;
    std::string headImageURL;  // always empty: received heads show their placeholder
    std::string nickName;
    std::string username;  // group: the member who sent it; else `from`
    std::string content;   // text: the body's text with emoji shown
    platform::ui::Size size;
    platform::ui::Size thumbnailSize;
    std::string imageRemoteURL;
    std::string thumbnailRemoteURL;
    platform::ui::Image image;
    platform::ui::Image thumbnailImage;
    std::string localPath;
    std::string remotePath;
    int64_t time = 0;  // voice: seconds
    std::shared_ptr<TLChatVoice> chatVoice;
    bool isPlaying = false;
    bool isPlayed = false;
    std::string address;
    double latitude = 0;
    double longitude = 0;
    std::shared_ptr<ITLMessageBody> messageBody;
    std::shared_ptr<TLMessage> message;
};

using MessageModelPtr = std::shared_ptr<MessageModel>;

class MessageModelManager {
  public:
    MessageModelManager() = delete;
    // A new model of `message`. A voice message without an extension gets {isPlayed: false} and
    // is stored again, once. Runs on the calling thread (the chat screen's serial queue).
    static MessageModelPtr modelWithMessage(const std::shared_ptr<TLMessage>& message);
};
