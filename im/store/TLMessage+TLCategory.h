#pragma once
// The stored form of a message: the row the store keeps for a TLMessage, and the conversions
// between the two. The conversions touch no database; the store runs them on its queue.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "im/store/TLMessage.h"

// One row of the message table. Optional members are the columns that may hold no value.
struct TLMessageRow {
    int64_t rowId = 0;  // 0 for a row not yet in the store
    std::string account;
    std::string from;
    std::string to;
    std::string messageId;
    int64_t timestamp = 0;
    std::string groupSenderName;
    std::optional<std::string> ext;
    std::string bodies;
    bool isRead = false;
    bool isAcked = false;
    bool isDelivered = false;
    bool isEncryptedOnServer = false;
    bool isAnonymousChat = false;
    bool isGroup = false;
    bool requireEncryption = false;
    std::optional<int32_t> deliveryState;
    bool hasSetConversation = false;
};

namespace TLMessageCategory {

// The JSON text of the bodies array (compact, "messageBodyType" first in each object, "text"
// right after it in a text body); none when it cannot be written.
std::optional<std::string> bodiesText(const TLMessage& message);

// Writes `message` into `oldObject` (or a new row when none is given) for `account`. Columns the
// message leaves alone keep their values: ext when the message has none, deliveryState while it
// is 1. None, with the row untouched, when the bodies cannot be written.
std::optional<TLMessageRow> toManagedObject(const TLMessage& message, const std::string& account,
                                            const std::optional<TLMessageRow>& oldObject);

// A new record from a row; none when the bodies text is not a JSON array. The bodies are built
// from the row's text when first asked for.
std::shared_ptr<TLMessage> createMessageFromObject(const TLMessageRow& row);
// The same for a row whose bodies text is known to be a JSON array (loneTextOfStoredBodies
// answered it): the text is not checked again.
std::shared_ptr<TLMessage> createMessageFromReadableObject(const TLMessageRow& row);

// The text of a stored bodies text that is one text body whose text needed no escaping, as
// bodiesText writes it (most messages): it is read without a JSON parser. None for any other.
std::optional<std::string_view> loneTextOfStoredBodies(std::string_view storedBodies);

inline const std::string& messageIdFromManagedObject(const TLMessageRow& row) {
    return row.messageId;
}

// Stored body objects, one direction each; an unknown kind gives null / none.
nlohmann::ordered_json bodyObject(const ITLMessageBody& body);
std::shared_ptr<ITLMessageBody> bodyFromObject(const nlohmann::ordered_json& object);

}  // namespace TLMessageCategory
