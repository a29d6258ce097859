// The benchmarks' baseline: message rows written straight on SQLite, with the store's schema
// and the same upsert, so the store's own cost can be told apart.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "im/store/TLDBManager.h"
#include "im/store/TLMessage+TLCategory.h"

namespace bench {

inline constexpr const char* kRawMessageUpsert = R"(
INSERT INTO TLMessage (account, "from", "to", messageId, timestamp, groupSenderName, ext, bodies,
    isRead, isAcked, isDelivered, isEncryptedOnServer, isAnonymousChat, isGroup,
    requireEncryption, deliveryState, conversation, hasSetConversation)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16,
    (SELECT id FROM TLConversation WHERE account = ?1 AND chatter = ?17),
    (SELECT id FROM TLConversation WHERE account = ?1 AND chatter = ?17) IS NOT NULL)
ON CONFLICT (account, "from", timestamp, "to", messageId) DO UPDATE SET
    groupSenderName = excluded.groupSenderName, ext = coalesce(excluded.ext, ext),
    bodies = excluded.bodies, isRead = excluded.isRead, isAcked = excluded.isAcked,
    isDelivered = excluded.isDelivered, isEncryptedOnServer = excluded.isEncryptedOnServer,
    isAnonymousChat = excluded.isAnonymousChat, isGroup = excluded.isGroup,
    requireEncryption = excluded.requireEncryption,
    deliveryState = coalesce(excluded.deliveryState, deliveryState),
    conversation = CASE WHEN hasSetConversation THEN conversation ELSE excluded.conversation END,
    hasSetConversation = hasSetConversation OR excluded.hasSetConversation)";

// Runs `s` (prepared from kRawMessageUpsert) for one message of `account`.
inline void rawInsertMessage(SQLite::Statement& s, const TLMessage& m, const std::string& account) {
    s.reset();
    s.bind(1, account);
    s.bind(2, m.from());
    s.bind(3, m.to());
    s.bind(4, m.messageId());
    s.bind(5, m.timestamp());
    s.bind(6, m.groupSenderName());
    s.bind(7);
    s.bind(8, *TLMessageCategory::bodiesText(m));
    s.bind(9, m.isRead());
    s.bind(10, m.isAcked());
    s.bind(11, m.isDelivered());
    s.bind(12, m.isEncryptedOnServer());
    s.bind(13, m.isAnonymous());
    s.bind(14, m.isGroup());
    s.bind(15, m.requireEncryption());
    s.bind(16, static_cast<int>(m.deliveryState()));
    s.bind(17, m.from());
    s.exec();
}

// Inserts `messages` in transactions of `batch` rows, as the store is handed them.
inline void rawInsertMessages(SQLite::Database& db,
                              const std::vector<std::shared_ptr<TLMessage>>& messages,
                              const std::string& account, size_t batch) {
    SQLite::Statement s(db, kRawMessageUpsert);
    for (size_t i = 0; i < messages.size(); i += batch) {
        SQLite::Transaction tx(db);
        for (size_t j = i; j < std::min(i + batch, messages.size()); ++j)
            rawInsertMessage(s, *messages[j], account);
        tx.commit();
    }
}

// A new store file of the current schema, then opened raw with the store's journal settings.
inline std::unique_ptr<SQLite::Database> openRawStore(const std::filesystem::path& file) {
    std::filesystem::remove(file);
    TLDBManager::openAt(file)->isOpen();
    auto db = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE);
    db->exec("PRAGMA journal_mode = WAL");
    db->exec("PRAGMA synchronous = NORMAL");
    return db;
}

}  // namespace bench
