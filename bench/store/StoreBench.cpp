// Times the store against a baseline written directly on SQLite (same schema, same queries,
// prepared statements, one transaction per batch) and prints the ratio of each.
#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>

#include "bench/support/RawMessageStore.h"
#include "im/store/TLChatText.h"
#include "im/store/TLDBManager.h"
#include "im/store/TLMessage+TLCategory.h"
#include "im/store/TLTextMessageBody.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAccount = "agent01";
constexpr int kBatch = 100;

double seconds(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(const char* what, double store, double raw) {
    std::printf("%-44s store %8.3f s   raw %8.3f s   ratio %5.2f\n", what, store, raw, store / raw);
}

std::string chatterOf(int64_t i, int chatters) {
    return "customer" + std::to_string(i % chatters);
}

std::shared_ptr<TLMessage> message(int64_t i, int chatters) {
    const std::string text =
        i % 100 == 7 ? "call me about the needle flat" : "message text " + std::to_string(i);
    auto m = TLMessage::initWithReceiver(
        kAccount, {TLTextMessageBody::initWithChatObject(TLChatText::initWithText(text))});
    m->setFrom(chatterOf(i, chatters));
    m->setTimestamp(1'600'000'000'000 + i);
    m->setMessageId("id" + std::to_string(i));
    m->setIsRead(i % 3 == 0);
    m->setDeliveryState(TLMessageDeliveryStateDelivered);
    return m;
}

void fill(SQLite::Database& db, int64_t count, int chatters) {
    SQLite::Transaction tx(db);
    SQLite::Statement s(db, bench::kRawMessageUpsert);
    for (int64_t i = 0; i < count; ++i)
        bench::rawInsertMessage(s, *message(i, chatters), kAccount);
    tx.commit();
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "store-bench";
    fs::create_directories(dir);
    constexpr int64_t kStored = 100'000;
    constexpr int kChatters = 50;

    // 1. Storing in batches, as the chat manager hands them over.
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

    // 2. Searching 100,000 messages.
    constexpr int kSearches = 10;
    size_t found = 0;
    const double storeSearch = seconds([&] {
        for (int i = 0; i < kSearches; ++i)
            found = store->searchMessagesWithCriteria("Needle", kAccount)->size();
    });
    const double rawSearch = seconds([&] {
        SQLite::Statement s(*raw,
                            "SELECT id, bodies FROM TLMessage WHERE account = ?1 AND "
                            "instr(lower(bodies), ?2) > 0 AND CASE WHEN json_valid(bodies) THEN "
                            "EXISTS (SELECT 1 FROM json_each(TLMessage.bodies) AS b WHERE "
                            "(json_extract(b.value, '$.messageBodyType') = 1 AND "
                            "instr(lower(json_extract(b.value, '$.text')), ?3) > 0) OR "
                            "(json_extract(b.value, '$.messageBodyType') = 4 AND "
                            "instr(lower(json_extract(b.value, '$.address')), ?3) > 0)) ELSE 0 END "
                            "ORDER BY timestamp, id");
        for (int i = 0; i < kSearches; ++i) {
            s.reset();
            s.bind(1, kAccount);
            s.bind(2, "needle");
            s.bind(3, "needle");
            size_t n = 0;
            while (s.executeStep()) {
                auto row = TLMessageRow{};
                row.bodies = s.getColumn(1).getString();
                n += TLMessageCategory::createMessageFromObject(row) ? 1 : 0;
            }
            found = n;
        }
    });
    report("search 100,000 messages (x10)", storeSearch, rawSearch);
    std::printf("  (%zu matches per search)\n", found);
    store.reset();
    raw.reset();

    // 3. Pages and unread counts over 1,000,000 rows.
    constexpr int64_t kBig = 1'000'000;
    auto big = bench::openRawStore(dir / "big.sqlite");
    std::printf("filling %lld rows...\n", static_cast<long long>(kBig));
    fill(*big, kBig, kChatters);
    auto bigStore = TLDBManager::openAt(dir / "big.sqlite");
    bigStore->isOpen();
    std::mt19937_64 rng(7);
    std::vector<std::pair<std::string, int64_t>> pages;
    for (int i = 0; i < 2000; ++i)
        pages.emplace_back(chatterOf(int64_t(rng() % kChatters), kChatters),
                           1'600'000'000'000 + int64_t(rng() % kBig));
    size_t rows = 0;
    const double storePage = seconds([&] {
        for (const auto& [chatter, before] : pages)
            rows += bigStore->loadNumbersOfMessages(20, before, chatter, kAccount)->size();
    });
    const double rawPage = seconds([&] {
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
    });
    report("newest 20 before a time, 1,000,000 rows (x2000)", storePage, rawPage);

    uint64_t unread = 0;
    const double storeUnread = seconds([&] {
        for (int r = 0; r < 5; ++r)
            for (int c = 0; c < kChatters; ++c)
                unread +=
                    bigStore->unreadMessagesCountForConversation(chatterOf(c, kChatters), kAccount);
        unread += bigStore->totalUnreadMessagesCountForAccount(kAccount);
    });
    const double rawUnread = seconds([&] {
        SQLite::Statement s(*big,
                            "SELECT count(*) FROM (SELECT id FROM TLMessage WHERE account = ?1 AND "
                            "\"from\" = ?2 AND isRead = 0 UNION SELECT id FROM TLMessage WHERE "
                            "account = ?1 AND \"to\" = ?2 AND isRead = 0)");
        SQLite::Statement total(*big,
                                "SELECT count(*) FROM TLMessage WHERE account = ?1 AND isRead = 0");
        for (int r = 0; r < 5; ++r)
            for (int c = 0; c < kChatters; ++c) {
                s.reset();
                s.bind(1, kAccount);
                s.bind(2, chatterOf(c, kChatters));
                s.executeStep();
                unread += static_cast<uint64_t>(s.getColumn(0).getInt64());
            }
        total.bind(1, kAccount);
        total.executeStep();
        unread += static_cast<uint64_t>(total.getColumn(0).getInt64());
    });
    report("unread counts, 1,000,000 rows (50 chatters x5 + total)", storeUnread, rawUnread);
    std::printf("  (%zu rows paged, %llu unread counted)\n", rows,
                static_cast<unsigned long long>(unread));
    return 0;
}
