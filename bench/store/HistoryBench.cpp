// Years of history: a store of 1,000,000 messages in 1,000 conversations, the biggest chat
// holding 64,446 of them (one in a hundred a picture with its file). Times what a log-in reads
// before the conversation list shows, clearing the biggest chat, and the longest the main thread
// waits meanwhile, each against raw SQLite doing the same work on a copy of the same file; and
// the log-in's look for what is in flight, on 1,000,000 messages against on 1,000.
#include "bench/store/HistoryBench.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>

#include "bench/store/StoreBenchSupport.h"
#include "bench/support/RawMessageStore.h"
#include "im/store/TLConversation.h"
#include "im/store/TLConversationInternal.h"
#include "im/store/TLDBManager.h"
#include "im/store/TLMessage+TLCategory.h"
#include "im/store/TLMessagePool.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Paths.h"

namespace fs = std::filesystem;

namespace storebench {
namespace {

constexpr int64_t kMessages = 1'000'000;
constexpr int kConversations = 1'000;
constexpr int64_t kBiggest = 64'446;
constexpr int kInFlight = 5;  // unsettled sends, and as many downloads begun
constexpr const char* kBiggestChatter = "customer0";

std::string chatterAt(int64_t i) {
    return i < kBiggest ? kBiggestChatter : chatterOf(1 + i % (kConversations - 1), kConversations);
}

// Message `i` of the store: every other one sent by the agent, every hundredth one of the
// biggest chat a picture whose file is `files`/<i>.jpg.
std::shared_ptr<TLMessage> historyMessage(int64_t i, const fs::path& files) {
    if (i >= kBiggest || i % 100 != 0) {
        auto m = messageFrom(chatterAt(i), i);
        if (i % 2 == 1) {
            m->setFrom(kAccount);
            m->setTo(chatterAt(i));
            m->setIsRead(true);  // as the chat manager stores what the agent sends
        }
        return m;
    }
    TLMessageRow row;
    row.bodies = R"([{"messageBodyType":2,"localPath":")" +
                 (files / (std::to_string(i) + ".jpg")).string() +
                 R"(","attachmentDownloadStatus":1,"thumbnailDownloadStatus":1}])";
    auto m = TLMessageCategory::createMessageFromObject(row);
    m->setFrom(kBiggestChatter);
    m->setTo(kAccount);
    m->setTimestamp(1'600'000'000'000 + i);
    m->setMessageId("id" + std::to_string(i));
    m->setIsRead(true);
    m->setDeliveryState(TLMessageDeliveryStateDelivered);
    return m;
}

void writePictureFiles(const fs::path& files) {
    fs::create_directories(files);
    for (int64_t i = 0; i < kBiggest; i += 100)
        std::ofstream(files / (std::to_string(i) + ".jpg")) << std::string(2048, 'p');
}

// What a killed process left in flight: sends being made and downloads begun, written by the
// store itself (a send in flight has no delivery state in its row).
void addInFlight(const fs::path& file) {
    auto store = TLDBManager::openAt(file);
    for (int i = 0; i < kInFlight; ++i) {
        auto sending = messageFrom(kAccount, kMessages + i);
        sending->setTo(chatterOf(i + 1, kConversations));
        sending->setDeliveryState(TLMessageDeliveryStateDelivering);
        store->saveMessage(sending, kAccount);
        TLMessageRow row;
        row.bodies = R"([{"messageBodyType":5,"filename":"v.amr","attachmentDownloadStatus":0}])";
        auto voice = TLMessageCategory::createMessageFromObject(row);
        voice->setFrom(chatterOf(i + 1, kConversations));
        voice->setTo(kAccount);
        voice->setMessageId("voice" + std::to_string(i));
        voice->setTimestamp(1'600'000'000'000 + kMessages + i);
        voice->setDeliveryState(TLMessageDeliveryStateDelivered);
        store->saveMessage(voice, kAccount);
    }
}

// A store file of the history's 1,000,000 messages, or of an even spread of `messages` of them,
// checkpointed so that it can be copied as one file.
void seed(const fs::path& file, int64_t messages, const fs::path& files) {
    auto db = bench::openRawStore(file);
    addConversations(*db, kConversations);
    {
        bench::RawMessageWriter writer(*db);
        for (int64_t i = 0; i < messages; i += 10'000) {
            SQLite::Transaction tx(*db);
            for (int64_t j = i; j < std::min(messages, i + 10'000); ++j)
                writer.write(
                    *historyMessage(messages == kMessages ? j : j * (kMessages / messages), files),
                    kAccount);
            tx.commit();
        }
    }
    bench::countUnreadRowsForTheStore(*db);
    db.reset();
    addInFlight(file);
    SQLite::Database(file.string(), SQLite::OPEN_READWRITE).exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

fs::path freshCopy(const fs::path& from, const fs::path& to) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(to.string() + suffix);
    fs::copy_file(from, to);
    return to;
}

std::unique_ptr<SQLite::Database> openRaw(const fs::path& file) {
    auto db = std::make_unique<SQLite::Database>(file.string(),
                                                 SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX);
    db->exec("PRAGMA journal_mode = WAL");
    db->exec("PRAGMA synchronous = NORMAL");
    return db;
}

// Steps `sql` for the account, reading every column of every row as text.
size_t rawRows(SQLite::Database& db, const char* sql) {
    SQLite::Statement s(db, sql);
    s.bind(1, kAccount);
    size_t n = 0;
    while (s.executeStep()) {
        for (int col = 0; col < s.getColumnCount(); ++col) s.getColumn(col).getText();
        ++n;
    }
    return n;
}

// What a log-in reads of the store before the conversation list shows: the downloads and sends
// left in flight, and the list with each conversation's unread count (answered added up).
int64_t storeLogIn(TLDBManager& store, size_t& listed) {
    store.loadUnfinishedDownloads(kAccount);
    store.loadUnsettledSends(kAccount);
    const auto list = store.loadAllConversationsForAccount(kAccount);
    int64_t unread = 0;
    for (const auto& c : *list) unread += static_cast<int64_t>(c->unreadMessagesCount());
    listed = list->size();
    return unread;
}
int64_t rawLogIn(SQLite::Database& db) {
    rawRows(db, TLDBManager::kUnfinishedDownloadsQuery);
    rawRows(db, TLDBManager::kUnsettledSendsQuery);
    return bench::rawConversationList(db, kAccount).unread;
}

// The in-flight look alone, `times` over.
double inFlightLook(TLDBManager& store, int times) {
    return seconds([&] {
        for (int i = 0; i < times; ++i) {
            if (store.loadUnfinishedDownloads(kAccount)->size() != kInFlight ||
                store.loadUnsettledSends(kAccount)->size() != kInFlight)
                std::printf("  (in flight: not what was stored)\n");
        }
    });
}

// Raw SQLite clearing the chat: in one transaction the rows that name files are read and the
// chat's rows deleted in one statement; then the files go.
void rawClear(SQLite::Database& db) {
    std::vector<std::string> paths;
    SQLite::Transaction tx(db);
    {
        SQLite::Statement s(db,
                            "SELECT bodies FROM TLMessage WHERE account = ?1 AND (\"from\" = ?2 OR "
                            "\"to\" = ?2) AND (instr(bodies, '\"localPath\"') > 0 OR "
                            "instr(bodies, '\"thumbLocalPath\"') > 0)");
        s.bind(1, kAccount);
        s.bind(2, kBiggestChatter);
        while (s.executeStep()) {
            const auto bodies = nlohmann::json::parse(s.getColumn(0).getString(), nullptr, false);
            if (!bodies.is_array()) continue;
            for (const auto& b : bodies)
                for (const char* key : {"localPath", "thumbLocalPath"})
                    if (b.contains(key)) paths.push_back(b[key].get<std::string>());
        }
    }
    SQLite::Statement d(
        db, "DELETE FROM TLMessage WHERE account = ?1 AND (\"from\" = ?2 OR \"to\" = ?2)");
    d.bind(1, kAccount);
    d.bind(2, kBiggestChatter);
    d.exec();
    tx.commit();
    std::error_code ec;
    for (const auto& p : paths) fs::remove(p, ec);
}

}  // namespace

void historyCases(const fs::path& dir) {
    const fs::path files = dir / "history-files";
    const fs::path history = dir / "history.sqlite";
    const fs::path small = dir / "history-1000.sqlite";
    if (!fs::exists(history)) {
        std::printf("filling %lld rows...\n", static_cast<long long>(kMessages));
        std::fflush(stdout);
        seed(history, kMessages, files);
        seed(small, 1'000, files);
    }
    TLConversationInternal::setAccountNameProvider([] { return std::string(kAccount); });

    // The look for what is in flight: on 1,000,000 messages as on 1,000.
    {
        auto big = TLDBManager::openAt(freshCopy(history, dir / "run-store.sqlite"));
        auto few = TLDBManager::openAt(freshCopy(small, dir / "run-raw.sqlite"));
        inFlightLook(*big, 10);
        inFlightLook(*few, 10);
        std::vector<double> bigTimes, fewTimes;
        for (int r = 0; r < 7; ++r) {
            bigTimes.push_back(inFlightLook(*big, 200));
            fewTimes.push_back(inFlightLook(*few, 200));
        }
        const double ratio = median(bigTimes) / median(fewTimes);
        results().line(
            "log-in's look for sends and downloads in flight (x200, median of 7): "
            "1,000,000 messages / 1,000",
            ratio, "<= 1.50", ratio <= 1.5,
            bench::fmt("%.3f ms against %.3f ms a look", median(bigTimes) / 200 * 1e3,
                       median(fewTimes) / 200 * 1e3));
    }

    // Log-in to the conversation list: the store, as the process's store, and raw SQLite, each on
    // its own fresh copy, alternated; each log-in opens its file anew. Compared in processor time:
    // the work is all on processors (the file's pages are in memory), and on a machine other
    // builds load, the time spent waiting for one would swamp it (the wall-clock times beside).
    {
        constexpr int kLogIns = 15;
        platform::foundation::setHome(dir / "store-home");
        fs::create_directories(platform::foundation::documentsDir());
        TLDBManager::resetSharedInstance();
        freshCopy(history, platform::foundation::documentsDir() / "talvane.sqlite");
        const auto copy = freshCopy(history, dir / "run-raw.sqlite");
        std::vector<double> storeTimes, rawTimes, storeWalls, rawWalls;
        size_t listed = 0;
        int64_t storeUnread = 0, rawUnread = 0;
        const auto timed = [](std::vector<double>& cpu, std::vector<double>& wall,
                              const std::function<void()>& work) {
            wall.push_back(seconds([&] { cpu.push_back(bench::processorSeconds(work)); }));
        };
        for (int r = 0; r < kLogIns; ++r) {
            auto store = TLDBManager::sharedInstance();
            timed(storeTimes, storeWalls, [&] { storeUnread = storeLogIn(*store, listed); });
            store.reset();
            TLDBManager::resetSharedInstance();
            TLMessagePool::clearPool();
            timed(rawTimes, rawWalls, [&] {
                auto db = openRaw(copy);
                rawUnread = rawLogIn(*db);
            });
        }
        const double ratio = median(storeTimes) / median(rawTimes);
        results().line(
            "log-in to the conversation list, 1,000,000 messages in 1,000 conversations "
            "(processor time, median of 15 alternated): store / raw SQLite",
            ratio, "<= 1.50", ratio <= 1.5,
            bench::fmt("store %.1f ms, raw %.1f ms; wall clock %.1f ms / %.1f ms, %.3f; %zu "
                       "conversations listed, %lld unread (raw SQLite %lld)",
                       median(storeTimes) * 1e3, median(rawTimes) * 1e3, median(storeWalls) * 1e3,
                       median(rawWalls) * 1e3, median(storeWalls) / median(rawWalls), listed,
                       static_cast<long long>(storeUnread), static_cast<long long>(rawUnread)));
    }

    // Clearing the biggest chat and the main thread's longest wait meanwhile: the store and raw
    // SQLite alternated, each on its own fresh copy.
    std::vector<double> storeClears, rawClears, storeWaits, rawWaits, storeHidden;
    uint64_t cleared = 0;
    for (int r = 0; r < 3; ++r) {
        {
            // Conversations work on the process's store: the copy is it, in a home of its own.
            writePictureFiles(files);
            platform::foundation::setHome(dir / "store-home");
            fs::create_directories(platform::foundation::documentsDir());
            TLDBManager::resetSharedInstance();
            freshCopy(history, platform::foundation::documentsDir() / "talvane.sqlite");
            auto store = TLDBManager::sharedInstance();
            // The list as a log-in makes it, the biggest chat's conversation among it.
            auto list = *store->loadAllConversationsForAccount(kAccount);
            std::shared_ptr<TLConversation> biggest;
            for (const auto& c : list)
                if (c->chatter() == kBiggestChatter) biggest = c;
            // What the chat screen does: the clearing on its own queue, and the agent leaving at
            // once (the screen marks the chat read; an emptied chat's conversation goes), then
            // opening another chat (its newest page, read on the screen's row queue as the
            // screen reads it) and the list's rows, again and again, until it ends.
            const std::string other = chatterAt(kBiggest);
            auto rows = platform::dispatch::Queue::serial("bench.chat.rows");
            auto pageRead = std::make_shared<std::atomic<bool>>(true);
            // The chat was open: what it holds is read.
            biggest->markMessagesAsRead(true);
            double hiddenAfter = 0;
            storeWaits.push_back(longestMainWait(
                [&] {
                    const auto start = std::chrono::steady_clock::now();
                    storeClears.push_back(seconds([&] {
                        cleared = biggest->removeAllMessages(nullptr, [&] {
                            hiddenAfter = std::chrono::duration<double>(
                                              std::chrono::steady_clock::now() - start)
                                              .count();
                        });
                    }));
                },
                [&] {
                    // Both queued on the store, as the screen and the chat manager do: leaving
                    // waits for neither.
                    biggest->markMessagesAsReadLater();
                    if (!biggest->latestMessage()) {
                        store->queue().async([store] {
                            if (!store->latestMessageForChatter(kBiggestChatter, false, kAccount))
                                store->removeConversation(kBiggestChatter, kAccount);
                        });
                    }
                },
                [&] {
                    if (pageRead->exchange(false)) {
                        rows.async([store, other, pageRead] {
                            store->loadNumbersOfMessages(20, INT64_MAX, other, kAccount);
                            *pageRead = true;
                        });
                    }
                    for (const auto& c : list) {
                        c->unreadMessagesCount();
                        c->latestMessage();
                    }
                }));
            storeHidden.push_back(hiddenAfter);
            rows.sync([] {});
            TLMessagePool::clearPool();
            list.clear();
            store.reset();
            TLDBManager::resetSharedInstance();
        }
        {
            writePictureFiles(files);
            const auto copy = freshCopy(history, dir / "run-raw.sqlite");
            auto db = openRaw(copy);
            std::vector<std::pair<uint64_t, int64_t>> shown(kConversations);
            rawWaits.push_back(
                longestMainWait([&] { rawClears.push_back(seconds([&] { rawClear(*db); })); }, [] {},
                                [&] {
                                    for (auto& [unread, latest] : shown) unread += latest;
                                }));
        }
    }
    report(bench::fmt("clear the biggest chat, %lld of 1,000,000 messages (median of 3)",
                      static_cast<long long>(kBiggest)),
           median(storeClears), median(rawClears));
    std::printf("  (%llu messages cleared; the chat hidden, and the screen emptied, after %.1f ms, "
                "median of 3)\n",
                static_cast<unsigned long long>(cleared), median(storeHidden) * 1e3);
    const double wait = *std::max_element(storeWaits.begin(), storeWaits.end());
    results().line(
        "longest main-thread wait (blocked, not preempted) while the biggest chat is "
        "cleared and the agent leaves it at once, then opens other chats meanwhile (ms, worst "
        "of 3)",
        wait * 1e3, "<= 16.7", wait * 1e3 <= 16.7,
        bench::fmt("raw SQLite's main thread beside its clearing: %.3f ms",
                   *std::max_element(rawWaits.begin(), rawWaits.end()) * 1e3));
    TLConversationInternal::setAccountNameProvider(nullptr);
}

}  // namespace storebench
