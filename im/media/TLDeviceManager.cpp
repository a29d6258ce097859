/*
 * Builds the device manager and handles its delegates, proximity sensor, audio route and device
 * queries. Creation has two steps, construction and then init(), because the weak pointers handed
 * to the location manager, network monitor and notification centre exist only once a shared_ptr
 * owns the object. Sensor and network events arrive through those pointers and are passed on with
 * raise(). mutex_ guards the small state values and is released before delegates are called, while
 * delegatesLock_ guards the delegate list. Output switches go through chooseAudioPlaybackMode,
 * which records a mode only after the session has accepted its category.
 */
#include "im/media/TLDeviceManager.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "im/media/TLVoiceConverter.h"
#include "platform/foundation/Log.h"
#include "platform/media/AudioSession.h"
#include "platform/media/Device.h"

namespace dispatch = platform::dispatch;
namespace media = platform::media;

namespace {

constexpr float kUniqueIdMinimumVersion = 5.0f;

media::AudioCategory categoryForMode(int32_t mode) {
    switch (mode) {
        case TLAudioPlaybackModeAmbient: return media::AudioCategory::Ambient;
        case TLAudioPlaybackModeSoloAmbient: return media::AudioCategory::SoloAmbient;
        case TLAudioPlaybackModeRecord: return media::AudioCategory::Record;
        case TLAudioPlaybackModePlayAndRecord: return media::AudioCategory::PlayAndRecord;
        // Covers TLAudioPlaybackModePlayback and also unknown numbers, so an unexpected mode plays
        // normally instead of being rejected.
        default: return media::AudioCategory::Playback;
    }
}

}  // namespace

std::shared_ptr<TLDeviceManager> TLDeviceManager::sharedInstance() {
    // A function-local static is initialised once even with concurrent first calls, and it holds
    // the manager until the program exits.
    static std::shared_ptr<TLDeviceManager> instance = create({});
    return instance;
}

std::shared_ptr<TLDeviceManager> TLDeviceManager::create(Environment environment) {
    auto manager = std::make_shared<TLDeviceManager>(Key{}, std::move(environment));
    // This cannot move into the constructor: weak_from_this() is still empty there, and the
    // delegates set in init() would receive nothing.
    manager->init();
    return manager;
}

TLDeviceManager::TLDeviceManager(Key, Environment environment) : env_(std::move(environment)) {
    // The default factory lets init() call makeNetworkMonitor without a check. geocoderAddress may
    // stay empty, as it is tested where it is used.
    if (!env_.makeNetworkMonitor) env_.makeNetworkMonitor = [] {
        return std::make_shared<TLNetworkMonitor>();
    };
}

void TLDeviceManager::init() {
    // The probe leaves monitoring off until a caller enables it.
    auto& device = media::Device::current();
    device.setProximityMonitoringEnabled(true);
    // Support is found by reading the switch back: on a device without the sensor it does not stay
    // on.
    isSupportProximitySensor_ = device.isProximityMonitoringEnabled();
    if (isSupportProximitySensor_) device.setProximityMonitoringEnabled(false);

    setUpAudioSessionOnce();

    // Created even when location services are off, so _startUpdatingLocation can use the pointer
    // without a null check.
    locationManager_ = media::LocationManager::create();
    if (media::LocationManager::locationServicesEnabled()) {
        locationManager_->setDelegate(weak_from_this());
        locationManager_->setDistanceFilter(media::kDistanceFilterNone);
        locationManager_->setDesiredAccuracy(media::kLocationAccuracyHundredMeters);
    }

    networkMonitor_ = env_.makeNetworkMonitor();
    // The delegate is set before monitoring starts, so that a change reported right away is not
    // lost.
    networkMonitor_->setNetworkMonitorDelegate(weak_from_this());
    networkMonitor_->startMonitor();

    // Must come after the probe above, since it registers nothing unless isSupportProximitySensor_
    // is set.
    registerNotifications();
}

TLDeviceManager::~TLDeviceManager() {
    unregisterNotifications();
    if (networkMonitor_) networkMonitor_->stopMonitor();
}

void TLDeviceManager::setUpAudioSessionOnce() {
    // The flag is static, so the process-wide audio session is configured by the first manager
    // alone, while the mode field below is set in every instance.
    static std::once_flag once;
    std::call_once(once, [] {
        auto& session = media::AudioSession::shared();
        (void)session.setCategory(media::AudioCategory::Playback);
        session.overrideOutputRoute(media::AudioRoute::Speaker);
    });
    std::lock_guard l(mutex_);
    currentPlaybackMode_ = TLAudioPlaybackModePlayback;
}

void TLDeviceManager::registerNotifications() {
    // Removing any earlier observer first makes repeated calls harmless; otherwise each sensor
    // change would be reported twice.
    unregisterNotifications();
    if (!isSupportProximitySensor_) return;
    std::weak_ptr<TLDeviceManager> weak = weak_from_this();
    proximityObserver_ = platform::foundation::NotificationCenter::defaultCenter().addObserver(
        media::kProximityStateDidChangeNotification, nullptr, [weak](const auto&) {
            // The observer holds a weak pointer, so a notification that arrives while the manager
            // is being destroyed finds nothing to lock and does nothing.
            if (auto self = weak.lock()) self->sensorStateChanged();
        });
}

void TLDeviceManager::unregisterNotifications() {
    if (proximityObserver_)
        platform::foundation::NotificationCenter::defaultCenter().removeObserver(
            proximityObserver_);
    // Resetting the token turns a second call, such as the one from the destructor, into a no-op.
    proximityObserver_ = {};
}

// ---- delegates ----

void TLDeviceManager::addDelegate(const std::shared_ptr<TLDeviceManagerDelegate>& delegate,
                                  CompletionQueue queue) {
    std::lock_guard l(delegatesLock_);
    // Without a queue of its own, a delegate is registered with the main queue.
    delegates_.add(delegate, queue.value_or(dispatch::Queue::main()));
}

void TLDeviceManager::removeDelegate(const TLDeviceManagerDelegate* delegate) {
    if (!delegate) return;
    std::lock_guard l(delegatesLock_);
    delegates_.remove(delegate);
}

void TLDeviceManager::complete(CompletionQueue queue, std::function<void()> work) {
    if (!work) return;
    // The work is queued even if the caller is already on that queue, so a completion does not run
    // inside the call that requested it.
    queue.value_or(dispatch::Queue::main()).async(std::move(work));
}

// ---- proximity ----

bool TLDeviceManager::enableProximitySensor() {
    if (!isSupportProximitySensor_) return false;
    media::Device::current().setProximityMonitoringEnabled(true);
    return true;
}

bool TLDeviceManager::disableProximitySensor() {
    if (!isSupportProximitySensor_) return false;
    media::Device::current().setProximityMonitoringEnabled(false);
    std::lock_guard l(mutex_);
    // With monitoring off, no further notification would correct the flag, and a phone last seen
    // at the ear would be reported as close from then on.
    isCloseToUser_ = false;
    return true;
}

bool TLDeviceManager::isCloseToUser() const {
    std::lock_guard l(mutex_);
    return isCloseToUser_;
}

bool TLDeviceManager::isProximitySensorEnabled() const {
    return isSupportProximitySensor_ && media::Device::current().isProximityMonitoringEnabled();
}

void TLDeviceManager::sensorStateChanged() {
    const bool close = media::Device::current().proximityState();
    {
        std::lock_guard l(mutex_);
        isCloseToUser_ = close;
    }
    // Raised after the lock is released, because a delegate may call isCloseToUser(), which takes
    // mutex_ itself.
    raise([close](TLDeviceManagerDelegate& d) { d.proximitySensorChanged(close); });
}

// ---- audio route ----

bool TLDeviceManager::chooseAudioPlaybackMode(int32_t mode) {
    auto& session = media::AudioSession::shared();
    const auto category = categoryForMode(mode);
    const std::error_code ec = session.setCategory(category);
    (void)session.setActive(true);
    // A refused category leaves both the output route and the recorded mode as they were.
    if (ec) return false;
    // Of all categories only PlayAndRecord goes to the receiver at the ear; the others, Ambient
    // and Record included, go to the speaker.
    session.overrideOutputRoute(category == media::AudioCategory::PlayAndRecord
                                    ? media::AudioRoute::Receiver
                                    : media::AudioRoute::Speaker);
    std::lock_guard l(mutex_);
    // Keeps the number as passed, not the category chosen for it: an unknown mode plays as
    // Playback, but currentPlaybackMode() returns the unknown number.
    currentPlaybackMode_ = mode;
    return true;
}

bool TLDeviceManager::switchAudioOutputDevice(int32_t device) {
    if (device == TLAudioOutputDeviceEarpiece)
        return chooseAudioPlaybackMode(TLAudioPlaybackModePlayAndRecord);
    if (device == TLAudioOutputDeviceSpeaker)
        return chooseAudioPlaybackMode(TLAudioPlaybackModePlayback);
    return false;
}

int32_t TLDeviceManager::currentPlaybackMode() const {
    std::lock_guard l(mutex_);
    return currentPlaybackMode_;
}

// Returns the answer known so far, not necessarily that of the request made here: if the user
// replies later, the handler stores the reply and a later call sees it. Sessions that offer no
// permission request count as available.
bool TLDeviceManager::checkMicrophoneAvailability() {
    auto& session = media::AudioSession::shared();
    if (!session.offersRecordPermission()) return true;
    std::weak_ptr<TLDeviceManager> weak = weak_from_this();
    session.requestRecordPermission([weak](bool granted) {
        if (auto self = weak.lock()) {
            std::lock_guard l(self->mutex_);
            self->microphoneGranted_ = granted;
        }
    });
    // Locked only after the request, since the handler takes the same mutex and might run before
    // requestRecordPermission returns.
    std::lock_guard l(mutex_);
    return microphoneGranted_;
}

// ---- network ----

void TLDeviceManager::networkMonitor(TLNetworkMonitor&, TLConnectionType now,
                                     TLConnectionType before) {
    raise([now, before](TLDeviceManagerDelegate& d) { d.didConnectionChanged(now, before); });
}

// ---- device facts ----

float TLDeviceManager::deviceVersion() const {
    // Parsing stops at the second dot, so 12.4.1 yields 12.4. Text that does not start with a
    // number yields 0, which uniqueId() treats as too old.
    return std::strtof(media::Device::current().systemVersion().c_str(), nullptr);
}

std::optional<std::string> TLDeviceManager::uniqueId() const {
    // The comparison is strict: version 5.0 gets no identifier, while 5.1 does.
    if (!(deviceVersion() > kUniqueIdMinimumVersion)) return std::nullopt;
    return media::Device::current().identifierForVendor();
}

std::optional<std::string> TLDeviceManager::compactUniqueId() const {
    auto id = uniqueId();
    // remove() moves the kept characters forward and erase() cuts off the rest, so 12ab-34cd
    // becomes 12ab34cd. A missing identifier stays missing.
    if (id) id->erase(std::remove(id->begin(), id->end(), '-'), id->end());
    return id;
}

bool TLDeviceManager::checkCameraAvailability() const {
    return media::Device::current().hasCamera();
}

// ---- converter helpers ----

bool TLDeviceManager::isAMRAudio(const std::string& path) {
    return TLVoiceConverter::isAMRFile(path);
}

bool TLDeviceManager::isMP3Audio(const std::string& path) {
    return TLVoiceConverter::isMP3File(path);
}

bool TLDeviceManager::convertAMRToWAV(const std::string& amrPath, const std::string& wavPath) {
    std::error_code ec;
    if (!std::filesystem::exists(amrPath, ec)) return false;
    (void)TLVoiceConverter::amrToWav(amrPath, wavPath);
    // The converter's return value is ignored here; the WAV file being there decides the result.
    return std::filesystem::exists(wavPath, ec);
}

bool TLDeviceManager::convertWAVToAMR(const std::string& wavPath, const std::string& amrPath) {
    std::error_code ec;
    if (!std::filesystem::exists(wavPath, ec)) return false;
    // Success is a file with at least one frame: a file holding only the magic is no recording.
    if (TLVoiceConverter::wavToAmr(wavPath, amrPath) != 0) return false;
    return std::filesystem::exists(amrPath, ec);
}
