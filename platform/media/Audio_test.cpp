/*
 * Exercises WAV reading and writing, decoding, the file back-end, the player, the recorder and
 * system sounds on a virtual clock, so seconds of sound need no real waiting. The fixture installs
 * a new back-end and a temporary home for each test. Tests start something, advance the clock by
 * an exact time and compare sample counts or delegate events with what that time should yield.
 * Recorder tests also settle the clock before reading events, because delegate calls are queued.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Paths.h"
#include "platform/media/AudioPlayer.h"
#include "platform/media/AudioRecorder.h"
#include "platform/media/AudioSession.h"
#include "platform/media/FileAudioBackend.h"
#include "platform/media/SystemSounds.h"

namespace platform::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Below 30000 each sample equals its index, so a lost, repeated or shifted sample shows up as a
// wrong value. The wrap keeps values within int16_t.
PcmAudio ramp(size_t n, int rate = 8000) {
    PcmAudio a;
    a.sampleRate = rate;
    for (size_t i = 0; i < n; ++i) a.samples.push_back(static_cast<int16_t>(i % 30000));
    return a;
}

class AudioTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dispatch::setMainThread();
        backend = FileAudioBackend::create();
        setAudioBackend(backend);
        // The session is shared by the whole process, so settings left by an earlier test would
        // otherwise carry over.
        AudioSession::shared().resetForTesting();
    }
    void TearDown() override {
        SystemSounds::shared().resetForTesting();
        // Pending work is settled while the back-end is still installed.
        clock->settle();
        setAudioBackend(nullptr);
    }
    fs::path file(const std::string& name) const { return home.path() / name; }

    // Declared first and so destroyed last, after the clock and the back-end pointer.
    foundation::ScopedTemporaryHome home;
    dispatch::ScopedVirtualClock clock;
    std::shared_ptr<FileAudioBackend> backend;
};

TEST_F(AudioTest, WavFilesRoundTripAndOddChunksAreWalkedOver) {
    PcmAudio a = ramp(1001, 16000);
    a.channels = 1;
    ASSERT_TRUE(writeWavFile(file("a.wav"), a));
    auto back = readWavFile(file("a.wav"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sampleRate, 16000);
    EXPECT_EQ(back->samples, a.samples);

    // An odd-sized chunk before "data" is skipped with its pad byte; 8-bit samples widen.
    std::string bytes = "RIFF....WAVEfmt ";
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(char(v >> (8 * i)));
    };
    auto put16 = [&](uint16_t v) {
        bytes.push_back(char(v));
        bytes.push_back(char(v >> 8));
    };
    // The RIFF size field above holds four dots, so the read succeeds only if the reader does not
    // insist on that size.
    put32(16);
    // PCM, one channel, 8000 frames a second, 8000 bytes a second, 1 byte a frame, 8 bits a
    // sample.
    put16(1), put16(1), put32(8000), put32(8000), put16(1), put16(8);
    bytes += "LIST";
    // The stated size is 3, yet four bytes follow: the pad byte is not counted.
    put32(3);
    bytes += "abc";
    bytes.push_back('\0');
    bytes += "data";
    put32(3);
    // The explicit length is needed because the last byte is zero and would end a C string early.
    bytes += std::string("\x80\xff\x00", 3);
    std::ofstream(file("b.wav"), std::ios::binary) << bytes;
    auto b = readWavFile(file("b.wav"));
    ASSERT_TRUE(b);
    // 8-bit WAV samples are unsigned with 128 as the middle: 0x80 becomes 0, 0xff becomes 127 *
    // 256 and 0x00 becomes -128 * 256.
    EXPECT_EQ(b->samples, (std::vector<int16_t>{0, 127 << 8, -128 << 8}));

    std::string why;
    std::ofstream(file("c.wav")) << "not a sound";
    EXPECT_FALSE(readWavFile(file("c.wav"), &why));
    EXPECT_NE(why.find("no WAV"), std::string::npos);
}

TEST_F(AudioTest, OtherFormatsDecodeThroughFFmpeg) {
    // The input file is made with sox, so the test is skipped where that tool is not installed.
    if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sox";
    const std::string command =
        "sox -n -r 8000 -c 1 -b 16 '" + file("tone.caf").string() + "' synth 0.25 sine 440";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string why;
    auto audio = decodeAudioFile(file("tone.caf"), &why);
    ASSERT_TRUE(audio) << why;
    EXPECT_EQ(audio->sampleRate, 8000);
    // A quarter of a second at 8000 Hz is 2000 frames.
    EXPECT_EQ(audio->frames(), 2000u);
    EXPECT_FALSE(decodeAudioFile(file("missing.caf")));
}

TEST_F(AudioTest, FileCaptureHandsOverExactlyTheSamplesDueOnTheClock) {
    // The input holds 1500 samples, less than the capture will ask for, so the switch to silence
    // is tested too.
    backend->setInputAudio(std::make_shared<PcmAudio>(ramp(1500)));
    std::vector<int16_t> got;
    std::mutex m;
    auto capture = backend->startCapture(
        8000, 1,
        [&](const int16_t* s, size_t n) {
            std::lock_guard l(m);
            got.insert(got.end(), s, s + n);
        },
        nullptr);
    ASSERT_TRUE(capture);
    clock->advance(150ms);
    {
        std::lock_guard l(m);
        EXPECT_EQ(got.size(), 800u);  // the 100 ms tick has run, the next not yet
    }
    clock->advance(100ms + 125us);  // 2001 samples due at stop: 1500 of input, then silence
    // 250.125 ms at 8000 Hz is 2001 samples. The 200 ms tick brought the total to 1600, so stop()
    // itself has to hand over the last 401.
    capture->stop();
    // Time goes on after the stop to show that no further samples arrive.
    clock->advance(1s);
    ASSERT_EQ(got.size(), 2001u);
    EXPECT_EQ(got[1499], 1499);
    EXPECT_EQ(got[1500], 0);
}

TEST_F(AudioTest, FilePlaybackTakesItsLengthAndAStopSilencesTheFinish) {
    auto audio = std::make_shared<PcmAudio>(ramp(4000));  // half a second
    int finished = 0;
    // Adding ok counts only successful finishes; one reported with false would leave the number
    // unchanged.
    auto a = backend->startPlayback(audio, [&](bool ok) { finished += ok; }, nullptr);
    clock->advance(499ms);
    EXPECT_EQ(finished, 0);
    clock->advance(1ms);
    EXPECT_EQ(finished, 1);
    auto b = backend->startPlayback(audio, [&](bool ok) { finished += ok; }, nullptr);
    clock->advance(100ms);
    b->stop();
    // Runs well past the half second at which the stopped sound would have ended.
    clock->advance(1s);
    EXPECT_EQ(finished, 1);
    auto played = backend->played();
    ASSERT_EQ(played.size(), 2u);
    EXPECT_TRUE(played[0].completed);
    EXPECT_FALSE(played[1].completed);

    backend->failNextStart("device gone");
    std::string why;
    EXPECT_FALSE(backend->startPlayback(audio, nullptr, &why));
    EXPECT_EQ(why, "device gone");
}

// Keeps the order of delegate calls as words, so one comparison checks both which calls came and
// in what sequence. Write errors are not overridden here and leave no entry.
struct RecorderEvents : AudioRecorderDelegate {
    std::vector<std::string> events;
    void audioRecorderDidFinishRecording(AudioRecorder&, bool ok) override {
        events.push_back(ok ? "finished" : "failed");
    }
    void audioRecorderBeginInterruption(AudioRecorder&) override { events.push_back("begin"); }
    void audioRecorderEndInterruption(AudioRecorder&) override { events.push_back("end"); }
};

TEST_F(AudioTest, RecorderWritesTheWavOfTheRecordedTimeAndMetersItsLevel) {
    PcmAudio loud;
    loud.samples.assign(8000, 0);
    // One full-scale sample, 12.5 ms into the input, falls within the first 200 ms metering
    // window. Its magnitude of 32768 is exactly 0 dB.
    loud.samples[100] = -32768;
    backend->setInputAudio(std::make_shared<PcmAudio>(loud));
    AudioRecorderSettings settings;
    settings.sampleRate = 8000;
    settings.channels = 1;
    auto recorder = AudioRecorder::create(file("r.wav"), settings, nullptr);
    ASSERT_TRUE(recorder);
    auto events = std::make_shared<RecorderEvents>();
    recorder->setDelegate(events);
    recorder->setMeteringEnabled(true);
    ASSERT_TRUE(recorder->record());
    clock->advance(200ms);
    recorder->updateMeters();
    EXPECT_NEAR(recorder->peakPowerForChannel(0), 0.0, 0.01);
    clock->advance(2300ms);
    recorder->updateMeters();
    // An exact comparison works because a peak of zero returns the floor value without any
    // calculation.
    EXPECT_EQ(recorder->peakPowerForChannel(0), -160);  // silence since
    recorder->stop();
    clock->settle();
    EXPECT_EQ(events->events, std::vector<std::string>{"finished"});
    auto wav = readWavFile(file("r.wav"));
    ASSERT_TRUE(wav);
    // 200 ms and 2300 ms make 2.5 s, or 20000 frames at 8000 Hz. At two bytes each that is 40000
    // bytes behind the 44-byte header, although the input lasted only one second.
    EXPECT_EQ(wav->frames(), 20000u);
    EXPECT_EQ(fs::file_size(file("r.wav")), 44u + 40000u);

    std::string why;
    // The other settings stay valid, so the format code alone causes the refusal.
    settings.formatId = 0x61616320;  // "aac "
    EXPECT_FALSE(AudioRecorder::create(file("x.wav"), settings, &why));
    EXPECT_FALSE(why.empty());
}

TEST_F(AudioTest, AnInterruptionPausesTheRecordingAndTellsTheDelegate) {
    AudioRecorderSettings settings;
    settings.sampleRate = 8000;
    settings.channels = 1;
    auto recorder = AudioRecorder::create(file("i.wav"), settings, nullptr);
    auto events = std::make_shared<RecorderEvents>();
    recorder->setDelegate(events);
    ASSERT_TRUE(recorder->record());
    clock->advance(1s);
    AudioSession::shared().beginInterruption();
    // The interruption runs its handlers on this thread, so the capture is already gone when the
    // call returns.
    EXPECT_FALSE(recorder->isRecording());
    clock->advance(1s);
    AudioSession::shared().endInterruption();
    clock->settle();
    EXPECT_EQ(events->events, (std::vector<std::string>{"begin", "end"}));
    // Stopping from the paused state still completes the file, which is read back below.
    recorder->stop();
    clock->settle();
    EXPECT_EQ(readWavFile(file("i.wav"))->frames(), 8000u);  // the paused second is not in it
    // The file was closed by stop(), so this only has to remove it.
    EXPECT_TRUE(recorder->deleteRecording());
    EXPECT_FALSE(fs::exists(file("i.wav")));
}

// Counts successful finishes. The counter is atomic because the delegate is called through the
// player's queue.
struct PlayerEvents : AudioPlayerDelegate {
    std::atomic<int> finished{0};
    void audioPlayerDidFinishPlaying(AudioPlayer&, bool ok) override { finished += ok; }
};

TEST_F(AudioTest, PlayerFinishesAfterTheSoundAndNotAfterAStop) {
    ASSERT_TRUE(writeWavFile(file("p.wav"), ramp(16000)));
    auto player = AudioPlayer::create(file("p.wav"), nullptr);
    ASSERT_TRUE(player);
    // 16000 samples at 8000 Hz last two seconds.
    EXPECT_DOUBLE_EQ(player->duration(), 2.0);
    auto events = std::make_shared<PlayerEvents>();
    player->setDelegate(events);
    ASSERT_TRUE(player->play());
    EXPECT_TRUE(player->isPlaying());
    clock->advance(2s);
    EXPECT_EQ(events->finished, 1);
    EXPECT_FALSE(player->isPlaying());

    ASSERT_TRUE(player->play());
    clock->advance(1s);
    // Stops halfway through. The following five seconds pass the point where the sound would have
    // ended, and the count must stay at 1.
    player->stop();
    clock->advance(5s);
    EXPECT_EQ(events->finished, 1);
    std::string why;
    std::ofstream(file("junk.wav")) << "junk";
    EXPECT_FALSE(AudioPlayer::create(file("junk.wav"), &why));
}

TEST_F(AudioTest, SystemSoundsPlayThroughTheBackEndAndVibrationIsTimed) {
    // 800 samples at 8000 Hz last 100 ms, which is when the first completion is expected.
    ASSERT_TRUE(writeWavFile(file("s.wav"), ramp(800)));
    auto& sounds = SystemSounds::shared();
    const uint32_t id = sounds.createSystemSound(file("s.wav"), nullptr);
    ASSERT_NE(id, 0u);
    std::vector<uint32_t> completed;
    std::mutex m;
    auto record = [&](uint32_t soundId) {
        std::lock_guard l(m);
        completed.push_back(soundId);
    };
    sounds.addCompletion(id, record);
    sounds.addCompletion(SystemSounds::kVibrate, record);
    sounds.play(id);
    sounds.play(SystemSounds::kVibrate);
    sounds.play(id + 100);  // unknown: nothing
    clock->advance(100ms);
    EXPECT_EQ(completed, std::vector<uint32_t>{id});
    // At 400 ms in total the vibration must have completed too, after the sound.
    clock->advance(300ms);
    EXPECT_EQ(completed, (std::vector<uint32_t>{id, SystemSounds::kVibrate}));
    EXPECT_EQ(sounds.played(), (std::vector<uint32_t>{id, SystemSounds::kVibrate}));
    // Two sounds were played but the back-end saw one: the vibration does not go through it.
    EXPECT_EQ(backend->played().size(), 1u);
    EXPECT_EQ(sounds.createSystemSound(file("none.caf"), nullptr), 0u);
}

}  // namespace
}  // namespace platform::media
