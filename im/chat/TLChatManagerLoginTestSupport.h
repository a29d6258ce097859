#pragma once
// The log-in tests' fixture: a chat manager over the test doubles, with a look at what its store
// keeps of the last session.
#include <optional>

#include "im/chat/TLChatManagerTestSupport.h"

namespace chattest {

class LoginTest : public ChatManagerTest {
  public:
    std::optional<Json> storedLoginInfo() { return ownStore()->loadLoginInfo(); }
    std::optional<bool> storedAutoLogin() {
        auto config = ownStore()->loadConfigInfo();
        if (!config || !config->contains("AutoLogin")) return std::nullopt;
        return (*config)["AutoLogin"].get<bool>();
    }
    // A previous session of "me" whose login information and auto-login are stored.
    void storePreviousSession() {
        ownStore()->saveLoginInfo(
            Json{{"username", "me"}, {"password", "secret"}, {"token", "old"}});
        ownStore()->saveConfigInfo(Json{{"AutoLogin", true}});
    }
};

}  // namespace chattest
