/*
 * Turns reachability reports into a connection type and tells a delegate when that type changes.
 * The constructor hooks a handler into the watcher; each report runs on queue_, goes through
 * reachabilityChanged() to updateReachabilityStatus(), and is compared there with current_. mutex_
 * guards current_ and the delegate. startMonitor() sets the type silently, so the delegate hears
 * of later changes, not of the starting state.
 */
#include "im/core/TLNetworkMonitor.h"

#include "platform/net/LinuxReachability.h"

namespace {

constexpr int kLocalWifi = 1;

}  // namespace

TLNetworkMonitor::TLNetworkMonitor() : TLNetworkMonitor(0) {}

// A desktop has no separate local-Wi-Fi watcher; both names watch the host's interfaces.
TLNetworkMonitor::TLNetworkMonitor(int connectionName)
    : TLNetworkMonitor(connectionName, std::make_shared<platform::net::LinuxReachability>(),
                       std::make_shared<platform::net::LinuxReachability>()) {}

TLNetworkMonitor::TLNetworkMonitor(int connectionName,
                                   std::shared_ptr<platform::net::ReachabilityMonitor> source,
                                   std::shared_ptr<platform::net::ReachabilityMonitor> hostSource,
                                   platform::dispatch::Queue queue)
    : connectionName_(connectionName),
      reachability_(std::move(source)),
      hostReachability_(std::move(hostSource)),
      queue_(std::move(queue)),
      self_(std::make_shared<TLNetworkMonitor*>(this)) {
    // Has to come last: the handler needs reachability_, queue_ and self_ to be set.
    registerNotifications();
}

void TLNetworkMonitor::registerNotifications() {
    unregisterNotifications();
    std::weak_ptr<TLNetworkMonitor*> weak = self_;
    // A raw pointer is enough, since the monitor owns the watcher and the handler uses `sender`
    // only after finding the monitor through `weak`. A shared_ptr here would make the watcher's
    // handler keep the watcher itself alive.
    const platform::net::ReachabilityMonitor* sender = reachability_.get();
    reachability_->setChangeHandler(
        [weak, sender](platform::net::ReachabilityStatus, platform::net::ReachabilityStatus) {
            if (auto self = weak.lock()) (*self)->reachabilityChanged(*sender);
        },
        queue_);
}

void TLNetworkMonitor::unregisterNotifications() {
    reachability_->setChangeHandler(nullptr, queue_);
}

void TLNetworkMonitor::reachabilityChanged(const platform::net::ReachabilityMonitor& sender) {
    // The host watcher only answers isReachableNetwork.
    if (&sender == reachability_.get()) updateReachabilityStatus();
}

TLNetworkMonitor::~TLNetworkMonitor() {
    stopMonitor();
    unregisterNotifications();
    self_.reset();
}

void TLNetworkMonitor::startMonitor() {
    reachability_->start();
    // Worked out before the lock is taken, so the watcher is not called while mutex_ is held.
    TLConnectionType type = calculateConnectionType();
    std::lock_guard lock(mutex_);
    current_ = type;
}

void TLNetworkMonitor::stopMonitor() {
    reachability_->stop();
}

// A change missed while stopped is taken over by startMonitor(), so the delegate is not told of
// it.
void TLNetworkMonitor::restartMonitor() {
    stopMonitor();
    startMonitor();
}

TLConnectionType TLNetworkMonitor::currentConnectionType() const {
    std::lock_guard lock(mutex_);
    return current_;
}

// Asks the host watcher directly and does not look at current_. A missing host watcher counts as
// unreachable.
bool TLNetworkMonitor::isReachableNetwork() const {
    return hostReachability_ &&
           hostReachability_->current() != platform::net::ReachabilityStatus::None;
}

TLConnectionType TLNetworkMonitor::connectionTypeFor(int status, bool connectionRequired) {
    // Unknown statuses count as no network. The status numbers and the enum values are crossed:
    // status 1 gives TLConnectionTypeWIFI, whose value is 2, and status 2 gives
    // TLConnectionTypeWWAN, whose value is 1, so a plain cast would swap them.
    if (status > 2 || status < 0 || connectionRequired) return TLConnectionTypeNone;
    switch (status) {
        case 1:
            return TLConnectionTypeWIFI;
        case 2:
            return TLConnectionTypeWWAN;
        default:
            return TLConnectionTypeNone;
    }
}

TLConnectionType TLNetworkMonitor::calculateConnectionType() const {
    return connectionTypeFor(static_cast<int>(reachability_->current()),
                             reachability_->connectionRequired());
}

void TLNetworkMonitor::updateReachabilityStatus() {
    TLConnectionType now = calculateConnectionType();
    TLConnectionType before;
    {
        std::lock_guard lock(mutex_);
        // Comparing and storing under one lock means two reports of the same new type cannot both
        // reach the delegate.
        if (now == current_) return;
        before = current_;
        current_ = now;
    }
    // Called with the mutex released, because a delegate that asks for currentConnectionType()
    // would otherwise lock up. The shared_ptr keeps the delegate alive during the call.
    if (auto delegate = networkMonitorDelegate()) delegate->networkMonitor(*this, now, before);
}

std::shared_ptr<TLNetworkMonitorDelegate> TLNetworkMonitor::networkMonitorDelegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void TLNetworkMonitor::setNetworkMonitorDelegate(std::weak_ptr<TLNetworkMonitorDelegate> d) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(d);
}

std::string TLNetworkMonitor::connectionType2String(int type) {
    switch (type) {
        case TLConnectionTypeNone:
            return "None";
        case TLConnectionTypeWWAN:
            return "WWAN";
        case TLConnectionTypeWIFI:
            return "WIFI";
        default:
            return "";
    }
}

std::string TLNetworkMonitor::connectionName2String(int name) {
    switch (name) {
        case 0:
            return "internet";
        case kLocalWifi:
            return "local wifi";
        default:
            return "";
    }
}
