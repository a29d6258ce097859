#pragma once
// The process-wide identity map of live messages, keyed as the store keys its rows: message id,
// sender, receiver and sender within a group. Whichever way a message is found (sent, received,
// loaded from the store), callers share one record per message; two senders' messages that
// carry the same id are two records. The pool keeps the most recently used kWindow records
// alive; an older one stays pooled (and the same record is answered for its key) only while
// someone else still holds it. The entries of records that ended are dropped on the pool's queue
// once enough records have ended, so a large batch released at once leaves nothing behind.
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
    using Filter = std::function<bool(const TLMessage&)>;

    static TLMessagePool& sharedInstance();

    // Class-level forms of the shared pool's operations.
    static void addMessageToPool(const std::shared_ptr<TLMessage>& message) {
        sharedInstance().addMessage(message, true);
    }
    // The pooled record of the same message (same id, sender, receiver and group sender), else
    // `message` itself, pooled now.
    static std::shared_ptr<TLMessage> pooledMessage(const std::shared_ptr<TLMessage>& message) {
        return sharedInstance().addMessage(message, true);
    }
    static std::shared_ptr<TLMessage> addDBObjectToPool(const std::optional<TLMessageRow>& row) {
        return sharedInstance().addDBObject(row);
    }
    // A pooled record with that id (of several, the one pooled first); with `which`, the first
    // that it accepts.
    static std::shared_ptr<TLMessage> messageWithMessageId(const std::string& messageId,
                                                           const Filter& which = nullptr) {
        return sharedInstance().message(messageId, which);
    }
    // Drops every pooled record with that id.
    static void removeMessageWithMessageId(const std::string& messageId) {
        sharedInstance().remove(messageId);
    }
    // Drops the entry of that very record; another message with its id stays.
    static void removeMessage(const std::shared_ptr<TLMessage>& message) {
        sharedInstance().removeRecord(message);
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

    // The pool's content as a value: every pooled record, in allCachedMessages order, each under
    // its own message id. Setting it empties the pool and pools the given records in that order
    // (a later record replaces an earlier one of the same message).
    using MessageCache = std::vector<std::shared_ptr<TLMessage>>;
    MessageCache messageCache() const { return all(); }
    void setMessageCache(const MessageCache& cache);
    // Told by every record as it ends.
    static void recordEnded() { sharedInstance().noteEnded(); }

    // With `shouldSearch`, a message already pooled (that record, or another with its key)
    // leaves the pooled one in place (the check and the store are one step); without, `message`
    // replaces the entry of its key. Messages without id are not pooled. Answers the pooled
    // record for that key.
    std::shared_ptr<TLMessage> addMessage(const std::shared_ptr<TLMessage>& message,
                                          bool shouldSearch);
    // The pooled record of the row's message, else a new record built from the row and pooled.
    std::shared_ptr<TLMessage> addDBObject(const std::optional<TLMessageRow>& row);
    std::shared_ptr<TLMessage> message(const std::string& messageId, const Filter& which = nullptr);
    void remove(const std::string& messageId);
    void removeRecord(const std::shared_ptr<TLMessage>& message);
    // Drops every pooled record that `which` accepts (called under the pool's lock: it must not
    // call the pool).
    void removeIf(const Filter& which);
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
    // Entries the pool keeps, those of ended records not yet dropped included.
    size_t idCount() const;

  private:
    TLMessagePool();
    // The window: the records kept alive, most recently used last, each with the id it is
    // pooled under.
    struct Held {
        std::string messageId;
        std::shared_ptr<TLMessage> message;
    };
    using Order = std::list<Held>;
    struct Entry {
        std::weak_ptr<TLMessage> message;
        std::optional<Order::iterator> held;  // in the window
    };
    // By message id: the entries of every message that carries it (nearly always one).
    using Map = std::unordered_map<std::string, std::vector<Entry>>;
    // The entry of the message with that key in `bucket`, by the live records' own fields.
    static std::vector<Entry>::iterator findLocked(std::vector<Entry>& bucket,
                                                   const std::string& from, const std::string& to,
                                                   const std::string& groupSenderName);
    // Under mutex_: the entry's live record, moved to the window's newest end; none (and the
    // entry dropped) when it ended.
    std::shared_ptr<TLMessage> useLocked(Map::iterator bucket, std::vector<Entry>::iterator entry);
    void holdLocked(const std::string& messageId, Entry& entry,
                    const std::shared_ptr<TLMessage>& message);
    // Drops the entry (and its place in the window); answers the entry after it.
    std::vector<Entry>::iterator dropLocked(std::vector<Entry>& bucket,
                                            std::vector<Entry>::iterator entry);
    // The same, and the bucket with it when it is left empty.
    void eraseLocked(Map::iterator bucket, std::vector<Entry>::iterator entry);
    void sweepLocked();
    void noteEnded();
    void queueSweep();

    mutable std::mutex mutex_;
    Order order_;
    Map byId_;
    // The number of entries (changed under the mutex, read without it when a record ends), and
    // records ended since the last sweep (a sweep is queued once they reach half the entries, at
    // least kWindow).
    std::atomic<size_t> idCount_{0};
    std::atomic<size_t> ended_{0};
    std::atomic<bool> sweepQueued_{false};
    platform::dispatch::Queue queue_;
};
