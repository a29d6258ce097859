// A removal of a chatter's messages that takes the chat's conversation row too (a group's end, a
// chat deleted with its messages): the row goes with the removal's last slice, also when the
// removal is finished by the next process, and stays when the chat is listed anew or a message
// of the chatter is stored meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "im/store/HeldRemoval.h"
#include "im/store/KilledStore.h"
#include "im/store/StoreTestSupport.h"
#include "im/store/TLConversation.h"

namespace {

// A group's chat of 300 messages, some unread, and a customer's chat; each with its row.
class RowRemoval : public StoreTest {
  public:
    void SetUp() override {
        StoreTest::SetUp();
        std::vector<std::shared_ptr<TLMessage>> list;
        for (int64_t ts = 1; ts <= 300; ++ts) list.push_back(text("g1", kMe, "post", ts, ts < 250));
        list.push_back(text("carol", kMe, "hello", 1000));
        db()->saveMessages(list, kMe);
        for (const char* chatter : {"g1", "carol"}) db()->saveConversation(make(chatter), kMe);
    }
    void TearDown() override {
        TLDBManager::setClearSliceObserverForTesting(nullptr);
        StoreTest::TearDown();
    }
    static std::shared_ptr<TLConversation> make(const std::string& chatter) {
        auto c = TLConversation::create();
        c->setInternal(TLConversationInternal::initWithChatter(chatter, chatter == "g1"));
        return c;
    }
    // The chats the store lists.
    static std::vector<std::string> listed(TLDBManager& store) {
        std::vector<std::string> chatters;
        const auto list = store.loadAllConversationsForAccount(kMe);
        for (const auto& c : list.value_or(std::vector<std::shared_ptr<TLConversation>>{}))
            chatters.push_back(c->chatter());
        std::sort(chatters.begin(), chatters.end());
        return chatters;
    }
    // Whether the chatter's row is in the store's file.
    static bool rowInFile(TLDBManager& store, const std::string& chatter) {
        bool found = false;
        store.run([&] {
            SQLite::Statement s(store.database(),
                                "SELECT 1 FROM TLConversation WHERE account = ?1 AND chatter = ?2");
            s.bind(1, kMe);
            s.bind(2, chatter);
            found = s.executeStep();
        });
        return found;
    }
    // Runs the removal of g1's messages and row; `atSecondSlice` runs between its first two
    // slices, and then the store's files are copied as a killed process leaves them.
    std::optional<TLRemovedMessages> removeGroup(const TLRowRemoval& row,
                                                 const std::function<void()>& atSecondSlice = {}) {
        int slices = 0;
        TLDBManager::setClearSliceObserverForTesting([&] {
            if (++slices != 2) return;
            if (atSecondSlice) atSecondSlice();
            killed_ = openAfterAKill(db()->filePath());
        });
        auto removed = db()->removeAllMessagesOfChatter("g1", kMe, {}, std::nullopt, {}, &row);
        TLDBManager::setClearSliceObserverForTesting(nullptr);
        return removed;
    }
    // Opens the killed process's store, which finishes the removal it finds there; answers the
    // chats it listed while it did.
    std::vector<std::string> finishAfterTheKill() {
        std::vector<std::string> during;
        TLDBManager::setClearSliceObserverForTesting([&] {
            if (during.empty()) during = listed(*killed_);
        });
        EXPECT_TRUE(killed_->isOpen());  // opening resumes the removal
        killed_->waitForResumedClears();
        TLDBManager::setClearSliceObserverForTesting(nullptr);
        return during;
    }
    // The removals' records in the store's file: (chatter, whether the row goes with it).
    static std::vector<std::pair<std::string, bool>> records(TLDBManager& store) {
        std::vector<std::pair<std::string, bool>> found;
        store.run([&] {
            SQLite::Statement s(store.database(), "SELECT chatter, withRow FROM TLClearing");
            while (s.executeStep())
                found.emplace_back(s.getColumn(0).getString(), s.getColumn(1).getInt() != 0);
        });
        return found;
    }
    std::shared_ptr<TLDBManager> killed_;
};

TEST_F(RowRemoval, ARowGoingWithARemovalLeftUnfinishedGoesWhenTheNextProcessFinishesIt) {
    const auto removed = removeGroup(TLRowRemoval{});
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->count, 300);
    EXPECT_TRUE(removed->rowRemoved);
    EXPECT_EQ(listed(*db()), std::vector<std::string>{"carol"});
    EXPECT_FALSE(rowInFile(*db(), "g1"));
    ASSERT_TRUE(killed_);
    // Neither listed nor found while the next process finishes the removal, nor after.
    EXPECT_EQ(finishAfterTheKill(), std::vector<std::string>{"carol"});
    EXPECT_FALSE(killed_->loadConversationForChatter("g1", kMe));
    EXPECT_EQ(listed(*killed_), std::vector<std::string>{"carol"});
    EXPECT_FALSE(rowInFile(*killed_, "g1"));
    EXPECT_TRUE(killed_->loadMessagesOfChatter("g1", kMe)->empty());
    EXPECT_EQ(killed_->unreadTotalNow(kMe), 1u);
}

// What happens between two slices keeps the row, in this process and in the next one that
// finishes the removal; the messages of before go all the same.
TEST_F(RowRemoval, TheRowStaysWhenTheChatIsListedAnewOrHearsFromItsChatter) {
    struct Case {
        const char* what;
        std::function<void()> meanwhile;
        bool listed;  // the chat is listed while the removal runs, and after
    };
    const std::vector<Case> cases = {
        {"a message of the chatter stored",
         [] { db()->saveMessage(text("g1", kMe, "again", 2000), kMe); }, true},
        {"the chat listed anew", [] { db()->addConversationUnlessStored(make("g1"), kMe); }, true},
        {"the chat's switches saved", [] { db()->saveConversation(make("g1"), kMe); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        const auto removed = removeGroup(TLRowRemoval{}, c.meanwhile);
        ASSERT_TRUE(removed);
        EXPECT_EQ(removed->count, 300);
        EXPECT_FALSE(removed->rowRemoved);
        EXPECT_TRUE(rowInFile(*db(), "g1"));
        ASSERT_TRUE(killed_);
        const std::vector<std::string> both{"carol", "g1"};
        EXPECT_EQ(finishAfterTheKill(), both);
        EXPECT_EQ(listed(*killed_), both);
        EXPECT_TRUE(rowInFile(*killed_, "g1"));
        killed_.reset();
    }
    // Kept by the one who asked, when the last slice comes.
    TearDown();
    SetUp();
    const TLRowRemoval kept{[] { return true; }};
    const auto removed = db()->removeAllMessagesOfChatter("g1", kMe, {}, std::nullopt, {}, &kept);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(removed->rowRemoved);
    EXPECT_TRUE(rowInFile(*db(), "g1"));
}

// Two removals of g1 with one bound (the same newest message): the first held between two of its
// slices while the second runs from start to end. Each removes what it found, drops its own
// record, and answers for itself: the row goes with a group's end alone, and stays when the chat
// was listed again meanwhile.
TEST_F(RowRemoval, TwoRemovalsOfOneChatEachEndAsThemselves) {
    enum class Kind { Clear, GroupEnd };
    struct Case {
        const char* what;
        Kind first, second;
    };
    const std::vector<Case> cases = {
        {"a clear inside a group's end", Kind::GroupEnd, Kind::Clear},
        {"a group's end inside a clear", Kind::Clear, Kind::GroupEnd},
        {"two clears", Kind::Clear, Kind::Clear},
    };
    for (const auto& c : cases) {
        for (const bool relisted : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (relisted ? ", the chat listed again" : ""));
            TearDown();
            SetUp();
            std::atomic<bool> listedAgain{false};
            const TLRowRemoval row{[&] { return listedAgain.load(); }};
            const auto remove = [&](Kind kind) {
                return db()->removeAllMessagesOfChatter("g1", kMe, {}, std::nullopt, {},
                                                        kind == Kind::GroupEnd ? &row : nullptr);
            };
            std::optional<TLRemovedMessages> first, second;
            int64_t left = 0;  // what the first had not removed when the second began
            {
                // The first holds rows removed in the removals' open transaction.
                HeldRemoval held(2);
                std::thread removing([&] { first = remove(c.first); });
                held.awaitHeld();
                listedAgain = relisted;
                db()->run([&] {
                    left = db()->database()
                               .execAndGet("SELECT count(*) FROM TLMessage WHERE \"from\" = 'g1'")
                               .getInt64();
                });
                second = remove(c.second);
                EXPECT_EQ(
                    records(*db()),
                    (std::vector<std::pair<std::string, bool>>{{"g1", c.first == Kind::GroupEnd}}));
                held.release();
                removing.join();
            }
            ASSERT_TRUE(first);
            ASSERT_TRUE(second);
            EXPECT_EQ(second->count, left);
            EXPECT_EQ(first->count, 300 - left);
            EXPECT_EQ(first->rowRemoved, c.first == Kind::GroupEnd && !relisted);
            EXPECT_EQ(second->rowRemoved, c.second == Kind::GroupEnd && !relisted);
            EXPECT_TRUE(records(*db()).empty());
            EXPECT_EQ(rowInFile(*db(), "g1"),
                      relisted || (c.first == Kind::Clear && c.second == Kind::Clear));
            EXPECT_TRUE(db()->loadMessagesOfChatter("g1", kMe)->empty());
            EXPECT_EQ(db()->unreadTotalNow(kMe), 1u);
        }
    }
}

// A chat with nothing stored: its row goes in one step, unless kept.
TEST_F(RowRemoval, AChatWithNoMessageLosesItsRowAtOnce) {
    for (const bool keep : {true, false}) {
        db()->saveConversation(make("dave"), kMe);
        const TLRowRemoval row{[keep] { return keep; }};
        const auto removed =
            db()->removeAllMessagesOfChatter("dave", kMe, {}, std::nullopt, {}, &row);
        ASSERT_TRUE(removed);
        EXPECT_EQ(removed->count, 0);
        EXPECT_EQ(removed->rowRemoved, !keep);
        EXPECT_EQ(rowInFile(*db(), "dave"), keep);
    }
}

}  // namespace
