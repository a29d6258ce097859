// A customer's picture and video on the chat screen against the devstack: the files lie on the
// devserver (put there by the agent's own client, as any upload), the customer's client sends
// messages naming them through Prosody, and clicks on the rows fetch them from the devserver.
#include <gtest/gtest.h>

#include <QUrl>
#include <fstream>
#include <iterator>

#include "agent/chat/ChatViewController.h"
#include "agent/chat/TLChatImageBubbleView.h"
#include "agent/chat/TLChatViewCell.h"
#include "im/store/TLChatImage.h"
#include "im/store/TLChatVideo.h"
#include "im/store/TLImageMessageBody.h"
#include "im/store/TLVideoMessageBody.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/Image.h"
#include "platform/media/testing/ClipWriter.h"
#include "platform/ui/Application.h"
#include "platform/ui/Interaction.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/PhotoBrowser.h"
#include "platform/ui/Window.h"
#include "tests/e2e/ChatStackTest.h"

namespace chate2e {
namespace {

namespace ui = platform::ui;

constexpr const char* kAgent = "100231";
constexpr const char* kCustomer = "fcwtl13813800100";
constexpr const char* kCustomerPassword = "hb-customer";  // the devstack's demo password

std::string bytesOfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ChatScreenReceivedTest : public ChatStackTest {
  protected:
    void TearDown() override {
        ui::Window::keyWindow().setRootViewController(nullptr);
        platform::dispatch::drainMainQueue();
        screen_.reset();
        customer_.reset();
        ChatStackTest::TearDown();
    }

    // Sends `body` to the customer through the chat manager (its file goes up to the devserver);
    // answers the message as sent.
    std::shared_ptr<TLMessage> upload(const std::shared_ptr<ITLMessageBody>& body) {
        auto sent = std::make_shared<Latch<std::shared_ptr<TLMessage>>>();
        chat->asyncSendMessage(
            TLMessage::initWithReceiver(kCustomer, {body}), nullptr, nullptr, std::nullopt,
            [sent](const std::shared_ptr<TLMessage>& m, const TLErrorPtr& e) {
                sent->put(e ? nullptr : m);
            },
            events);
        if (!sent->waitCount(1)) return nullptr;
        return sent->snapshot().front();
    }

    // The customer's client sends the agent a message with the bodies of `sent`.
    void customerSendsBack(const std::shared_ptr<TLMessage>& sent, const std::string& id) {
        auto raw = chat->serializer().messageToRawString(sent);
        ASSERT_TRUE(raw);
        Json body = Json::parse(*raw);
        auto c = std::make_shared<XMPPChatdata>();
        c->setToJid(std::string(kAppkey) + "_" + kAgent + "@" + stack_->prosody().domain());
        c->setChatId(id);
        c->setRawMessage(Json{{"from", kCustomer}, {"to", kAgent}, {"bodies", body["bodies"]}}.dump());
        ASSERT_TRUE(customer_->sendMessage(c));
    }

    // Runs the main queue and the clock until `done`.
    bool mainUntil(const std::function<bool()>& done) {
        return advanceUntil([&] {
            platform::dispatch::drainMainQueue();
            if (done()) return true;
            std::this_thread::sleep_for(10ms);  // the devserver answers on the real clock
            return false;
        }, std::chrono::seconds(1));
    }

    // The row of the received message `id` and its cell's bubble.
    std::pair<MessageModelPtr, std::shared_ptr<TLChatBaseBubbleView>> row(const std::string& id) {
        const auto& rows = screen_->dataSource();
        for (size_t i = 0; i < rows.size(); ++i) {
            auto* m = std::get_if<MessageModelPtr>(&rows[i]);
            if (!m || (*m)->messageId != id) continue;
            screen_->tableView()->scrollToRowAtIndexPath({0, int(i)}, ui::ScrollPosition::Middle, false);
            auto cell = std::dynamic_pointer_cast<TLChatViewCell>(
                screen_->tableView()->cellForRowAtIndexPath({0, int(i)}));
            return {*m, cell ? cell->bubbleView() : nullptr};
        }
        return {};
    }

    std::unique_ptr<XMPPManager> customer_;
    std::shared_ptr<xmppmanager_testing::Events> customerEvents_ =
        std::make_shared<xmppmanager_testing::Events>();
    std::shared_ptr<ChatViewController> screen_;
};

TEST_F(ChatScreenReceivedTest, APictureComesAsAThumbnailThenFullInTheBrowserAndAVideoInThePlayer) {
    platform::foundation::UserDefaults::resetStandard();
    platform::foundation::UserDefaults::standard().set("workerName", "王海涛");
    ASSERT_EQ(login(kAgent), nullptr);

    // The files on the devserver: a picture and a short clip.
    std::vector<uint8_t> pixels(320 * 240 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7 / 3);
    auto jpeg = platform::media::Image(320, 240, 3, std::move(pixels)).jpegData(0.9);
    ASSERT_TRUE(jpeg);
    auto picture = upload(TLImageMessageBody::initWithImage(
        TLChatImage::initWithData(*jpeg, "house.jpg"), nullptr));
    ASSERT_TRUE(picture);
    const std::string pictureBytes = bytesOfFile(
        std::dynamic_pointer_cast<TLImageMessageBody>(picture->messageBodies()[0])->localPath());
    const fs::path clip = stack_->dir() / "walkthrough.mp4";
    ASSERT_TRUE(platform::media::testing::writeClip(clip, 160, 120, 10, 25));
    auto video = upload(TLVideoMessageBody::initWithChatObject(
        TLChatVideo::initWithFile(clip.string(), "walkthrough.mp4")));
    ASSERT_TRUE(video);

    ui::Application::ensure();
    ui::Window::keyWindow().makeKeyAndVisible();
    screen_ = ChatViewController::create(kCustomer, false);
    auto nav = std::make_shared<ui::NavigationController>(screen_);
    ui::Window::keyWindow().setRootViewController(nav);
    platform::dispatch::drainMainQueue();

    customer_ = loginSession(kCustomer, customerEvents_, kCustomerPassword);
    ASSERT_TRUE(customer_);
    customerSendsBack(picture, "customer-picture");
    customerSendsBack(video, "customer-video");

    // The open chat shows the picture as it comes, with its thumbnail fetched from the devserver.
    auto thumbnailShown = [&] {
        auto bubble = std::dynamic_pointer_cast<TLChatImageBubbleView>(row("customer-picture").second);
        return bubble && !bubble->imageView()->image().isNull();
    };
    ASSERT_TRUE(mainUntil(thumbnailShown)) << "the thumbnail did not show";
    ASSERT_TRUE(mainUntil([&] { return row("customer-video").first != nullptr; }));

    // A thumbnail whose download failed: the row shows none, a click fetches it again and the
    // finished download refreshes the row.
    {
        auto message = row("customer-picture").first->message;
        auto body = std::dynamic_pointer_cast<TLImageMessageBody>(message->messageBodies()[0]);
        fs::remove(body->thumbnailLocalPath());
        body->setThumbnailDownloadStatus(TLAttachmentDownloadStatusFailed);
        chat->saveMessage(message);
    }
    screen_ = ChatViewController::create(kCustomer, false);
    nav = std::make_shared<ui::NavigationController>(screen_);
    ui::Window::keyWindow().setRootViewController(nav);
    ASSERT_TRUE(mainUntil([&] { return row("customer-picture").first != nullptr; }));
    const MessageModelPtr bare = row("customer-picture").first;
    ASSERT_FALSE(thumbnailShown());
    ASSERT_TRUE(ui::simulateTap(*row("customer-picture").second));
    ASSERT_TRUE(mainUntil(thumbnailShown)) << "the thumbnail did not show";
    const MessageModelPtr refreshed = row("customer-picture").first;
    EXPECT_NE(refreshed, bare) << "the row was not rebuilt";
    EXPECT_EQ(std::dynamic_pointer_cast<TLImageMessageBody>(refreshed->messageBody)
                  ->thumbnailDownloadStatus(),
              TLAttachmentDownloadStatusSucceeded);
    EXPECT_EQ(nav->presentedViewController(), nullptr);

    // A click fetches the whole picture, as it went up, and opens it in the browser.
    auto thumbnailBubble = row("customer-picture").second;
    ASSERT_TRUE(thumbnailBubble);
    ASSERT_TRUE(ui::simulateTap(*thumbnailBubble));
    ASSERT_TRUE(mainUntil([&] { return nav->presentedViewController() != nullptr; }));
    auto& reader = MessageReadManager::defaultManager();
    EXPECT_EQ(nav->presentedViewController(), reader.photoNavigationController());
    ASSERT_EQ(reader.photos().size(), 1u);
    const std::string full = QUrl(QString::fromStdString(reader.photos()[0]->url()))
                                 .toLocalFile()
                                 .toStdString();
    EXPECT_EQ(bytesOfFile(full), pictureBytes);
    // A click beside the picture brings the chat back.
    auto browser = reader.photoBrowser();
    platform::dispatch::drainMainQueue();
    const ui::Rect frame = browser->pictureFrame();
    ASSERT_FALSE(frame.isEmpty());
    ASSERT_TRUE(ui::simulateTap(*browser->view(), ui::Point{frame.midX(), frame.minY() - 20}));
    EXPECT_EQ(nav->presentedViewController(), nullptr);
    EXPECT_TRUE(screen_->isVisible());

    // The video's play button fetches the clip and hands it to the player.
    auto* app = ui::Application::shared();
    const size_t opened = app->openedURLs().size();
    auto [videoModel, videoBubble] = row("customer-video");
    auto player = std::dynamic_pointer_cast<TLChatVideoBubbleView>(videoBubble);
    ASSERT_TRUE(player);
    ASSERT_TRUE(ui::simulateTap(*player->videoPlayButton()));
    ASSERT_TRUE(mainUntil([&] { return app->openedURLs().size() > opened; }));
    const std::string played =
        QUrl(QString::fromStdString(app->openedURLs().back())).toLocalFile().toStdString();
    EXPECT_EQ(bytesOfFile(played), bytesOfFile(clip.string()));
    EXPECT_EQ(nav->topViewController(), screen_.get());
}

}  // namespace
}  // namespace chate2e
