#pragma once
// The process-wide identity map of live messages, keyed by message id: whichever way a message is
// found (sent, received, loaded from the store), callers share one record per id. The pool keeps
// the most recently used kWindow records alive; an older one stays pooled (and the same record is
// answered for its id) only while someone else still holds it.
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

    // With `shouldSearch`, a message whose id is pooled already leaves the pooled one in place
    // (the check and the store are one step). Messages without id are not pooled. Answers the
    // pooled record for that id.
    std::shared_ptr<TLMessage> addMessage(const std::shared_ptr<TLMessage>& message,
                                          bool shouldSearch);
    // The pooled record for the row's id, else a new record built from the row and pooled.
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
    size_t size() const;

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

    mutable std::mutex mutex_;
    Order order_;
    Map byId_;
    size_t sweepAt_ = 2 * kWindow;
    platform::dispatch::Queue queue_;
};
