#pragma once
// The service's address forms, with the application key and the domains of the configuration:
//   user   "<appkey>_<username>@<chatDomain>"
//   room   "<appkey>_<groupId>@<groupDomain>", a member in it "<room>/<nickname>".
// Converting back removes only the application key and domain parts (ignoring letter case), so a
// resource after the address survives. Empty input always gives the empty text.
#include "im/core/IUsernameConverter.h"

class TLUsernameConverter : public IUsernameConverter {
  public:
    // The user name of the service's echo robot, and its fixed address.
    static constexpr const char* kEchoRobotUsername = "bot";
    static constexpr const char* kEchoRobotAddress = "echo-robot@robot.talvane";

    std::string username2Key(const std::string& username,
                             const nlohmann::ordered_json& info) override;
    std::string key2Username(const std::string& key, const nlohmann::ordered_json& info) override;
    std::string groupId2Key(const std::string& groupId,
                            const nlohmann::ordered_json& info) override;
    // Empty unless both the group id and the nickname are non-empty.
    std::string groupId2Key(const std::string& groupId, const std::string& nickname,
                            const nlohmann::ordered_json& info) override;
    std::string key2GroupId(const std::string& key, const nlohmann::ordered_json& info) override;
};

// Every occurrence of `part` removed from `text`, comparing ASCII letters without regard to case.
std::string TLRemoveOccurrencesIgnoringCase(const std::string& text, const std::string& part);
