#include "im/store/TLMessagePool.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <tuple>

#include "im/store/TLMessage+TLCategory.h"

namespace {

std::shared_ptr<TLMessage> withId(const std::string& id) {
    auto m = TLMessage::create();
    m->setMessageId(id);
    return m;
}

class Pool : public ::testing::Test {
  protected:
    void SetUp() override { TLMessagePool::clearPool(); }
    void TearDown() override { TLMessagePool::clearPool(); }
};

TEST_F(Pool, KeepsOneLiveRecordPerMessage) {
    auto first = withId("a");
    TLMessagePool::addMessageToPool(first);
    TLMessagePool::addMessageToPool(withId("a"));
    EXPECT_EQ(TLMessagePool::messageWithMessageId("a"), first);

    // A stored copy never replaces the live record, and changes to the copy are not seen.
    TLMessageRow row;
    row.messageId = "a";
    row.bodies = "[]";
    row.isRead = true;
    EXPECT_EQ(TLMessagePool::addDBObjectToPool(row), first);
    EXPECT_FALSE(first->isRead());
    row.messageId = "b";
    auto built = TLMessagePool::addDBObjectToPool(row);
    EXPECT_EQ(TLMessagePool::addDBObjectToPool(row), built);
    // Another message that carries a pooled id (another sender's, another group member's, one
    // to another receiver) is its own record, pooled under its own key; the first one stays.
    std::vector<std::shared_ptr<TLMessage>> others;
    for (auto [from, to, sender] :
         {std::tuple{"carol", "", ""}, std::tuple{"", "", "dan"}, std::tuple{"", "erin", ""}}) {
        TLMessageRow other = row;
        other.from = from;
        other.to = to;
        other.groupSenderName = sender;
        auto own = TLMessagePool::addDBObjectToPool(other);
        ASSERT_TRUE(own);
        EXPECT_NE(own, built);
        EXPECT_EQ(own->from(), other.from);
        EXPECT_EQ(own->groupSenderName(), other.groupSenderName);
        EXPECT_EQ(TLMessagePool::addDBObjectToPool(other), own);
        auto live = TLMessage::create();
        live->setMessageId("b");
        live->setFrom(from);
        live->setTo(to);
        live->setGroupSenderName(sender);
        EXPECT_EQ(TLMessagePool::pooledMessage(live), own);
        EXPECT_EQ(TLMessagePool::messageWithMessageId("b"), built);
        others.push_back(own);
    }
    EXPECT_EQ(TLMessagePool::messageWithMessageId(
                  "b", [](const TLMessage& m) { return m.groupSenderName() == "dan"; }),
              others[1]);
    // Removing one record leaves the others with its id.
    TLMessagePool::removeMessage(others[0]);
    TLMessageRow carols = row;
    carols.from = "carol";
    EXPECT_NE(TLMessagePool::addDBObjectToPool(carols), others[0]);
    EXPECT_EQ(TLMessagePool::addDBObjectToPool(row), built);

    for (int i = 0; i < 400; ++i) TLMessagePool::addMessageToPool(withId("n" + std::to_string(i)));
    const size_t pooled = TLMessagePool::allCachedMessages().size();
    EXPECT_EQ(pooled, 405u);  // a, b and three others with that id, and 400: none evicted
    TLMessagePool::messageWithMessageId("a");
    EXPECT_EQ(TLMessagePool::allCachedMessages().back(), first);  // last looked up goes last
    TLMessagePool::removeMessageWithMessageId("zz");
    EXPECT_EQ(TLMessagePool::allCachedMessages().size(), pooled);
    TLMessagePool::addMessageToPool(nullptr);
    TLMessagePool::addMessageToPool(withId(""));
    EXPECT_EQ(TLMessagePool::allCachedMessages().size(), pooled);
    // By id alone, every record with that id goes.
    TLMessagePool::removeMessageWithMessageId("b");
    EXPECT_FALSE(TLMessagePool::messageWithMessageId("b"));
}

TEST_F(Pool, SettingTheCacheReplacesEveryRecord) {
    auto old = withId("a");
    TLMessagePool::addMessageToPool(old);
    auto pool = &TLMessagePool::sharedInstance();
    auto a = withId("a");
    auto b = withId("b");
    pool->setMessageCache({a, b});
    // The given records replace the pooled one of the same message, in the given order.
    EXPECT_EQ(pool->messageCache(), (TLMessagePool::MessageCache{a, b}));
    EXPECT_EQ(TLMessagePool::messageWithMessageId("a"), a);
    pool->setMessageCache({});
    EXPECT_EQ(TLMessagePool::messageWithMessageId("b"), nullptr);
}

TEST_F(Pool, KeepsABoundedWindowAndTheIdentityOfRecordsStillHeld) {
    auto held = withId("held");
    TLMessagePool::addMessageToPool(held);
    std::weak_ptr<TLMessage> dropped;
    {
        auto m = withId("dropped");
        TLMessagePool::addMessageToPool(m);
        dropped = m;
    }
    const size_t many = 5 * TLMessagePool::kWindow;
    for (size_t i = 0; i < many; ++i) TLMessagePool::addMessageToPool(withId(std::to_string(i)));
    // Out of the window: a record nobody holds is gone, one held elsewhere keeps its identity.
    EXPECT_TRUE(dropped.expired());
    EXPECT_EQ(TLMessagePool::messageWithMessageId("dropped"), nullptr);
    EXPECT_EQ(TLMessagePool::messageWithMessageId("held"), held);
    TLMessagePool::addMessageToPool(withId("held"));
    EXPECT_EQ(TLMessagePool::messageWithMessageId("held"), held);
    EXPECT_LE(TLMessagePool::sharedInstance().size(), TLMessagePool::kWindow + 1);
}

// A batch held elsewhere while it is pooled (the offline batch) and released at once: once the
// pool's queue has run, without any further call, the pool keeps less than a window of its ids.
TEST_F(Pool, ForgetsTheIdsOfABatchReleasedAtOnce) {
    auto waitForPoolQueue = [] {
        std::promise<void> done;
        TLMessagePool::enumerateObjectsWithBlock(nullptr, [&](TLMessagePool&) { done.set_value(); });
        done.get_future().wait();
    };
    for (int round = 0; round < 2; ++round) {
        std::vector<std::shared_ptr<TLMessage>> batch;
        for (size_t i = 0; i < 20 * TLMessagePool::kWindow; ++i) {
            batch.push_back(withId(std::to_string(round) + "-" + std::to_string(i)));
            TLMessagePool::addMessageToPool(batch.back());
        }
        EXPECT_EQ(TLMessagePool::sharedInstance().idCount(), batch.size());
        batch.clear();
        // A sweep that ran while records were ending queues one more behind the first wait.
        waitForPoolQueue();
        waitForPoolQueue();
        // The window's records stay; of the ended ones, fewer than a window's worth of ids.
        EXPECT_EQ(TLMessagePool::sharedInstance().size(), TLMessagePool::kWindow);
        EXPECT_LT(TLMessagePool::sharedInstance().idCount(), 2 * TLMessagePool::kWindow);
        TLMessagePool::clearPool();
    }
}

TEST_F(Pool, TwoThreadsAddingOneIdEndWithOne) {
    for (int round = 0; round < 200; ++round) {
        const std::string id = "r" + std::to_string(round);
        TLMessageRow row;
        row.messageId = id;
        row.bodies = "[]";
        std::shared_ptr<TLMessage> a, b;
        std::thread t1([&] { a = TLMessagePool::addDBObjectToPool(row); });
        std::thread t2([&] { b = TLMessagePool::addDBObjectToPool(row); });
        t1.join();
        t2.join();
        ASSERT_EQ(a, b) << id;
        ASSERT_EQ(TLMessagePool::messageWithMessageId(id), a);
    }
}

}  // namespace
