// A picture from the chat manager to a customer of the devstack: the customer (devpeer) fetches
// it and the store's thumbnail with its own token, and what it saved is what the agent uploaded.
#include <gtest/gtest.h>

#include <set>

#include "im/core/TLErrorCodes.h"
#include "im/store/TLChatImage.h"
#include "im/store/TLImageMessageBody.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Paths.h"
#include "platform/media/Image.h"
#include "tests/e2e/ChatStack.h"

namespace chate2e {
namespace {

constexpr const char* kAgent = "100231";
constexpr const char* kCustomer = "fcwtl13813800100";

class ChatPictureTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!xmppmanager_testing::ProsodyStack::available()) return;
        home_ = new platform::foundation::ScopedTemporaryHome();
        clock_ = new platform::dispatch::ScopedVirtualClock();
        stack_ = new ChatStack(home_->path() / "stack");
        if (!stack_->start(E2E_SEED_FILE)) {
            delete stack_;
            stack_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete stack_;
        stack_ = nullptr;
        delete clock_;
        clock_ = nullptr;
        delete home_;
        home_ = nullptr;
    }

    void SetUp() override {
        if (!xmppmanager_testing::ProsodyStack::available()) GTEST_SKIP() << "no prosody";
        ASSERT_NE(stack_, nullptr) << "the devstack did not start";
        chat = TLChatManager::sharedInstance();
        chat->addDelegate(recorder, events);
    }
    void TearDown() override {
        if (!chat) return;
        if (chat->isLoggedIn()) {
            auto done = std::make_shared<Outcome<TLErrorPtr>>();
            chat->asyncLogoffWithCompletion(
                [done](const std::optional<Json>&, const TLErrorPtr& e) { done->put(e); }, events);
            // Logging off may wait on the dispatch clock.
            auto deadline = std::chrono::steady_clock::now() + 60s;
            while (!done->wait(50ms) && std::chrono::steady_clock::now() < deadline)
                (*clock_)->advance(std::chrono::seconds(1));
        }
        chat->removeDelegate(recorder.get());
        (*clock_)->settle();
    }

    // One value handed over from the chat manager's queues.
    template <class T>
    struct Outcome {
        std::mutex m;
        std::condition_variable cv;
        std::optional<T> value;
        void put(T v) {
            {
                std::lock_guard l(m);
                value = std::move(v);
            }
            cv.notify_all();
        }
        bool wait(std::chrono::milliseconds guard = 30s) {
            std::unique_lock l(m);
            return cv.wait_for(l, guard, [&] { return value.has_value(); });
        }
    };

    TLErrorPtr login(const std::string& user) {
        auto done = std::make_shared<Outcome<TLErrorPtr>>();
        chat->asyncLoginWithUsername(
            user, kAgentPassword,
            [done](const std::optional<Json>&, const TLErrorPtr& e) { done->put(e); }, events);
        if (!done->wait()) return TLErrors::serverNotReachable();
        return *done->value;
    }

    static inline platform::foundation::ScopedTemporaryHome* home_ = nullptr;
    static inline platform::dispatch::ScopedVirtualClock* clock_ = nullptr;
    static inline ChatStack* stack_ = nullptr;

    platform::dispatch::Queue events = platform::dispatch::Queue::serial("e2e.picture.events");
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<TLChatManager> chat;
};

// A picture with detail in both directions, so that its JPEG and the thumbnail differ visibly.
platform::media::Image testPicture(int width, int height) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
            p[0] = static_cast<uint8_t>(x * 255 / width);
            p[1] = static_cast<uint8_t>(y * 255 / height);
            p[2] = static_cast<uint8_t>(((x / 40 + y / 40) % 2) * 200);
        }
    }
    return platform::media::Image(width, height, 3, std::move(pixels));
}

std::optional<std::vector<uint8_t>> bytesOf(const fs::path& file) {
    return platform::media::readFile(file);
}

TEST_F(ChatPictureTest, CustomerDownloadsThePictureAsUploadedAndASmallerThumbnail) {
    ASSERT_EQ(login(kAgent), nullptr);
    const fs::path saved = stack_->dir() / "customer-files";
    DevPeer customer({"customer", "--as", kCustomer, "--silent", "--save-files", saved.string()},
                     *stack_);

    auto jpeg = testPicture(800, 600).jpegData(0.9);
    ASSERT_TRUE(jpeg);
    auto picture = TLChatImage::initWithData(*jpeg, "house.jpg");
    ASSERT_FALSE(picture->localPath().empty());
    auto message = TLMessage::initWithReceiver(
        kCustomer, {TLImageMessageBody::initWithImage(picture, nullptr)});
    auto sent = std::make_shared<Outcome<SendOutcome>>();
    chat->asyncSendMessage(
        message, nullptr, nullptr, std::nullopt,
        [sent](const std::shared_ptr<TLMessage>& m, const TLErrorPtr& e) {
            sent->put({m, e});
        },
        events);
    ASSERT_TRUE(sent->wait());
    ASSERT_EQ(sent->value->error, nullptr) << sent->value->error->description();

    // The file that went up is the message's picture as prepared for the upload.
    auto body = std::dynamic_pointer_cast<TLImageMessageBody>(
        sent->value->message->messageBodies().front());
    ASSERT_NE(body, nullptr);
    EXPECT_FALSE(body->remotePath().empty());
    auto uploaded = bytesOf(body->image()->localPath());
    ASSERT_TRUE(uploaded);
    ASSERT_FALSE(uploaded->empty());

    const std::string expected = "已保存：" + std::to_string(uploaded->size()) + " bytes";
    ASSERT_TRUE(recorder->waitFor([&] {
        for (const auto& m : recorder->received)
            if (textOf(*m).rfind("已保存：", 0) == 0) return true;
        return false;
    })) << "the customer did not answer; see "
        << (stack_->dir() / "devpeer.log");
    {
        std::lock_guard l(recorder->mutex);
        EXPECT_EQ(textOf(*recorder->received.back()), expected);
        EXPECT_EQ(recorder->received.back()->from(), kCustomer);
    }

    EXPECT_TRUE(bytesOf(saved / "picture-1") == uploaded) << "the saved picture differs";
    auto original = platform::media::Image::fromData(*uploaded);
    auto thumbnail = platform::media::Image::fromFile(saved / "thumbnail-1");
    ASSERT_TRUE(original);
    ASSERT_TRUE(thumbnail) << "the thumbnail is no picture";
    EXPECT_LT(thumbnail->width(), original->width());
    EXPECT_LT(thumbnail->height(), original->height());
    EXPECT_GT(thumbnail->width(), 0);
    // Only the files the customer named itself are there.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(saved)) names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"picture-1", "thumbnail-1"}));
}

}  // namespace
}  // namespace chate2e
