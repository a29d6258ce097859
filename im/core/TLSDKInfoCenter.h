#pragma once
// The process-wide holder of the configuration and of the current account's login information;
// it builds the REST addresses and fetches and refreshes the access token.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "im/core/TLError.h"
#include "im/core/TLSDKConfigInfo.h"

// Login information keys.
inline constexpr const char* kTLLoginInfoUsername = "username";
inline constexpr const char* kTLLoginInfoPassword = "password";
inline constexpr const char* kTLLoginInfoToken = "token";
inline constexpr const char* kTLLoginInfoJid = "jid";
inline constexpr const char* kTLLoginInfoResource = "resource";
inline constexpr const char* kTLLoginInfoLastLoginTime = "LastLoginTime";

// The login information: one dictionary that is never replaced, written from the login's
// thread, the XMPP queue and REST callers, hence guarded.
class TLLoginInfo {
  public:
    std::optional<nlohmann::ordered_json> object(const std::string& key) const;
    // The entry when it is a text.
    std::optional<std::string> string(const std::string& key) const;
    void set(const std::string& key, nlohmann::ordered_json value);
    void remove(const std::string& key);
    void removeAll();
    // Empties the dictionary and fills it with the entries of `entries` (an object).
    void replaceAll(const nlohmann::ordered_json& entries);
    nlohmann::ordered_json snapshot() const;
    size_t count() const;

  private:
    mutable std::mutex mutex_;
    nlohmann::ordered_json entries_ = nlohmann::ordered_json::object();
};

// What the info center needs of the object store: the stored settings dictionary and the
// enciphered save of the login information. Installed by the store at start-up.
struct TLLoginInfoStore {
    std::function<nlohmann::ordered_json()> loadConfigInfo;
    std::function<void(const nlohmann::ordered_json& loginInfo)> saveLoginInfo;
};

class TLSDKInfoCenter {
  public:
    static TLSDKInfoCenter& sharedInstance();
    TLSDKInfoCenter(const TLSDKInfoCenter&) = delete;
    TLSDKInfoCenter& operator=(const TLSDKInfoCenter&) = delete;

    TLSDKConfigInfoPtr configInfo() const;
    TLLoginInfo& loginInfo() { return loginInfo_; }
    // Replaces the entries with those of `loginInfo` (an object; anything else empties it). The
    // dictionary stays the same one, so references to it stay valid.
    void setLoginInfo(const nlohmann::ordered_json& loginInfo) { loginInfo_.replaceAll(loginInfo); }

    // "<scheme>://<api>": https when the configuration says so. An absent api reads "(null)".
    std::string apiBase() const;
    // "<apiBase>/<org>/<app>/token" from the app key "org#app".
    std::string apiLogin() const;

    // Asks the REST service for a token with the password grant. Answers the reply, or none with
    // `error` set to the status (0: no answer, -1: address refused) and the reply's "error" text.
    // A request given a stop (a log-in's) stops (answering none, status 0) soon after `stop` is
    // requested; it has no time-out of its own then (the log-in's deadline stops it) and is sent
    // once, whatever it is answered. Without one, a fault of the service (5xx) is sent again.
    std::optional<nlohmann::ordered_json> _fetchToken(const std::string& username,
                                                      const std::string& password,
                                                      TLErrorPtr* error, std::stop_token stop = {});
    // Fetches a token for the stored account and keeps it in the login information (and in the
    // store when automatic login is on). A 200 without a token keeps the old one, without error.
    std::optional<nlohmann::ordered_json> updateTokenWithError(TLErrorPtr* error,
                                                               std::stop_token stop = {});
    // The same, its exchange on a thread of its own while the caller waits for it on the dispatch
    // clock: a stop (a deadline of that clock among them) ends the wait whatever the transfer is
    // doing. The transfer is stopped and has ended when this returns.
    std::optional<nlohmann::ordered_json> updateTokenWaitingOnTheClock(TLErrorPtr* error,
                                                                       std::stop_token stop);

    void setLoginInfoStore(TLLoginInfoStore store);

    // Tests: runs with another configuration record.
    void setConfigInfoForTesting(TLSDKConfigInfoPtr config);

  private:
    TLSDKInfoCenter();

    mutable std::mutex mutex_;
    TLSDKConfigInfoPtr configInfo_;
    TLLoginInfo loginInfo_;
    TLLoginInfoStore store_;
};
