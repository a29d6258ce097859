#pragma once
// What the group workers use of the rest of the messaging client: the XMPP session manager whose
// stream their rooms run on, the address converter, the logged-in user, and the push manager's
// list of groups whose pushes are ignored. The process's session and converter by default; the
// chat manager installs the ignored list, tests install a session of their own.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "im/Utility/IMCommon/XMPPManager/XMPPSessionScope.h"
#include "im/core/IUsernameConverter.h"
#include "im/core/TLSemaphoreTracker.h"

class XMPPManager;

class TLGroupContext {
  public:
    static XMPPManager& xmppManager();
    static void setXMPPManager(XMPPManager* manager);  // null: the process's one
    // The scope group work started now belongs to (XMPPManager::workScope of that session).
    static std::optional<XMPPSessionScope> workScope();
    // What a wait of that work answers when the work ends: the connection lost.
    static TLResponsePtr sessionEndedResponse();

    static std::shared_ptr<IUsernameConverter> usernameConverter();

    static std::vector<std::string> ignoredGroupIds();
    static void setIgnoredGroupIdsProvider(std::function<std::vector<std::string>()> provider);

    // The "username" and "jid" entries of the login information ("" when absent).
    static std::string loginUsername();
    static std::string loginJid();

    // The converter's "info" argument: {"appkey": the configured application key}.
    static nlohmann::ordered_json converterInfo();
};
