/*
 * Records sounds, vibrations and local notifications, and shows the notifications on the desktop
 * from the main thread. A scheduled notification enters delivered_ under a fresh serial;
 * showOnDesktop, run directly or through the main queue, then asks the desktop for a ticket and
 * stores it against that serial. The serial ties the threads together: once a withdrawal or a
 * click has erased the entry, later steps find no match and know the notification is gone. One
 * mutex guards the lists, and it is released before DesktopNotifications is called.
 */
#include "platform/services/DeviceAlerts.h"

#include <algorithm>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"
#include "platform/services/DesktopNotifications.h"

namespace platform::services {

namespace {
constexpr const char* kNewMessageSound = "new-message";
constexpr const char* kAppName = "Harbek";
}  // namespace

DeviceAlerts& DeviceAlerts::shared() {
    static DeviceAlerts instance;
    return instance;
}

void DeviceAlerts::record(Kind kind, std::string detail) {
    std::lock_guard lock(mutex_);
    calls_.push_back({kind, std::move(detail)});
}

void DeviceAlerts::playNewMessageSound() {
    record(Kind::Sound, kNewMessageSound);
    foundation::logger("services")->info("play sound {}", kNewMessageSound);
}

void DeviceAlerts::playVibration() {
    record(Kind::Vibration, {});
    foundation::logger("services")->info("vibrate");
}

void DeviceAlerts::scheduleLocalNotification(const LocalNotification& n) {
    record(Kind::LocalNotification, n.alertBody);
    uint64_t serial = 0;
    {
        std::lock_guard lock(mutex_);
        scheduled_.push_back(n);
        // The first serial is 1. resetForTesting leaves the counter running, so a task queued
        // before a reset cannot match an entry made after it.
        serial = ++serials_;
        delivered_.push_back({serial, 0, n});
    }
    foundation::logger("services")->info("local notification: {}", n.alertBody);
    // The desktop notifications are the main thread's.
    if (dispatch::isMainThread()) {
        showOnDesktop(n, serial);
    } else {
        // The notification is captured by value because the caller's reference may be dead when
        // the queue gets to the task.
        dispatch::Queue::main().async([this, n, serial] { showOnDesktop(n, serial); });
    }
}

void DeviceAlerts::showOnDesktop(const LocalNotification& n, uint64_t serial) {
    auto delivered = [this, serial] {
        std::lock_guard lock(mutex_);
        return std::any_of(delivered_.begin(), delivered_.end(),
                           [serial](const Delivered& d) { return d.serial == serial; });
    };
    // Withdrawn before its turn came on this thread.
    if (!delivered()) return;
    auto forget = [this, serial] {
        std::lock_guard lock(mutex_);
        std::erase_if(delivered_, [serial](const Delivered& d) { return d.serial == serial; });
    };
    std::string why;
    const auto ticket = DesktopNotifications::shared().notify(
        kAppName, kAppName, n.alertBody, n.alertAction,
        [this, n, forget] {
            forget();  // a clicked notification leaves the desktop
            // The pointer is copied under the lock and the handler called after it is released:
            // the handler may then call back into this class, whose mutex is not recursive, and
            // setTapHandler may replace it meanwhile without destroying the one that is running.
            std::shared_ptr<TapHandler> tap;
            {
                std::lock_guard lock(mutex_);
                tap = tapHandler_;
            }
            if (tap && *tap) (*tap)(n);
        },
        &why);
    if (ticket == 0) {
        foundation::logger("services")->info("no desktop notification shown ({})", why);
        return;
    }
    // Stays true when no entry carries the serial any more, which means it was erased while notify
    // ran without the lock.
    bool withdrawn = true;
    {
        std::lock_guard lock(mutex_);
        for (auto& d : delivered_) {
            if (d.serial != serial) continue;
            d.desktopTicket = ticket;
            withdrawn = false;
        }
    }
    // Withdrawn meanwhile on another thread: its withdrawal did not know the ticket.
    if (withdrawn) DesktopNotifications::shared().withdraw(ticket);
}

void DeviceAlerts::setTapHandler(TapHandler handler) {
    std::lock_guard lock(mutex_);
    tapHandler_ = handler ? std::make_shared<TapHandler>(std::move(handler)) : nullptr;
}

void DeviceAlerts::cancelAllLocalNotifications() {
    {
        std::lock_guard lock(mutex_);
        scheduled_.clear();
    }
    // Called after the block above has released the mutex, since withdrawLocalNotifications locks
    // it again.
    withdrawLocalNotifications([](const LocalNotification&) { return true; });
}

void DeviceAlerts::withdrawLocalNotifications(
    const std::function<bool(const LocalNotification&)>& which) {
    std::vector<uint64_t> tickets;
    {
        std::lock_guard lock(mutex_);
        // The predicate runs with the mutex held, so it must not call back into this object. An
        // entry whose ticket is still 0 is erased without one being collected; showOnDesktop then
        // misses its serial and either shows nothing or withdraws the ticket it has just received.
        std::erase_if(delivered_, [&](const Delivered& d) {
            if (!which(d.notification)) return false;
            if (d.desktopTicket != 0) tickets.push_back(d.desktopTicket);
            return true;
        });
    }
    if (tickets.empty()) return;
    auto close = [tickets] {
        for (uint64_t t : tickets) DesktopNotifications::shared().withdraw(t);
    };
    if (dispatch::isMainThread()) {
        close();
    } else {
        dispatch::Queue::main().async(close);
    }
}

std::vector<LocalNotification> DeviceAlerts::scheduledLocalNotifications() const {
    std::lock_guard lock(mutex_);
    return scheduled_;
}

std::vector<LocalNotification> DeviceAlerts::deliveredLocalNotifications() const {
    std::lock_guard lock(mutex_);
    std::vector<LocalNotification> out;
    for (const auto& d : delivered_) out.push_back(d.notification);
    return out;
}

std::vector<DeviceAlerts::Call> DeviceAlerts::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t DeviceAlerts::count(Kind kind) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.kind == kind ? 1 : 0;
    return n;
}

void DeviceAlerts::resetForTesting() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    scheduled_.clear();
    delivered_.clear();
}

}  // namespace platform::services
