// The message model built from each kind of message, its sender side, and the one-time played
// mark of voice messages.
#include "agent/chat/MessageModel.h"

#include "agent/chat/ChatTestSupport.h"
#include "im/store/TLChatVideo.h"

namespace chattest {
namespace {

class MessageModelTest : public ChatScreenTest {
  protected:
    // Makes a voice message from `from` to the other side of the chat. A nullptr for `ext` becomes
    // JSON null, which the model builder treats differently from an object without the played key.
    std::shared_ptr<TLMessage> voice(const std::string& from, const Json& ext) {
        // These six bytes are the AMR file header with no audio after it, so the duration is set
        // by hand below.
        auto chat = TLChatVoice::initWithData(std::vector<uint8_t>{'#', '!', 'A', 'M', 'R', '\n'},
                                              "v.amr");
        auto body = TLVoiceMessageBody::initWithChatObject(chat);
        body->setDuration(7);
        body->setRemotePath("http://files.example/v.amr");
        auto m = messageOf(body, from, from == kMe ? kCustomer : kMe);
        m->setExt(ext);
        return m;
    }
};

TEST_F(MessageModelTest, EachKindFillsItsOwnFields) {
    const std::string thumb = pictureFile("thumb.png", 60, 40);
    const std::string full = pictureFile("full.png", 400, 300);
    auto image = TLImageMessageBody::initWithImage(std::make_shared<TLChatImage>(),
                                                   std::make_shared<TLChatImage>());
    image->setLocalPath(full);
    image->setThumbnailLocalPath(thumb);  // reads the file's size; the sizes given win
    image->setSize({400, 300});
    // The thumbnail file is 60 by 40, so the 120 by 90 expected in the table can only come from
    // this call.
    image->setThumbnailSize({120, 90});
    image->setRemotePath("http://files.example/full.jpg");
    auto video = TLVideoMessageBody::initWithChatObject(std::make_shared<TLChatVideo>());
    video->setSize({640, 360});
    // The video's own path and its thumbnail's path differ on purpose: the table expects `thumb`
    // as localPath, which would fail if the model took the video file.
    video->setLocalPath(full);
    video->setThumbnailLocalPath(thumb);
    auto location = TLLocationMessageBody::initWithChatObject(
        TLChatLocation::initWithLatitude(22.53, 113.93, "深圳南山"));
    // The card's JSON is plain text to the model builder, and an emoji already in system form
    // passes through unchanged.
    const std::string houseJson = R"({"houseId":"12","title":"阳光花园😊"})";
    auto house = text(kCustomer, kMe, houseJson);
    house->setExt({{"isHouse", true}});
    // The emoticon code sits inside a JSON string value. Conversion runs over the whole text
    // without parsing it, so "[):]" becomes 😊 and the JSON around it stays as it was.
    auto requirement = text(kCustomer, kMe, R"({"typeStr":"二手房[):]","room":3})");
    requirement->setExt({{"server", 1}});

    struct Row {
        const char* name;
        std::shared_ptr<TLMessage> message;
        int32_t type;
        std::string content;
        platform::ui::Size size, thumbnailSize;
        std::string localPath;
        bool hasThumbnail;
        std::string imageRemoteURL;
    };
    // The type column holds plain numbers: 1 text, 2 picture, 3 video, 4 location. Every row comes
    // from the customer, which is what lets the loop expect a received, delivered message each
    // time. The checks after the loop pick rows 1 and 3 by index, so a new row belongs at the end.
    const std::vector<Row> rows = {
        {"text", text(kCustomer, kMe, "你好[:D]"), 1, "你好😃", {}, {}, "", false, ""},
        {"received picture", messageOf(image, kCustomer, kMe), 2, "", {400, 300}, {120, 90},
         full, true, "http://files.example/full.jpg"},
        {"video", messageOf(video, kCustomer, kMe), 3, "", {640, 360}, {640, 360}, thumb, true, ""},
        {"location", messageOf(location, kCustomer, kMe), 4, "", {}, {}, "", false, ""},
        {"house card", house, 1, houseJson, {}, {}, "", false, ""},
        {"requirement card", requirement, 1, R"({"typeStr":"二手房😊","room":3})", {}, {}, "",
         false, ""},
    };
    for (const auto& r : rows) {
        auto m = MessageModelManager::modelWithMessage(r.message);
        EXPECT_EQ(m->type, r.type) << r.name;
        EXPECT_EQ(m->content, r.content) << r.name;
        EXPECT_EQ(m->size, r.size) << r.name;
        EXPECT_EQ(m->thumbnailSize, r.thumbnailSize) << r.name;
        EXPECT_EQ(m->localPath, r.localPath) << r.name;
        EXPECT_EQ(m->thumbnailImage.isNull(), !r.hasThumbnail) << r.name;
        EXPECT_EQ(m->imageRemoteURL, r.imageRemoteURL) << r.name;
        // This compares pointers: the model shares the message and its body with the caller and
        // does not copy them.
        EXPECT_EQ(m->message, r.message) << r.name;
        EXPECT_EQ(m->messageBody, r.message->messageBodies().front()) << r.name;
        EXPECT_FALSE(m->isSender) << r.name;
        EXPECT_EQ(m->status, TLMessageDeliveryStateDelivered) << r.name;
        EXPECT_TRUE(m->headImageURL.empty()) << r.name;
    }
    auto place = MessageModelManager::modelWithMessage(rows[3].message);
    EXPECT_EQ(place->address, "深圳南山");
    EXPECT_EQ(place->latitude, 22.53);
    EXPECT_EQ(place->longitude, 113.93);
    // A received picture shows its thumbnail; an own picture is the thumbnail file's picture.
    auto received = MessageModelManager::modelWithMessage(rows[1].message);
    EXPECT_TRUE(received->image.isNull());
    // The same picture body is sent from the other side, so the differences from `received` come
    // from the sender side alone.
    auto own = messageOf(image, kMe, kCustomer);
    auto ownModel = MessageModelManager::modelWithMessage(own);
    EXPECT_FALSE(ownModel->image.isNull());
    EXPECT_TRUE(ownModel->imageRemoteURL.empty());
    // An address that is no URL leaves the remote URL empty; a missing thumbnail no picture.
    image->setRemotePath("no url at all");
    image->setThumbnailLocalPath((platform::foundation::libraryDir() / "missing.png").string());
    auto bad = MessageModelManager::modelWithMessage(messageOf(image, kCustomer, kMe));
    EXPECT_TRUE(bad->imageRemoteURL.empty());
    EXPECT_TRUE(bad->thumbnailImage.isNull());
}

// The two states differ so that both paths show: an own message keeps Failed, while a received one
// reads as Delivered although Pending is stored in it.
TEST_F(MessageModelTest, SenderSideStatusAndNames) {
    auto own = text(kMe, kCustomer, "hi");
    own->setDeliveryState(TLMessageDeliveryStateFailed);
    auto theirs = text(kCustomer, kMe, "hi");
    theirs->setDeliveryState(TLMessageDeliveryStatePending);
    // In a group message `from` is the group, here "g1", so the name shown has to come from the
    // group sender instead.
    auto group = text("g1", kMe, "hi");
    group->setIsGroup(true);
    group->setGroupSenderName("老李");

    auto o = MessageModelManager::modelWithMessage(own);
    EXPECT_TRUE(o->isSender);
    EXPECT_EQ(o->status, TLMessageDeliveryStateFailed);
    EXPECT_EQ(o->username, kMe);
    auto t = MessageModelManager::modelWithMessage(theirs);
    EXPECT_FALSE(t->isSender);
    EXPECT_EQ(t->status, TLMessageDeliveryStateDelivered);
    auto g = MessageModelManager::modelWithMessage(group);
    EXPECT_TRUE(g->isChatGroup);
    EXPECT_EQ(g->username, "老李");
    // Without login information every message counts as received.
    TLSDKInfoCenter::sharedInstance().loginInfo().removeAll();
    EXPECT_FALSE(MessageModelManager::modelWithMessage(own)->isSender);
    // No bodies: only the common fields.
    auto empty = TLMessage::create();
    EXPECT_EQ(MessageModelManager::modelWithMessage(empty)->type, 0);
}

TEST_F(MessageModelTest, VoiceWithoutExtensionIsMarkedUnplayedAndStoredOnce) {
    auto m = voice(kCustomer, nullptr);
    // The message is stored first because a save updates an existing row and does not create one.
    storeMessages({m});
    auto model = MessageModelManager::modelWithMessage(m);
    EXPECT_EQ(model->type, TLMessageBodyTypeVoice);
    EXPECT_EQ(model->time, 7);
    EXPECT_EQ(model->remotePath, "http://files.example/v.amr");
    EXPECT_TRUE(model->chatVoice);
    EXPECT_FALSE(model->isPlayed);
    EXPECT_FALSE(model->isPlaying);
    // The mark has to be in both places: in the message held in memory, which stops a second save,
    // and in the stored row, which survives a restart.
    EXPECT_EQ(m->ext(), (Json{{"isPlayed", false}}));
    EXPECT_EQ(storedExt(m->messageId()), (Json{{"isPlayed", false}}));

    // A second build writes nothing: a change made since stays out of the store.
    m->setExt({{"isPlayed", false}, {"marker", 1}});
    MessageModelManager::modelWithMessage(m);
    EXPECT_EQ(storedExt(m->messageId()), (Json{{"isPlayed", false}}));

    // An extension without the key (agentInfo only) reads as unplayed and is not stored.
    auto withInfo = voice(kMe, {{"agentInfo", {{"workerId", "17"}}}});
    EXPECT_FALSE(MessageModelManager::modelWithMessage(withInfo)->isPlayed);
    EXPECT_FALSE(storedRow(withInfo->messageId()));
    // With the key present and true, the model takes the value over and starts out as played.
    auto played = voice(kCustomer, {{"isPlayed", true}});
    EXPECT_TRUE(MessageModelManager::modelWithMessage(played)->isPlayed);
}

}  // namespace
}  // namespace chattest
