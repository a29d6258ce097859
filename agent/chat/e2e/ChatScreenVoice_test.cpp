// Hold-to-talk on the chat screen against the devstack: the recording (a WAV file standing in for
// the microphone on the file audio back-end) goes through the chat manager and reaches the
// customer, which saves it and answers with its length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "agent/chat/ChatViewController.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/Audio.h"
#include "platform/media/FileAudioBackend.h"
#include "platform/ui/Application.h"
#include "platform/ui/Interaction.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/Window.h"
#include "tests/e2e/ChatStackTest.h"

namespace chate2e {
namespace {

namespace ui = platform::ui;

constexpr const char* kAgent = "100231";
constexpr const char* kCustomer = "fcwtl13813800100";
// Start of the customer's answer; the length in milliseconds follows it.
constexpr const char* kSavedVoice = "已保存语音：";

using ChatScreenVoiceTest = ChatStackTest;

TEST_F(ChatScreenVoiceTest, HoldToTalkReachesTheCustomerAsAVoiceMessage) {
    platform::media::PcmAudio tone;
    // 24000 samples make three seconds at 8000 a second, so the input outlasts the 2300 ms hold.
    for (int i = 0; i < 8000 * 3; ++i) tone.samples.push_back(int16_t(6000 * std::sin(i * 0.1)));
    const fs::path wav = stack_->dir() / "screen-microphone.wav";
    ASSERT_TRUE(platform::media::writeWavFile(wav, tone));
    auto backend = platform::media::FileAudioBackend::create();
    ASSERT_TRUE(backend->setInputFile(wav));
    platform::media::setAudioBackend(backend);
    // A failed ASSERT returns from the test at once; this destructor still runs then, and takes
    // the screen off the window before the audio backend is reset.
    struct Restore {
        ~Restore() {
            ui::Window::keyWindow().setRootViewController(nullptr);
            platform::media::setAudioBackend(nullptr);
        }
    } restore;
    platform::foundation::UserDefaults::resetStandard();
    platform::foundation::UserDefaults::standard().set("workerName", "王海涛");

    ASSERT_EQ(login(kAgent), nullptr);
    const fs::path saved = stack_->dir() / "screen-voice";
    DevPeer customer({"customer", "--as", kCustomer, "--silent", "--save-files", saved.string()},
                     *stack_);

    ui::Application::ensure();
    ui::Window::keyWindow().makeKeyAndVisible();
    auto screen = ChatViewController::create(kCustomer, false);
    ui::Window::keyWindow().setRootViewController(
        std::make_shared<ui::NavigationController>(screen));
    platform::dispatch::drainMainQueue();
    auto& bar = *screen->chatToolBar();
    bar.buttonAction(bar.styleChangeButton().get());
    // The hold lasts as long as the test clock is moved between press and release, not in real
    // time, which is why the answer can be checked for exactly 2300 ms.
    ui::simulatePress(*bar.recordButton(), {50, 18});
    (*clock_)->advance(std::chrono::milliseconds(2300));
    ui::simulateRelease(*bar.recordButton(), {50, 18});

    auto answered = [&] {
        // Only the prefix is matched, so other messages do not end the wait, and a wrong length
        // shows up in the exact comparison below instead of as a wait without an answer.
        for (const auto& m : recorder->received)
            if (textOf(*m).rfind(kSavedVoice, 0) == 0) return true;
        return false;
    };
    ASSERT_TRUE(advanceUntil([&] {
        // Work queued for the main thread runs when it is drained here, so each round drains first
        // and then gives the answer up to 50 ms to arrive.
        platform::dispatch::drainMainQueue();
        return recorder->waitFor(answered, 50ms);
    })) << "the customer did not save a voice message; see "
        << (stack_->dir() / "devpeer.log");
    {
        // The received messages are read here outside waitFor, so the lock is taken by hand.
        std::lock_guard l(recorder->mutex);
        EXPECT_EQ(textOf(*recorder->received.back()), std::string(kSavedVoice) + "2300 ms");
    }
    // The screen shows the voice it sent, once, delivered.
    platform::dispatch::drainMainQueue();
    std::vector<int32_t> types;
    // A row can hold something other than a message model; get_if skips those.
    for (const auto& row : screen->dataSource())
        if (auto* m = std::get_if<MessageModelPtr>(&row)) types.push_back((*m)->type);
    // A second voice row would mean that sending or delivery had added the message again instead
    // of updating its row.
    EXPECT_EQ(std::count(types.begin(), types.end(), TLMessageBodyTypeVoice), 1);
    for (const auto& row : screen->dataSource()) {
        auto* m = std::get_if<MessageModelPtr>(&row);
        if (m && (*m)->type == TLMessageBodyTypeVoice) {
            EXPECT_EQ((*m)->message->deliveryState(), TLMessageDeliveryStateDelivered);
        }
    }
}

}  // namespace
}  // namespace chate2e
