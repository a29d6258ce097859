/*
 * Drives a real manager with simulated sensor, network, audio and phone calls, and compares return
 * values, state and delegate events. Tests call make() after preparing the device, trigger
 * something, move the clock and read the events as lines of text through settledEvents(). Blocking
 * playback runs on a second thread while the clock advances. The device, the audio session and the
 * main bundle are shared by the process, so the fixture or the test sets them up and puts them
 * back.
 */
#include "im/media/TLDeviceManager.h"

#include <fstream>
#include <mutex>

#include "im/media/MediaTestSupport.h"
#include "im/media/TLMediaErrors.h"
#include "im/media/TLVoiceConverter.h"
#include "platform/foundation/Bundle.h"
#include "platform/media/Audio.h"
#include "platform/media/Device.h"
#include "platform/net/testsupport/FakeReachability.h"

namespace mediatest {
namespace {

using platform::net::FakeReachability;
using platform::net::ReachabilityStatus;

// Every callback as a line of text, in the order it arrived.
class Events : public TLDeviceManagerDelegate {
  public:
    void proximitySensorChanged(bool close) override { add(close ? "close" : "far"); }
    void didPlaySystemSound(uint32_t id) override { add("sound " + std::to_string(id)); }
    void didPlayAudio(const std::string&, const TLErrorPtr& e) override { add("played " + code(e)); }
    void didRecordAudio(const std::optional<std::string>& path, int64_t duration,
                        const TLErrorPtr& e) override {
        // Notes whether there was a path, not which one: a good two-second recording reads
        // "recorded path 2 ok".
        add("recorded " + std::string(path ? "path " : "none ") + std::to_string(duration) + " " +
            code(e));
    }
    void didCancelRecordAudio(const std::optional<std::string>& path, const TLErrorPtr& e) override {
        add(std::string("cancelled ") + (path ? "path " : "none ") + code(e));
    }
    void didInterruptionRecordAudio() override { add("interrupted"); }
    void didConnectionChanged(TLConnectionType now, TLConnectionType before) override {
        // The types appear as numbers: a change from WiFi to WWAN reads "network 1 from 2", and
        // losing the link after that "network 0 from 1".
        add("network " + std::to_string(now) + " from " + std::to_string(before));
    }
    void didUpdateLocation(const platform::media::Location& l) override {
        add("location " + std::to_string(l.coordinate.latitude));
    }
    void didStopLocation() override { add("stopped"); }
    void didFailToLocateUserWithError(const TLErrorPtr& e) override { add("failed " + code(e)); }

    std::vector<std::string> take() {
        // Callbacks add lines on the delegate's queue while the test thread takes them.
        std::lock_guard l(mutex_);
        return std::exchange(lines_, {});
    }

  private:
    // Uses the signed form, so a code of -1 would show as -1 and not as a huge unsigned number.
    static std::string code(const TLErrorPtr& e) {
        return e ? std::to_string(e->signedErrorCode()) : "ok";
    }
    void add(std::string line) {
        std::lock_guard l(mutex_);
        lines_.push_back(std::move(line));
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class DeviceManagerTest : public MediaTest {
  protected:
    void SetUp() override {
        MediaTest::SetUp();
        // The device is one object for the whole process; a sensor or system version set by an
        // earlier test would show up here.
        platform::media::Device::current().resetForTesting();
    }
    void TearDown() override {
        // The manager is released before the device is reset, so the reset does not meet an
        // observer from this test.
        manager.reset();
        platform::media::Device::current().resetForTesting();
        MediaTest::TearDown();
    }
    // Sensor support is read when the manager is created, so a test must set up the device first
    // and call this again after a change.
    void make() {
        TLDeviceManager::Environment env;
        env.makeNetworkMonitor = [this] {
            // The first fake is the fixture's own, which tests move to another status; the second
            // is a separate one that nobody touches.
            return std::make_shared<TLNetworkMonitor>(0, network,
                                                      std::make_shared<FakeReachability>());
        };
        manager = TLDeviceManager::create(std::move(env));
        manager->addDelegate(events, queue);
    }
    std::vector<std::string> settledEvents() {
        // Work waiting on the main queue can raise events, so it runs first; the clock then
        // settles so that the events queue can deliver them.
        platform::dispatch::drainMainQueue();
        clock->settle();
        return events->take();
    }
    // A mode-7 AMR file of `seconds` of a tone.
    std::string amr(const std::string& name, double seconds) {
        platform::media::PcmAudio a;
        // A sawtooth that repeats every 400 samples, 20 times a second at 8000 samples a second.
        // Its peak is 399 * 40 = 15960, well within int16_t.
        for (size_t i = 0; i < size_t(seconds * 8000); ++i) a.samples.push_back(int16_t(i % 400 * 40));
        // The source is named v.amr.source.wav and not v.wav: a v.wav beside v.amr would be played
        // in place of a fresh conversion.
        platform::media::writeWavFile(file(name + ".source.wav"), a);
        TLVoiceConverter::wavToAmr(file(name + ".source.wav").string(), file(name).string());
        return file(name).string();
    }
    // Plays `path` on a background thread while the clock runs; answers the error.
    TLErrorPtr play(const std::string& path) {
        // The call blocks until playback ends, and playback ends only when the clock moves, so one
        // thread could not do both.
        return whileAdvancing<TLErrorPtr>([&] { return manager->playingAudioWithPath(path); });
    }

    // Starts on WiFi, which makes the first change a test triggers one away from WiFi.
    std::shared_ptr<FakeReachability> network =
        std::make_shared<FakeReachability>(ReachabilityStatus::WiFi);
    std::shared_ptr<Events> events = std::make_shared<Events>();
    // A serial queue, so the lines arrive in the order the events were raised.
    platform::dispatch::Queue queue = platform::dispatch::Queue::serial("test.device.events");
    std::shared_ptr<TLDeviceManager> manager;
};

TEST_F(DeviceManagerTest, ProximityNeedsASensorAndStartsOff) {
    make();
    EXPECT_FALSE(manager->isSupportProximitySensor());
    EXPECT_FALSE(manager->enableProximitySensor());
    EXPECT_FALSE(manager->disableProximitySensor());

    platform::media::Device::current().setProximitySensorPresent(true);
    // A second manager is needed: the first was created before the sensor was there.
    make();
    EXPECT_TRUE(manager->isSupportProximitySensor());
    EXPECT_FALSE(manager->isProximitySensorEnabled()) << "the probe leaves monitoring off";
    ASSERT_TRUE(manager->enableProximitySensor());
    platform::media::Device::current().setProximityState(true);
    EXPECT_EQ(settledEvents(), std::vector<std::string>{"close"});
    EXPECT_TRUE(manager->isCloseToUser());
    EXPECT_TRUE(manager->disableProximitySensor());
    // The device still reports a near object; the manager drops the reading because monitoring is
    // off.
    EXPECT_FALSE(manager->isCloseToUser());
}

TEST_F(DeviceManagerTest, PlaybackModesAndOutputDevices) {
    make();
    auto& session = platform::media::AudioSession::shared();
    EXPECT_EQ(manager->currentPlaybackMode(), TLAudioPlaybackModePlayback);
    // No mode has the number 7: it is kept as given, and the session category is Playback.
    EXPECT_TRUE(manager->chooseAudioPlaybackMode(7));
    EXPECT_EQ(manager->currentPlaybackMode(), 7);
    EXPECT_EQ(session.category(), platform::media::AudioCategory::Playback);

    // Changes the mode as well as the route, replacing the 7 from above.
    EXPECT_TRUE(manager->switchAudioOutputDevice(TLAudioOutputDeviceEarpiece));
    EXPECT_EQ(manager->currentPlaybackMode(), TLAudioPlaybackModePlayAndRecord);
    EXPECT_EQ(session.outputRoute(), platform::media::AudioRoute::Receiver);
    // No output device has the number 2, so the call fails and the mode must stay as it was.
    EXPECT_FALSE(manager->switchAudioOutputDevice(2));
    EXPECT_EQ(manager->currentPlaybackMode(), TLAudioPlaybackModePlayAndRecord);

    // Deactivated first so that the check below can show that the failed switch activated the
    // session.
    session.setActive(false);
    session.setCategoryError(std::make_error_code(std::errc::device_or_resource_busy));
    EXPECT_FALSE(manager->switchAudioOutputDevice(TLAudioOutputDeviceSpeaker));
    EXPECT_EQ(manager->currentPlaybackMode(), TLAudioPlaybackModePlayAndRecord);
    EXPECT_TRUE(session.isActive()) << "the session is activated anyway";
    EXPECT_TRUE(manager->checkMicrophoneAvailability());
}

TEST_F(DeviceManagerTest, NetworkChangesReachTheDelegates) {
    make();
    EXPECT_EQ(manager->networkMonitor()->currentConnectionType(), TLConnectionTypeWIFI);
    network->setStatus(ReachabilityStatus::WWAN);
    // Lets the first change be handled before the next one. The expected lines need WWAN as a step
    // of its own between WiFi and no link.
    platform::dispatch::drainMainQueue();
    network->setStatus(ReachabilityStatus::None);
    EXPECT_EQ(settledEvents(), (std::vector<std::string>{"network 1 from 2", "network 0 from 1"}));
    // Null must be accepted; the real delegate is removed by the next call.
    manager->removeDelegate(nullptr);
    manager->removeDelegate(events.get());
    network->setStatus(ReachabilityStatus::WiFi);
    EXPECT_TRUE(settledEvents().empty());
}

TEST_F(DeviceManagerTest, TheVendorIdentifierNeedsASystemAfterVersionFive) {
    make();
    auto& device = platform::media::Device::current();
    // Exactly 5.0 still counts as too old; the version has to be above it.
    device.setSystemVersionForTesting("5.0");
    EXPECT_FALSE(manager->uniqueId());
    EXPECT_FALSE(manager->compactUniqueId());
    // Only the leading "6.1" counts; the rest of the string must not disturb the reading.
    device.setSystemVersionForTesting("6.1.0-13-amd64");
    EXPECT_FLOAT_EQ(manager->deviceVersion(), 6.1f);
    ASSERT_TRUE(manager->uniqueId());
    EXPECT_EQ(manager->uniqueId()->size(), 36u);
    EXPECT_EQ(manager->compactUniqueId()->find('-'), std::string::npos);
    // 36 characters less four hyphens.
    EXPECT_EQ(manager->compactUniqueId()->size(), 32u);
    EXPECT_FALSE(manager->checkCameraAvailability());
}

TEST_F(DeviceManagerTest, ARecordingStopsAsAnAmrFileBesideItsWav) {
    make();
    ASSERT_EQ(manager->startRecordingWithPreparePath(file("voice.amr").string()), nullptr);
    clock->advance(3s);
    int64_t duration = 0;
    TLErrorPtr error;
    auto path = manager->stopRecordingForDuration(&duration, &error);
    ASSERT_EQ(error, nullptr);
    ASSERT_EQ(path, file("voice.amr").string());
    EXPECT_EQ(duration, 3);
    EXPECT_TRUE(TLVoiceConverter::isAMRFile(*path));
    // A six-byte header followed by frames of 20 ms with 32 bytes each: 3 s make 150 frames, so 6
    // + 4800 = 4806 bytes.
    EXPECT_EQ(fs::file_size(*path), 6u + 150 * 32u);
    EXPECT_TRUE(fs::exists(file("voice.wav")));

    // The AMR file cannot be written: the stop fails instead of handing over a missing file.
    fs::create_directories(file("blocked.amr"));
    clock->advance(1s);
    ASSERT_EQ(manager->startRecordingWithPreparePath(file("blocked.amr").string()), nullptr);
    clock->advance(2s);
    path = manager->stopRecordingForDuration(&duration, &error);
    EXPECT_FALSE(path);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->signedErrorCode(), TLMediaErrors::kBusyCode);
    // The busy code is also used when playback is refused during a recording, so the text is what
    // identifies a failed conversion.
    EXPECT_EQ(error->description(), TLMediaErrors::kConversionFailed);
}

TEST_F(DeviceManagerTest, AsynchronousStopAndCancelReport) {
    make();
    ASSERT_EQ(manager->startRecordingWithPreparePath(file("a.amr").string()), nullptr);
    clock->advance(2s);
    manager->asynStopRecording();
    EXPECT_EQ(settledEvents(), std::vector<std::string>{"recorded path 2 ok"});
    // Nothing is recording any more: the second stop still reports, with no path, duration 0 and
    // an error.
    manager->asynStopRecording();
    EXPECT_EQ(settledEvents(), std::vector<std::string>{"recorded none 0 1030"});

    clock->advance(1s);
    ASSERT_EQ(manager->startRecordingWithPreparePath(file("b.amr").string()), nullptr);
    clock->advance(200ms);
    std::optional<std::string> cancelled;
    // The lambda refers to a local variable, so the queue has to be settled before the test
    // returns.
    manager->asynCancelRecordingWithCompletion(
        [&](const std::optional<std::string>& p, const TLErrorPtr&) { cancelled = p; }, queue);
    // Called for its waiting only; the result of this cancel goes to the completion.
    settledEvents();
    // The recording was started as b.amr, but what a cancel hands back is the WAV file being
    // written.
    EXPECT_EQ(cancelled, file("b.wav").string());
    // A cancel with nothing recording reports no path and no error, where a stop would report
    // 1030.
    manager->asynCancelRecording();
    EXPECT_EQ(settledEvents(), std::vector<std::string>{"cancelled none ok"});
}

TEST_F(DeviceManagerTest, AnAmrFileIsConvertedOnceAndPlayedAsTheWavBesideIt) {
    make();
    const auto voice = amr("v.amr", 1.0);
    EXPECT_EQ(play(voice), nullptr);
    // The conversion leaves its WAV beside the AMR file, and later plays depend on that.
    ASSERT_TRUE(fs::exists(file("v.wav")));
    ASSERT_EQ(backend->played().size(), 1u);
    EXPECT_NEAR(backend->played()[0].audio->duration(), 1.0, 0.001);

    // The second play takes the WAV file already there, whatever it holds.
    platform::media::PcmAudio other;
    // 4000 samples are half a second, while the AMR file lasts one. The length played therefore
    // shows which file was used.
    other.samples.assign(4000, 7);
    platform::media::writeWavFile(file("v.wav"), other);
    EXPECT_EQ(play(voice), nullptr);
    ASSERT_EQ(backend->played().size(), 2u);
    EXPECT_NEAR(backend->played()[1].audio->duration(), 0.5, 0.001);
}

TEST_F(DeviceManagerTest, PlaybackRefusals) {
    make();
    struct Case {
        const char* name;
        std::string path;
        int64_t code;
        const char* text;
    };
    platform::media::PcmAudio a;
    a.samples.assign(800, 1);
    platform::media::writeWavFile(file("plain.wav"), a);
    std::ofstream(file("broken.amr")) << "#!AMR";  // too short to be AMR: not played either
    // The three refusals share one code, so the text is compared as well: a missing file is told
    // apart from a file that exists but is not AMR.
    const Case cases[] = {
        {"missing", file("none.amr").string(), 1012, TLMediaErrors::kNoFile},
        {"a WAV file", file("plain.wav").string(), 1012, TLMediaErrors::kNoPlayPath},
        {"not a voice file", file("broken.amr").string(), 1012, TLMediaErrors::kNoPlayPath},
    };
    for (const auto& c : cases) {
        auto e = play(c.path);
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(e->signedErrorCode(), c.code) << c.name;
        EXPECT_EQ(e->description(), c.text) << c.name;
    }

    ASSERT_EQ(manager->startRecordingWithPreparePath(file("rec.amr").string()), nullptr);
    // Called directly and not through play(): the refusal comes back at once, so the clock need
    // not move.
    auto busy = manager->playingAudioWithPath(amr("v.amr", 0.5));
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(busy->signedErrorCode(), TLMediaErrors::kBusyCode);
    EXPECT_EQ(busy->description(), TLMediaErrors::kRecording);
    EXPECT_TRUE(manager->audioRecorder()->isRecording()) << "the recording goes on";
}

TEST_F(DeviceManagerTest, ThePlayingPathIsComparedWithoutExtensions) {
    make();
    // Long enough that playback cannot be over by itself during the checks below, as the clock
    // stands still.
    const auto voice = amr("m.amr", 5.0);
    // A file without any extension, to show that m and m.amr count as the same name.
    std::ofstream(file("m")) << "";
    auto playing = std::async(std::launch::async, [&] { return manager->playingAudioWithPath(voice); });
    while (!manager->isPlaying()) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(manager->isPlayingAudioPath(file("m").string()));
    EXPECT_TRUE(manager->isPlayingAudioPath(voice));
    EXPECT_FALSE(manager->isPlayingAudioPath(file("missing.amr").string()));
    EXPECT_FALSE(manager->isPlayingAudioPath(file("v.source.wav").string()));
    // The answer is false although playback does stop, so it says nothing about success.
    EXPECT_FALSE(manager->stopAudioPlaying());
    // The clock has not been advanced since playback began, so it is the stop that ends it, and
    // ending that way is no error.
    EXPECT_EQ(playing.get(), nullptr);
    EXPECT_FALSE(manager->isPlaying());
}

TEST_F(DeviceManagerTest, TheVoiceMeterFollowsThePeakLevel) {
    struct Case {
        double decibels;
        double meter;
    };
    // The tolerance scales with the expected value. A fixed one would let the 1e-8 row pass with
    // almost any small number.
    for (const auto& c : {Case{0, 1.0}, Case{-20, 0.1}, Case{-40, 0.01}, Case{-160, 1e-8}})
        EXPECT_NEAR(TLDeviceManager::voiceMeterFromPeakPower(c.decibels), c.meter, c.meter * 1e-9);
    make();
    // With nothing recording the meter reads 0, a value the formula does not reach for a finite
    // level.
    EXPECT_EQ(manager->peekRecorderVoiceMeter(), 0.0);
    platform::media::PcmAudio loud;
    // 3277 / 32768 is about 0.1, which is why the meter is expected to read 0.1 below.
    loud.samples.assign(8000, 3277);  // a tenth of full scale: -20 dB
    backend->setInputAudio(std::make_shared<platform::media::PcmAudio>(loud));
    ASSERT_EQ(manager->startRecordingWithPreparePath(file("m.amr").string()), nullptr);
    clock->advance(300ms);
    EXPECT_NEAR(manager->peekRecorderVoiceMeter(), 0.1, 0.001);
}

TEST_F(DeviceManagerTest, AnIncomingCallInterruptsOnceTheRecorderIsInUse) {
    make();
    // The recorder has not been asked for yet, so nobody listens and the call leaves no trace.
    platform::media::CallCenter::simulateCallEvent(platform::media::CallState::Incoming);
    EXPECT_TRUE(settledEvents().empty());
    manager->audioRecorder();
    // An outgoing call must not interrupt; of the two events here only the incoming call gives a
    // line.
    platform::media::CallCenter::simulateCallEvent(platform::media::CallState::Dialing);
    platform::media::CallCenter::simulateCallEvent(platform::media::CallState::Incoming);
    EXPECT_EQ(settledEvents(), std::vector<std::string>{"interrupted"});
}

TEST_F(DeviceManagerTest, NewMessageSoundAndVibrationPlayAndReport) {
    fs::create_directories(file("res/Talvane.bundle"));
    platform::media::PcmAudio ding;
    // 1600 samples are 0.2 s, shorter than the second the clock is moved by below.
    ding.samples.assign(1600, 2000);
    platform::media::writeWavFile(file("res/Talvane.bundle/in.caf"), ding);
    auto& bundle = platform::foundation::Bundle::main();
    // The main bundle is shared by the process, so its root is kept here and put back at the end.
    const auto previousRoot = bundle.resourceRoot();
    bundle.setResourceRoot(file("res"));
    make();
    manager->asyncPlayNewMessageSound();
    manager->asyncPlayVibration();
    auto lines = settledEvents();
    // Sound and vibration have queues of their own, so their order is not fixed. Sorted as text,
    // "sound 4095" is expected second.
    std::sort(lines.begin(), lines.end());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "sound 4095");
    // An id of 0 would mean that in.caf could not be loaded from the bundle.
    EXPECT_NE(lines[0], "sound 0") << "the sound resource was not found";
    uint32_t got = 0;
    manager->asyncPlayVibrationWithCompletion([&](uint32_t id) { got = id; }, queue);
    clock->advance(1s);
    EXPECT_EQ(got, 4095u);
    // Two vibrations and one sound were requested, but the audio backend counts one: vibration
    // does not pass through it as audio.
    EXPECT_EQ(backend->played().size(), 1u);
    EXPECT_TRUE(backend->played()[0].completed);
    bundle.setResourceRoot(previousRoot);
}

}  // namespace
}  // namespace mediatest
