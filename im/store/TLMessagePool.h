#pragma once
// The process-wide identity map of live messages, keyed by message id: whichever way a message is
// found (sent, received, loaded from the store), callers share one record per id. The pool keeps
// the most recently used kWindow records alive; an older one stays pooled (and the same record is
// answered for its id) only while someone else still holds it. The ids of records that ended are
// dropped on the pool's queue once enough records have ended, so a large batch released at once
// leaves nothing behind.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "im/store/TLMessage.h"
#include "platform/dispatch/Queue.h"

struct TLMessageRow;

class TLMessagePool {
  public:
    static constexpr size_t kWindow = 1000;

    static TLMessagePool& sharedInstance();

    // Class-level forms of the shared pool's operations.
    static void addMessageToPool(const std::shared_ptr<TLMessage>& message) {
        sharedInstance().addMessage(message, true);
    }
    static std::shared_ptr<TLMessage> addDBObjectToPool(const std::optional<TLMessageRow>& row) {
        return sharedInstance().addDBObject(row);
    }
    static std::shared_ptr<TLMessage> messageWithMessageId(const std::string& messageId) {
        return sharedInstance().message(messageId);
    }
    static void removeMessageWithMessageId(const std::string& messageId) {
        sharedInstance().remove(messageId);
    }
    static std::vector<std::shared_ptr<TLMessage>> allCachedMessages() {
        return sharedInstance().all();
    }
    static void enumerateObjectsWithBlock(
        std::function<void(TLMessagePool&, const std::shared_ptr<TLMessage>&)> each,
        std::function<void(TLMessagePool&)> completion) {
        sharedInstance().enumerate(std::move(each), std::move(completion));
    }
    static void clearPool() { sharedInstance().clear(); }
    // Told by every record as it ends.
    static void recordEnded() { sharedInstance().noteEnded(); }

    // With `shouldSearch`, a message whose id is pooled already leaves the pooled one in place
    // (the check and the store are one step). Messages without id are not pooled. Answers the
    // pooled record for that id.
    std::shared_ptr<TLMessage> addMessage(const std::shared_ptr<TLMessage>& message,
                                          bool shouldSearch);
    // The pooled record for the row's id, else a new record built from the row and pooled; a
    // new unpooled one when the pooled record is another message with that id.
    std::shared_ptr<TLMessage> addDBObject(const std::optional<TLMessageRow>& row);
    std::shared_ptr<TLMessage> message(const std::string& messageId);
    void remove(const std::string& messageId);
    // Every pooled record still alive: those out of the window first, then the window ordered by
    // the time each was last stored or looked up, earliest first.
    std::vector<std::shared_ptr<TLMessage>> all() const;
    // Returns at once; later calls `each` for every record and then `completion`, on the pool's
    // own queue.
    void enumerate(std::function<void(TLMessagePool&, const std::shared_ptr<TLMessage>&)> each,
                   std::function<void(TLMessagePool&)> completion);
    void clear();
    // Records alive in the pool.
    size_t size() const;
    // Ids the pool keeps, those of ended records not yet dropped included.
    size_t idCount() const;

  private:
    TLMessagePool();
    // The window: the records kept alive, most recently used last.
    using Order = std::list<std::shared_ptr<TLMessage>>;
    struct Entry {
        std::weak_ptr<TLMessage> message;
        std::optional<Order::iterator> held;  // in the window
    };
    using Map = std::unordered_map<std::string, Entry>;
    // Under mutex_: the live record of an entry, moved to the window's newest end.
    std::shared_ptr<TLMessage> useLocked(Map::iterator it);
    void holdLocked(Entry& entry, const std::shared_ptr<TLMessage>& message);
    void forgetLocked(Map::iterator it);
    void sweepLocked();
    void noteEnded();
    void queueSweep();

    mutable std::mutex mutex_;
    Order order_;
    Map byId_;
    // Read without the mutex when a record ends: byId_'s size, and records ended since the last
    // sweep (a sweep is queued once they reach half the ids, at least kWindow).
    std::atomic<size_t> idCount_{0};
    std::atomic<size_t> ended_{0};
    std::atomic<bool> sweepQueued_{false};
    platform::dispatch::Queue queue_;
};
