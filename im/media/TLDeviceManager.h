/*
 * Declares the object through which platform callbacks for the proximity sensor, reachability, the
 * recorder and location become delegate events. It is obtained from sharedInstance() or create(),
 * which hand it out already started and owned by a shared_ptr. Events leave through raise(), while
 * queued work goes through later(), which holds the manager weakly so that pending work does not
 * keep it alive. The recorder, the player and the two sound queues are built on first use behind
 * once flags.
 */
#pragma once
// The messaging client's one object for the hardware around a chat: audio session and route,
// proximity sensor, voice recording and playback with AMR conversion, the new-message sound and
// vibration, network-type changes, the device position with reverse geocoding and coordinate
// conversion, and a few device facts. Its events reach registered delegates, each on its queue.
//
// Operation groups live in their own sources: +Media (recording, playback, sounds) and +Location.
// Recording stop, cancel and playback block a global-queue thread (up to 1200 s); their results
// come through completions or delegates.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "im/core/TLError.h"
#include "im/core/TLNetworkMonitor.h"
#include "im/core/Talvane.h"
#include "im/media/IDeviceManager.h"
#include "im/media/TLAudioPlayer.h"
#include "im/media/TLAudioRecorder.h"
#include "im/media/TLDeviceManagerDelegate.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/media/CallCenter.h"
#include "platform/media/LocationManager.h"
#include "platform/xmpp/MulticastDelegate.h"

// chooseAudioPlaybackMode takes a plain int32_t, so numbers outside this list can reach it. Mode
// 7, for one, is accepted, is then reported by currentPlaybackMode() as 7, and the session
// category is Playback.
enum TLAudioPlaybackMode : int32_t {
    TLAudioPlaybackModeAmbient = 0,
    TLAudioPlaybackModeSoloAmbient = 1,
    TLAudioPlaybackModePlayback = 2,
    TLAudioPlaybackModeRecord = 3,
    TLAudioPlaybackModePlayAndRecord = 4,
};

// Here a number outside the list is refused: switchAudioOutputDevice(2) answers false and leaves
// the playback mode as it was.
enum TLAudioOutputDevice : int32_t {
    TLAudioOutputDeviceEarpiece = 0,
    TLAudioOutputDeviceSpeaker = 1,
};

// Must be owned by a shared_ptr. For an object without one, weak_from_this() is empty, and later()
// would drop its work without a word.
class TLDeviceManager : public TalvaneDeviceManagerPort,
                        public IDeviceManagerProximitySensor,
                        public IDeviceManagerMedia,
                        public IDeviceManagerDevice,
                        public IDeviceManagerCamera,
                        public IDeviceManagerLocation,
                        public TLNetworkMonitorDelegate,
                        public TLAudioRecorderDelegate,
                        public platform::media::LocationManagerDelegate,
                        public std::enable_shared_from_this<TLDeviceManager> {
  public:
    // Vibration is reported through the same callbacks as the new-message sound, so a receiver
    // tells the two apart by this id.
    static constexpr uint32_t kVibrateSoundId = 4095;
    static constexpr const char* kSoundQueueName = "com.talvane.soundQueue";
    static constexpr const char* kVibrateQueueName = "com.talvane.vibrateQueue";
    // The description carried by a failed geocoding, whatever the cause; the error code tells a
    // status such as 400 from the -1 of a missing service address.
    static constexpr const char* kCannotDecodeLocation = "can't decode location.";

    using CompletionQueue = std::optional<platform::dispatch::Queue>;
    using RecordCompletion =
        std::function<void(const std::optional<std::string>&, int64_t, const TLErrorPtr&)>;
    using PathCompletion = std::function<void(const std::optional<std::string>&, const TLErrorPtr&)>;
    using ErrorCompletion = std::function<void(const TLErrorPtr&)>;
    using SoundCompletion = std::function<void(uint32_t)>;
    using AddressCompletion =
        std::function<void(const std::optional<std::string>&, const TLErrorPtr&)>;

    // What the manager uses of its surroundings; empty members take the defaults.
    struct Environment {
        // The network watch; the default watches the machine's links.
        std::function<std::shared_ptr<TLNetworkMonitor>()> makeNetworkMonitor;
        // "host[:port]" of the reverse-geocoding service; the default reads the setting
        // "TALVANE_GEOCODER_ADDRESS" of the information dictionary.
        std::function<std::optional<std::string>()> geocoderAddress;
    };

    // The process's device manager, started on first use.
    static std::shared_ptr<TLDeviceManager> sharedInstance();
    // A manager of its own (tests), started.
    static std::shared_ptr<TLDeviceManager> create(Environment environment);
    ~TLDeviceManager() override;
    TLDeviceManager(const TLDeviceManager&) = delete;
    TLDeviceManager& operator=(const TLDeviceManager&) = delete;

    // ---- base --------------------------------------------------------------------------------
    const platform::xmpp::MulticastDelegate<TLDeviceManagerDelegate>& delegates() const {
        return delegates_;
    }
    // No queue: the main queue. Delegates are held weakly.
    void addDelegate(const std::shared_ptr<TLDeviceManagerDelegate>& delegate,
                     CompletionQueue queue) override;
    // Takes a raw pointer because identity is enough to find the entry. Null is accepted.
    void removeDelegate(const TLDeviceManagerDelegate* delegate) override;

    // ---- proximity sensor --------------------------------------------------------------------
    bool enableProximitySensor() override;
    // False when there is no sensor. After a successful call isCloseToUser() is false again, even
    // if the last reading was close.
    bool disableProximitySensor() override;
    bool isSupportProximitySensor() const override { return isSupportProximitySensor_; }
    bool isCloseToUser() const override;
    // False after start-up even where a sensor exists: probing for the sensor leaves monitoring
    // off.
    bool isProximitySensorEnabled() const override;
    void sensorStateChanged();

    // ---- audio route, network, device facts --------------------------------------------------
    bool chooseAudioPlaybackMode(int32_t mode) override;
    // Choosing the earpiece sets the mode to PlayAndRecord and the route to the receiver. If the
    // session refuses the category, the answer is false and the mode is kept, but the session is
    // activated all the same.
    bool switchAudioOutputDevice(int32_t device) override;
    int32_t currentPlaybackMode() const;
    bool checkMicrophoneAvailability() override;
    std::shared_ptr<TLNetworkMonitor> networkMonitor() const { return networkMonitor_; }
    // Shares its name with the getter above but is the monitor's callback. The new type comes
    // first: a change from WiFi to WWAN has WWAN as now and WiFi as before.
    void networkMonitor(TLNetworkMonitor& monitor, TLConnectionType now,
                        TLConnectionType before) override;
    // Reads the leading number of the system version and ignores the rest: "6.1.0-13-amd64" gives
    // 6.1.
    float deviceVersion() const override;
    // Empty on system version 5.0, so callers must handle a missing identifier. Otherwise it has
    // 36 characters.
    std::optional<std::string> uniqueId() const override;
    // The same identifier without its four hyphens, hence 32 characters; empty whenever uniqueId()
    // is.
    std::optional<std::string> compactUniqueId() const override;
    bool checkCameraAvailability() const override;

    // ---- media (+Media) ----------------------------------------------------------------------
    TLErrorPtr startRecordingWithPreparePath(const std::string& path) override;
    // Returns the path of the AMR file, made from the WAV recording, which stays beside it. The
    // duration is in whole seconds. If the AMR file cannot be written, the result is empty and the
    // error is set, even though the recording itself went well.
    std::optional<std::string> stopRecordingForDuration(int64_t* duration, TLErrorPtr* error);
    void asynStopRecordingWithCompletion(RecordCompletion completion,
                                         CompletionQueue queue) override;
    // The result goes to didRecordAudio. With nothing recording, that callback gets no path,
    // duration 0 and error 1030.
    void asynStopRecording() override;
    // The path handed over is that of the WAV recording, not the AMR name given at the start: a
    // recording begun as b.amr is reported as b.wav.
    void asynCancelRecordingWithCompletion(PathCompletion completion,
                                           CompletionQueue queue) override;
    // Unlike a stop, a cancel with nothing recording is no error: didCancelRecordAudio gets
    // neither a path nor an error.
    void asynCancelRecording() override;
    void cancelRecording();
    // The recorder's peak level as a value from 0 to 1; 0 while nothing records.
    double peekRecorderVoiceMeter() override;
    // Turns decibels into an amplitude ratio, 10 to the power of decibels / 20: 0 dB gives 1, -20
    // dB gives 0.1 and -160 dB gives 1e-8.
    static double voiceMeterFromPeakPower(double decibels);
    bool isPlaying() const override;
    // Compares names without their extensions, because an AMR file is played as the WAV beside it:
    // while m.amr plays, both m and m.amr match.
    bool isPlayingAudioPath(const std::string& path) const override;
    // Blocks until playback has ended; null means success. Only AMR input is played: a WAV file is
    // refused with code 1012, as is a missing file. During a recording the call is refused and the
    // recording goes on. A WAV already beside the AMR file is played as it stands, without a new
    // conversion.
    TLErrorPtr playingAudioWithPath(const std::string& path);
    void asynPlayingAudioWithPath(const std::string& path, ErrorCompletion completion,
                                  CompletionQueue queue) override;
    void asynPlayingAudioWithPath(const std::string& path) override;
    // Always false.
    bool stopAudioPlaying() override;
    void playNewMessageSound() override;
    void asyncPlayNewMessageSound() override;
    void asyncPlayNewMessageWithCompletion(SoundCompletion completion,
                                           CompletionQueue queue) override;
    void playVibration() override;
    void asyncPlayVibration() override;
    void asyncPlayVibrationWithCompletion(SoundCompletion completion,
                                          CompletionQueue queue) override;
    // The first call also starts the watch for phone calls, so a call that comes in earlier raises
    // no interruption.
    std::shared_ptr<TLAudioRecorder> audioRecorder();
    std::shared_ptr<TLAudioPlayer> audioPlayer();
    // The telephony watch that interrupts a recording; made with the recorder.
    platform::media::CallCenter& callCenter();

    // TLAudioRecorderDelegate
    void audioRecorderBeginInterruption(TLAudioRecorder& recorder) override;
    void audioRecorderEncodeErrorDidOccur(TLAudioRecorder& recorder,
                                          const TLErrorPtr& error) override;

    // Private helpers over the AMR converter.
    static bool isAMRAudio(const std::string& path);
    static bool isMP3Audio(const std::string& path);
    static bool convertAMRToWAV(const std::string& amrPath, const std::string& wavPath);
    static bool convertWAVToAMR(const std::string& wavPath, const std::string& amrPath);
    // Second names for the two conversions above; source first, target second.
    static bool convertAMR(const std::string& amrPath, const std::string& wavPath) {
        return convertAMRToWAV(amrPath, wavPath);
    }
    static bool convertWAV(const std::string& wavPath, const std::string& amrPath) {
        return convertWAVToAMR(wavPath, amrPath);
    }

    // ---- location (+Location) ----------------------------------------------------------------
    using Coordinate = platform::media::Coordinate;
    bool isLocationServicesEnabled() const override;
    void startUpdatingLocation() override;
    // Raises didStopLocation even if updates were not running, so a delegate must not take that
    // event as proof of an earlier start.
    void stopUpdatingLocation() override;
    // A stop followed by a start: delegates see didStopLocation and then a new location.
    void refreshLocation() override;
    // Set by the single-location callback only. It stays empty as long as positions arrive in list
    // form, even though delegates are told of those.
    std::optional<platform::media::Location> lastLocation() const override;
    // The last single location received.
    std::optional<platform::media::Location> checkinLocation() const { return lastLocation(); }
    // An empty result has two meanings: with a null error no address is known for the point, with
    // an error the lookup failed. Callers must look at the error to tell them apart.
    std::optional<std::string> decodeAddressFromLatitude(double latitude, double longitude,
                                                         TLErrorPtr* error) override;
    // didDecodeAddress carries the coordinates along, which lets a delegate match an answer to its
    // request.
    void asyncDecodeAddressFromLatitude(double latitude, double longitude) override;
    void asyncDecodeAddressFromLatitude(double latitude, double longitude,
                                        AddressCompletion completion,
                                        CompletionQueue queue) override;
    bool isStartUpdateLocation() const;
    std::shared_ptr<platform::media::LocationManager> locationManager() const {
        return locationManager_;
    }

    // Points outside the box of outOfChina() come back unchanged; inside it, (39.9, 116.4) becomes
    // about (39.9014, 116.4062).
    static Coordinate wgs84ToGcj02(Coordinate c);
    // An approximate inverse. Converting (39.9, 116.4) there and back gives about (39.9000001,
    // 116.4000005), so do not compare round trips for equality.
    static Coordinate gcj02ToWgs84(Coordinate c);
    static Coordinate wgs84ToBd09(Coordinate c);
    // Has no box, unlike the WGS84 and GCJ02 pair: even (40, 10) moves, to about (40.00603,
    // 10.00638).
    static Coordinate gcj02ToBd09(Coordinate c);
    static Coordinate bd09ToGcj02(Coordinate c);
    static Coordinate bd09ToWgs84(Coordinate c);
    static double transformLat(double x, double y);
    static double transformLon(double x, double y);
    // The bounds count as inside: latitude 55.8271 at longitude 100 is inside, 55.8272 is not.
    static bool outOfChina(double latitude, double longitude);
    static Coordinate gcj02Encrypt(double latitude, double longitude);
    static Coordinate gcj02Decrypt(double latitude, double longitude);
    static Coordinate bd09Encrypt(double latitude, double longitude);
    static Coordinate bd09Decrypt(double latitude, double longitude);

    // LocationManagerDelegate
    void locationManagerDidUpdateToLocation(
        platform::media::LocationManager&, const platform::media::Location& now,
        const std::optional<platform::media::Location>& before) override;
    void locationManagerDidUpdateLocations(
        platform::media::LocationManager&,
        const std::vector<platform::media::Location>& locations) override;
    void locationManagerDidFailWithError(
        platform::media::LocationManager&,
        const std::optional<platform::media::LocationError>& error) override;

  private:
    // The constructor has to be public for helpers such as make_shared, while this tag's name
    // stays private to the class.
    struct Key {};

  public:
    TLDeviceManager(Key, Environment environment);

  private:
    // Kept apart from the constructor: weak_from_this() gives nothing until a shared_ptr owns the
    // object, so steps that rely on it must wait for that.
    void init();
    void setUpAudioSessionOnce();
    void registerNotifications();
    void unregisterNotifications();
    // The callable runs later and once per delegate, so it must own copies of what it reports and
    // hold no references to the caller's locals.
    template <class F>
    void raise(F f) const {
        delegates_.invoke(std::move(f));
    }
    static void complete(CompletionQueue queue, std::function<void()> work);
    // Runs `work` on `queue` with this manager, unless it is gone by then; never waits.
    template <class F>
    void later(const platform::dispatch::Queue& queue, F work) {
        std::weak_ptr<TLDeviceManager> weak = weak_from_this();
        queue.async([weak, work = std::move(work)]() mutable {
            // The lock keeps the manager alive while the work runs. If that was the last
            // reference, the destructor runs on this queue.
            if (auto self = weak.lock()) work(*self);
        });
    }
    uint32_t playNewMessageSoundForId();
    platform::dispatch::Queue soundQueue();
    platform::dispatch::Queue vibrateQueue();
    void _startUpdatingLocation();
    void _stopUpdatingLocation();

    Environment env_;
    platform::xmpp::MulticastDelegate<TLDeviceManagerDelegate> delegates_;
    std::mutex delegatesLock_;
    // The getter reads this without taking the mutex, so it must be settled before other threads
    // can reach the manager.
    bool isSupportProximitySensor_ = false;
    // Mutable so that const getters can lock it too.
    mutable std::mutex mutex_;
    bool isCloseToUser_ = false;
    int32_t currentPlaybackMode_ = TLAudioPlaybackModePlayback;
    bool microphoneGranted_ = false;
    std::shared_ptr<TLNetworkMonitor> networkMonitor_;
    platform::foundation::ObserverToken proximityObserver_;

    // Media: made on first use.
    std::once_flag recorderOnce_, playerOnce_, soundQueueOnce_, vibrateQueueOnce_;
    std::shared_ptr<TLAudioRecorder> audioRecorder_;
    std::shared_ptr<TLAudioPlayer> audioPlayer_;
    std::unique_ptr<platform::media::CallCenter> callCenter_;
    std::optional<platform::dispatch::Queue> soundQueue_, vibrateQueue_;
    uint32_t newMessageSoundId_ = 0;

    // Location.
    std::shared_ptr<platform::media::LocationManager> locationManager_;
    bool isStartUpdateLocation_ = false;
    std::optional<platform::media::Location> checkinLocation_;
};

using IDeviceManager = TLDeviceManager;
