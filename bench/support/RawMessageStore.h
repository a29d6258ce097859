// The benchmarks' baseline: message rows written straight on SQLite, with the store's schema
// and the same upsert, so the store's own cost can be told apart.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "im/store/TLDBManager.h"
#include "im/store/TLLocationMessageBody.h"
#include "im/store/TLMessage+TLCategory.h"
#include "im/store/TLTextMessageBody.h"

namespace bench {

inline constexpr const char* kRawMessageUpsert = R"(
INSERT INTO TLMessage (account, "from", "to", messageId, timestamp, groupSenderName, ext, bodies,
    isRead, isAcked, isDelivered, isEncryptedOnServer, isAnonymousChat, isGroup,
    requireEncryption, deliveryState, conversation, hasSetConversation)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16,
    (SELECT id FROM TLConversation WHERE account = ?1 AND chatter = ?17),
    (SELECT id FROM TLConversation WHERE account = ?1 AND chatter = ?17) IS NOT NULL)
ON CONFLICT (account, "from", "to", groupSenderName, messageId) DO UPDATE SET
    timestamp = excluded.timestamp, ext = coalesce(excluded.ext, ext),
    bodies = excluded.bodies, isRead = excluded.isRead, isAcked = excluded.isAcked,
    isDelivered = excluded.isDelivered, isEncryptedOnServer = excluded.isEncryptedOnServer,
    isAnonymousChat = excluded.isAnonymousChat, isGroup = excluded.isGroup,
    requireEncryption = excluded.requireEncryption,
    deliveryState = coalesce(excluded.deliveryState, deliveryState),
    conversation = CASE WHEN hasSetConversation THEN conversation ELSE excluded.conversation END,
    hasSetConversation = hasSetConversation OR excluded.hasSetConversation)";

// The search index's entry of a new row: the text of each text body and the address of each
// location body, one a line.
inline constexpr const char* kRawIndexInsert =
    "INSERT INTO TLMessageText (rowid, text) VALUES (?1, ?2)";

inline std::optional<std::string> rawSearchableText(const TLMessage& m) {
    std::optional<std::string> text;
    for (const auto& body : m.messageBodies()) {
        if (!body) continue;
        std::string part;
        if (body->messageBodyType() == TLMessageBodyTypeText)
            part = static_cast<const TLTextMessageBody&>(*body).text();
        else if (body->messageBodyType() == TLMessageBodyTypeLocation)
            part = static_cast<const TLLocationMessageBody&>(*body).address();
        else
            continue;
        text = text ? *text + "\n" + part : part;
    }
    return text;
}

// Writes message rows of the store's schema, with their search index entries when the file has
// the index.
class RawMessageWriter {
  public:
    RawMessageWriter(SQLite::Database& db, bool searchIndex = true)
        : db_(db), upsert_(db, kRawMessageUpsert) {
        if (searchIndex) index_.emplace(db, kRawIndexInsert);
    }
    void write(const TLMessage& m, const std::string& account) {
        auto& s = upsert_;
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
        if (!index_) return;
        // The benchmarks write new rows only.
        if (auto text = rawSearchableText(m)) {
            index_->reset();
            index_->bind(1, db_.getLastInsertRowid());
            index_->bind(2, *text);
            index_->exec();
        }
    }

  private:
    SQLite::Database& db_;
    SQLite::Statement upsert_;
    std::optional<SQLite::Statement> index_;
};

// Inserts `messages` in transactions of `batch` rows, as the store is handed them.
inline void rawInsertMessages(SQLite::Database& db,
                              const std::vector<std::shared_ptr<TLMessage>>& messages,
                              const std::string& account, size_t batch, bool searchIndex = true) {
    RawMessageWriter writer(db, searchIndex);
    for (size_t i = 0; i < messages.size(); i += batch) {
        SQLite::Transaction tx(db);
        for (size_t j = i; j < std::min(i + batch, messages.size()); ++j)
            writer.write(*messages[j], account);
        tx.commit();
    }
}

// Rows written here leave behind the counts of unread rows the store file keeps: they are
// counted once, as the store counts them in a file of a version before them.
inline void countUnreadRowsForTheStore(SQLite::Database& db) {
    db.exec("DELETE FROM TLUnreadCount");
    db.exec(TLDBManager::kCountUnreadRowsStatement);
}

// The conversation list as raw SQLite reads it: the store's list query (each conversation's row
// and its newest message) stepped with every column read as text, and each conversation's unread
// count added up from the counts the file keeps of the account (the rows from the chatter, and
// those to it from another). Answers the conversations listed and their unread counts added up.
struct RawConversationList {
    size_t listed = 0;
    int64_t unread = 0;
};
inline RawConversationList rawConversationList(SQLite::Database& db, const std::string& account) {
    std::unordered_map<std::string, int64_t> unread;
    {
        SQLite::Statement kept(db,
                               "SELECT \"from\", \"to\", n FROM TLUnreadCount WHERE account = ?1");
        kept.bind(1, account);
        while (kept.executeStep()) {
            const std::string from = kept.getColumn(0).getString();
            const std::string to = kept.getColumn(1).getString();
            const int64_t n = kept.getColumn(2).getInt64();
            unread[from] += n;
            if (to != from) unread[to] += n;
        }
    }
    SQLite::Statement list(db, TLDBManager::kConversationListQuery);
    list.bind(1, account);
    RawConversationList read;
    while (list.executeStep()) {
        for (int col = 0; col < list.getColumnCount(); ++col) list.getColumn(col).getText();
        const auto it = unread.find(list.getColumn(2).getString());
        read.unread += it == unread.end() ? 0 : it->second;
        ++read.listed;
    }
    return read;
}

// A new store file of the current schema, then opened raw with the store's connection settings
// (one thread at a time, WAL, synchronous NORMAL); without `searchIndex`, the search index and
// its triggers are dropped.
inline std::unique_ptr<SQLite::Database> openRawStore(const std::filesystem::path& file,
                                                      bool searchIndex = true) {
    std::filesystem::remove(file);
    TLDBManager::openAt(file)->isOpen();
    auto db = std::make_unique<SQLite::Database>(file.string(),
                                                 SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX);
    db->exec("PRAGMA journal_mode = WAL");
    db->exec("PRAGMA synchronous = NORMAL");
    if (!searchIndex) {
        db->exec("DROP TRIGGER IF EXISTS TLMessageText_update");
        db->exec("DROP TRIGGER IF EXISTS TLMessageText_delete");
        db->exec("DROP TABLE TLMessageText");
    }
    return db;
}

// ---- the raw receiver of an offline batch ----

// Rows go in one transaction per this many, the most the chat manager puts in one.
inline constexpr size_t kRawReceiveWindow = 500;

inline constexpr const char* kRawInsertNew = R"(
INSERT INTO TLMessage (account, "from", "to", messageId, timestamp, groupSenderName, bodies,
    isRead, deliveryState, conversation, hasSetConversation)
VALUES (?1, ?2, ?1, ?3, ?4, '', ?5, 0, 2,
    (SELECT id FROM TLConversation WHERE account = ?1 AND chatter = ?2),
    (SELECT id FROM TLConversation WHERE account = ?1 AND chatter = ?2) IS NOT NULL)
ON CONFLICT (account, "from", "to", groupSenderName, messageId) DO NOTHING)";

// What a received chat stanza becomes: the row's values.
struct RawOfflineRow {
    std::string fromJid, from, id, bodies;
    std::optional<std::string> text;  // the search index's entry
    int64_t timestamp = 0;
};

inline std::string rawAttribute(std::string_view stanza, std::string_view name) {
    const std::string key = " " + std::string(name) + "='";
    auto at = stanza.find(key);
    if (at == std::string_view::npos) return {};
    at += key.size();
    return std::string(stanza.substr(at, stanza.find('\'', at) - at));
}

inline std::string rawUnescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        auto end = s.find(';', i);
        auto entity = s.substr(i + 1, end - i - 1);
        out += entity == "quot"  ? '"'
               : entity == "amp" ? '&'
               : entity == "lt"  ? '<'
               : entity == "gt"  ? '>'
                                 : '\'';
        i = end;
    }
    return out;
}

// The row of one "<message ...>...</message>" stanza holding a wire text message.
inline std::optional<RawOfflineRow> rawOfflineRow(std::string_view stanza) {
    auto body = stanza.find("<body>");
    if (body == std::string_view::npos) return std::nullopt;
    auto bodyEnd = stanza.find("</body>", body);
    RawOfflineRow row;
    row.fromJid = rawAttribute(stanza, "from");
    row.id = rawAttribute(stanza, "id");
    auto user = row.fromJid.substr(0, row.fromJid.find('@'));
    row.from = user.substr(user.find('_') + 1);
    auto wire = nlohmann::json::parse(rawUnescape(stanza.substr(body + 6, bodyEnd - body - 6)),
                                      nullptr, false);
    if (!wire.is_object()) return std::nullopt;
    nlohmann::json bodies = nlohmann::json::array();
    for (const auto& b : wire.value("bodies", nlohmann::json::array()))
        if (b.value("type", "") == "txt") {
            const std::string msg = b.value("msg", "");
            bodies.push_back({{"messageBodyType", 1}, {"text", msg}});
            row.text = row.text ? *row.text + "\n" + msg : msg;
        }
    row.bodies = bodies.dump();
    // The delay stamp: "YYYY-MM-DDTHH:MM:SS.mmmZ".
    auto stamp = rawAttribute(stanza, "stamp");
    std::tm tm{};
    if (strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) {
        row.timestamp = int64_t{timegm(&tm)} * 1000;
        if (stamp.size() > 20 && stamp[19] == '.') row.timestamp += std::stoi(stamp.substr(20, 3));
    }
    return row;
}

// Inserts rows of `account` in transactions of `window` rows, each on the disk when it commits
// (synchronous FULL): only then may the rows' answers release the server's copies.
class RawOfflineInserter {
  public:
    RawOfflineInserter(SQLite::Database& db, std::string account, size_t window)
        : db_(db),
          account_(std::move(account)),
          window_(window),
          insert_(db, kRawInsertNew),
          index_(db, kRawIndexInsert) {
        db_.exec("PRAGMA synchronous = FULL");
    }
    // True when the row's transaction was committed with it.
    bool add(const RawOfflineRow& row) {
        if (!tx_) tx_.emplace(db_);
        insert_.reset();
        insert_.bind(1, account_);
        insert_.bind(2, row.from);
        insert_.bind(3, row.id);
        insert_.bind(4, row.timestamp);
        insert_.bind(5, row.bodies);
        if (insert_.exec() > 0 && row.text) {
            index_.reset();
            index_.bind(1, db_.getLastInsertRowid());
            index_.bind(2, *row.text);
            index_.exec();
        }
        if (++pending_ < window_) return false;
        finish();
        return true;
    }
    void finish() {
        if (tx_) tx_->commit();
        tx_.reset();
        pending_ = 0;
    }

  private:
    SQLite::Database& db_;
    std::string account_;
    size_t window_;
    SQLite::Statement insert_;
    SQLite::Statement index_;
    std::optional<SQLite::Transaction> tx_;
    size_t pending_ = 0;
};

}  // namespace bench
