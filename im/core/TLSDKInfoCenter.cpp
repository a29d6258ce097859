/*
 * Holds the log-in's state and the configuration for the process, and obtains access tokens with
 * the stored user name and password. A token request builds its address from the configuration,
 * posts the credentials, stores the token it gets, and saves the log-in details when automatic
 * log-in is on. The waiting variant runs that same path on a second thread, so that its caller can
 * wait on the dispatch clock and stop early. The log-in entries and the centre's own members are
 * guarded by separate mutexes.
 */
#include "im/core/TLSDKInfoCenter.h"

#include <condition_variable>
#include <thread>

#include "im/Utility/network/HttpUtils/HttpUtils.h"
#include "im/core/DirectoryUtils.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Log.h"

using Json = nlohmann::ordered_json;

namespace {

// Takes the place of an unset address or app key, so the URL is still built but visibly names no
// real host or application.
constexpr const char* kNullMarker = "(null)";
constexpr const char* kTokenPath = "token";
constexpr const char* kGrantType = "grant_type";
constexpr const char* kPasswordGrant = "password";
constexpr const char* kAccessToken = "access_token";
constexpr const char* kErrorKey = "error";
constexpr const char* kAutoLoginSetting = "AutoLogin";
constexpr int64_t kTokenTimeoutSeconds = 10;

}  // namespace

// ---- TLLoginInfo ----

std::optional<Json> TLLoginInfo::object(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    // Copied out under the lock, so the caller's value is unaffected by later changes.
    return *it;
}

std::optional<std::string> TLLoginInfo::string(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    // A value of another type is reported just like a missing one, so callers need a single
    // fallback.
    if (it == entries_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void TLLoginInfo::set(const std::string& key, Json value) {
    std::lock_guard lock(mutex_);
    // Null means removal, so this method never stores a null entry.
    if (value.is_null())
        entries_.erase(key);
    else
        entries_[key] = std::move(value);
}

void TLLoginInfo::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
}

void TLLoginInfo::removeAll() {
    std::lock_guard lock(mutex_);
    entries_ = Json::object();
}

void TLLoginInfo::replaceAll(const Json& entries) {
    std::lock_guard lock(mutex_);
    // Cleared before the type check: passing anything but an object leaves the store empty, not
    // unchanged.
    entries_ = Json::object();
    if (!entries.is_object()) return;
    for (const auto& [key, value] : entries.items()) entries_[key] = value;
}

Json TLLoginInfo::snapshot() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

size_t TLLoginInfo::count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// ---- TLSDKInfoCenter ----

TLSDKInfoCenter& TLSDKInfoCenter::sharedInstance() {
    static TLSDKInfoCenter* instance = new TLSDKInfoCenter();  // lives until the process ends
    return *instance;
}

// Building the configuration reads files, so the first use of the shared instance pays for the
// load. The provider below captures `this` and so relies on the instance never being destroyed; it
// looks the name up at each call and thus follows later log-ins.
TLSDKInfoCenter::TLSDKInfoCenter() : configInfo_(std::make_shared<TLSDKConfigInfo>()) {
    // Stored rows and chat folders are keyed by the logged-in user name.
    DirectoryUtils::setUserNameProvider(
        [this] { return loginInfo_.string(kTLLoginInfoUsername).value_or(""); });
}

// The caller's pointer keeps its record alive even if another one is put in place meanwhile.
TLSDKConfigInfoPtr TLSDKInfoCenter::configInfo() const {
    std::lock_guard lock(mutex_);
    return configInfo_;
}

void TLSDKInfoCenter::setConfigInfoForTesting(TLSDKConfigInfoPtr config) {
    std::lock_guard lock(mutex_);
    configInfo_ = std::move(config);
}

void TLSDKInfoCenter::setLoginInfoStore(TLLoginInfoStore store) {
    std::lock_guard lock(mutex_);
    store_ = std::move(store);
}

std::string TLSDKInfoCenter::apiBase() const {
    // Held in a local so that scheme and address come from the same record.
    auto config = configInfo();
    // The configured scheme holds from the start, so the password never travels in clear when
    // HTTPS is configured.
    const char* scheme = config->usingHttps() ? "https://" : "http://";
    return scheme + config->api().value_or(kNullMarker);
}

std::string TLSDKInfoCenter::apiLogin() const {
    std::string appkey = configInfo()->appkey().value_or(kNullMarker);
    for (char& c : appkey)
        if (c == '#') c = '/';
    return apiBase() + "/" + appkey + "/" + kTokenPath;
}

std::optional<Json> TLSDKInfoCenter::_fetchToken(const std::string& username,
                                                 const std::string& password, TLErrorPtr* error,
                                                 std::stop_token stop) {
    HttpUtils::Exchange ex;
    ex.method = platform::net::HttpMethod::Post;
    ex.url = apiLogin();
    ex.parameter = Json{{kGrantType, kPasswordGrant},
                        {kTLLoginInfoUsername, username},
                        {kTLLoginInfoPassword, password}};
    ex.timeout = kTokenTimeoutSeconds;
    // A log-in's request ends at the log-in's deadline, on the dispatch clock, and is sent once:
    // the log-in's back-off asks again, not the REST client.
    ex.timedByStop = stop.stop_possible();
    // Both flags are read from `stop` before it is moved into the exchange below. A default-made
    // token can't be stopped, so such a request keeps the ordinary timeout and retries.
    ex.retry = !ex.timedByStop;
    // A 401 here is the answer itself; asking for a new token would repeat this very request.
    ex.refreshTokenOn401 = false;
    ex.stop = std::move(stop);

    // Starts outside 200 to 299, so a request that sets no status counts as failed.
    int32_t status = 0;
    auto reply = HttpUtils::send(std::move(ex), &status);
    if (status >= 200 && status <= 299) {
        TLSetError(error, nullptr);
        // May be empty even on success; the caller has to look for the token itself.
        return reply;
    }
    std::string description;
    if (reply) {
        // The description stays empty unless the reply carries a text under this key.
        auto it = reply->find(kErrorKey);
        if (it != reply->end() && it->is_string()) description = it->get<std::string>();
    }
    platform::foundation::logger("talvane")->warn("token request failed with status {}", status);
    TLSetError(error, TLError::errorWithCode(static_cast<int64_t>(status), description));
    return std::nullopt;
}

// Returns whatever the server answered. A successful status without a usable token gives a reply
// and no error, and the stored token stays as it was.
std::optional<Json> TLSDKInfoCenter::updateTokenWithError(TLErrorPtr* error, std::stop_token stop) {
    TLErrorPtr fetchError;
    auto reply = _fetchToken(loginInfo_.string(kTLLoginInfoUsername).value_or(""),
                             loginInfo_.string(kTLLoginInfoPassword).value_or(""), &fetchError,
                             std::move(stop));
    if (reply) {
        auto it = reply->find(kAccessToken);
        if (it != reply->end() && it->is_string() && !it->get<std::string>().empty()) {
            loginInfo_.set(kTLLoginInfoToken, it->get<std::string>());
            // Copied under the lock and called outside it, so the callbacks may use methods of
            // this class that take mutex_.
            TLLoginInfoStore store;
            {
                std::lock_guard lock(mutex_);
                store = store_;
            }
            if (store.loadConfigInfo && store.saveLoginInfo) {
                Json settings = store.loadConfigInfo();
                auto autoLogin =
                    settings.is_object() ? settings.find(kAutoLoginSetting) : settings.end();
                // The object test comes first because the iterator means something only for an
                // object. The token was stored above, so the snapshot being saved already includes
                // it.
                if (settings.is_object() && autoLogin != settings.end() &&
                    TLSDKConfigInfo::boolValue(*autoLogin))
                    store.saveLoginInfo(loginInfo_.snapshot());
            }
        }
    }
    TLSetError(error, fetchError);
    return reply;
}

// The transfer blocks on the network, so it gets its own thread while this one waits on the
// dispatch clock for either the reply or the caller's stop.
std::optional<Json> TLSDKInfoCenter::updateTokenWaitingOnTheClock(TLErrorPtr* error,
                                                                  std::stop_token stop) {
    struct Exchange {
        std::mutex mutex;
        std::condition_variable changed;
        bool finished = false;
        std::optional<Json> reply;
        TLErrorPtr error;
    };
    auto exchange = std::make_shared<Exchange>();
    // A source of its own, so the transfer's token can always be stopped. The request is therefore
    // sent once and timed by the stop, even when the caller passed a token that can't be.
    std::stop_source transferStop;
    std::thread transfer([this, exchange, token = transferStop.get_token()] {
        TLErrorPtr e;
        auto reply = updateTokenWithError(&e, token);
        std::lock_guard lock(exchange->mutex);
        exchange->reply = std::move(reply);
        exchange->error = std::move(e);
        exchange->finished = true;
        exchange->changed.notify_all();
    });
    {
        // Must be made before the lock is taken: if the stop was already requested, the callback
        // runs right here and locks the mutex itself. At the end of the block the lock is released
        // first, so a callback still running can finish. Taking the mutex before notifying keeps a
        // wake-up from slipping between the predicate's test and the sleep.
        std::stop_callback wake(stop, [exchange] {
            std::lock_guard lock(exchange->mutex);
            exchange->changed.notify_all();
        });
        std::unique_lock lock(exchange->mutex);
        // No deadline of its own; only the transfer's end or the stop finishes the wait.
        platform::dispatch::clock().waitUntil(
            lock, exchange->changed, platform::dispatch::TimePoint::max(),
            [&] { return exchange->finished || stop.stop_requested(); });
    }
    // A stopped transfer ends at its next look at its stop (50 ms at most).
    transferStop.request_stop();
    // The thread uses `this` and fills the exchange, so it has to be over before returning. The
    // join also makes the unlocked reads below valid, and a reply that arrived despite the stop is
    // still handed back.
    transfer.join();
    TLSetError(error, exchange->error);
    return exchange->reply;
}
