#pragma once
// Maps user names and group ids of the application to the XMPP addresses of the messaging service
// and back. `info` is reserved for converters that need more than the configuration.
#include <string>

#include <nlohmann/json.hpp>

class IUsernameConverter {
  public:
    virtual ~IUsernameConverter() = default;
    virtual std::string username2Key(const std::string& username,
                                     const nlohmann::ordered_json& info) = 0;
    virtual std::string key2Username(const std::string& key,
                                     const nlohmann::ordered_json& info) = 0;
    virtual std::string groupId2Key(const std::string& groupId,
                                    const nlohmann::ordered_json& info) = 0;
    virtual std::string groupId2Key(const std::string& groupId, const std::string& nickname,
                                    const nlohmann::ordered_json& info) = 0;
    virtual std::string key2GroupId(const std::string& key, const nlohmann::ordered_json& info) = 0;
};
