// What the sending helper puts on the wire: one body, emoji as codes, and exactly the
// application's extension keys.
#include "agent/chat/ChatSendHelper.h"

#include "agent/chat/ChatTestSupport.h"
#include "im/store/TLChatImage.h"
#include "platform/media/Image.h"

namespace chattest {
namespace {

using ChatSendHelperTest = ChatScreenTest;

Json agentInfo(const std::string& workerName) {
    return {{"workerId", "17"},
            {"workerName", workerName},
            {"headPic", "http://img.example/17.jpg"},
            {"showPhone", "13800000000"}};
}

// The last argument turns parse exceptions off, so text that is not JSON gives a discarded value
// here instead of throwing.
Json wireOf(const std::shared_ptr<XMPPChatdata>& chat) {
    return Json::parse(chat->rawMessage(), nullptr, false);
}

// Sends one plain text and one house card, then reads both back as the raw JSON the fake session
// was given, so the check covers the wire and not only the returned message objects.
TEST_F(ChatSendHelperTest, TextAndHouseCardCarryExactlyTheirExtensionOnTheWire) {
    login();
    // With no automatic acknowledgement the first message stays in the Delivering state that is
    // checked right after the send.
    session_->autoAck = false;
    auto sent = ChatSendHelper::sendTextMessageWithString("好😊👍", kCustomer, false, false, false);
    ASSERT_TRUE(sent);
    // In its conversation and delivering before the helper returns.
    EXPECT_EQ(sent->deliveryState(), TLMessageDeliveryStateDelivering);
    auto conversation = manager_->conversationForChatter(kCustomer);
    ASSERT_TRUE(conversation);
    EXPECT_EQ(conversation->latestMessage()->messageId(), sent->messageId());

    // The last flag marks the text as a house card. The JSON still goes out as message text; the
    // flag shows on the wire as isHouse in the extension.
    auto card = ChatSendHelper::sendTextMessageWithString(R"({"houseId":"12","title":"T"})",
                                                          kCustomer, false, false, true);
    // The helper returns before the session has the messages; settling lets both sends get there
    // before they are counted.
    settle();
    ASSERT_EQ(session_->sentCount(), 2u);
    Json text = wireOf(session_->sent[0]);
    Json house = wireOf(session_->sent[1]);
    EXPECT_EQ(text["bodies"].size(), 1u);
    // 😊 becomes [):] and 👍 becomes [(D)], while the Chinese character passes through unchanged.
    EXPECT_EQ(text["bodies"][0]["msg"], "好[):][(D)]");
    // The whole object is compared, so one extra key would fail the test: plain text carries no
    // isHouse at all, not isHouse set to false.
    EXPECT_EQ(text["ext"], (Json{{"agentInfo", agentInfo(workerName_)}}));
    EXPECT_EQ(house["ext"], (Json{{"isHouse", true}, {"agentInfo", agentInfo(workerName_)}}));
    EXPECT_FALSE(card->isGroup());
    EXPECT_FALSE(card->requireEncryption());
}

TEST_F(ChatSendHelperTest, MissingSessionValuesGoOutEmpty) {
    // The fixture has stored a phone number, so it is removed here. The key must stay in the
    // extension with an empty string, and the other values must be unaffected.
    platform::foundation::UserDefaults::standard().remove("showPhone");
    Json ext = ChatSendHelper::extensionFor(false);
    EXPECT_EQ(ext["agentInfo"]["showPhone"], "");
    EXPECT_EQ(ext["agentInfo"]["workerId"], "17");
}

TEST_F(ChatSendHelperTest, EachKindGetsItsBody) {
    auto picture = platform::media::Image::fromFile(pictureFile("p.png", 400, 300));
    ASSERT_TRUE(picture);
    auto image = ChatSendHelper::sendImageMessageWithImage(*picture, kCustomer, false, false, false);
    auto body = std::dynamic_pointer_cast<TLImageMessageBody>(image->messageBodies().at(0));
    ASSERT_TRUE(body);
    EXPECT_EQ(body->displayName(), ChatSendHelper::kImageDisplayName);
    ASSERT_TRUE(body->image() && body->image()->imageOptions());
    // The picture's compression quality travels with the body's image options, so both pointers
    // are asserted before this reads through them.
    EXPECT_EQ(body->image()->imageOptions()->compressionQuality(), 0.6);

    auto location = ChatSendHelper::sendLocationLatitude(22.5, 113.9, "南山区", kCustomer, false,
                                                         false, false);
    auto where = std::dynamic_pointer_cast<TLLocationMessageBody>(location->messageBodies().at(0));
    ASSERT_TRUE(where);
    EXPECT_EQ(where->address(), "南山区");
    EXPECT_EQ(where->latitude(), 22.5);

    // The data is just the #!AMR file header with no audio behind it, which is why the duration is
    // set by hand.
    auto voice = TLChatVoice::initWithData(std::vector<uint8_t>{'#', '!', 'A', 'M', 'R', '\n'},
                                           "v.amr");
    voice->setDuration(3);
    // Here the first flag is true, which makes this a group message; its extension is the same as
    // that of a one-to-one text.
    auto sentVoice = ChatSendHelper::sendVoice(voice, kCustomer, true, false, false);
    EXPECT_EQ(sentVoice->messageBodies().at(0)->messageBodyType(), TLMessageBodyTypeVoice);
    EXPECT_TRUE(sentVoice->isGroup());
    EXPECT_EQ(sentVoice->ext(), (Json{{"agentInfo", agentInfo(workerName_)}}));
}

TEST_F(ChatSendHelperTest, ExtensionReadersTakeWhatPeersSend) {
    // Received messages carry requireId and server as the server writes them.
    receive([] {
        // The extension is written into the raw message text and not set on a message object, so
        // the values pass through the receiving code's own parsing.
        auto chat = incoming("fcwtl1", "m-1");
        Json body = Json::parse(chat->rawMessage());
        body["ext"] = {{"requireId", "R-77"}, {"server", "1"}};
        chat->setRawMessage(body.dump());
        return chat;
    }());
    settle();
    ASSERT_EQ(recorder_->received.size(), 1u);
    const Json& ext = recorder_->received[0]->ext();
    EXPECT_TRUE(chatext::has(ext, chatext::kRequireId));
    EXPECT_EQ(ext["requireId"], "R-77");
    EXPECT_TRUE(chatext::isRequirementCard(ext, "fcwtl1"));
    // The same extension is a requirement card from one chatter and not from another, so the
    // answer depends on both arguments.
    EXPECT_FALSE(chatext::isRequirementCard(ext, "admin"));
    struct Case {
        Json ext;
        int64_t server;
        bool house;
    };
    // A number reads the same as 1 or 1.0, while the text "x" and a missing key both read as 0.
    // The house column tests presence, not truth: false counts as present, null does not.
    for (const auto& c : std::vector<Case>{{{{"server", 1}}, 1, false},
                                           {{{"server", 1.0}}, 1, false},
                                           {{{"server", "x"}}, 0, false},
                                           {{{"isHouse", false}}, 0, true},
                                           {{{"isHouse", nullptr}}, 0, false},
                                           {Json(), 0, false}}) {
        EXPECT_EQ(chatext::integer(c.ext, chatext::kServer), c.server) << c.ext.dump();
        EXPECT_EQ(chatext::has(c.ext, chatext::kIsHouse), c.house) << c.ext.dump();
    }
    EXPECT_TRUE(chatext::boolean({{"isHouse", true}}, chatext::kIsHouse));
    // Presence and value are separate questions: for isHouse false, has() above is true while
    // boolean() is false.
    EXPECT_FALSE(chatext::boolean({{"isHouse", false}}, chatext::kIsHouse));
}

}  // namespace
}  // namespace chattest
