// Times the store against a baseline written directly on SQLite (same schema, same queries,
// prepared statements, one transaction per batch) and prints the ratio of each.
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string_view>
#include <tuple>

#include "bench/store/GroupEndBench.h"
#include "bench/store/HistoryBench.h"
#include "bench/store/StoreBenchSupport.h"
#include "bench/support/RawMessageStore.h"
#include "im/store/TLChatText.h"
#include "im/store/TLConversation.h"
#include "im/store/TLDBManager.h"
#include "im/store/TLLocationMessageBody.h"
#include "im/store/TLMessage+TLCategory.h"
#include "im/store/TLTextMessageBody.h"
#include "platform/dispatch/ProcessThreads.h"

namespace fs = std::filesystem;

namespace {

using namespace storebench;

constexpr int kBatch = 100;

// Rows written raw, then opened by the store too.
void fill(SQLite::Database& db, int64_t count, int chatters) {
    SQLite::Transaction tx(db);
    bench::RawMessageWriter writer(db);
    for (int64_t i = 0; i < count; ++i) writer.write(*message(i, chatters), kAccount);
    bench::countUnreadRowsForTheStore(db);
    tx.commit();
}

// Saving with the search index: 10,000 messages in batches of 100, the store writing its index
// entries / raw SQLite writing the same entries on the same schema. Raw SQLite on the schema
// without the index (no search table, no triggers) is timed too and printed beside: what the
// index itself costs. Medians of alternated runs, each on fresh files.
void savingWithIndex(const fs::path& dir, int chatters) {
    constexpr int64_t kCount = 10'000;
    constexpr int kRuns = 7;
    std::vector<std::shared_ptr<TLMessage>> all;
    for (int64_t i = 0; i < kCount; ++i) all.push_back(message(i, chatters));
    std::vector<double> storeTimes, rawTimes, rawIndexedTimes;
    for (int r = 0; r < kRuns; ++r) {
        fs::remove(dir / "indexed.sqlite");
        auto store = TLDBManager::openAt(dir / "indexed.sqlite");
        store->isOpen();
        storeTimes.push_back(seconds([&] {
            for (int64_t i = 0; i < kCount; i += kBatch)
                store->saveMessages({all.begin() + i, all.begin() + std::min(i + kBatch, kCount)},
                                    kAccount);
        }));
        store.reset();
        auto raw = bench::openRawStore(dir / "unindexed.sqlite", false);
        rawTimes.push_back(
            seconds([&] { bench::rawInsertMessages(*raw, all, kAccount, kBatch, false); }));
        auto rawIndexed = bench::openRawStore(dir / "rawindexed.sqlite");
        rawIndexedTimes.push_back(
            seconds([&] { bench::rawInsertMessages(*rawIndexed, all, kAccount, kBatch); }));
    }
    const double store = median(storeTimes), raw = median(rawTimes),
                 rawIndexed = median(rawIndexedTimes);
    report("save 10,000 messages in batches of 100 with the search index (median of 7)", store,
           rawIndexed);
    results().line(
        "save 10,000 messages in batches of 100 (median of 7): store with the search index / "
        "raw SQLite without it",
        store / raw, "-", true,
        bench::fmt("store %.3f s, raw without the index %.3f s; raw SQLite writing the index "
                   "entries %.3f of it",
                   store, raw, rawIndexed / raw));
}

// The message columns in the store's order, read by readRow.
constexpr const char* kMessageColumns =
    "SELECT id, account, \"from\", \"to\", messageId, timestamp, groupSenderName, ext, bodies, "
    "isRead, isAcked, isDelivered, isEncryptedOnServer, isAnonymousChat, isGroup, "
    "requireEncryption, deliveryState, hasSetConversation ";

// A statement stepped with SQLite's own calls, as the store steps its searches.
struct RawStatement {
    RawStatement(SQLite::Database& db, const std::string& sql) {
        if (sqlite3_prepare_v2(db.getHandle(), sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
            throw SQLite::Exception(db.getHandle(), sqlite3_errcode(db.getHandle()));
    }
    ~RawStatement() { sqlite3_finalize(s); }
    RawStatement(const RawStatement&) = delete;
    RawStatement& operator=(const RawStatement&) = delete;
    void bind(int index, const std::string& text) {
        sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    sqlite3_stmt* s = nullptr;
};

void readText(sqlite3_stmt* s, int i, std::string& into) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(s, i));
    into.assign(bytes ? bytes : "", bytes ? static_cast<size_t>(sqlite3_column_bytes(s, i)) : 0);
}

// The message row the store reads, from a statement selecting its columns in the store's order,
// into `row` (its buffers kept from row to row, as the store keeps them).
void readRow(sqlite3_stmt* s, TLMessageRow& row) {
    row.rowId = sqlite3_column_int64(s, 0);
    readText(s, 1, row.account);
    readText(s, 2, row.from);
    readText(s, 3, row.to);
    readText(s, 4, row.messageId);
    row.timestamp = sqlite3_column_int64(s, 5);
    readText(s, 6, row.groupSenderName);
    if (sqlite3_column_type(s, 7) != SQLITE_NULL) {
        if (!row.ext) row.ext.emplace();
        readText(s, 7, *row.ext);
    } else {
        row.ext.reset();
    }
    readText(s, 8, row.bodies);
    row.isRead = sqlite3_column_int(s, 9) != 0;
    row.isAcked = sqlite3_column_int(s, 10) != 0;
    row.isDelivered = sqlite3_column_int(s, 11) != 0;
    row.isEncryptedOnServer = sqlite3_column_int(s, 12) != 0;
    row.isAnonymousChat = sqlite3_column_int(s, 13) != 0;
    row.isGroup = sqlite3_column_int(s, 14) != 0;
    row.requireEncryption = sqlite3_column_int(s, 15) != 0;
    if (sqlite3_column_type(s, 16) != SQLITE_NULL)
        row.deliveryState = sqlite3_column_int(s, 16);
    else
        row.deliveryState.reset();
    row.hasSetConversation = sqlite3_column_int(s, 17) != 0;
}

// The store's search done raw: the candidates from the trigram index, each row read by its id as
// the index names it, the literal test (on a lone text body's stored text without a parser, as
// the store does, else on the bodies) and the order in memory. The number of matches of `needle`
// (lower case), `times` over.
size_t indexedSearch(SQLite::Database& db, const char* needle, int times) {
    RawStatement s(db, std::string(kMessageColumns) +
                           "FROM TLMessageText CROSS JOIN TLMessage ON TLMessage.id = "
                           "TLMessageText.rowid WHERE TLMessageText MATCH ?2 AND +account = ?1");
    // The store's query: every three-letter piece of the word, all required.
    const std::string w = needle;
    std::string query;
    for (size_t i = 0; i + 3 <= w.size(); ++i)
        query += (query.empty() ? "\"" : " AND \"") + w.substr(i, 3) + "\"";
    const auto holds = [&](std::string_view view) {
        std::string text(view);
        for (auto& ch : text)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        return text.find(w) != std::string::npos;
    };
    const auto bodiesHold = [&](const TLMessage& m) {
        for (const auto& body : m.messageBodies()) {
            if (body && ((body->messageBodyType() == TLMessageBodyTypeText &&
                          holds(static_cast<const TLTextMessageBody&>(*body).text())) ||
                         (body->messageBodyType() == TLMessageBodyTypeLocation &&
                          holds(static_cast<const TLLocationMessageBody&>(*body).address()))))
                return true;
        }
        return false;
    };
    size_t found = 0;
    for (int i = 0; i < times; ++i) {
        sqlite3_reset(s.s);
        s.bind(1, kAccount);
        s.bind(2, query);
        std::vector<std::tuple<int64_t, int64_t, std::shared_ptr<TLMessage>>> kept;
        TLMessageRow row;
        while (sqlite3_step(s.s) == SQLITE_ROW) {
            readRow(s.s, row);
            const auto text = TLMessageCategory::loneTextOfStoredBodies(row.bodies);
            if (text && !holds(*text)) continue;
            auto m = TLMessageCategory::createMessageFromObject(row);
            if (m && (text || bodiesHold(*m))) kept.emplace_back(row.timestamp, row.rowId, m);
        }
        std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
            return std::tie(std::get<0>(a), std::get<1>(a)) <
                   std::tie(std::get<0>(b), std::get<1>(b));
        });
        found = kept.size();
    }
    return found;
}

// A search without the index, all in SQL: every row of the account scanned, the substring test on
// the stored text, the literal test on the body objects with SQLite's JSON functions, the order
// by the sorter. The number of matches of `needle` (lower case), `times` over.
size_t scanSearch(SQLite::Database& db, const char* needle, int times) {
    RawStatement s(db, std::string(kMessageColumns) +
                           "FROM TLMessage WHERE account = ?1 AND "
                           "instr(lower(bodies), ?2) > 0 AND CASE WHEN json_valid(bodies) THEN "
                           "EXISTS (SELECT 1 FROM json_each(TLMessage.bodies) AS b WHERE "
                           "(json_extract(b.value, '$.messageBodyType') = 1 AND "
                           "instr(lower(json_extract(b.value, '$.text')), ?2) > 0) OR "
                           "(json_extract(b.value, '$.messageBodyType') = 4 AND "
                           "instr(lower(json_extract(b.value, '$.address')), ?2) > 0)) ELSE 0 END "
                           "ORDER BY timestamp, id");
    size_t found = 0;
    for (int i = 0; i < times; ++i) {
        sqlite3_reset(s.s);
        s.bind(1, kAccount);
        s.bind(2, needle);
        size_t n = 0;
        TLMessageRow row;
        while (sqlite3_step(s.s) == SQLITE_ROW) {
            readRow(s.s, row);
            n += TLMessageCategory::createMessageFromObject(row) ? 1 : 0;
        }
        found = n;
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    // The worker pool and the I/O thread end with this, before main returns.
    platform::dispatch::ProcessThreads threads;
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "store-bench";
    fs::create_directories(dir);
    // "save", "index" (saving with the search index against without), "big" (pages, counts and
    // the indexed search), "conversations", "history" (a store of years at log-in and when
    // its biggest chat is cleared) or "groupend" (a group's end beside a clear, of 200,000
    // messages each): that part only.
    const std::string only = argc > 2 ? argv[2] : "";
    const auto want = [&](const char* part) { return only.empty() || only == part; };
    constexpr int64_t kStored = 100'000;
    constexpr int kChatters = 50;

    // 1. Storing in batches, as the chat manager hands them over.
    if (want("save")) {
        std::vector<std::shared_ptr<TLMessage>> all;
        all.reserve(kStored);
        for (int64_t i = 0; i < kStored; ++i) all.push_back(message(i, kChatters));
        fs::remove(dir / "store.sqlite");
        auto store = TLDBManager::openAt(dir / "store.sqlite");
        store->isOpen();
        const double storeSave = seconds([&] {
            for (int64_t i = 0; i < kStored; i += kBatch)
                store->saveMessages({all.begin() + i, all.begin() + std::min(i + kBatch, kStored)},
                                    kAccount);
        });
        auto raw = bench::openRawStore(dir / "raw.sqlite");
        const double rawSave =
            seconds([&] { bench::rawInsertMessages(*raw, all, kAccount, kBatch); });
        report("store 100,000 messages in batches of 100", storeSave, rawSave);

        // 1b. Received messages, as the receive path stores them: a transaction for a lone one,
        // one for a burst of up to 500. Their answer releases the server's copies, so each commit
        // is on the disk when it answers: raw SQLite commits them with synchronous FULL too.
        // Raw SQLite's NORMAL commits of the same rows show what that durability costs.
        const auto received = [&](int64_t first, int64_t count) {
            std::vector<std::shared_ptr<TLMessage>> list;
            for (int64_t i = first; i < first + count; ++i) list.push_back(message(i, kChatters));
            return list;
        };
        const auto rawReceive = [&](const std::vector<std::shared_ptr<TLMessage>>& list,
                                    size_t batch, bool durable) {
            raw->exec(durable ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
            const double t =
                seconds([&] { bench::rawInsertMessages(*raw, list, kAccount, batch); });
            raw->exec("PRAGMA synchronous = NORMAL");
            return t;
        };
        constexpr int64_t kSingles = 5'000;
        const auto singles = received(kStored, kSingles);
        const double storeSingle = seconds([&] {
            for (const auto& m : singles) store->saveNewMessages({m}, kAccount);
        });
        const double rawSingle = rawReceive(singles, 1, true);
        const double rawSingleNormal = rawReceive(received(kStored + kSingles, kSingles), 1, false);
        report("store 5,000 received messages one at a time", storeSingle, rawSingle);
        constexpr int64_t kBurst = 500;
        constexpr int64_t kBursts = 20'000;
        const auto bursts = received(kStored + 2 * kSingles, kBursts);
        const double storeBursts = seconds([&] {
            for (int64_t i = 0; i < kBursts; i += kBurst)
                store->saveNewMessages({bursts.begin() + i, bursts.begin() + i + kBurst}, kAccount);
        });
        const double rawBursts = rawReceive(bursts, kBurst, true);
        const double rawBurstsNormal =
            rawReceive(received(kStored + 2 * kSingles + kBursts, kBursts), kBurst, false);
        report("store 20,000 received messages in bursts of 500", storeBursts, rawBursts);
        std::printf(
            "  (durable commits, raw SQLite FULL / NORMAL: %.2f one at a time, %.2f in "
            "bursts of 500)\n",
            rawSingle / rawSingleNormal, rawBursts / rawBurstsNormal);

        // 2. Searching 100,000 messages.
        constexpr int kSearches = 10;
        size_t found = 0;
        const double storeSearch = seconds([&] {
            for (int i = 0; i < kSearches; ++i)
                found = store->searchMessagesWithCriteria("Needle", kAccount)->size();
        });
        const double rawSearch = seconds([&] { found = indexedSearch(*raw, "needle", kSearches); });
        report("search 100,000 messages (x10)", storeSearch, rawSearch);
        std::printf("  (%zu matches per search)\n", found);
        store.reset();
        raw.reset();
    }

    // 2b. Saving with the search index against saving without it.
    if (want("index")) savingWithIndex(dir, kChatters);

    // 3. Pages and unread counts over 1,000,000 rows.
    // "search": the searches alone, on the file of an earlier run when there is one.
    const bool searchOnly = only == "search";
    if (want("big") || searchOnly) {
        constexpr int64_t kBig = 1'000'000;
        std::unique_ptr<SQLite::Database> big;
        if (searchOnly && fs::exists(dir / "big.sqlite")) {
            big = std::make_unique<SQLite::Database>((dir / "big.sqlite").string(),
                                                     SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX);
        } else {
            big = bench::openRawStore(dir / "big.sqlite");
            std::printf("filling %lld rows...\n", static_cast<long long>(kBig));
            std::fflush(stdout);
            fill(*big, kBig, kChatters);
        }
        auto bigStore = TLDBManager::openAt(dir / "big.sqlite");
        bigStore->isOpen();
        if (!searchOnly) {
            std::mt19937_64 rng(7);
            std::vector<std::pair<std::string, int64_t>> pages;
            for (int i = 0; i < 2000; ++i)
                pages.emplace_back(chatterOf(int64_t(rng() % kChatters), kChatters),
                                   1'600'000'000'000 + int64_t(rng() % kBig));
            size_t rows = 0;
            const auto storePage = [&] {
                for (const auto& [chatter, before] : pages)
                    rows += bigStore->loadNumbersOfMessages(20, before, chatter, kAccount)->size();
            };
            const auto rawPage = [&] {
                SQLite::Statement s(
                    *big,
                    "SELECT * FROM (SELECT * FROM (SELECT id, account, \"from\", \"to\", "
                    "messageId, timestamp, groupSenderName, ext, bodies, isRead, isAcked, "
                    "isDelivered, isEncryptedOnServer, isAnonymousChat, isGroup, "
                    "requireEncryption, deliveryState, hasSetConversation FROM TLMessage "
                    "WHERE account = ?1 AND \"from\" = ?2 AND timestamp < ?3 ORDER BY "
                    "timestamp DESC, id DESC LIMIT ?4) UNION SELECT * FROM (SELECT id, "
                    "account, \"from\", \"to\", messageId, timestamp, groupSenderName, ext, "
                    "bodies, isRead, isAcked, isDelivered, isEncryptedOnServer, "
                    "isAnonymousChat, isGroup, requireEncryption, deliveryState, "
                    "hasSetConversation FROM TLMessage WHERE account = ?1 AND \"to\" = ?2 "
                    "AND timestamp < ?3 ORDER BY timestamp DESC, id DESC LIMIT ?4)) ORDER "
                    "BY timestamp DESC, id DESC LIMIT ?4");
                for (const auto& [chatter, before] : pages) {
                    s.reset();
                    s.bind(1, kAccount);
                    s.bind(2, chatter);
                    s.bind(3, before);
                    s.bind(4, int64_t{20});
                    std::vector<TLMessageRow> list;
                    while (s.executeStep()) {
                        TLMessageRow r;
                        r.messageId = s.getColumn(4).getString();
                        r.bodies = s.getColumn(8).getString();
                        list.push_back(std::move(r));
                    }
                    rows += list.size();
                }
            };
            // Alternated, so that neither side alone pays for reading the file first.
            std::vector<double> storePages, rawPages;
            for (int r = 0; r < 5; ++r) {
                storePages.push_back(seconds(storePage));
                rawPages.push_back(seconds(rawPage));
            }
            report("newest 20 before a time, 1,000,000 rows (x2000, median of 5 alternated)",
                   median(storePages), median(rawPages));

            uint64_t unread = 0;
            const auto storeUnread = [&] {
                for (int r = 0; r < 5; ++r)
                    for (int c = 0; c < kChatters; ++c)
                        unread += bigStore->unreadMessagesCountForConversation(
                            chatterOf(c, kChatters), kAccount);
                unread += bigStore->totalUnreadMessagesCountForAccount(kAccount);
            };
            // The limit: each conversation's two counts (from the chatter; to the chatter, not from
            // it) as two raw statements, added here.
            SQLite::Statement from(*big,
                                   "SELECT count(*) FROM TLMessage WHERE account = ?1 AND "
                                   "\"from\" = ?2 AND isRead = 0");
            SQLite::Statement to(*big,
                                 "SELECT count(*) FROM TLMessage WHERE account = ?1 AND "
                                 "\"to\" = ?2 AND \"from\" <> ?2 AND isRead = 0");
            SQLite::Statement total(
                *big, "SELECT count(*) FROM TLMessage WHERE account = ?1 AND isRead = 0");
            const auto count = [&](SQLite::Statement& s, const std::string& chatter) {
                s.reset();
                s.bind(1, kAccount);
                if (!chatter.empty()) s.bind(2, chatter);
                s.executeStep();
                return static_cast<uint64_t>(s.getColumn(0).getInt64());
            };
            const auto rawUnread = [&] {
                for (int r = 0; r < 5; ++r)
                    for (int c = 0; c < kChatters; ++c) {
                        const std::string chatter = chatterOf(c, kChatters);
                        unread += count(from, chatter) + count(to, chatter);
                    }
                unread += count(total, "");
            };
            std::vector<double> storeTimes, rawTimes;
            for (int r = 0; r < 7; ++r) {
                storeTimes.push_back(seconds(storeUnread));
                rawTimes.push_back(seconds(rawUnread));
            }
            const double ratio = median(storeTimes) / median(rawTimes);
            results().line(
                "unread counts, 1,000,000 rows (50 chatters x5 + total; median of 7): "
                "store / two raw counts",
                ratio, "<= 1.20", ratio <= 1.2,
                bench::fmt("store %.3f s, raw %.3f s", median(storeTimes), median(rawTimes)));
            std::printf("  (%zu rows paged, %llu unread counted)\n", rows,
                        static_cast<unsigned long long>(unread));
        }

        // 4. Search over 1,000,000 rows: the trigram index against the full scan that a search
        // without it makes (the store's own query for texts of fewer than three characters), for a
        // rare word (100 matches) and a common one (10,000 matches).
        constexpr int kBigSearches = 5;
        for (const char* word : {"Harbour", "Needle"}) {
            size_t bigFound = 0;
            std::string lower = word;
            for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
            // One search of each side at a time, alternated; the medians compared.
            // Raw SQLite doing the indexed search's work (same query, same literal test, the
            // same messages made) is timed alongside: the floor the index and SQLite set.
            std::vector<double> indexedTimes, scanTimes, rawTimes;
            for (int i = 0; i < kBigSearches; ++i) {
                indexedTimes.push_back(seconds([&] {
                    bigFound = bigStore->searchMessagesWithCriteria(word, kAccount)->size();
                }));
                scanTimes.push_back(seconds(
                    [&] { bigFound = std::max(bigFound, scanSearch(*big, lower.c_str(), 1)); }));
                rawTimes.push_back(seconds([&] { indexedSearch(*big, lower.c_str(), 1); }));
            }
            const double indexed = median(indexedTimes);
            const double scan = median(scanTimes);
            const double raw = median(rawTimes);
            const std::string times =
                bench::fmt("indexed %.1f ms, scan %.1f ms, raw SQLite with the indexed search's "
                           "query %.1f ms a search (%.3f of the scan); %zu matches",
                           indexed * 1e3, scan * 1e3, raw * 1e3, raw / scan, bigFound);
            // The rare word's index against the scan it spares. The common word's 10,000 rows,
            // each read as the index names it, take raw SQLite itself a tenth of the scan: its
            // limit is raw SQLite running the same query.
            if (std::string_view(word) == "Harbour") {
                results().line(
                    bench::fmt("search 1,000,000 messages for \"%s\" (median of 5 alternated): "
                               "indexed / full scan",
                               word),
                    indexed / scan, "<= 0.05", indexed / scan <= 0.05, times);
            } else {
                results().line(
                    bench::fmt("search 1,000,000 messages for \"%s\" (median of 5 alternated): "
                               "indexed, store / raw SQLite running the same query",
                               word),
                    indexed / raw, "<= 1.50", indexed / raw <= 1.5, times);
            }
        }
        bigStore.reset();
        big.reset();
    }
    if (want("history")) historyCases(dir);
    if (want("groupend")) groupEndCases(dir);
    if (!want("conversations")) return 0;

    // 5. The conversation list: 10,000 conversations (20 messages each), one query.
    constexpr int kConversations = 10'000;
    auto convRaw = bench::openRawStore(dir / "conversations.sqlite");
    addConversations(*convRaw, kConversations);
    fill(*convRaw, int64_t{kConversations} * 20, kConversations);
    auto convStore = TLDBManager::openAt(dir / "conversations.sqlite");
    convStore->isOpen();
    TLConversationInternal::setAccountNameProvider([] { return std::string(kAccount); });
    size_t listed = 0;
    int64_t storeUnread = 0, rawUnread = 0;
    const auto storeList = [&] {
        const auto list = convStore->loadAllConversationsForAccount(kAccount);
        storeUnread = 0;
        for (const auto& c : *list) storeUnread += static_cast<int64_t>(c->unreadMessagesCount());
        listed = list->size();
    };
    const auto rawList = [&] {
        const auto read = bench::rawConversationList(*convRaw, kAccount);
        rawUnread = read.unread;
        listed = std::max(listed, read.listed);
    };
    // Both connections read the file once before timing; then alternated runs, median ratio.
    storeList();
    rawList();
    std::vector<double> storeTimes, rawTimes, ratios;
    for (int r = 0; r < 7; ++r) {
        storeTimes.push_back(seconds(storeList));
        rawTimes.push_back(seconds(rawList));
        ratios.push_back(storeTimes.back() / rawTimes.back());
    }
    results().line("conversation list of 10,000 conversations (median of 7): store / raw SQLite",
                   median(ratios), "<= 1.50", median(ratios) <= 1.5,
                   bench::fmt("store %.3f s, raw %.3f s, %zu listed, %lld unread (raw SQLite %lld)",
                              median(storeTimes), median(rawTimes), listed,
                              static_cast<long long>(storeUnread),
                              static_cast<long long>(rawUnread)));
    TLConversationInternal::setAccountNameProvider(nullptr);
    return 0;
}
