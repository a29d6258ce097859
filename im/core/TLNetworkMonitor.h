#pragma once
// Watches the device's reachability and keeps the current connection type; tells its one
// delegate when the type changes.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/net/ReachabilityMonitor.h"

enum TLConnectionType : int32_t {
    TLConnectionTypeNone = 0,
    TLConnectionTypeWWAN = 1,
    TLConnectionTypeWIFI = 2,
};

class TLNetworkMonitor;

class TLNetworkMonitorDelegate {
  public:
    virtual ~TLNetworkMonitorDelegate() = default;
    virtual void networkMonitor(TLNetworkMonitor& monitor, TLConnectionType now,
                                TLConnectionType before) {
        (void)monitor;
        (void)now;
        (void)before;
    }
};

class TLNetworkMonitor {
  public:
    // Connection names: 0 "internet" (general reachability), 1 "local wifi".
    TLNetworkMonitor();
    explicit TLNetworkMonitor(int connectionName);
    // `source` is the watcher whose changes count; `hostSource` answers isReachableNetwork.
    // Changes are handled on `queue`.
    TLNetworkMonitor(int connectionName, std::shared_ptr<platform::net::ReachabilityMonitor> source,
                     std::shared_ptr<platform::net::ReachabilityMonitor> hostSource,
                     platform::dispatch::Queue queue = platform::dispatch::Queue::main());
    ~TLNetworkMonitor();
    TLNetworkMonitor(const TLNetworkMonitor&) = delete;
    TLNetworkMonitor& operator=(const TLNetworkMonitor&) = delete;

    // Starts watching and takes the present type without telling the delegate.
    void startMonitor();
    void stopMonitor();
    void restartMonitor();

    TLConnectionType currentConnectionType() const;
    bool isReachableNetwork() const;
    TLConnectionType calculateConnectionType() const;

    std::shared_ptr<TLNetworkMonitorDelegate> networkMonitorDelegate() const;
    void setNetworkMonitorDelegate(std::weak_ptr<TLNetworkMonitorDelegate> delegate);

    int connectionName() const { return connectionName_; }

    // Listens (again) to the watcher's changes, or stops listening; made at creation and undone
    // at destruction.
    void registerNotifications();
    void unregisterNotifications();
    // A change reported by `sender`: counted when it is the watcher, not the host watcher.
    void reachabilityChanged(const platform::net::ReachabilityMonitor& sender);

    static std::string connectionType2String(int type);
    static std::string connectionName2String(int name);
    // The type for a reachability status (0 none, 1 Wi-Fi, 2 mobile data) and whether a
    // connection must still be set up before traffic flows.
    static TLConnectionType connectionTypeFor(int status, bool connectionRequired);

  private:
    void updateReachabilityStatus();

    int connectionName_ = 0;
    std::shared_ptr<platform::net::ReachabilityMonitor> reachability_;
    std::shared_ptr<platform::net::ReachabilityMonitor> hostReachability_;
    platform::dispatch::Queue queue_;
    mutable std::mutex mutex_;
    TLConnectionType current_ = TLConnectionTypeNone;
    std::weak_ptr<TLNetworkMonitorDelegate> delegate_;
    // Lets change callbacks still queued after destruction find nothing.
    std::shared_ptr<TLNetworkMonitor*> self_;
};
