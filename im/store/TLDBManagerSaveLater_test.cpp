// Saves asked for later (the window's sends): they land after the store work queued before the
// first of them, together with those asked until their step runs, and before the process ends.
#include <gtest/gtest.h>

#include "im/store/StoreTestSupport.h"
#include "platform/dispatch/testing/QueueHeld.h"

namespace {

TEST_F(StoreTest, SavesAskedForLaterLandInOneStepBehindWhatWasQueuedBefore) {
    platform::dispatch::storecheck::AllowedOnMain checks;
    auto store = db();
    ASSERT_TRUE(store->isOpen());
    const auto stored = [&] { return store->loadMessagesOfChatter("bob", kMe)->size(); };
    std::vector<size_t> seen;
    {
        platform::dispatch::testing::QueueHeld busy(store->queue());
        store->saveMessageLater(text(kMe, "bob", "one", 1, true), kMe);
        store->queue().async([&] { seen.push_back(stored()); });
        // Asked after that step was queued, saved before it all the same: with the first.
        store->saveMessageLater(text(kMe, "bob", "two", 2, true), kMe);
        store->saveMessageLater(text(kMe, "carol", "two", 3, true), "other");
    }
    store->queue().sync([&] { seen.push_back(stored()); });
    store->saveMessageLater(text(kMe, "bob", "three", 4, true), kMe);
    TLDBManager::finishQueuedWork();  // the process's end lets it land
    seen.push_back(stored());
    EXPECT_EQ(seen, (std::vector<size_t>{2, 2, 3}));
    EXPECT_EQ(store->loadMessagesOfChatter("carol", "other")->size(), 1u);
}

}  // namespace
