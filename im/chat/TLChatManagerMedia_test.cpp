// The chat manager's voice, sound and vibration operations over a device manager of their own,
// with the file audio back-end on the virtual clock.
#include <gtest/gtest.h>

#include <mutex>

#include "im/chat/TLChatManagerTestSupport.h"
#include "im/core/DirectoryUtils.h"
#include "im/media/MediaTestSupport.h"
#include "im/media/TLDeviceManager.h"
#include "im/store/TLChatVoice.h"
#include "platform/media/AudioSession.h"
#include "platform/media/CallCenter.h"
#include "platform/media/FileAudioBackend.h"
#include "platform/net/testsupport/FakeReachability.h"

namespace chattest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes each delegate call as one line of text, such as "played voice ok" or "recorded ok", so a
// test can compare the whole sequence at once. The mutex guards the lines and the kept voices, as
// calls may come from another thread than the test's.
class MediaEvents : public TLChatManagerDelegate {
  public:
    void didPlaySystemSound(uint32_t id) override { add("sound " + std::to_string(id)); }
    void didPlayAudio(const std::shared_ptr<TLChatVoice>& v, const TLErrorPtr& e) override {
        add("played " + std::string(v ? "voice " : "none ") + code(e));
    }
    void didRecordAudio(const std::shared_ptr<TLChatVoice>& v, const TLErrorPtr& e) override {
        // Stores the voice and its line under one lock. Calling add() here would lock the same
        // mutex twice, which std::mutex does not allow.
        std::lock_guard l(mutex);
        recorded = v;
        lines.push_back("recorded " + code(e));
    }
    void didCancelRecordAudio(const std::shared_ptr<TLChatVoice>& v, const TLErrorPtr& e) override {
        std::lock_guard l(mutex);
        cancelled = v;
        lines.push_back("cancelled " + code(e));
    }
    void didInterruptionRecordAudio() override { add("interrupted"); }

    // Hands over the lines and leaves the list empty, so each batch of events is seen once.
    std::vector<std::string> take() {
        std::lock_guard l(mutex);
        return std::exchange(lines, {});
    }
    std::mutex mutex;
    std::vector<std::string> lines;
    std::shared_ptr<TLChatVoice> recorded, cancelled;

  private:
    // An error becomes its signed code in digits, and a null error becomes "ok".
    static std::string code(const TLErrorPtr& e) {
        return e ? std::to_string(e->signedErrorCode()) : "ok";
    }
    void add(std::string s) {
        std::lock_guard l(mutex);
        lines.push_back(std::move(s));
    }
};

// Joins a chat manager with fake session, network and push to a device manager made for the test,
// so no state is shared through a common device.
class ChatMediaTest : public mediatest::MediaTest {
  protected:
    void SetUp() override {
        MediaTest::SetUp();
        TLDeviceManager::Environment deviceEnv;
        deviceEnv.makeNetworkMonitor = [] {
            auto fake = std::make_shared<platform::net::FakeReachability>();
            return std::make_shared<TLNetworkMonitor>(0, fake, fake);
        };
        // Made before the chat manager, whose environment captures this pointer by value.
        device = TLDeviceManager::create(std::move(deviceEnv));
        TLChatManager::Environment env;
        env.session = std::make_shared<FakeSession>();
        env.network = std::make_shared<FakeNetwork>();
        env.push = std::make_shared<FakePush>();
        env.deviceManager = [d = device] { return d; };
        {
            // Creating the chat manager on the main thread is allowed only within this block; the
            // checks apply again after it.
            platform::dispatch::storecheck::AllowedOnMain setUp;
            chat = TLChatManager::create(std::move(env));
        }
        chat->addDelegate(events, std::nullopt);
    }
    void TearDown() override {
        // Runs what is still queued while both managers exist; the chat manager then goes before
        // the device manager it uses.
        settle();
        chat.reset();
        device.reset();
        MediaTest::TearDown();
    }
    // Two rounds, because a block on the main queue may start more work, whose own completion then
    // needs the main queue again. Returns the events since the last call, so a result that is
    // ignored is lost.
    std::vector<std::string> settle() {
        clock->settle();
        platform::dispatch::drainMainQueue();
        clock->settle();
        platform::dispatch::drainMainQueue();
        return events->take();
    }

    std::shared_ptr<TLDeviceManager> device;
    std::shared_ptr<TLChatManager> chat;
    std::shared_ptr<MediaEvents> events = std::make_shared<MediaEvents>();
};

TEST_F(ChatMediaTest, TheRecordingIsNamedAfterAUuidAndTheRoundedMillisecond) {
    // These microseconds are 1450000000123.6 ms, so the name must end in 1450000000124; cutting
    // the fraction off would give 123.
    const auto wall = platform::dispatch::WallTime(std::chrono::microseconds(1'450'000'000'123'600));
    clock->setWallNow(wall);
    const fs::path path = TLChatManager::_generateAudioChatFilename();
    EXPECT_EQ(path.parent_path(), fs::path(DirectoryUtils::chatBufferDir()));
    EXPECT_EQ(path.extension(), ".amr");
    const std::string stem = path.stem();
    // 32 characters of the UUID, one underscore and 13 digits of milliseconds make 46.
    ASSERT_EQ(stem.size(), 32u + 1u + 13u) << stem;
    EXPECT_EQ(stem.substr(33), "1450000000124");
    EXPECT_EQ(stem[32], '_');
    // A UUID is usually written with 36 characters, of which 4 are hyphens; without them 32 are
    // left.
    EXPECT_EQ(stem.substr(0, 32).find('-'), std::string::npos);

    TLErrorPtr error;
    ASSERT_TRUE(chat->startRecordingAudioWithError(&error));
    std::vector<fs::path> wavs;
    for (const auto& e : fs::directory_iterator(DirectoryUtils::chatBufferDir()))
        if (e.path().extension() == ".wav") wavs.push_back(e.path());
    ASSERT_EQ(wavs.size(), 1u) << "the recorder writes the WAV beside the voice file";
}

TEST_F(ChatMediaTest, AFinishedRecordingBecomesAVoiceOfItsDuration) {
    TLErrorPtr error;
    ASSERT_TRUE(chat->startRecordingAudioWithError(&error));
    // The recording lasts 2.6 s on the virtual clock. The voice gives 3 whole seconds, while the
    // audio played back below still measures about 2.6.
    clock->advance(2600ms);
    chat->asyncStopRecordingAudio();
    EXPECT_EQ(settle(), std::vector<std::string>{"recorded ok"});
    ASSERT_NE(events->recorded, nullptr);
    EXPECT_EQ(events->recorded->duration(), 3);
    EXPECT_EQ(events->recorded->displayName(), TLChatManager::kRecordedVoiceName);
    EXPECT_EQ(fs::path(events->recorded->localPath()).extension(), ".amr");
    EXPECT_TRUE(TLDeviceManager::isAMRAudio(events->recorded->localPath()));

    // Nothing records now: no voice, the error.
    std::shared_ptr<TLChatVoice> voice;
    // Must become non-null: stopping with nothing recording is reported as 1030, not passed over
    // in silence.
    TLErrorPtr stopError;
    chat->asyncStopRecordingAudioWithCompletion(
        [&](const std::shared_ptr<TLChatVoice>& v, const TLErrorPtr& e) {
            voice = v;
            stopError = e;
        },
        std::nullopt);
    settle();
    EXPECT_EQ(voice, nullptr);
    ASSERT_NE(stopError, nullptr);
    EXPECT_EQ(stopError->signedErrorCode(), 1030);

    // The voice plays back and the delegates hear of it.
    chat->asyncPlayAudio(events->recorded);
    // Longer than the 2.6 s of audio, so playback has ended before the events are read.
    clock->advance(4s);
    EXPECT_EQ(settle(), std::vector<std::string>{"played voice ok"});
    ASSERT_EQ(backend->played().size(), 1u);
    EXPECT_NEAR(backend->played()[0].audio->duration(), 2.6, 0.02);
}

TEST_F(ChatMediaTest, ACancelledRecordingKeepsItsFile) {
    TLErrorPtr error;
    ASSERT_TRUE(chat->startRecordingAudioWithError(&error));
    clock->advance(300ms);
    chat->asyncCancelRecordingAudio();
    EXPECT_EQ(settle(), std::vector<std::string>{"cancelled ok"});
    ASSERT_NE(events->cancelled, nullptr);
    EXPECT_EQ(events->cancelled->displayName(), TLChatManager::kCancelledVoiceName);
    // Cancelling ends the recording but does not delete it: the voice handed to the delegate still
    // points to an existing file.
    EXPECT_TRUE(fs::exists(events->cancelled->localPath()));
    EXPECT_FALSE(chat->isPlayingAudio());
    // With no recording running, the meter reads zero.
    EXPECT_EQ(chat->peekRecorderVoiceMeter(), 0.0);
}

TEST_F(ChatMediaTest, SoundsAndInterruptionsReachTheDelegates) {
    chat->asyncPlayVibration();
    EXPECT_EQ(settle(), std::vector<std::string>{"sound 4095"});
    uint32_t got = 0;
    // The completion form gives the sound's id to the caller's function, here the same 4095 that
    // the delegates were told above.
    chat->asyncPlayVibrationWithCompletion([&](uint32_t id) { got = id; }, std::nullopt);
    settle();
    EXPECT_EQ(got, 4095u);
    // The settle() before already took its events, so this shows that nothing more follows.
    EXPECT_TRUE(settle().empty());

    // The recorder is not used directly; it is asked for before the call event so that there is
    // one to interrupt.
    device->audioRecorder();
    platform::media::CallCenter::simulateCallEvent(platform::media::CallState::Incoming);
    EXPECT_EQ(settle(), std::vector<std::string>{"interrupted"});
    // Answers true although nothing was played in this test.
    EXPECT_TRUE(chat->stopPlayingAudio());
}

}  // namespace
}  // namespace chattest
