#pragma once
// The device manager's callbacks, in their parts. Every callback is optional (no-op by default)
// and arrives asynchronously on the queue the delegate was registered with.
#include <cstdint>
#include <optional>
#include <string>

#include "im/core/TLError.h"
#include "im/core/TLNetworkMonitor.h"
#include "platform/media/Location.h"

class TLDeviceManagerDelegateBase {
  public:
    virtual ~TLDeviceManagerDelegateBase() = default;
};

class TLDeviceManagerProximitySensorDelegate : public virtual TLDeviceManagerDelegateBase {
  public:
    virtual void proximitySensorChanged(bool /*isCloseToUser*/) {}
};

class TLDeviceManagerMediaDelegate : public virtual TLDeviceManagerDelegateBase {
  public:
    virtual void didPlaySystemSound(uint32_t /*soundId*/) {}
    virtual void didPlayAudio(const std::string& /*path*/, const TLErrorPtr& /*error*/) {}
    virtual void didRecordAudio(const std::optional<std::string>& /*amrPath*/,
                                int64_t /*duration*/, const TLErrorPtr& /*error*/) {}
    virtual void didCancelRecordAudio(const std::optional<std::string>& /*path*/,
                                      const TLErrorPtr& /*error*/) {}
    virtual void didInterruptionRecordAudio() {}
};

class TLDeviceManagerLocationDelegate : public virtual TLDeviceManagerDelegateBase {
  public:
    virtual void didUpdateLocation(const platform::media::Location& /*location*/) {}
    virtual void didStopLocation() {}
    virtual void didFailToLocateUserWithError(const TLErrorPtr& /*error*/) {}
    virtual void didDecodeAddress(const std::optional<std::string>& /*address*/,
                                  double /*latitude*/, double /*longitude*/,
                                  const TLErrorPtr& /*error*/) {}
};

class TLDeviceManagerNetworkDelegate : public virtual TLDeviceManagerDelegateBase {
  public:
    virtual void didConnectionChanged(TLConnectionType /*now*/, TLConnectionType /*before*/) {}
};

class TLDeviceManagerDelegate : public TLDeviceManagerProximitySensorDelegate,
                                public TLDeviceManagerMediaDelegate,
                                public TLDeviceManagerLocationDelegate,
                                public TLDeviceManagerNetworkDelegate {};

using IDeviceManagerDelegate = TLDeviceManagerDelegate;
