/*
 * Static accessors through which group code reaches the session, the converter and the login data
 * without having them passed in. The two replaceable parts, the manager and the provider of the
 * ignored list, sit in file-level variables under one mutex. Login and configuration values are
 * read afresh from TLSDKInfoCenter at each call.
 */
#include "im/groups/TLGroupContext.h"

#include <mutex>

#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/core/TLGroupErrors.h"
#include "im/core/TLSDKInfoCenter.h"
#include "im/core/TLUsernameConverter.h"

namespace {
std::mutex contextMutex;
XMPPManager* installedManager = nullptr;
std::function<std::vector<std::string>()> ignoredProvider;
}  // namespace

XMPPManager& TLGroupContext::xmppManager() {
    std::lock_guard l(contextMutex);
    // The lock covers only the choice; the reference is used after it is released, so an installed
    // manager has to outlive its users.
    return installedManager ? *installedManager : XMPPManager::sharedInstance();
}

void TLGroupContext::setXMPPManager(XMPPManager* manager) {
    std::lock_guard l(contextMutex);
    installedManager = manager;
}

std::optional<XMPPSessionScope> TLGroupContext::workScope() {
    return xmppManager().workScope();
}

TLResponsePtr TLGroupContext::sessionEndedResponse() {
    static const auto ended = std::make_shared<TLResponseDictionary>(
        TLResponseDictionary{{kTLResponseErrorKey, TLGroupErrors::connectionLost()}});
    return ended;
}

std::shared_ptr<IUsernameConverter> TLGroupContext::usernameConverter() {
    // Stateless: it reads the configuration on every call.
    static const auto converter = std::make_shared<TLUsernameConverter>();
    return converter;
}

std::vector<std::string> TLGroupContext::ignoredGroupIds() {
    std::function<std::vector<std::string>()> provider;
    {
        std::lock_guard l(contextMutex);
        // Copied under the lock and called after it, so a provider that comes back into this class
        // does not block on the mutex.
        provider = ignoredProvider;
    }
    return provider ? provider() : std::vector<std::string>{};
}

void TLGroupContext::setIgnoredGroupIdsProvider(std::function<std::vector<std::string>()> provider) {
    std::lock_guard l(contextMutex);
    ignoredProvider = std::move(provider);
}

std::string TLGroupContext::loginUsername() {
    return TLSDKInfoCenter::sharedInstance().loginInfo().string(kTLLoginInfoUsername).value_or("");
}

std::string TLGroupContext::loginJid() {
    return TLSDKInfoCenter::sharedInstance().loginInfo().string(kTLLoginInfoJid).value_or("");
}

nlohmann::ordered_json TLGroupContext::converterInfo() {
    auto config = TLSDKInfoCenter::sharedInstance().configInfo();
    nlohmann::ordered_json info = nlohmann::ordered_json::object();
    // Without a configuration the key is still present, with an empty string.
    info["appkey"] = config ? config->appkey().value_or("") : std::string();
    return info;
}
