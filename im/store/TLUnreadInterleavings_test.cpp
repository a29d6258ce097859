// The unread counts the store keeps in memory against its own counts of the rows, under random
// interleavings run by the seeded scheduler (platform/dispatch/testing/Scheduler.h): every writer
// of message rows on a queue of its own (received batches, sends, copies saved again, read marks
// of a chat and of a message, removals of a message and of a chatter's messages, a transaction
// whose inner step fails), removals in slices on two clearing queues (some taking the chat's row
// too), and the disk filling up and freeing, so that commits, savepoints and slices are refused
// at any step. Each event asks for a check on the store's queue, which lands between any two of
// its steps: the counts in memory (the account's total and each chatter's, the account's own name
// too) must be what is committed, read on a connection of their own, less what the removals under
// way hide (a row two of them hide, once), and the store's own counts when no removal's
// transaction is open; and the counts the store file keeps (by account, sender and receiver) must
// be its committed unread rows counted. So at the end, after the store is opened anew and has
// finished the removals it resumed, and on the files as a process killed at a few of the checks
// left them, opened and done with the removals they resume.
//
// Each run takes the fixed seeds below and kFreshSeeds fresh ones, and prints them; a failure
// prints its seed and the schedule's trace. HB_UNREAD_SEED=<seed> runs one alone;
// HB_UNREAD_SEQUENCES=<n> draws n fresh ones.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <filesystem>

#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include "im/store/FullDiskVfs.h"
#include "im/store/KilledStore.h"
#include "im/store/StoreTestSupport.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/testing/Scheduler.h"

namespace {

using platform::dispatch::Queue;
using platform::dispatch::testing::Scheduler;

// Every seed that ever failed, run first each time.
const std::vector<uint64_t> kFailedSeeds = {};
constexpr int kFreshSeeds = 12;
constexpr int kEventsPerSequence = 80;
const std::vector<std::string> kAccounts = {"me", "me2"};
const std::vector<std::string> kChatters = {"bob", "carol", "dave", "g1"};

class UnreadInterleavings : public StoreTest {
  public:
    using StoreTest::text;

  protected:
    void SetUp() override {
        platform::dispatch::setMainThread();
        StoreTest::SetUp();
    }
    FullDiskVfs disk_;
};

// The counts a store answers: in memory, and counted from its rows.
struct Counts {
    std::map<std::string, uint64_t> memory, rows;
};

// The names counted for each account: its chatters, and its own name.
std::vector<std::string> namesOf(const std::string& account) {
    auto names = kChatters;
    names.push_back(account);
    return names;
}

// Store queue only. `rows`: the store's own answers, which see what the removals' open
// transaction changed too.
Counts countsOf(TLDBManager& store) {
    Counts c;
    for (const auto& account : kAccounts) {
        c.memory[account] = store.unreadTotalNow(account);
        c.rows[account] = store.totalUnreadMessagesCountForAccount(account);
        for (const auto& chatter : namesOf(account)) {
            c.memory[account + "/" + chatter] = store.unreadCountNow(chatter, account);
            c.rows[account + "/" + chatter] =
                store.unreadMessagesCountForConversation(chatter, account);
        }
    }
    return c;
}

// What is committed, read on a connection of its own: each chatter's unread rows but those its
// own removals hide, and the account's unread rows but those any removal hides.
std::map<std::string, uint64_t> committedCounts(const std::filesystem::path& file) {
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    SQLite::Statement total(db, R"(SELECT count(*) FROM TLMessage m WHERE account = ?1 AND
        isRead = 0 AND NOT EXISTS (SELECT 1 FROM TLClearing c WHERE c.account = ?1 AND
        (c.chatter = m."from" OR c.chatter = m."to") AND m.id <= c.upTo))");
    SQLite::Statement each(db, R"(SELECT count(*) FROM TLMessage WHERE account = ?1 AND
        isRead = 0 AND ("from" = ?2 OR ("to" = ?2 AND "from" <> ?2)) AND id > coalesce((SELECT
        max(upTo) FROM TLClearing WHERE account = ?1 AND chatter = ?2), 0))");
    std::map<std::string, uint64_t> counts;
    for (const auto& account : kAccounts) {
        total.reset();
        total.bind(1, account);
        total.executeStep();
        counts[account] = static_cast<uint64_t>(total.getColumn(0).getInt64());
        for (const auto& chatter : namesOf(account)) {
            each.reset();
            each.bind(1, account);
            each.bind(2, chatter);
            each.executeStep();
            counts[account + "/" + chatter] = static_cast<uint64_t>(each.getColumn(0).getInt64());
        }
    }
    return counts;
}

// Each key whose value differs, either map's missing keys reading as 0.
template <class N>
std::string differences(const std::map<std::string, N>& a, const char* aName,
                        const std::map<std::string, N>& b, const char* bName) {
    std::ostringstream out;
    auto keys = a;
    keys.insert(b.begin(), b.end());
    for (const auto& [key, unused] : keys) {
        const N left = a.count(key) ? a.at(key) : 0, right = b.count(key) ? b.at(key) : 0;
        if (left != right)
            out << " " << key << ": " << aName << " " << left << ", " << bName << " " << right;
    }
    return out.str();
}

std::string keptDifferences(const std::filesystem::path& file) {
    const auto k = keptAndCounted(file);
    return differences(k.kept, "kept", k.counted, "counted");
}

class Sequence {
  public:
    Sequence(uint64_t seed, FullDiskVfs& disk) : random_(seed), seed_(seed), disk_(disk) {}

    void run(platform::dispatch::VirtualClock& clock) {
        // A history to remove, read and mark: 300 messages of each chatter, a third of them read,
        // some sent by the account, some between two chatters of a group.
        for (const auto& account : kAccounts) {
            std::vector<std::shared_ptr<TLMessage>> history;
            for (const auto& chatter : kChatters)
                for (int i = 0; i < 300; ++i) history.push_back(message(account, chatter));
            platform::dispatch::storecheck::AllowedOnMain setUp;
            ASSERT_EQ(store()->saveMessages(history, account), int64_t(history.size()));
        }
        {
            Scheduler scheduler(clock, {.seed = seed_});
            scheduler_ = &scheduler;
            scheduler.run(kEventsPerSequence, [this](int) { event(); });
            scheduler_ = nullptr;
            EXPECT_FALSE(scheduler.failed()) << scheduler.report();
        }
        disk_.full = false;
        platform::dispatch::storecheck::AllowedOnMain checks;
        Counts before, after;
        store()->queue().sync([&] { before = countsOf(*store()); });
        EXPECT_EQ(differences(before.memory, "memory", before.rows, "rows"), "") << "at the end";
        EXPECT_EQ(
            differences(before.memory, "memory", committedCounts(store()->filePath()), "committed"),
            "")
            << "at the end";
        EXPECT_EQ(keptDifferences(store()->filePath()), "") << "at the end";
        TLDBManager::resetSharedInstance();
        ASSERT_TRUE(store()->isOpen());
        store()->waitForResumedClears();
        store()->queue().sync([&] { after = countsOf(*store()); });
        EXPECT_EQ(differences(after.memory, "memory", after.rows, "rows"), "") << "opened anew";
        EXPECT_EQ(keptDifferences(store()->filePath()), "") << "opened anew";
        // The files a process killed at a check left: opened, their removals finished.
        for (const auto& [file, step] : killed_->copies) {
            auto copy = TLDBManager::openAt(file);
            ASSERT_TRUE(copy->isOpen());
            copy->waitForResumedClears();
            Counts opened;
            copy->queue().sync([&] { opened = countsOf(*copy); });
            EXPECT_EQ(differences(opened.memory, "memory", opened.rows, "rows"), "")
                << "killed after " << step;
            EXPECT_EQ(differences(opened.memory, "memory", committedCounts(file), "committed"), "")
                << "killed after " << step;
            EXPECT_EQ(keptDifferences(file), "") << "killed after " << step;
        }
    }

  private:
    static std::shared_ptr<TLDBManager> store() { return TLDBManager::sharedInstance(); }
    size_t draw(size_t n) { return static_cast<size_t>(random_() % n); }
    bool chance(int percent) { return draw(100) < static_cast<size_t>(percent); }
    template <class T>
    const T& pick(const std::vector<T>& from) {
        return from[draw(from.size())];
    }

    // A new message of the chat: received mostly, now and then sent by the account (mostly
    // read), in a group from one member to another, or a note of the account to itself; unread
    // or read.
    std::shared_ptr<TLMessage> message(const std::string& account, const std::string& chatter) {
        const size_t kind = draw(20);
        const bool received = kind < 12, sent = kind >= 12 && kind < 18, itself = kind == 19;
        const std::string from = received ? chatter : sent || itself ? account : pick(kChatters);
        const std::string to = received || itself ? account : chatter;
        const bool read = sent ? chance(80) : chance(30);
        auto m = UnreadInterleavings::text(from, to, "text", ++made_, read);
        m->setMessageId("x" + std::to_string(made_));
        sent_[account].push_back(m);
        return m;
    }
    // A message stored (or asked to be) before, as a copy saved again.
    std::shared_ptr<TLMessage> copyOfAnother(const std::string& account) {
        const auto& all = sent_[account];
        const auto& original = all[draw(all.size())];
        auto copy = UnreadInterleavings::text(original->from(), original->to(), "copy",
                                              original->timestamp(), chance(50));
        copy->setMessageId(original->messageId());
        return copy;
    }

    void event() {
        const std::string account = chance(80) ? kAccounts[0] : kAccounts[1];
        const std::string chatter = pick(kChatters);
        auto db = store();
        const size_t op = draw(100);
        std::ostringstream what;
        what << account << " " << chatter << ": ";
        if (op < 6) {
            disk_.full = !disk_.full;
            what << (disk_.full ? "the disk fills up" : "the disk frees");
        } else if (op < 22) {
            std::vector<std::shared_ptr<TLMessage>> batch;
            for (size_t n = 1 + draw(4); n > 0; --n)
                batch.push_back(chance(20) ? copyOfAnother(account) : message(account, chatter));
            what << "received " << batch.size();
            writer_.async([db, batch, account] { db->saveReceivedMessages(batch, account); });
        } else if (op < 32) {
            std::vector<std::shared_ptr<TLMessage>> batch;
            for (size_t n = 1 + draw(3); n > 0; --n) batch.push_back(message(account, chatter));
            const bool fresh = chance(50);
            what << (fresh ? "new messages " : "saved ") << batch.size();
            writer_.async([db, batch, account, fresh] {
                if (fresh) {
                    db->saveNewMessages(batch, account);
                } else {
                    db->saveMessages(batch, account);
                }
            });
        } else if (op < 42) {
            std::vector<std::shared_ptr<TLMessage>> copies;
            for (size_t n = 1 + draw(3); n > 0; --n) copies.push_back(copyOfAnother(account));
            const bool stored = chance(50);
            what << "copies saved again" << (stored ? " (stored only)" : "");
            writer_.async([db, copies, account, stored] {
                if (stored) {
                    db->saveStoredMessages(copies, account);
                } else {
                    db->saveMessages(copies, account);
                }
            });
        } else if (op < 54) {
            const bool asRead = chance(75);
            std::optional<int64_t> upTo;
            if (chance(50)) upTo = int64_t(draw(size_t(made_) + 1));
            what << "chat marked " << (asRead ? "read" : "unread");
            writer_.async([db, chatter, account, asRead, upTo] {
                db->markAllMessagesInConversation(chatter, asRead, account, upTo);
            });
        } else if (op < 62) {
            const auto copy = copyOfAnother(account);
            const bool asRead = chance(60);
            what << "message " << copy->messageId() << " marked " << (asRead ? "read" : "unread");
            writer_.async([db, copy, account, asRead] {
                const std::string& other = copy->from() == account ? copy->to() : copy->from();
                db->markMessageInConversation(copy->messageId(), other, asRead, account);
            });
        } else if (op < 68) {
            std::vector<std::shared_ptr<TLMessage>> gone{copyOfAnother(account),
                                                         copyOfAnother(account)};
            what << "two messages removed";
            writer_.async([db, gone, account] { db->removeMessages(gone, account); });
        } else if (op < 71) {
            what << "the chatter's messages removed at once";
            writer_.async(
                [db, chatter, account] { db->removeMessagesOfChatter(chatter, account); });
        } else if (op < 76) {
            auto kept = message(account, chatter);
            auto dropped = message(account, chatter);
            what << "a transaction whose inner step fails";
            writer_.async([db, kept, dropped, account] {
                db->transact("outer", false, [&] {
                    db->saveMessage(kept, account);
                    db->transact("inner", false, [&]() -> bool {
                        db->saveMessage(dropped, account);
                        throw std::runtime_error("the inner step fails");
                    });
                    return true;
                });
            });
        } else if (op < 92) {
            const bool withRow = chance(50);
            what << "the chatter's messages removed in slices" << (withRow ? " with the row" : "");
            std::optional<int64_t> upTo;
            if (chance(30)) upTo = int64_t(draw(size_t(made_) + 1));
            (chance(50) ? clearing_ : otherClearing_).async([db, chatter, account, withRow, upTo] {
                const TLRowRemoval row{[] { return false; }};
                db->removeAllMessagesOfChatter(chatter, account, {}, upTo, {},
                                               withRow ? &row : nullptr);
            });
        } else if (op < 95) {
            what << "the process is killed at the check";
        } else {
            what << "a check";
        }
        scheduler_->note(what.str());
        // The counts are looked at on the store's queue, between two of its steps.
        auto scheduler = scheduler_;
        auto failed = failed_;
        auto killed = op >= 92 && op < 95 ? killed_ : nullptr;
        db->queue().async([db, scheduler, failed, killed, step = what.str()] {
            // As a killed process leaves them: what is committed, and of a removals' transaction
            // open, what SQLite wrote of it to its log without committing it.
            if (killed) {
                const auto folder = "killed-" + std::to_string(killed->copies.size());
                killed->copies.emplace_back(copyAfterAKill(db->filePath(), folder), step);
            }
            const Counts c = countsOf(*db);
            auto diff =
                differences(c.memory, "memory", committedCounts(db->filePath()), "committed");
            diff += keptDifferences(db->filePath());
            // The store's own answers see what the removals' open transaction changed (rows
            // between two chatters, the account's own name): alike when none is open.
            if (sqlite3_get_autocommit(db->database().getHandle()))
                diff += differences(c.memory, "memory", c.rows, "rows");
            if (diff.empty()) return;
            std::lock_guard lock(failed->mutex);
            if (!failed->text.empty()) return;
            failed->text = "after " + step + ":" + diff;
            scheduler->giveUp(failed->text);
        });
    }

    struct Failed {
        std::mutex mutex;
        std::string text;
    };
    // The copies of the store's files taken as a killed process leaves them (store queue), and
    // the step each was taken after.
    struct Killed {
        std::vector<std::pair<std::filesystem::path, std::string>> copies;
    };

    std::mt19937_64 random_;
    uint64_t seed_;
    FullDiskVfs& disk_;
    Scheduler* scheduler_ = nullptr;
    std::shared_ptr<Failed> failed_ = std::make_shared<Failed>();
    std::shared_ptr<Killed> killed_ = std::make_shared<Killed>();
    int64_t made_ = 0;
    std::map<std::string, std::vector<std::shared_ptr<TLMessage>>> sent_;
    Queue writer_ = Queue::serial("test.writer");
    Queue clearing_ = Queue::serial("test.clearing");
    Queue otherClearing_ = Queue::serial("test.clearing.other");
};

TEST_F(UnreadInterleavings, CountsInMemoryAreTheStoresAtEveryStep) {
    const auto seeds = platform::dispatch::testing::runSeeds(
        kFailedSeeds, kFreshSeeds, "HB_UNREAD_SEED", "HB_UNREAD_SEQUENCES");
    for (size_t i = 0; i < seeds.size(); ++i) {
        if (i > 0) {
            TearDown();
            SetUp();
        }
        SCOPED_TRACE("seed " + std::to_string(seeds[i]) +
                     " (replay: HB_UNREAD_SEED=" + std::to_string(seeds[i]) + ")");
        platform::dispatch::ScopedVirtualClock clock;
        Sequence(seeds[i], disk_).run(*clock);
        if (HasFailure()) break;
    }
}

}  // namespace
