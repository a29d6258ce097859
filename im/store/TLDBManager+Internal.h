#pragma once
// What the store's family sources share: the statement handle and small binding helpers.
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <optional>
#include <string>

#include "im/store/TLDBManager.h"

// A prepared statement borrowed from the manager's cache; reset on release so that no read
// transaction stays open behind it.
class TLDBStatement {
  public:
    explicit TLDBStatement(SQLite::Statement& s) : s_(&s) {}
    TLDBStatement(const TLDBStatement&) = delete;
    TLDBStatement& operator=(const TLDBStatement&) = delete;
    ~TLDBStatement() { s_->tryReset(); }
    SQLite::Statement* operator->() const { return s_; }
    SQLite::Statement& operator*() const { return *s_; }

  private:
    SQLite::Statement* s_;
};

namespace tldb {

inline void bindOptional(SQLite::Statement& s, int index, const std::optional<std::string>& v) {
    if (v)
        s.bind(index, *v);
    else
        s.bind(index);
}

inline std::optional<std::string> optionalText(const SQLite::Column& c) {
    if (c.isNull()) return std::nullopt;
    return c.getString();
}

// NULL reads as 0: one call into SQLite per flag.
inline bool flag(const SQLite::Column& c) {
    return c.getInt64() != 0;
}

// The unread message rows counted by account, sender and receiver: what the kept counts
// (TLUnreadCount) hold.
#define TLDB_UNREAD_ROWS_BY_PAIR                                                           \
    "SELECT account, \"from\", \"to\", count(*) FROM TLMessage WHERE isRead = 0 GROUP BY " \
    "account, \"from\", \"to\""

// The message columns in the order readMessageRow() expects.
#define TLDB_MESSAGE_COLUMNS                                                                      \
    "id, account, \"from\", \"to\", messageId, timestamp, groupSenderName, ext, bodies, isRead, " \
    "isAcked, isDelivered, isEncryptedOnServer, isAnonymousChat, isGroup, requireEncryption, "    \
    "deliveryState, hasSetConversation"

// The message columns starting at `first`.
TLMessageRow readMessageRow(const SQLite::Statement& s, int first = 0);
// The same into an existing row, reusing its buffers.
void readMessageRowInto(const SQLite::Statement& s, int first, TLMessageRow& row);
// The same from a statement stepped with SQLite's own calls (a long read: no column handles).
void readMessageRowInto(sqlite3_stmt* s, int first, TLMessageRow& row);

}  // namespace tldb
