/*
 * Keeps registrations in a list and runs the blocks that match a posted notification. A post
 * copies the matching observers under the center's lock and calls them after releasing it, so a
 * block may itself add, remove or post. Each observer also records which threads are inside its
 * block; a post enters and leaves that record around the call, and removal waits on it.
 */
#include "platform/foundation/NotificationCenter.h"

#include <algorithm>
#include <thread>

namespace platform::foundation {

// Held by shared_ptr, so a post's snapshot keeps the observer and its block alive after it has
// left the list.
struct NotificationCenter::Observer {
    uint64_t id = 0;
    std::string name;
    const void* object = nullptr;
    Block block;

    // Guards the fields below; lets removal wait for calls running on other threads.
    std::mutex mutex;
    std::condition_variable idle;
    bool removed = false;
    // One entry per running call; a thread appears twice if the block posts again and reaches
    // itself.
    std::vector<std::thread::id> callers;

    bool matches(const Notification& n) const {
        return (name.empty() || name == n.name) && (object == nullptr || object == n.object);
    }
};

NotificationCenter::NotificationCenter() = default;
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

ObserverToken NotificationCenter::addObserver(std::string name, const void* object, Block block) {
    auto observer = std::make_shared<Observer>();
    observer->name = std::move(name);
    observer->object = object;
    observer->block = std::move(block);
    std::lock_guard lock(mutex_);
    // Ids start at 1 and are not reused, so 0 can mark an empty token and an old token cannot
    // match a later observer.
    observer->id = nextId_++;
    observers_.push_back(observer);
    return ObserverToken{observer->id};
}

void NotificationCenter::removeObserver(ObserverToken token) {
    if (!token) return;
    std::shared_ptr<Observer> observer;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(observers_.begin(), observers_.end(),
                               [&](const auto& o) { return o->id == token.id; });
        if (it == observers_.end()) return;
        observer = *it;
        observers_.erase(it);
    }
    // Wait out calls on other threads; a call on this thread is our caller and must not be
    // waited for.
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(observer->mutex);
    // Set under the lock that a post takes before calling, so no new call can begin during the
    // wait. The caller must not hold a lock that the running block needs, or the wait never ends.
    observer->removed = true;
    observer->idle.wait(lock, [&] {
        return std::all_of(observer->callers.begin(), observer->callers.end(),
                           [&](std::thread::id t) { return t == self; });
    });
}

void NotificationCenter::postNotification(std::string name, const void* object,
                                          nlohmann::ordered_json userInfo) {
    postNotification(Notification{std::move(name), object, std::move(userInfo)});
}

void NotificationCenter::postNotification(const Notification& notification) {
    std::vector<std::shared_ptr<Observer>> snapshot;
    {
        std::lock_guard lock(mutex_);
        for (const auto& o : observers_)
            if (o->matches(notification)) snapshot.push_back(o);
    }
    const auto self = std::this_thread::get_id();
    for (const auto& o : snapshot) {
        {
            std::lock_guard lock(o->mutex);
            // Removed since the snapshot was taken, perhaps by an earlier block of this same post.
            if (o->removed) continue;
            o->callers.push_back(self);
        }
        // Leaves through a destructor so that a throwing block is also signed off; otherwise a
        // later removal on another thread would wait forever. It erases a single entry, so an
        // outer call on the same thread stays counted.
        struct Leave {
            Observer& o;
            std::thread::id self;
            ~Leave() {
                std::lock_guard lock(o.mutex);
                o.callers.erase(std::find(o.callers.begin(), o.callers.end(), self));
                o.idle.notify_all();
            }
        } leave{*o, self};
        o->block(notification);
    }
}

}  // namespace platform::foundation
