// Store files written by earlier versions of the client, or changed outside it, opened by this
// one.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "platform/foundation/Log.h"

#include "im/store/FullDiskVfs.h"
#include "im/store/StoreTestSupport.h"
#include "im/store/TLConversation.h"

namespace {

class OlderStore : public StoreTest {
  protected:
    // Three messages in the store's file, left as the fourth version wrote it; the store closed.
    void leaveThreeMessagesAtTheFourthVersion() {
        const auto file = db()->filePath();
        for (int i = 0; i < 3; ++i) db()->saveMessage(text("you", kMe, "x", i), kMe);
        TLDBManager::resetSharedInstance();
        SQLite::Database old(file.string(), SQLite::OPEN_READWRITE);
        old.exec("DROP INDEX TLMessage_unsettled");
        old.exec("DROP INDEX TLMessage_downloading");
        old.exec("PRAGMA user_version = 4");
    }
};

// A store of the third version kept its index with triggers that read the bodies with SQL's JSON
// functions; opened now, its entries stay and the store writes new ones.
TEST_F(OlderStore, StoreOfTheThirdVersionKeepsItsSearchIndex) {
    const auto file = db()->filePath();
    db()->isOpen();
    TLDBManager::resetSharedInstance();
    {
        SQLite::Database old(file.string(), SQLite::OPEN_READWRITE);
        const std::string searchable =
            "(SELECT group_concat(v, char(10)) FROM (SELECT CASE json_extract(b.value, "
            "'$.messageBodyType') WHEN 1 THEN json_extract(b.value, '$.text') WHEN 4 THEN "
            "json_extract(b.value, '$.address') END AS v FROM json_each(CASE WHEN json_valid("
            "new.bodies) THEN new.bodies ELSE '[]' END) AS b) WHERE v IS NOT NULL)";
        old.exec("DROP TRIGGER IF EXISTS TLMessageText_update");
        old.exec(
            "CREATE TRIGGER TLMessageText_insert AFTER INSERT ON TLMessage BEGIN "
            "INSERT INTO TLMessageText (rowid, text) SELECT new.id, t FROM (SELECT " +
            searchable + " AS t) WHERE t IS NOT NULL; END");
        old.exec(
            "CREATE TRIGGER TLMessageText_update AFTER UPDATE OF bodies ON TLMessage "
            "WHEN old.bodies IS NOT new.bodies BEGIN "
            "DELETE FROM TLMessageText WHERE rowid = old.id; "
            "INSERT INTO TLMessageText (rowid, text) SELECT new.id, t FROM (SELECT " +
            searchable + " AS t) WHERE t IS NOT NULL; END");
        old.exec(R"(INSERT INTO TLMessage (account, "from", "to", messageId, timestamp, bodies)
            VALUES ('me', 'you', 'me', 'm1', 1, '[{"messageBodyType":1,"text":"harbour view"}]'),
                   ('me', 'you', 'me', 'm2', 2, '[{"messageBodyType":4,"address":"1 Quay St"}]'),
                   ('me', 'you', 'me', 'm3', 3, '[{"messageBodyType":1,"text":"harbour flat"}]'))");
        old.exec("PRAGMA user_version = 3");
    }
    const auto found = [&](const char* word) {
        return db()->searchMessagesWithCriteria(word, kMe)->size();
    };
    EXPECT_EQ(found("harbour"), 2u);
    EXPECT_EQ(found("quay"), 1u);
    std::vector<std::string> triggers;
    db()->run([&] {
        SQLite::Statement s(
            db()->database(),
            "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name");
        while (s.executeStep()) {
            triggers.push_back(s.getColumn(0).getString());
            EXPECT_EQ(s.getColumn(1).getString().find("json"), std::string::npos);
        }
        EXPECT_EQ(db()->database().execAndGet("PRAGMA user_version").getInt(),
                  TLDBManager::kSchemaVersion);
    });
    EXPECT_EQ(triggers, std::vector<std::string>{"TLMessageText_delete"});
    // New text, changed text and removal keep the old entries right.
    db()->saveMessage(text("you", kMe, "harbour loft", 4), kMe);
    db()->saveMessage(text("you", kMe, "garden flat", 3), kMe);  // m3 rewritten
    EXPECT_EQ(found("harbour"), 2u);
    EXPECT_EQ(found("flat"), 1u);
    EXPECT_EQ(searchIndexEntries(), 4u);
}

// A store of the fourth version replaced a changed body's index entry in a trigger and had no
// indexes of what is in flight: opened now, its entries stay exact without the trigger, and a
// log-in finds what was in flight.
TEST_F(OlderStore, StoreOfTheFourthVersionMigrates) {
    auto sending = text(kMe, "you", "harbour view", 1);
    sending->setDeliveryState(TLMessageDeliveryStateDelivering);
    ASSERT_TRUE(db()->saveMessage(sending, kMe));
    ASSERT_TRUE(db()->saveMessage(text("you", kMe, "garden flat", 2), kMe));
    const auto file = db()->filePath();
    TLDBManager::resetSharedInstance();
    {
        SQLite::Database old(file.string(), SQLite::OPEN_READWRITE);
        old.exec("DROP INDEX TLMessage_unsettled");
        old.exec("DROP INDEX TLMessage_downloading");
        old.exec(
            "CREATE TRIGGER TLMessageText_update AFTER UPDATE OF bodies ON TLMessage "
            "WHEN old.bodies IS NOT new.bodies BEGIN DELETE FROM TLMessageText WHERE rowid = "
            "old.id; END");
        old.exec("PRAGMA user_version = 4");
    }
    const auto found = [&](const char* word) {
        return db()->searchMessagesWithCriteria(word, kMe)->size();
    };
    EXPECT_EQ(found("harbour"), 1u);
    EXPECT_EQ(messageIds(*db()->loadUnsettledSends(kMe)), std::vector<std::string>{"m1"});
    db()->run([&] {
        auto& d = db()->database();
        EXPECT_EQ(d.execAndGet("PRAGMA user_version").getInt(), TLDBManager::kSchemaVersion);
        EXPECT_EQ(d.execAndGet("SELECT group_concat(name) FROM sqlite_master WHERE type = "
                               "'trigger'")
                      .getString(),
                  "TLMessageText_delete");
    });
    // A body saved again with new text is found by its new text only.
    db()->saveMessage(text("you", kMe, "harbour loft", 2), kMe);
    EXPECT_EQ(found("harbour"), 2u);
    EXPECT_EQ(found("garden"), 0u);
    EXPECT_EQ(found("loft"), 1u);
    EXPECT_EQ(searchIndexEntries(), 2u);
}

TEST_F(OlderStore, StoreOfTheFirstVersionKeepsTheFirstCopyOfEachMessage) {
    const auto file = db()->filePath();
    TLDBManager::resetSharedInstance();
    std::filesystem::remove(file);
    {
        // The first version's table told messages apart by their timestamp too.
        SQLite::Database old(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        old.exec(R"(CREATE TABLE TLMessage (id INTEGER PRIMARY KEY, account TEXT NOT NULL,
            "from" TEXT NOT NULL, "to" TEXT NOT NULL, messageId TEXT NOT NULL,
            timestamp INTEGER NOT NULL, groupSenderName TEXT NOT NULL DEFAULT '', ext TEXT,
            bodies TEXT NOT NULL DEFAULT '[]', isRead INTEGER NOT NULL DEFAULT 0,
            isAcked INTEGER NOT NULL DEFAULT 0, isDelivered INTEGER NOT NULL DEFAULT 0,
            isEncryptedOnServer INTEGER NOT NULL DEFAULT 0,
            isAnonymousChat INTEGER NOT NULL DEFAULT 0, isGroup INTEGER NOT NULL DEFAULT 0,
            requireEncryption INTEGER NOT NULL DEFAULT 0, deliveryState INTEGER,
            hasSetConversation INTEGER NOT NULL DEFAULT 0, conversation INTEGER,
            UNIQUE (account, "from", timestamp, "to", messageId)))");
        old.exec(R"(CREATE INDEX TLMessage_to ON TLMessage (account, "to", timestamp))");
        old.exec(R"(INSERT INTO TLMessage (account, "from", "to", messageId, timestamp, bodies)
            VALUES ('me', 'you', 'me', 'a', 1, '[{"messageBodyType":1,"text":"one"}]'),
                   ('me', 'you', 'me', 'a', 2, '[{"messageBodyType":1,"text":"two"}]'),
                   ('me', 'you', 'me', 'b', 3, '[{"messageBodyType":1,"text":"three"}]'))");
        old.exec("PRAGMA user_version = 1");
    }
    auto rows = db()->loadMessagesForAccount(kMe);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_NE(rows->front().bodies.find("one"), std::string::npos);
}

}  // namespace

namespace {

// Opening starts on the store's queue, the caller waiting for none of it, and tells once the
// version is read: an older file is said to be brought up to date (the two in-flight indexes
// built then), a current one is not; either way every row is there once the store is open.
TEST_F(OlderStore, OpeningSaysWhetherTheStoreIsBeingBroughtUpToDate) {
    leaveThreeMessagesAtTheFourthVersion();
    for (const bool older : {true, false}) {
        auto store = db();
        std::promise<bool> upgrading;
        store->startOpening([&](bool u) { upgrading.set_value(u); });
        EXPECT_EQ(upgrading.get_future().get(), older);
        // Asked once the version is known, it tells at once.
        bool again = !older;
        store->startOpening([&](bool u) { again = u; });
        EXPECT_EQ(again, older);
        std::promise<size_t> rows;
        store->whenOpen([&] { rows.set_value(store->loadMessagesForAccount(kMe)->size()); });
        EXPECT_EQ(rows.get_future().get(), 3u);
        store->run([&] {
            EXPECT_EQ(store->database().execAndGet("PRAGMA user_version").getInt(),
                      TLDBManager::kSchemaVersion);
            EXPECT_EQ(store->database()
                          .execAndGet("SELECT count(*) FROM sqlite_master WHERE name IN "
                                      "('TLMessage_unsettled', 'TLMessage_downloading')")
                          .getInt(),
                      2);
        });
        TLDBManager::resetSharedInstance();
    }
}

// The first call of a store whose file is older, made from a thread that finds the store's queue
// idle (the main thread at start-up): the file is brought up to date on the store's own thread,
// never on the caller's.
TEST_F(OlderStore, BringingAStoreUpToDateNeverRunsOnTheCallersThread) {
    leaveThreeMessagesAtTheFourthVersion();
    // Notes the thread that tells of the upgrade.
    class UpgradeThread : public spdlog::sinks::base_sink<std::mutex> {
      public:
        std::vector<std::thread::id> seen;

      protected:
        void sink_it_(const spdlog::details::log_msg& m) override {
            if (std::string_view(m.payload.data(), m.payload.size()).find("up to date") !=
                std::string_view::npos)
                seen.push_back(std::this_thread::get_id());
        }
        void flush_() override {}
    };
    auto sink = std::make_shared<UpgradeThread>();
    const auto sinks = platform::foundation::defaultSinks();
    platform::foundation::setDefaultSinks({sink});
    const auto rows = db()->loadMessagesForAccount(kMe);
    platform::foundation::setDefaultSinks(sinks);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 3u);
    ASSERT_EQ(sink->seen.size(), 1u);
    EXPECT_NE(sink->seen[0], std::this_thread::get_id());
}

}  // namespace

namespace {

// A store of the fifth version noted a removal under way in a file beside it. Opened now, the
// removal is taken into the store and finished; but a note older than a damaged store moved
// aside was made for that store, and the store in its place keeps its messages.
TEST_F(OlderStore, StoreOfTheFifthVersionFinishesOnlyTheRemovalsNotedForIt) {
    for (const bool movedAside : {false, true}) {
        SCOPED_TRACE(movedAside ? "a damaged store was moved aside since" : "the same store");
        TearDown();
        SetUp();
        const auto file = db()->filePath();
        for (int ts = 1; ts <= 3; ++ts) db()->saveMessage(text("you", kMe, "x", ts), kMe);
        db()->saveMessage(text("carol", kMe, "x", 4), kMe);
        TLDBManager::resetSharedInstance();
        {
            SQLite::Database old(file.string(), SQLite::OPEN_READWRITE);
            old.exec("DROP TABLE IF EXISTS TLClearing");
            old.exec("PRAGMA user_version = 5");
        }
        std::ofstream(file.string() + "-clearing")
            << R"([{"account":"me","chatter":"you","upTo":3}])";
        if (movedAside) std::ofstream(file.string() + ".damaged-20260101-000000") << "z";
        EXPECT_TRUE(db()->isOpen());
        db()->waitForResumedClears();
        EXPECT_EQ(db()->loadMessagesOfChatter("you", kMe)->size(), movedAside ? 3u : 0u);
        EXPECT_EQ(db()->loadMessagesOfChatter("carol", kMe)->size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(file.string() + "-clearing"));
        db()->run([&] {
            EXPECT_EQ(db()->database().execAndGet("SELECT count(*) FROM TLClearing").getInt(), 0);
        });
    }
}

}  // namespace

namespace {

// A store of the sixth version recorded removals of messages only: opened now, a removal it left
// unfinished is finished and the chat's row stays, as that version would have left it.
TEST_F(OlderStore, StoreOfTheSixthVersionFinishesItsRemovalsAndKeepsTheirRows) {
    const auto file = db()->filePath();
    for (int ts = 1; ts <= 3; ++ts) db()->saveMessage(text("you", kMe, "x", ts), kMe);
    auto you = TLConversation::create();
    you->setInternal(TLConversationInternal::initWithChatter("you", false));
    ASSERT_TRUE(db()->saveConversation(you, kMe));
    TLDBManager::resetSharedInstance();
    {
        SQLite::Database old(file.string(), SQLite::OPEN_READWRITE);
        old.exec("DROP TABLE TLClearing");
        old.exec(R"(CREATE TABLE TLClearing (id INTEGER PRIMARY KEY, account TEXT NOT NULL,
            chatter TEXT NOT NULL, upTo INTEGER NOT NULL))");
        old.exec("INSERT INTO TLClearing (account, chatter, upTo) VALUES ('me', 'you', 3)");
        old.exec("PRAGMA user_version = 6");
    }
    EXPECT_TRUE(db()->isOpen());
    db()->waitForResumedClears();
    EXPECT_TRUE(db()->loadMessagesOfChatter("you", kMe)->empty());
    EXPECT_TRUE(db()->loadConversationForChatter("you", kMe));
    db()->run([&] {
        EXPECT_EQ(db()->database().execAndGet("SELECT count(*) FROM TLClearing").getInt(), 0);
        EXPECT_EQ(db()->database().execAndGet("PRAGMA user_version").getInt(),
                  TLDBManager::kSchemaVersion);
    });
}

}  // namespace

namespace {

// A store of the seventh version counted its unread rows at each opening and kept no counts:
// opened now, they are counted once and kept in the file from then on, by account, sender and
// receiver; a removal that version left unfinished hides its rows meanwhile, and once finished
// leaves none of them counted.
TEST_F(OlderStore, StoreOfTheSeventhVersionCountsItsUnreadRowsOnceAndKeepsThem) {
    const auto file = db()->filePath();
    ASSERT_TRUE(db()->isOpen());
    TLDBManager::resetSharedInstance();
    {
        SQLite::Database old(file.string(), SQLite::OPEN_READWRITE);
        old.exec("DROP TABLE TLUnreadCount");
        // Received, read, sent, from one member of a group to it, and another account's.
        old.exec(R"(INSERT INTO TLMessage (account, "from", "to", messageId, timestamp, isRead)
            VALUES ('me', 'you', 'me', 'a', 1, 0), ('me', 'you', 'me', 'b', 2, 0),
                   ('me', 'you', 'me', 'c', 3, 1), ('me', 'me', 'you', 'd', 4, 0),
                   ('me', 'ann', 'g1', 'e', 5, 0), ('me', 'carol', 'me', 'f', 6, 0),
                   ('me2', 'you', 'me2', 'g', 7, 0))");
        old.exec("INSERT INTO TLClearing (account, chatter, upTo) VALUES ('me', 'carol', 6)");
        old.exec("PRAGMA user_version = 7");
    }
    const auto kept = [&] {
        std::map<std::string, int64_t> k;
        db()->run([&] {
            SQLite::Statement s(db()->database(),
                                R"(SELECT account, "from", "to", n FROM TLUnreadCount)");
            while (s.executeStep())
                k[s.getColumn(0).getString() + "/" + s.getColumn(1).getString() + ">" +
                  s.getColumn(2).getString()] = s.getColumn(3).getInt64();
        });
        return k;
    };
    ASSERT_TRUE(db()->isOpen());
    EXPECT_EQ(db()->unreadCountNow("you", kMe), 3u);
    EXPECT_EQ(db()->unreadCountNow("g1", kMe), 1u);
    EXPECT_EQ(db()->unreadCountNow("carol", kMe), 0u);
    EXPECT_EQ(db()->unreadTotalNow(kMe), 4u);
    EXPECT_EQ(db()->unreadTotalNow("me2"), 1u);
    db()->waitForResumedClears();
    EXPECT_EQ(db()->unreadCountNow(kMe, kMe), 3u);
    using Kept = std::map<std::string, int64_t>;
    EXPECT_EQ(kept(), (Kept{{"me/you>me", 2}, {"me/me>you", 1}, {"me/ann>g1", 1},
                            {"me2/you>me2", 1}}));
    db()->run([&] {
        EXPECT_EQ(db()->database().execAndGet("PRAGMA user_version").getInt(),
                  TLDBManager::kSchemaVersion);
    });
    // From then on the file's counts follow each write, and opening reads them.
    ASSERT_EQ(db()->markAllMessagesInConversation("you", true, kMe), 3u);
    TLDBManager::resetSharedInstance();
    ASSERT_TRUE(db()->isOpen());
    EXPECT_EQ(db()->unreadCountNow("you", kMe), 0u);
    EXPECT_EQ(db()->unreadTotalNow(kMe), 1u);
    EXPECT_EQ(kept(), (Kept{{"me/ann>g1", 1}, {"me2/you>me2", 1}}));
}

}  // namespace

namespace {

// A store file made by the store, changed afterwards on SQLite alone; its disk can fill up.
class DamagedStore : public StoreTest {
  protected:
    // Three unread messages from you and one read, two unread from ann; the store closed.
    void leaveSixMessages() {
        ASSERT_EQ(db()->saveMessages({text("you", kMe, "x", 1), text("you", kMe, "x", 2),
                                      text("you", kMe, "x", 3), text("you", kMe, "x", 4, true),
                                      text("ann", kMe, "x", 5), text("ann", kMe, "x", 6)},
                                     kMe),
                  6);
        TLDBManager::resetSharedInstance();
    }
    // The next case on a store of its own.
    void startAfresh() {
        disk.full = false;
        disk.modesCount = false;
        const auto file = db()->filePath();
        TLDBManager::resetSharedInstance();
        for (const char* suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(file.string() + suffix);
    }
    FullDiskVfs disk;
};

// The kept unread counts damaged outside the store, the messages intact: the file opens with its
// history, takes writes, and its counts are its rows' again. Opening finds a table gone and a
// count below zero; a count below zero found on a full disk is right in memory, and in the file
// from the chat's next change. A count's row gone opening cannot find without counting every
// unread row: that chat's count is counted again once a change would take it below zero (a read
// mark), and is right from then on.
TEST_F(DamagedStore, KeptUnreadCountsAreCountedAgainFromTheRows) {
    struct Damage {
        const char* name;
        const char* sql;
        std::optional<uint64_t> atOpening;  // the chat's count once opened, where opening finds it
        bool fullAtOpening = false;
    };
    const char* const belowZero = R"(UPDATE TLUnreadCount SET n = -3 WHERE "from" = 'you')";
    const std::vector<Damage> damages = {
        {"table dropped", "DROP TABLE TLUnreadCount", 3},
        {"count below zero", belowZero, 3},
        {"count below zero, the disk full at opening", belowZero, 3, true},
        {"count's row deleted", R"(DELETE FROM TLUnreadCount WHERE "from" = 'you')", std::nullopt},
    };
    const auto file = db()->filePath();
    // Each damage on a store of its own; a failed assertion ends its case only.
    const auto check = [&](const Damage& damage) {
        ASSERT_NO_FATAL_FAILURE(leaveSixMessages());
        SQLite::Database(file.string(), SQLite::OPEN_READWRITE).exec(damage.sql);

        disk.full = damage.fullAtOpening;
        ASSERT_TRUE(db()->isOpen());
        ASSERT_EQ(db()->loadMessagesOfChatter("you", kMe)->size(), 4u);
        EXPECT_EQ(db()->unreadCountNow("ann", kMe), 2u);
        if (damage.atOpening) {
            EXPECT_EQ(db()->unreadCountNow("you", kMe), *damage.atOpening);
            EXPECT_EQ(db()->unreadTotalNow(kMe), *damage.atOpening + 2);
        }
        disk.full = false;
        if (damage.atOpening && !damage.fullAtOpening) {
            const auto k = keptAndCounted(file);
            EXPECT_EQ(k.kept, k.counted);
        }
        ASSERT_TRUE(db()->markMessageInConversation("m1", "you", true, kMe));
        EXPECT_EQ(db()->unreadCountNow("you", kMe), 2u);
        ASSERT_TRUE(db()->saveMessage(text("you", kMe, "x", 7), kMe));
        EXPECT_EQ(db()->unreadCountNow("you", kMe), 3u);
        ASSERT_EQ(db()->markAllMessagesInConversation("you", true, kMe), 3u);
        EXPECT_EQ(db()->unreadCountNow("you", kMe), 0u);
        ASSERT_TRUE(db()->saveMessage(text("you", kMe, "x", 8), kMe));
        EXPECT_EQ(db()->unreadCountNow("you", kMe), 1u);
        EXPECT_EQ(db()->unreadTotalNow(kMe), 3u);
        const auto k = keptAndCounted(file);
        EXPECT_EQ(k.kept, k.counted);

        // Opened again, as kept.
        TLDBManager::resetSharedInstance();
        ASSERT_TRUE(db()->isOpen());
        EXPECT_EQ(db()->unreadCountNow("you", kMe), 1u);
        EXPECT_EQ(db()->unreadTotalNow(kMe), 3u);
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        check(damage);
        startAfresh();
    }
}

}  // namespace

namespace {

// A file whose table of kept counts is gone, opened where the disk takes no write (full, or the
// file read-only to its owner): it opens with its history and the counts of its rows, and its
// writes are refused; the table is made again by the first write the disk takes, or by the next
// opening that can write.
TEST_F(DamagedStore, AFileThatLostItsCountsOpensWithItsHistoryWhereNothingCanBeWritten) {
    struct Case {
        const char* name;
        bool readOnly;       // else the disk is full
        bool writtenBefore;  // a write the disk takes before the store is opened again
    };
    const std::vector<Case> cases = {
        {"the disk full, then a write taken", false, true},
        {"the disk full, then opened again", false, false},
        {"the file read-only, then opened again", true, false},
    };
    const auto file = db()->filePath();
    const auto expectCounts = [&](uint64_t you, const char* when) {
        EXPECT_EQ(db()->unreadCountNow("you", kMe), you) << when;
        EXPECT_EQ(db()->unreadCountNow("ann", kMe), 2u) << when;
        EXPECT_EQ(db()->unreadTotalNow(kMe), you + 2) << when;
    };
    const auto check = [&](const Case& c) {
        ASSERT_NO_FATAL_FAILURE(leaveSixMessages());
        SQLite::Database(file.string(), SQLite::OPEN_READWRITE).exec("DROP TABLE TLUnreadCount");
        if (c.readOnly) {
            std::filesystem::permissions(file, std::filesystem::perms::owner_read);
            disk.modesCount = true;
        } else {
            disk.full = true;
        }

        ASSERT_TRUE(db()->isOpen());
        EXPECT_EQ(db()->loadMessagesOfChatter("you", kMe)->size(), 4u);
        expectCounts(3, "opened");
        EXPECT_FALSE(db()->saveMessage(text("you", kMe, "x", 7), kMe));
        EXPECT_FALSE(db()->markAllMessagesInConversation("you", true, kMe));
        EXPECT_FALSE(db()->markMessageInConversation("m1", "you", true, kMe));
        expectCounts(3, "writes refused");

        disk.full = false;
        if (c.writtenBefore) {
            ASSERT_TRUE(db()->saveMessage(text("you", kMe, "x", 7), kMe));
            expectCounts(4, "a write taken");
            const auto k = keptAndCounted(file);
            EXPECT_EQ(k.kept, k.counted);
        }
        TLDBManager::resetSharedInstance();
        disk.modesCount = false;
        std::filesystem::permissions(
            file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        ASSERT_TRUE(db()->isOpen());
        expectCounts(c.writtenBefore ? 4 : 3, "opened again");
        const auto k = keptAndCounted(file);
        EXPECT_EQ(k.kept, k.counted);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
        startAfresh();
    }
}

// Kept counts the rows cannot have, or too high for what is left of a chat: opening counts again
// a pair with no unread row and one above the rows the file holds; no sum of kept counts
// overflows; and a chat marked read keeps 0 for itself, whatever was kept.
TEST_F(DamagedStore, AKeptCountTooHighIsRightOnceItsChatIsRead) {
    constexpr int64_t kHuge = int64_t{1} << 62;
    struct Damage {
        const char* name;
        std::vector<std::string> sql;
        uint64_t you;                   // once opened
        std::optional<uint64_t> total;  // once opened, where it holds the sum
    };
    const std::string huge = std::to_string(kHuge);
    const std::vector<Damage> damages = {
        {"kept above its rows", {R"(UPDATE TLUnreadCount SET n = 5 WHERE "from" = 'you')"}, 5, 7},
        {"kept for a pair with no unread row",
         {R"(INSERT INTO TLUnreadCount VALUES ('me', 'zed', 'me', 4))"},
         3,
         5},
        {"kept above any count the file could hold",
         {R"(UPDATE TLUnreadCount SET n = 9223372036854775807 WHERE "from" = 'you')"},
         3,
         5},
        {"two kept counts the file could hold whose sum no count holds",
         {R"(INSERT INTO TLMessage (id, account, "from", "to", messageId, timestamp, isRead)
             VALUES ()" +
              huge + R"(, 'me', 'old', 'me', 'old', 0, 1))",
          "UPDATE TLUnreadCount SET n = " + huge},
         uint64_t{kHuge},
         std::nullopt},
    };
    const auto file = db()->filePath();
    const auto check = [&](const Damage& damage) {
        ASSERT_NO_FATAL_FAILURE(leaveSixMessages());
        {
            SQLite::Database changed(file.string(), SQLite::OPEN_READWRITE);
            for (const auto& sql : damage.sql) changed.exec(sql);
        }

        ASSERT_TRUE(db()->isOpen());
        const uint64_t you = db()->unreadCountNow("you", kMe);
        const uint64_t total = db()->unreadTotalNow(kMe);
        EXPECT_EQ(you, damage.you);
        if (damage.total) {
            EXPECT_EQ(total, *damage.total);
        }
        EXPECT_EQ(db()->unreadCountNow("zed", kMe), 0u);
        EXPECT_GE(total, you);
        EXPECT_GE(total, db()->unreadCountNow("ann", kMe));

        ASSERT_EQ(db()->markAllMessagesInConversation("you", true, kMe), 3u);
        EXPECT_EQ(db()->unreadCountNow("you", kMe), 0u);
        ASSERT_EQ(db()->markAllMessagesInConversation("ann", true, kMe), 2u);
        EXPECT_EQ(db()->unreadCountNow("ann", kMe), 0u);
        EXPECT_EQ(db()->unreadTotalNow(kMe), 0u);
        const auto k = keptAndCounted(file);
        EXPECT_EQ(k.kept, k.counted);
        ASSERT_TRUE(db()->saveMessage(text("you", kMe, "x", 7), kMe));

        TLDBManager::resetSharedInstance();
        ASSERT_TRUE(db()->isOpen());
        EXPECT_EQ(db()->unreadCountNow("you", kMe), 1u);
        EXPECT_EQ(db()->unreadTotalNow(kMe), 1u);
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        check(damage);
        startAfresh();
    }
}

}  // namespace
