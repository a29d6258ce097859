#pragma once
// The chatter name of an anonymous group member: "<groupId>__<nickname>".
#include <optional>
#include <string>

class TLAnonymousHelper {
  public:
    TLAnonymousHelper() = delete;

    static std::string generateChatterWithGroupID(const std::string& groupId,
                                                  const std::string& anonymousNick);
    // Splits at every "__": the first piece is the group id, the others joined without separator
    // are the nickname ("" with one piece). No chatter gives no group id and "". Each result is
    // written only when its pointer is given.
    static void parseAnonymousChatter(const std::optional<std::string>& chatter,
                                      std::optional<std::string>* outGroupID,
                                      std::string* outAnonymousNick);
};
