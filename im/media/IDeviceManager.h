/*
 * Declares abstract interfaces for the proximity sensor, sound and recording, device identity,
 * camera and location, so that a caller can depend on just the part it uses. Work is offered as
 * direct calls that return a result and as asynchronous calls, several of which take a completion
 * together with the queue for it. Every operation is pure virtual, so a function added here must
 * be implemented by each concrete class before that class can be created again.
 */
#pragma once
// The parts of the device manager's published interface. Each part builds on the base, which
// registers the delegates; TLDeviceManager implements them all (the joint type is the manager
// itself, see TLDeviceManager.h).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "im/core/TLError.h"
#include "im/media/TLDeviceManagerDelegate.h"
#include "platform/dispatch/Queue.h"
#include "platform/media/LocationManager.h"

// The parts inherit this base virtually, so an object that implements several of them has one base
// and one set of delegate functions. Without that, a call to addDelegate on the joint type would
// be ambiguous. The price is that static_cast cannot go from this base down to a part;
// dynamic_cast is needed.
class IDeviceManagerBase {
  public:
    using CompletionQueue = std::optional<platform::dispatch::Queue>;
    // Lets an object be deleted through a pointer to any of the parts, whose destructors become
    // virtual through this one.
    virtual ~IDeviceManagerBase() = default;
    // No queue: the main queue. Delegates are held weakly.
    virtual void addDelegate(const std::shared_ptr<TLDeviceManagerDelegate>& delegate,
                             CompletionQueue queue) = 0;
    // Takes a plain pointer, so a delegate can pass itself even from its own destructor, when no
    // shared_ptr to it can be made any more.
    virtual void removeDelegate(const TLDeviceManagerDelegate* delegate) = 0;
};

class IDeviceManagerProximitySensor : public virtual IDeviceManagerBase {
  public:
    virtual bool enableProximitySensor() = 0;
    virtual bool disableProximitySensor() = 0;
    virtual bool isSupportProximitySensor() const = 0;
    virtual bool isCloseToUser() const = 0;
    virtual bool isProximitySensorEnabled() const = 0;
};

class IDeviceManagerMedia : public virtual IDeviceManagerBase {
  public:
    using RecordCompletion =
        std::function<void(const std::optional<std::string>&, int64_t, const TLErrorPtr&)>;
    using PathCompletion =
        std::function<void(const std::optional<std::string>&, const TLErrorPtr&)>;
    using ErrorCompletion = std::function<void(const TLErrorPtr&)>;
    using SoundCompletion = std::function<void(uint32_t)>;

    virtual bool chooseAudioPlaybackMode(int32_t mode) = 0;
    virtual bool switchAudioOutputDevice(int32_t device) = 0;
    // Not const, unlike the camera check, so it cannot be called through a const reference to the
    // manager.
    virtual bool checkMicrophoneAvailability() = 0;
    virtual void playNewMessageSound() = 0;
    virtual void asyncPlayNewMessageSound() = 0;
    // Neither argument has a default: a caller without a queue passes std::nullopt.
    virtual void asyncPlayNewMessageWithCompletion(SoundCompletion completion,
                                                   CompletionQueue queue) = 0;
    virtual void playVibration() = 0;
    virtual void asyncPlayVibration() = 0;
    virtual void asyncPlayVibrationWithCompletion(SoundCompletion completion,
                                                  CompletionQueue queue) = 0;
    virtual bool isPlayingAudioPath(const std::string& path) const = 0;
    virtual void asynPlayingAudioWithPath(const std::string& path) = 0;
    // Overloads the one-argument form. A class that overrides just one of the two hides the other
    // for calls made through that class.
    virtual void asynPlayingAudioWithPath(const std::string& path, ErrorCompletion completion,
                                          CompletionQueue queue) = 0;
    virtual bool stopAudioPlaying() = 0;
    // Hands its error back directly, whereas stopping and cancelling report theirs through a
    // completion.
    virtual TLErrorPtr startRecordingWithPreparePath(const std::string& path) = 0;
    virtual void asynStopRecording() = 0;
    // The string given to the completion is optional and must be tested before use; the same holds
    // for cancelling, whose completion lacks the number.
    virtual void asynStopRecordingWithCompletion(RecordCompletion completion,
                                                 CompletionQueue queue) = 0;
    virtual void asynCancelRecording() = 0;
    virtual void asynCancelRecordingWithCompletion(PathCompletion completion,
                                                   CompletionQueue queue) = 0;
    virtual double peekRecorderVoiceMeter() = 0;
    virtual bool isPlaying() const = 0;
};

class IDeviceManagerDevice : public virtual IDeviceManagerBase {
  public:
    virtual float deviceVersion() const = 0;
    // Both identifiers can be absent, so callers need a path for having none.
    virtual std::optional<std::string> uniqueId() const = 0;
    virtual std::optional<std::string> compactUniqueId() const = 0;
};

class IDeviceManagerCamera : public virtual IDeviceManagerBase {
  public:
    virtual bool checkCameraAvailability() const = 0;
};

// The device position and reverse geocoding; the coordinate conversions are class operations of
// the manager.
class IDeviceManagerLocation : public virtual IDeviceManagerBase {
  public:
    using AddressCompletion =
        std::function<void(const std::optional<std::string>&, const TLErrorPtr&)>;

    virtual bool isLocationServicesEnabled() const = 0;
    virtual void startUpdatingLocation() = 0;
    virtual void stopUpdatingLocation() = 0;
    virtual void refreshLocation() = 0;
    // Returned by value and empty when there is no location to give; the caller's copy does not
    // change with later updates.
    virtual std::optional<platform::media::Location> lastLocation() const = 0;
    // The address is the result and the error goes out through the pointer, while the asynchronous
    // overload with a completion delivers both as its arguments.
    virtual std::optional<std::string> decodeAddressFromLatitude(double latitude, double longitude,
                                                                 TLErrorPtr* error) = 0;
    virtual void asyncDecodeAddressFromLatitude(double latitude, double longitude) = 0;
    virtual void asyncDecodeAddressFromLatitude(double latitude, double longitude,
                                                AddressCompletion completion,
                                                CompletionQueue queue) = 0;
};
