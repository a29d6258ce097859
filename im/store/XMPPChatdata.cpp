/*
 * Joins addresses, raw message, chat id and three flags (as 0 or 1) into one line; the timestamp,
 * anonymity and receiving fields are left out.
 */
#include "im/store/XMPPChatdata.h"

std::string XMPPChatdata::description() const {
    return "{xmpp chatdata--fromjid:" + fromJid_ + ", tojid:" + toJid_ +
           ", raw message:" + rawMessage_ + ", chatid:" + chatId_ +
           ", isGroup:" + std::to_string(isGroup_ ? 1 : 0) + ", groupSenderJid:" + groupSenderJid_ +
           ", isEncrypted:" + std::to_string(isEncrypted_ ? 1 : 0) +
           ", isOfflineMessage:" + std::to_string(offlineMessage_ ? 1 : 0) + "}";
}
