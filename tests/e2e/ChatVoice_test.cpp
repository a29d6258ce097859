// A voice message recorded through the chat manager (from a WAV file standing in for the
// microphone) goes to a customer of the devstack, which saves it: the file it saved is the one the
// agent uploaded, and its sound lasts as long as the recording.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "im/media/TLVoiceConverter.h"
#include "im/store/TLChatVoice.h"
#include "im/store/TLVoiceMessageBody.h"
#include "platform/media/Audio.h"
#include "platform/media/FileAudioBackend.h"
#include "tests/e2e/ChatStackTest.h"

namespace chate2e {
namespace {

// Runs one voice message through the whole chain: a WAV file feeds the audio backend, the chat
// manager records it while the virtual clock moves, and the resulting AMR file is sent to a
// devpeer process. The customer's text reply is the signal that its files can be compared with the
// agent's. Login, the devstack and the message recorder come from the shared fixture, and login
// has to precede the send.
constexpr const char* kAgent = "100231";
constexpr const char* kCustomer = "fcwtl13813800100";
constexpr const char* kSavedVoice = "已保存语音：";

using ChatVoiceTest = ChatStackTest;

// A file that can't be opened gives an empty string, not an error, so comparing two missing files
// would succeed; the exact size check on the recording rules that out.
std::string bytesOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Speech when espeak-ng and sox are there, else a warbling tone; 8 kHz mono 16-bit either way.
fs::path microphoneInput(const fs::path& dir) {
    const fs::path wav = dir / "microphone.wav";
    const std::string make = "espeak-ng -w '" + (dir / "raw.wav").string() +
                             "' 'Hello, the flat is still available.' 2>/dev/null && sox '" +
                             (dir / "raw.wav").string() + "' -r 8000 -c 1 -b 16 '" + wav.string() +
                             "'";
    // The && chain returns 0 only when both tools succeeded, so a missing tool leads to the tone.
    if (std::system(make.c_str()) == 0) return wav;
    platform::media::PcmAudio tone;
    // 24000 samples are 3 seconds at 8 kHz, more than the 2.3 seconds the test records.
    for (int i = 0; i < 8000 * 3; ++i)
        tone.samples.push_back(int16_t(6000 * std::sin(i * (0.1 + 0.05 * std::sin(i / 800.0)))));
    platform::media::writeWavFile(wav, tone);
    return wav;
}

TEST_F(ChatVoiceTest, TheCustomerSavesTheVoiceMessageWithTheRecordedLength) {
    auto backend = platform::media::FileAudioBackend::create();
    ASSERT_TRUE(backend->setInputFile(microphoneInput(stack_->dir())));
    platform::media::setAudioBackend(backend);
    // The backend is process-wide; a destructor puts it back even when a failed ASSERT returns
    // early.
    struct Restore {
        ~Restore() { platform::media::setAudioBackend(nullptr); }
    } restore;

    ASSERT_EQ(login(kAgent), nullptr);
    const fs::path saved = stack_->dir() / "customer-voice";
    DevPeer customer({"customer", "--as", kCustomer, "--silent", "--save-files", saved.string()},
                     *stack_);

    // Hold to talk for 2.3 seconds of the dispatch clock.
    TLErrorPtr error;
    ASSERT_TRUE(chat->startRecordingAudioWithError(&error)) << error->description();
    (*clock_)->advance(std::chrono::milliseconds(2300));
    // The callback shares ownership of the latch, so it stays valid if the test returns before the
    // callback runs.
    auto recorded = std::make_shared<Latch<std::pair<std::shared_ptr<TLChatVoice>, TLErrorPtr>>>();
    chat->asyncStopRecordingAudioWithCompletion(
        [recorded](const std::shared_ptr<TLChatVoice>& v, const TLErrorPtr& e) {
            recorded->put({v, e});
        },
        events);
    ASSERT_TRUE(recorded->waitCount(1));
    auto [voice, stopError] = recorded->snapshot().front();
    ASSERT_EQ(stopError, nullptr) << stopError->description();
    ASSERT_NE(voice, nullptr);
    // The duration is in whole seconds: 2.3 becomes 2.
    EXPECT_EQ(voice->duration(), 2);
    const std::string amr = bytesOf(voice->localPath());
    // A 6-byte AMR header, then 2300 / 20 = 115 frames of 32 bytes: 3686 bytes.
    ASSERT_EQ(amr.size(), 6u + 115u * 32u) << "2.3 s is 115 frames of 20 ms";

    auto body = TLVoiceMessageBody::initWithChatObject(voice);
    body->setDuration(voice->duration());
    auto sent = std::make_shared<Latch<SendOutcome>>();
    chat->asyncSendMessage(
        TLMessage::initWithReceiver(kCustomer, {body}), nullptr, nullptr, std::nullopt,
        [sent](const std::shared_ptr<TLMessage>& m, const TLErrorPtr& e) { sent->put({m, e}); },
        events);
    ASSERT_TRUE(sent->waitCount(1));
    ASSERT_EQ(sent->snapshot().front().error, nullptr)
        << sent->snapshot().front().error->description();

    // waitFor calls this with the recorder's mutex held, so it must not lock it again.
    ASSERT_TRUE(recorder->waitFor([&] {
        for (const auto& m : recorder->received)
            if (textOf(*m).rfind(kSavedVoice, 0) == 0) return true;
        return false;
    })) << "the customer did not answer; see "
        << (stack_->dir() / "devpeer.log");
    {
        std::lock_guard l(recorder->mutex);
        // The reply gives milliseconds, finer than the 2 set on the body.
        EXPECT_EQ(textOf(*recorder->received.back()), std::string(kSavedVoice) + "2300 ms");
    }
    EXPECT_EQ(bytesOf(saved / "voice-1.amr"), amr) << "the saved voice differs from the upload";
    auto sound = platform::media::readWavFile(saved / "voice-1.wav");
    ASSERT_TRUE(sound);
    // The tolerance is one 20 ms frame.
    EXPECT_NEAR(sound->duration(), 2.3, 0.020);
}

}  // namespace
}  // namespace chate2e
