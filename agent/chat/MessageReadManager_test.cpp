// The read manager's voice play state, with the played mark stored once, and its photo browser.
#include "agent/chat/MessageReadManager.h"

#include <QTest>

#include "agent/chat/ChatTestSupport.h"
#include "platform/ui/Interaction.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/PhotoBrowser.h"

namespace chattest {
namespace {

class CountingMedia : public ChatMedia {
  public:
    void stopPlayingAudio() override { ++stops; }
    int stops = 0;
};

class MessageReadManagerTest : public ChatScreenTest {
  protected:
    void SetUp() override {
        ChatScreenTest::SetUp();
        ChatMedia::setShared(media_);
    }
    void TearDown() override {
        MessageReadManager::defaultManager().stopMessageAudioModel();
        ChatScreenTest::TearDown();
    }
    // A received voice message, stored, with `ext`.
    MessageModelPtr voiceModel(const Json& ext) {
        auto chat = TLChatVoice::initWithData(std::vector<uint8_t>{'#', '!', 'A', 'M', 'R', '\n'},
                                              "v.amr");
        auto m = messageOf(TLVoiceMessageBody::initWithChatObject(chat), kCustomer, kMe);
        m->setExt(ext);
        if (!ext.is_null()) storeMessages({m});
        return MessageModelManager::modelWithMessage(m);
    }
    std::shared_ptr<CountingMedia> media_ = std::make_shared<CountingMedia>();
    MessageReadManager& reader_ = MessageReadManager::defaultManager();
};

TEST_F(MessageReadManagerTest, PlayStopAndSwitchWithOneStoreWriteForTheFirstPlay) {
    auto m = voiceModel({{"agentInfo", {{"workerId", "9"}}}});
    auto n = voiceModel({{"isPlayed", true}});
    std::vector<std::pair<MessageModelPtr, MessageModelPtr>> updates;
    auto update = [&](const MessageModelPtr& previous, const MessageModelPtr& now) {
        updates.push_back({previous, now});
    };

    // Idle → playing M: the first play marks it played, in the model and once in the store.
    EXPECT_TRUE(reader_.prepareMessageAudioModel(m, update));
    EXPECT_TRUE(m->isPlaying);
    EXPECT_TRUE(m->isPlayed);
    EXPECT_EQ(reader_.audioMessageModel(), m);
    EXPECT_EQ(storedExt(m->messageId), (Json{{"agentInfo", {{"workerId", "9"}}}, {"isPlayed", true}}));
    EXPECT_EQ(updates.back(), std::make_pair(MessageModelPtr(), m));

    // Playing M → tap M: stopped, nothing stored.
    m->message->setExt({{"isPlayed", true}, {"marker", 1}});
    EXPECT_FALSE(reader_.prepareMessageAudioModel(m, update));
    EXPECT_FALSE(m->isPlaying);
    EXPECT_EQ(reader_.audioMessageModel(), nullptr);
    EXPECT_EQ(media_->stops, 1);
    EXPECT_EQ(updates.back(), std::make_pair(m, MessageModelPtr()));

    // Idle → M again (already played: no write) → N while M plays (switch, no write).
    EXPECT_TRUE(reader_.prepareMessageAudioModel(m, update));
    EXPECT_TRUE(reader_.prepareMessageAudioModel(n, update));
    EXPECT_FALSE(m->isPlaying);
    EXPECT_TRUE(n->isPlaying);
    EXPECT_EQ(updates.back(), std::make_pair(m, n));
    EXPECT_EQ(storedExt(m->messageId), (Json{{"agentInfo", {{"workerId", "9"}}}, {"isPlayed", true}}));
    EXPECT_EQ(storedExt(n->messageId), (Json{{"isPlayed", true}}));

    // Stopping answers the playing model and returns to idle.
    EXPECT_EQ(reader_.stopMessageAudioModel(), n);
    EXPECT_FALSE(n->isPlaying);
    EXPECT_EQ(reader_.stopMessageAudioModel(), nullptr);
}

// The chat screen builds the rows of a page on its own queue, and a clear may remove the page's
// messages in between: a voice message given its extension as its row is built, or marked played
// on a click, stays removed (only receiving and sending make message rows), after a restart too,
// and its chat gets no unread message from it.
TEST_F(MessageReadManagerTest, SavesOfAVoiceMessageRemovedMeanwhileBringNothingBack) {
    const struct {
        const char* name;
        Json ext;
        std::function<void(const std::shared_ptr<TLMessage>&)> save;
    } cases[] = {
        {"row built without an extension", nullptr,
         [](const auto& m) { MessageModelManager::modelWithMessage(m); }},
        {"played", Json{{"isPlayed", false}},
         [this](const auto& m) {
             reader_.prepareMessageAudioModel(MessageModelManager::modelWithMessage(m), nullptr);
             reader_.stopMessageAudioModel();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto chat =
            TLChatVoice::initWithData(std::vector<uint8_t>{'#', '!', 'A', 'M', 'R', '\n'}, "v.amr");
        auto m = messageOf(TLVoiceMessageBody::initWithChatObject(chat), kCustomer, kMe);
        m->setMessageId(std::string("voice-") + c.name);
        m->setExt(c.ext);
        storeMessages({m});
        auto conversation = manager_->conversationForChatter(kCustomer, false);
        settle();
        ASSERT_TRUE(storedRow(m->messageId()));
        allowedOnMain(conversation)->removeAllMessages();
        c.save(m);
        EXPECT_FALSE(storedRow(m->messageId()));
        settle();
        EXPECT_EQ(conversation->unreadMessagesCount(), 0u);
        reopenStore();
        EXPECT_FALSE(storedRow(m->messageId()));
    }
}

TEST_F(MessageReadManagerTest, NonVoiceModelsAndMessagesWithoutExtensionStoreNothing) {
    auto bare = std::make_shared<MessageModel>();
    bare->type = TLMessageBodyTypeVoice;
    bare->message = text(kCustomer, kMe, "x");  // no extension at all
    EXPECT_TRUE(reader_.prepareMessageAudioModel(bare, nullptr));
    EXPECT_TRUE(bare->isPlayed);
    EXPECT_TRUE(bare->message->ext().is_null());
    EXPECT_FALSE(storedRow(bare->message->messageId()));

    auto textModel = MessageModelManager::modelWithMessage(text(kCustomer, kMe, "x"));
    int calls = 0;
    EXPECT_FALSE(reader_.prepareMessageAudioModel(textModel, [&](auto&, auto&) { ++calls; }));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(reader_.audioMessageModel(), bare);
}

TEST_F(MessageReadManagerTest, BrowserShowsTheLastNonEmptyListOverTheRootScreen) {
    auto root = std::make_shared<platform::ui::ViewController>();
    platform::ui::Window::keyWindow().setRootViewController(root);
    const std::string a = pictureFile("a.png", 30, 20), b = pictureFile("b.png", 20, 30);
    reader_.showBrowserWithImages({platform::ui::Image::filled({4, 4}, 0xFF00FF00),
                                   std::string("file://" + a)});
    EXPECT_EQ(root->presentedViewController(), reader_.photoNavigationController());
    EXPECT_EQ(reader_.photoBrowser()->numberOfPhotos(), 2u);
    reader_.showBrowserWithImages({std::string("file://" + b)});
    ASSERT_EQ(reader_.photos().size(), 1u);
    EXPECT_EQ(reader_.photos()[0]->url(), "file://" + b);
    reader_.showBrowserWithImages({});
    ASSERT_EQ(reader_.photos().size(), 1u);
    EXPECT_EQ(reader_.photos()[0]->url(), "file://" + b);
    EXPECT_EQ(reader_.numberOfPhotosInPhotoBrowser(*reader_.photoBrowser()), 1u);
    EXPECT_EQ(reader_.photoAtIndex(*reader_.photoBrowser(), 1), nullptr);
    root->dismissViewController(false);
}

// The browser sits in a navigation controller: its done button, or Escape, closes the whole
// presentation.
TEST_F(MessageReadManagerTest, DoneOrEscapeClosesTheBrowserShownInItsNavigationController) {
    auto root = std::make_shared<platform::ui::ViewController>();
    platform::ui::Window::keyWindow().setRootViewController(root);
    reader_.showBrowserWithImages({platform::ui::Image::filled({4, 4}, 0xFF00FF00)});
    ASSERT_EQ(root->presentedViewController(), reader_.photoNavigationController());
    auto browser = reader_.photoBrowser();
    platform::dispatch::drainMainQueue();
    // A click on the photo shows the bars; one on done closes the browser.
    ASSERT_TRUE(platform::ui::simulateTap(*browser->view(), browser->pictureFrame().center()));
    ASSERT_FALSE(browser->areControlsHidden());
    QTest::mouseClick(browser->doneButton()->widget(), Qt::LeftButton);
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_EQ(reader_.photoNavigationController()->presentingViewController(), nullptr);
    EXPECT_FALSE(browser->isVisible());
    EXPECT_TRUE(root->isVisible());

    // Escape closes it too.
    reader_.showBrowserWithImages({});
    ASSERT_EQ(root->presentedViewController(), reader_.photoNavigationController());
    QTest::keyClick(platform::ui::Window::keyWindow().widget(), Qt::Key_Escape);
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_TRUE(root->isVisible());

    // So does a click beside the picture (a wide one leaves black above and below it); a click
    // on it only shows or hides the bars.
    reader_.showBrowserWithImages({platform::ui::Image::filled({40, 10}, 0xFF00FF00)});
    platform::dispatch::drainMainQueue();
    const platform::ui::Rect picture = browser->pictureFrame();
    ASSERT_FALSE(picture.isEmpty());
    ASSERT_LT(picture.height(), browser->view()->bounds().height() / 2);
    const bool hidden = browser->areControlsHidden();
    ASSERT_TRUE(platform::ui::simulateTap(*browser->view(),
                                          platform::ui::Point{picture.maxX() - 5, picture.maxY() - 5}));
    EXPECT_NE(browser->areControlsHidden(), hidden);
    EXPECT_EQ(root->presentedViewController(), reader_.photoNavigationController());
    ASSERT_TRUE(platform::ui::simulateTap(*browser->view(),
                                          platform::ui::Point{picture.midX(), picture.maxY() + 40}));
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_TRUE(root->isVisible());
}

// The browser fades in over the chat from transparent, in 0.3 s, and is whole once the fade is
// over.
TEST_F(MessageReadManagerTest, TheBrowserComesInCrossDissolving) {
    auto root = std::make_shared<platform::ui::ViewController>();
    platform::ui::Window::keyWindow().setRootViewController(root);
    platform::ui::ScopedRealTimeAnimations realTime;
    reader_.showBrowserWithImages({platform::ui::Image::filled({4, 4}, 0xFF00FF00)});
    auto nav = reader_.photoNavigationController();
    ASSERT_EQ(root->presentedViewController(), nav);
    EXPECT_EQ(nav->modalTransitionStyle(),
              platform::ui::ViewController::ModalTransitionStyle::CrossDissolve);
    EXPECT_EQ(nav->view()->superview(), &platform::ui::Window::keyWindow());
    EXPECT_EQ(nav->view()->frame(), platform::ui::Window::keyWindow().bounds());
    EXPECT_EQ(nav->view()->alpha(), 0.0);
    double last = 0;
    runAnimations([&] {
        EXPECT_GE(nav->view()->alpha(), last);
        last = nav->view()->alpha();
    });
    EXPECT_DOUBLE_EQ(realTime.takeLongestRunSeconds(), 0.3);
    EXPECT_EQ(nav->view()->alpha(), 1.0);
    root->dismissViewController(false);
}

}  // namespace
}  // namespace chattest
