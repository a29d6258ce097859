#pragma once
// The process-wide identity map of live messages, keyed by message id: whichever way a message is
// found (sent, received, loaded from the store), callers share one record per id. Nothing is ever
// evicted; entries leave only by removal or clearPool().
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "im/store/TLMessage.h"
#include "platform/dispatch/Queue.h"

struct TLMessageRow;

class TLMessagePool {
  public:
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
    // Ordered by the time each entry was last stored or looked up, earliest first.
    std::vector<std::shared_ptr<TLMessage>> all() const;
    // Returns at once; later calls `each` for every record and then `completion`, on the pool's
    // own queue.
    void enumerate(std::function<void(TLMessagePool&, const std::shared_ptr<TLMessage>&)> each,
                   std::function<void(TLMessagePool&)> completion);
    void clear();
    size_t size() const;

  private:
    TLMessagePool();
    using Order = std::list<std::shared_ptr<TLMessage>>;
    void touch(Order::iterator it);

    mutable std::mutex mutex_;
    Order order_;
    std::unordered_map<std::string, Order::iterator> byId_;
    platform::dispatch::Queue queue_;
};
