/*
 * Turns a stored message into the flat set of values that a chat row draws. The fields common to
 * all kinds are filled first, with the sender side found by comparing the login's username with
 * the message's `from`. A switch on the first body's type then adds the fields of that kind, with
 * the file helpers above it supplying sizes, pictures and checked URLs. Building is a pure read
 * except for a voice message with a null extension, which is changed and handed to the chat
 * manager for saving.
 */
#include "agent/chat/MessageModel.h"

#include <QUrl>

#include "agent/chat/ChatSendHelper.h"
#include "agent/chat/ChatServices.h"
#include "agent/chat/Emoji.h"
#include "im/store/TLImageMessageBody.h"
#include "im/store/TLLocationMessageBody.h"
#include "im/store/TLTextMessageBody.h"
#include "im/store/TLVideoMessageBody.h"
#include "im/store/TLVoiceMessageBody.h"

namespace {

platform::ui::Size toSize(const TLSize& s) {
    return {s.width, s.height};
}

platform::ui::Image pictureAt(const std::string& path) {
    return path.empty() ? platform::ui::Image() : platform::ui::Image::fromFile(path);
}

// Both tests are needed: QUrl accepts a relative reference such as "a/b.jpg" as valid, and only
// the missing scheme rules it out. The text itself is returned, not QUrl's rewritten form.
std::string validURL(const std::string& text) {
    QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    return url.isValid() && !url.scheme().isEmpty() ? text : std::string();
}

}  // namespace

MessageModelPtr MessageModelManager::modelWithMessage(const std::shared_ptr<TLMessage>& message) {
    auto model = std::make_shared<MessageModel>();
    // A null message gives a model with default values, not a null pointer, so the result can be
    // read without a check.
    if (!message) return model;
    auto bodies = message->messageBodies();
    auto body = bodies.empty() ? nullptr : bodies.front();

    auto manager = ChatServices::chatManager();
    auto info = manager->loginInfo();
    // The checks run in this order because get<std::string>() throws on a value that is not a
    // string. With no usable username the message counts as received.
    bool isSender = info && info->contains("username") && (*info)["username"].is_string() &&
                    (*info)["username"].get<std::string>() == message->from();

    model->isRead = message->isRead();
    model->messageBody = body;
    model->message = message;
    model->type = body ? body->messageBodyType() : 0;
    model->messageId = message->messageId();
    model->isSender = isSender;
    model->isPlaying = false;
    model->isChatGroup = message->isGroup();
    model->username = model->isChatGroup ? message->groupSenderName() : message->from();
    model->headImageURL.clear();
    model->status = isSender ? message->deliveryState() : TLMessageDeliveryStateDelivered;

    switch (model->type) {
        case TLMessageBodyTypeText: {
            // The cast guards against a body whose class does not match its type number; the
            // common fields are then set and those of the kind keep their defaults.
            auto text = std::dynamic_pointer_cast<TLTextMessageBody>(body);
            if (text)
                model->content = ConvertToCommonEmoticonsHelper::convertToSystemEmoticons(text->text());
            break;
        }
        case TLMessageBodyTypeImage: {
            auto image = std::dynamic_pointer_cast<TLImageMessageBody>(body);
            if (!image) break;
            model->thumbnailSize = toSize(image->thumbnailSize());
            model->size = toSize(image->size());
            model->localPath = image->localPath();
            model->thumbnailImage = pictureAt(image->thumbnailLocalPath());
            // An own picture is drawn from the local thumbnail; a received one leaves `image` null
            // and gives the address to load from.
            if (isSender)
                model->image = model->thumbnailImage;
            else
                model->imageRemoteURL = validURL(image->remotePath());
            break;
        }
        case TLMessageBodyTypeVideo: {
            auto video = std::dynamic_pointer_cast<TLVideoMessageBody>(body);
            if (!video) break;
            // A video body has one size, used for both fields, and localPath is the path of its
            // thumbnail, not of the video.
            model->thumbnailSize = model->size = toSize(video->size());
            model->localPath = video->thumbnailLocalPath();
            model->thumbnailImage = pictureAt(model->localPath);
            model->image = model->thumbnailImage;
            break;
        }
        case TLMessageBodyTypeLocation: {
            auto location = std::dynamic_pointer_cast<TLLocationMessageBody>(body);
            if (!location) break;
            model->address = location->address();
            model->latitude = location->latitude();
            model->longitude = location->longitude();
            break;
        }
        case TLMessageBodyTypeVoice: {
            auto voice = std::dynamic_pointer_cast<TLVoiceMessageBody>(body);
            if (!voice) break;
            model->time = voice->duration();
            model->chatVoice = std::dynamic_pointer_cast<TLChatVoice>(voice->chatObject());
            // Only a null extension is filled in. One that lacks the key reads as unplayed and is
            // left alone, and after the first build the extension is no longer null, so later
            // builds save nothing.
            if (!message->ext().is_null()) {
                model->isPlayed = chatext::boolean(message->ext(), chatext::kIsPlayed);
            } else {
                // The played mark needs an extension to live in; give it one, stored once.
                message->setExt({{chatext::kIsPlayed, false}});
                manager->saveMessageLater(message);
            }
            model->localPath = voice->localPath();
            model->remotePath = voice->remotePath();
            break;
        }
        default:
            break;
    }
    return model;
}
