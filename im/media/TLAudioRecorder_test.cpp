/*
 * Tests the recorder and the player against the file back-end on a virtual clock, so that lengths
 * and limits are exact and take no real time. Recorder tests start, move the clock and stop on the
 * test thread. Player calls block until the sound ends, so those tests run them on a background
 * thread and first wait until the call is blocked on the clock.
 */
#include "im/media/TLAudioRecorder.h"

#include <atomic>
#include <fstream>

#include "im/media/MediaTestSupport.h"
#include "im/media/TLAudioPlayer.h"
#include "im/media/TLMediaErrors.h"
#include "platform/media/Audio.h"

namespace mediatest {
namespace {

using platform::dispatch::Duration;

// Gathers what one stop gives back. The duration starts at -1, which no stop reports, so a test
// can tell that the call wrote it.
struct Stopped {
    std::optional<std::string> path;
    int64_t duration = -1;
    TLErrorPtr error;
};

// Gives each test its own recorder, with no last stop behind it. stop() is called without moving
// the clock, so a stop that waited for virtual time to pass would hang here.
class RecorderTest : public MediaTest {
  protected:
    Stopped stop() {
        Stopped s;
        s.path = recorder->stopRecordingForDuration(&s.duration, &s.error);
        return s;
    }
    // Records for `length` of virtual time and stops.
    Stopped record(Duration length, const std::string& name = "voice.amr") {
        // EXPECT rather than ASSERT, since ASSERT macros return without a value and cannot stand
        // in a function that returns one.
        EXPECT_EQ(recorder->startRecordingWithPreparePath(file(name).string()), nullptr);
        clock->advance(length);
        return stop();
    }
    std::shared_ptr<TLAudioRecorder> recorder = TLAudioRecorder::create();
};

TEST_F(RecorderTest, DurationsAreRoundedAndShortRecordingsRefused) {
    struct Case {
        Duration length;
        int64_t duration;
        int64_t code;  // 0: recorded
    };
    // 500 ms sits on the minimum and is accepted, as only less than 0.5 is refused; 0.5 + 0.5 then
    // rounds to 1. 2490 ms and 2500 ms lie on either side of the rounding step.
    const Case cases[] = {
        {400ms, 0, TLMediaErrors::kTooShortCode},
        {500ms, 1, 0},
        {2490ms, 2, 0},
        {2500ms, 3, 0},
    };
    for (const auto& c : cases) {
        // The clock does not move between cases, so the same recorder would refuse the next start
        // as too soon. A new one has no end date yet.
        recorder = TLAudioRecorder::create();
        const auto s = record(c.length);
        const auto label = std::to_string(c.length.count());
        EXPECT_EQ(s.duration, c.duration) << label;
        if (c.code == 0) {
            ASSERT_EQ(s.error, nullptr) << label;
            ASSERT_TRUE(s.path) << label;
            // The recording was asked for as voice.amr; the recorder replaced the extension.
            EXPECT_EQ(*s.path, file("voice.wav").string()) << label;
            auto wav = platform::media::readWavFile(*s.path);
            ASSERT_TRUE(wav);
            EXPECT_EQ(wav->sampleRate, 8000);
            // 8000 Hz is 8 frames for each millisecond, so 500 ms must give 4000 frames and 2490
            // ms 19920.
            EXPECT_EQ(wav->frames(), size_t(8 * std::chrono::duration_cast<std::chrono::milliseconds>(c.length).count()));
        } else {
            // The refused case runs first in a fresh home, so a voice.wav found here can only come
            // from it.
            ASSERT_NE(s.error, nullptr) << label;
            EXPECT_EQ(s.error->signedErrorCode(), c.code) << label;
            EXPECT_EQ(s.error->description(), TLMediaErrors::kTooShort);
            EXPECT_FALSE(s.path) << label;
            EXPECT_TRUE(fs::exists(file("voice.wav"))) << "the short recording stays on disk";
        }
    }
}

TEST_F(RecorderTest, ANewRecordingWaitsOneSecondAfterTheLastStop) {
    ASSERT_EQ(record(1s).error, nullptr);
    // 0.8 seconds after the stop is less than the interval of 1.0, so the start is refused.
    clock->advance(800ms);
    auto early = recorder->startRecordingWithPreparePath(file("next.amr").string());
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(early->signedErrorCode(), TLMediaErrors::kTooSoonCode);
    EXPECT_EQ(early->description(), TLMediaErrors::kTooSoon);
    // This makes exactly 1.0 second, which is allowed. The refused start did not move the end
    // date, or the wait would have begun again.
    clock->advance(200ms);
    EXPECT_EQ(recorder->startRecordingWithPreparePath(file("next.amr").string()), nullptr);
    EXPECT_TRUE(recorder->isRecording());
}

TEST_F(RecorderTest, StartAndStopErrors) {
    // Nothing was started, yet the duration must change from -1 to 0.
    auto s = stop();
    ASSERT_NE(s.error, nullptr);
    EXPECT_EQ(s.error->signedErrorCode(), TLMediaErrors::kNotStartedCode);
    EXPECT_EQ(s.duration, 0);

    auto noPath = recorder->startRecordingWithPreparePath("");
    ASSERT_NE(noPath, nullptr);
    EXPECT_EQ(noPath->signedErrorCode(), 1012);
    EXPECT_EQ(noPath->description(), TLMediaErrors::kNoRecordPath);

    // Makes setCategory fail, to show that the platform's own error code reaches the caller rather
    // than one of the media codes.
    platform::media::AudioSession::shared().setCategoryError(
        std::make_error_code(std::errc::device_or_resource_busy));
    auto busy = recorder->startRecordingWithPreparePath(file("a.amr").string());
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(busy->signedErrorCode(), int64_t(EBUSY));
    // Cleared again, so that the next start gets as far as the device.
    platform::media::AudioSession::shared().setCategoryError({});

    // Makes record() fail: the start must report it and let the recorder go instead of holding one
    // that never ran.
    backend->failNextStart("no microphone");
    auto noDevice = recorder->startRecordingWithPreparePath(file("a.amr").string());
    ASSERT_NE(noDevice, nullptr);
    EXPECT_EQ(noDevice->signedErrorCode(), TLMediaErrors::kInitFailedCode);
    EXPECT_FALSE(recorder->isRecording());
}

TEST_F(RecorderTest, AnInterruptedRecordingIsAbandonedAndTheNextOneStarts) {
    ASSERT_EQ(recorder->startRecordingWithPreparePath(file("a.amr").string()), nullptr);
    clock->advance(2s);
    platform::media::AudioSession::shared().beginInterruption();
    // Lets the background stop finish, which brings the count of abandoned recorders back to zero.
    clock->settle();
    EXPECT_FALSE(recorder->isRecordStoping());
    // This stop finds no recorder and so sets no end date, which is why the next recording may
    // start without the one-second wait.
    auto s = stop();
    ASSERT_NE(s.error, nullptr);
    EXPECT_EQ(s.error->signedErrorCode(), TLMediaErrors::kNotStartedCode);
    // Once the abandoned recorder has stopped, nothing holds the next recording back.
    EXPECT_EQ(recorder->startRecordingWithPreparePath(file("b.amr").string()), nullptr);
    clock->advance(1s);
    // Only the second recording counts: the start date was set anew, so the two seconds before the
    // interruption are not added.
    EXPECT_EQ(stop().duration, 1);
}

// An interruption lets the recorder go on a background queue while a stop may come in at once: the
// stop finds nothing recording, never a recorder that is gone or one that will not report. The
// race is short, so it is run many times.
TEST_F(RecorderTest, AStopRightAfterAnInterruptionFindsNothingRecording) {
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(recorder->startRecordingWithPreparePath(file("a.amr").string()), nullptr);
        clock->advance(1s);
        // The stop comes in right behind what the interruption runs, before its background job.
        std::atomic<bool> interrupted{false};
        // The thread spins without yielding, so that its stop follows the flag as closely as
        // possible.
        auto stopped = std::async(std::launch::async, [&] {
            while (!interrupted.load()) {
            }
            return stop();
        });
        // Called directly instead of through the audio session, so that the flag can be set right
        // after the recorder is let go.
        recorder->cancelCurrentRecording();
        interrupted = true;
        // Nothing recording, the stop returns without a wait; a stop that waits for the abandoned
        // recorder blocks on the clock, which is then moved past its wait to fail, not hang.
        const auto returned = [&] { return stopped.wait_for(0s) == std::future_status::ready; };
        while (!returned() && clock->blockedWaiters() < 1) std::this_thread::yield();
        // Kept before the clock moves, because afterwards a stop that had waited would have
        // returned as well.
        const bool waited = !returned();
        // Ends the wait by its time-out. Otherwise the failing ASSERT would leave the test while
        // the future's destructor still waits for the blocked thread.
        if (waited) clock->advance(TLAudioRecorder::kPlatformWait);
        ASSERT_FALSE(waited) << "the stop waited for a recorder the interruption let go";
        const auto s = stopped.get();
        ASSERT_NE(s.error, nullptr);
        EXPECT_EQ(s.error->signedErrorCode(), TLMediaErrors::kNotStartedCode);
        EXPECT_FALSE(s.path);
        clock->settle();  // the abandoned recorder has stopped; the next one may start
        EXPECT_FALSE(recorder->isRecordStoping());
    }
}

TEST_F(RecorderTest, CancelKeepsOrDeletesTheFile) {
    ASSERT_EQ(recorder->startRecordingWithPreparePath(file("a.amr").string()), nullptr);
    // 300 ms is below the minimum, which this cancel does not apply. 0.3 + 0.5 cut to whole
    // seconds gives the duration 0.
    clock->advance(300ms);
    int64_t duration = -1;
    auto kept = recorder->cancelRecordingForDuration(&duration);
    ASSERT_TRUE(kept);  // any length
    EXPECT_EQ(duration, 0);
    EXPECT_TRUE(fs::exists(*kept));
    // The first cancel has let the recorder go, so a second one finds nothing and gives no path.
    EXPECT_FALSE(recorder->cancelRecordingForDuration(&duration));

    // A cancel that waited for its stop sets the end date like any stop, so the interval must pass
    // before the next start.
    clock->advance(1s);
    ASSERT_EQ(recorder->startRecordingWithPreparePath(file("b.amr").string()), nullptr);
    clock->advance(2s);
    recorder->cancelRecording();
    EXPECT_FALSE(fs::exists(file("b.wav")));
    EXPECT_FALSE(recorder->isRecording());
}

// Gives each test its own player, WAV files of a chosen length and a way to play them without
// blocking the test thread.
class PlayerTest : public MediaTest {
  protected:
    // Writes 8000 samples for each second, so 2.0 gives 16000, which the tests expect to play for
    // two seconds.
    std::string wav(const std::string& name, double seconds) {
        platform::media::PcmAudio a;
        a.samples.assign(size_t(seconds * 8000), 100);
        platform::media::writeWavFile(file(name), a);
        return file(name).string();
    }
    std::future<TLErrorPtr> playInBackground(const std::string& path) {
        auto f = std::async(std::launch::async, [this, path] { return player->playingWithPath(path); });
        // Also ends when the call has already returned, so a playback that fails to start does not
        // hang the test.
        while (!player->isPlaying() && f.wait_for(1ms) != std::future_status::ready) {
        }
        // The player counts as playing before the back-end has timed the sound on the clock: the
        // caller waiting for its end is the sign that it has, and only then may the clock move.
        if (player->isPlaying()) clock->awaitBlockedWaiters(1);
        return f;
    }
    std::shared_ptr<TLAudioPlayer> player = TLAudioPlayer::create();
};

TEST_F(PlayerTest, PlaysToTheEndOnTheClock) {
    const auto path = wav("a.wav", 2.0);
    auto played = playInBackground(path);
    EXPECT_EQ(player->playingFilePath(), path);
    // One millisecond before the end the caller must still be blocked; the next step reaches 2000
    // ms and must release it.
    clock->advance(1999ms);
    EXPECT_EQ(clock->blockedWaiters(), 1) << "the playback ended before its two seconds";
    clock->advance(1ms);
    EXPECT_EQ(played.get(), nullptr);
    EXPECT_FALSE(player->isPlaying());
    EXPECT_FALSE(player->playingFilePath());
}

TEST_F(PlayerTest, StopAndCancelWakeTheWaitingCaller) {
    // The clock stands still until the last part of this test, so a sound of 30 seconds cannot end
    // by itself there and only the stop, cancel or new playback can wake its caller.
    const auto path = wav("long.wav", 30.0);
    auto stopped = playInBackground(path);
    EXPECT_EQ(player->stopPlaying(), nullptr);
    EXPECT_EQ(stopped.get(), nullptr);

    auto cancelled = playInBackground(path);
    player->cancelCurrentPlaying();
    EXPECT_EQ(cancelled.get(), nullptr);

    // A new playback ends the one before the same way.
    auto first = playInBackground(path);
    // playingWithPath cancels the current playback before anything else, so this call must wake
    // the first caller.
    auto second = std::async(std::launch::async, [&] { return player->playingWithPath(wav("b.wav", 1.0)); });
    // Read before the clock moves, so the first call cannot have come back because its sound ran
    // out.
    EXPECT_EQ(first.get(), nullptr);
    while (second.wait_for(1ms) != std::future_status::ready) clock->advance(100ms);
    EXPECT_EQ(second.get(), nullptr);
}

// None of these calls gets as far as waiting for a sound to end, so they can run on the test
// thread with the clock standing still.
TEST_F(PlayerTest, PlaybackErrors) {
    auto empty = player->playingWithPath("");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->signedErrorCode(), 1012);
    EXPECT_EQ(empty->description(), TLMediaErrors::kNoPlayPath);

    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // player opens the file.
    std::ofstream(file("junk.wav")) << "junk";
    auto junk = player->playingWithPath(file("junk.wav").string());
    ASSERT_NE(junk, nullptr);
    EXPECT_EQ(junk->signedErrorCode(), TLMediaErrors::kInitFailedCode);
    EXPECT_EQ(junk->description(), TLMediaErrors::kPlayerInitFailed);

    // The file itself is good, so the player is created and only play() fails; that gives the
    // failed code rather than the init code above.
    backend->failNextStart("device gone");
    auto gone = player->playingWithPath(wav("c.wav", 1.0));
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->signedErrorCode(), TLMediaErrors::kFailedCode);
    EXPECT_EQ(gone->description(), TLMediaErrors::kPlayFailed);
}

}  // namespace
}  // namespace mediatest
