/*
 * Checks the delegate registry by counting how often a callback runs, and on which thread, and
 * checks app key validation with a table. Delivery is asynchronous, so the counts are read only
 * after the queue concerned has been flushed or drained. The registry cases share one loop, which
 * arranges, raises one callback and compares calls and remaining registrations.
 */
#include "im/chat/TLChatManagerDelegate.h"

#include <gtest/gtest.h>

#include <atomic>

#include "im/chat/TLChatManager.h"

namespace dispatch = platform::dispatch;

namespace {

class Counting : public TLChatManagerDelegate {
  public:
    // Atomic because the callback may run on a queue's thread while the test reads from its own.
    std::atomic<int> calls{0};
    std::atomic<bool> onMain{false};
    void didUnreadMessagesCountChanged() override {
        ++calls;
        onMain = dispatch::isMainThread();
    }
};

void raise(TLChatManagerDelegates& registry) {
    registry.invoke([](TLChatManagerDelegate& d) { d.didUnreadMessagesCountChanged(); });
    auto q = dispatch::Queue::serial("flush");
    q.sync([] {});
    // Delegates added without a queue are called on the main queue, so their calls count only once
    // it is drained.
    dispatch::drainMainQueue();
}

TEST(TLChatManagerDelegatesTest, Registrations) {
    struct Case {
        const char* name;
        // Takes the delegate pointer by reference, so that a case can reset the loop's own
        // pointer.
        std::function<void(TLChatManagerDelegates&, std::shared_ptr<Counting>&)> arrange;
        int calls;
        size_t registrations;
    };
    const std::vector<Case> cases = {
        {"once", [](auto& r, auto& d) { r.addDelegate(d, std::nullopt); }, 1, 1},
        {"twice is called twice",
         [](auto& r, auto& d) {
             r.addDelegate(d, std::nullopt);
             r.addDelegate(d, std::nullopt);
         },
         2, 2},
        {"removing drops every registration",
         [](auto& r, auto& d) {
             r.addDelegate(d, std::nullopt);
             r.addDelegate(d, std::nullopt);
             r.removeDelegate(d.get());
         },
         0, 0},
        {"a destroyed delegate is skipped and dropped",
         [](auto& r, auto& d) {
             r.addDelegate(d, std::nullopt);
             d.reset();
         },
         0, 0},
        {"null is ignored",
         [](auto& r, auto&) {
             r.addDelegate(nullptr, std::nullopt);
             r.removeDelegate(nullptr);
         },
         0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TLChatManagerDelegates registry;
        auto delegate = std::make_shared<Counting>();
        auto watched = delegate;
        c.arrange(registry, delegate);
        // The second reference outlives the case's reset; dropping it here destroys the delegate
        // before the callback is raised. Cases that keep their pointer still have a counter to
        // read.
        if (!delegate) watched.reset();
        raise(registry);
        if (watched) {
            EXPECT_EQ(watched->calls.load(), c.calls);
        }
        EXPECT_EQ(registry.count(), c.registrations);
    }
}

TEST(TLChatManagerDelegatesTest, NoQueueMeansTheMainQueue) {
    TLChatManagerDelegates registry;
    auto onMain = std::make_shared<Counting>();
    auto onQueue = std::make_shared<Counting>();
    auto queue = dispatch::Queue::serial("delegate");
    registry.addDelegate(onMain, std::nullopt);
    registry.addDelegate(onQueue, queue);
    registry.invoke([](TLChatManagerDelegate& d) { d.didUnreadMessagesCountChanged(); });
    // The queue is serial, so this empty block finishes only after the callback queued before it.
    queue.sync([] {});
    EXPECT_EQ(onMain->calls.load(), 0);  // waits for the main queue
    EXPECT_EQ(onQueue->calls.load(), 1);
    EXPECT_FALSE(onQueue->onMain.load());
    dispatch::drainMainQueue();
    EXPECT_EQ(onMain->calls.load(), 1);
    EXPECT_TRUE(onMain->onMain.load());
}

TEST(TLChatManagerTest, ValidatesTheAppKey) {
    // Accepted keys hold exactly one '#', and either side may be missing. None, as in orgapp, or
    // two, as in a#b#c, fails, as does an absent key.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {"org#app", true}, {"#app", true},   {"org#", true}, {"#", true},
        {"orgapp", false}, {"a#b#c", false}, {"", false},    {std::nullopt, false},
    };
    for (const auto& [key, valid] : cases) {
        EXPECT_EQ(TLChatManager::_validateAppkey(key), valid) << key.value_or("(none)");
    }
}

}  // namespace
