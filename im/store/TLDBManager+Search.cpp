// Searching stored messages: the trigram index names the candidates of a text of three
// characters or more, a scan the others; the literal match on the message decides.
#include <algorithm>
#include <tuple>

#include <sqlite3.h>

#include "im/store/TLDBManager+Internal.h"
#include "im/store/TLImageMessageBody.h"
#include "im/store/TLLocationMessageBody.h"
#include "im/store/TLTextMessageBody.h"
#include "platform/foundation/Ascii.h"

namespace {

// A scan: the cheap substring test on the stored text narrows the rows; the bodies, once read
// into the message, then decide (foundLiterally). The order is made in memory too: the sorter
// would carry every column of every row.
#define TLDB_SEARCH_BODIES " AND instr(lower(bodies), ?2) > 0"

// Three characters or more: the trigram index names the candidates (it folds more letters than
// the literal match, so it never misses one); the literal match on the bodies alone then decides.
// Nearly every candidate holds the text, so a substring test in SQL would only repeat it. The
// candidates come in row id order and each row is read by its id as it comes: no list of them is
// built first, and the account's indexes stay out.
#define TLDB_SEARCH_INDEXED                                                           \
    "SELECT " TLDB_MESSAGE_COLUMNS                                                    \
    " FROM TLMessageText CROSS JOIN TLMessage ON TLMessage.id = TLMessageText.rowid " \
    "WHERE TLMessageText MATCH ?5 AND +account = ?1"

constexpr const char* kSearchIndexed = TLDB_SEARCH_INDEXED;
constexpr const char* kSearchIndexedChatter =
    TLDB_SEARCH_INDEXED " AND (+\"from\" = ?4 OR +\"to\" = ?4)";

constexpr const char* kSearch =
    "SELECT " TLDB_MESSAGE_COLUMNS " FROM TLMessage WHERE account = ?1" TLDB_SEARCH_BODIES;
constexpr const char* kSearchChatter = "SELECT " TLDB_MESSAGE_COLUMNS
                                       " FROM TLMessage WHERE account = ?1 AND (\"from\" = ?4 OR "
                                       "\"to\" = ?4)" TLDB_SEARCH_BODIES;

// The search's own test: the text of a text body or the address of a location body holds
// `needle` (lower case), letters compared in ASCII lower case as SQLite's lower() does.
bool foundLiterally(const TLMessage& message, const std::string& needle) {
    const auto holds = [&](const std::string& text) {
        return platform::foundation::asciiLower(text).find(needle) != std::string::npos;
    };
    for (const auto& body : message.messageBodies()) {
        if (!body) continue;
        if (body->messageBodyType() == TLMessageBodyTypeText &&
            holds(static_cast<const TLTextMessageBody&>(*body).text()))
            return true;
        if (body->messageBodyType() == TLMessageBodyTypeLocation &&
            holds(static_cast<const TLLocationMessageBody&>(*body).address()))
            return true;
    }
    return false;
}

// Characters (not bytes) of a UTF-8 text.
size_t characters(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// The index's query for the criteria: its three-character pieces, each quoted, all required. A
// row holding the criteria holds each piece; the literal check then drops rows that hold the
// pieces apart. Up to 16 pieces spread over a long criteria are enough to narrow the rows.
std::string trigramQuery(const std::string& s) {
    std::vector<size_t> starts;  // byte offset of each character
    for (size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
    starts.push_back(s.size());
    const size_t pieces = starts.size() - 3;  // characters - 2
    const size_t step = pieces > 16 ? (pieces + 15) / 16 : 1;
    std::string query;
    for (size_t p = 0; p < pieces; p += step) {
        if (!query.empty()) query += " AND ";
        query += '"';
        for (size_t i = starts[p]; i < starts[p + 3]; ++i) {
            if (s[i] == '"') query += '"';
            query += s[i];
        }
        query += '"';
    }
    return query;
}

}  // namespace

std::optional<std::vector<std::shared_ptr<TLMessage>>> TLDBManager::searchMessagesWithCriteria(
    const std::string& criteria, const std::string& account, const std::string& chatter) {
    using R = std::optional<std::vector<std::shared_ptr<TLMessage>>>;
    if (criteria.empty() || account.empty()) return std::nullopt;
    std::string escaped;
    try {
        escaped = nlohmann::json(criteria).dump();
    } catch (const nlohmann::json::exception&) {
        return std::vector<std::shared_ptr<TLMessage>>{};  // not UTF-8: no stored text holds it
    }
    escaped = platform::foundation::asciiLower(escaped.substr(1, escaped.size() - 2));
    const std::string needle = platform::foundation::asciiLower(criteria);
    // One pass: each row read into the same buffer becomes its message at once, and only a
    // message that holds the text is kept; the order is made on the kept ones.
    struct Found {
        int64_t timestamp;
        int64_t rowId;
        std::shared_ptr<TLMessage> message;
    };
    auto found = read(
        "searchMessagesWithCriteria", std::optional<std::vector<Found>>{},
        [&]() -> std::optional<std::vector<Found>> {
            const bool indexed = characters(criteria) >= kIndexedSearchLength;
            const char* sql = indexed ? (chatter.empty() ? kSearchIndexed : kSearchIndexedChatter)
                                      : (chatter.empty() ? kSearch : kSearchChatter);
            // Stepped with SQLite's own calls, which read thousands of rows at a fraction of
            // the cost of column handles; made for each search, a small cost beside its rows.
            sqlite3* handle = db_->getHandle();
            sqlite3_stmt* raw = nullptr;
            if (const int rc = sqlite3_prepare_v2(handle, sql, -1, &raw, nullptr); rc != SQLITE_OK)
                throw SQLite::Exception(handle, rc);
            const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> s(raw, &sqlite3_finalize);
            const auto bind = [&](int index, const std::string& value) {
                if (const int rc = sqlite3_bind_text(raw, index, value.data(),
                                                     static_cast<int>(value.size()), SQLITE_STATIC);
                    rc != SQLITE_OK)
                    throw SQLite::Exception(handle, rc);
            };
            bind(1, account);
            if (!chatter.empty()) bind(4, chatter);
            const std::string query = indexed ? trigramQuery(criteria) : std::string();
            if (indexed)
                bind(5, query);
            else
                bind(2, escaped);
            std::vector<Found> kept;
            TLMessageRow row;
            int step = SQLITE_ROW;
            while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
                tldb::readMessageRowInto(raw, 0, row);
                if (!clearings_.empty() && isHidden(row)) continue;
                // A lone text body is tested in its stored text; the message made for a kept
                // row builds its bodies only when its reader asks for them.
                std::shared_ptr<TLMessage> m;
                if (const auto text = TLMessageCategory::loneTextOfStoredBodies(row.bodies)) {
                    if (platform::foundation::asciiLower(*text).find(needle) == std::string::npos)
                        continue;
                    m = TLMessageCategory::createMessageFromReadableObject(row);
                } else {
                    m = TLMessageCategory::createMessageFromObject(row);
                    if (m && !foundLiterally(*m, needle)) continue;
                }
                if (m) kept.push_back({row.timestamp, row.rowId, std::move(m)});
            }
            if (step != SQLITE_DONE) throw SQLite::Exception(handle, step);
            return kept;
        });
    if (!found) return std::nullopt;
    // Rows come in row id order, which is mostly the order of their times already.
    const auto earlier = [](const Found& a, const Found& b) {
        return std::tie(a.timestamp, a.rowId) < std::tie(b.timestamp, b.rowId);
    };
    if (!std::is_sorted(found->begin(), found->end(), earlier))
        std::sort(found->begin(), found->end(), earlier);
    R::value_type result;
    result.reserve(found->size());
    for (auto& f : *found) result.push_back(std::move(f.message));
    return result;
}

bool TLDBManager::_isMatchedMessage(const TLMessage& message, const std::string& criteria) {
    const std::string needle = platform::foundation::asciiLower(criteria);
    auto holds = [&](const std::string& text) {
        return platform::foundation::asciiLower(text).find(needle) != std::string::npos;
    };
    for (const auto& body : message.messageBodies()) {
        if (!body) continue;
        switch (body->messageBodyType()) {
            case TLMessageBodyTypeText:
                if (holds(static_cast<const TLTextMessageBody&>(*body).text())) return true;
                break;
            case TLMessageBodyTypeImage: {
                const auto& image = static_cast<const TLImageMessageBody&>(*body);
                if (holds(image.displayName()) || holds(image.thumbnailDisplayName())) return true;
                break;
            }
            case TLMessageBodyTypeVideo:
            case TLMessageBodyTypeVoice:
            case TLMessageBodyTypeFile:
                if (auto file = std::dynamic_pointer_cast<ITLFileMessageBody>(body);
                    file && holds(file->displayName()))
                    return true;
                break;
            case TLMessageBodyTypeLocation:
                if (holds(static_cast<const TLLocationMessageBody&>(*body).address())) return true;
                break;
            default:
                break;
        }
    }
    return false;
}
