/*
 * Builds and splits the chatter name of an anonymous member. The two methods undo each other as
 * long as neither part contains the separator. Neither keeps any state, so they can be called in
 * any order.
 */
#include "im/chat/TLAnonymousHelper.h"

namespace {
constexpr const char* kSeparator = "__";
}

std::string TLAnonymousHelper::generateChatterWithGroupID(const std::string& groupId,
                                                          const std::string& anonymousNick) {
    return groupId + kSeparator + anonymousNick;
}

void TLAnonymousHelper::parseAnonymousChatter(const std::optional<std::string>& chatter,
                                              std::optional<std::string>* outGroupID,
                                              std::string* outAnonymousNick) {
    std::optional<std::string> groupId;
    std::string nick;
    if (chatter) {
        const std::string sep = kSeparator;
        size_t start = 0;
        size_t at = chatter->find(sep);
        groupId = chatter->substr(0, at);
        // For "g__a__b" the id is "g" and the loop adds "a", then "b", giving the nickname "ab".
        while (at != std::string::npos) {
            start = at + sep.size();
            at = chatter->find(sep, start);
            nick +=
                chatter->substr(start, at == std::string::npos ? std::string::npos : at - start);
        }
    }
    if (outGroupID) *outGroupID = groupId;
    if (outAnonymousNick) *outAnonymousNick = nick;
}
