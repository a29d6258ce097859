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
#include "tests/e2e/ChatStackTest.h"

namespace chate2e {
namespace {

constexpr const char* kAgent = "100231";
constexpr const char* kCustomer = "fcwtl13813800100";

using ChatPictureTest = ChatStackTest;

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
    auto sent = std::make_shared<Latch<SendOutcome>>();
    chat->asyncSendMessage(
        message, nullptr, nullptr, std::nullopt,
        [sent](const std::shared_ptr<TLMessage>& m, const TLErrorPtr& e) {
            sent->put({m, e});
        },
        events);
    ASSERT_TRUE(sent->waitCount(1));
    const SendOutcome outcome = sent->snapshot().front();
    ASSERT_EQ(outcome.error, nullptr) << outcome.error->description();

    // The file that went up is the message's picture as prepared for the upload.
    auto body = std::dynamic_pointer_cast<TLImageMessageBody>(
        outcome.message->messageBodies().front());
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
