#pragma once
// Process-wide broadcast of named notifications to registered blocks.
//
// Notifications are delivered synchronously on the posting thread. An observer may be removed
// from any thread, including from inside its own block; once removeObserver returns, the block is
// not running on any other thread and will not be called again.
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace platform::foundation {

struct Notification {
    std::string name;
    const void* object = nullptr;
    nlohmann::ordered_json userInfo;
};

// Identifies one registration; a default-made token is empty and removing it does nothing.
struct ObserverToken {
    uint64_t id = 0;
    explicit operator bool() const { return id != 0; }
    auto operator<=>(const ObserverToken&) const = default;
};

class NotificationCenter {
  public:
    using Block = std::function<void(const Notification&)>;

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    static NotificationCenter& defaultCenter();

    // An empty `name` observes every name; a null `object` observes every sender.
    ObserverToken addObserver(std::string name, const void* object, Block block);
    void removeObserver(ObserverToken token);

    void postNotification(std::string name, const void* object = nullptr,
                          nlohmann::ordered_json userInfo = nullptr);
    void postNotification(const Notification& notification);

  private:
    struct Observer;
    mutable std::mutex mutex_;
    uint64_t nextId_ = 1;
    std::vector<std::shared_ptr<Observer>> observers_;
};

}  // namespace platform::foundation
