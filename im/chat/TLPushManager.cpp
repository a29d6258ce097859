/*
 * Carries out the push manager's exchanges with the REST service and keeps their results. The
 * blocking methods do the work; the asynchronous forms queue the same methods on one serial queue
 * and then report to the listeners or to a completion. Registering a device token can queue a
 * bind, and a successful bind feeds the returned user record into both the push options and the
 * ignored-group list. The mutex guards the shared fields only and is released before requests,
 * environment callbacks and listener calls. The asynchronous forms need the manager to be owned by
 * a shared pointer.
 */
#include "im/chat/TLPushManager.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>

#include "im/Utility/network/HttpUtils/HttpUtils.h"
#include "im/core/TLErrorCodes.h"
#include "im/core/TLSDKInfoCenter.h"
#include "im/store/TLDBManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/Numbers.h"

namespace {

using Json = nlohmann::ordered_json;
using platform::dispatch::Queue;

// Takes the place of a missing host, app key or user name, so the address functions return a
// complete string even without a configuration or login.
constexpr const char* kNullMarker = "(null)";
constexpr const char* kDuplicateDevice = "duplicate_unique_property_exists";
constexpr const char* kDeviceModel = "ios";
// The platform's launch-options key for a remote notification's payload.
constexpr const char* kLaunchRemoteNotificationKey =
    "UIApplicationLaunchOptionsRemoteNotificationKey";

std::shared_ptr<spdlog::logger> log() {
    return platform::foundation::logger("talvane.push");
}

TLSDKConfigInfoPtr config() {
    return TLSDKInfoCenter::sharedInstance().configInfo();
}

// Reads the login information at each call, so a token refreshed between two sends is picked up. A
// missing key gives an empty string.
std::string loginString(const char* key) {
    return TLSDKInfoCenter::sharedInstance().loginInfo().string(key).value_or("");
}

std::string systemVersion() {
    utsname u{};
    return uname(&u) == 0 ? std::string(u.release) : std::string();
}

// Gives an empty string when there is no reply, the reply is not an object, or its "error" is not
// text, so callers can compare or forward it without checks.
std::string errorText(const std::optional<Json>& reply) {
    if (reply && reply->is_object()) {
        auto it = reply->find("error");
        if (it != reply->end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

// A status still at its initial 0, as when no reply came, counts as failure.
bool isSuccess(int32_t status) {
    return status >= 200 && status <= 299;
}

// The length test must come first, as the comparison reads as many characters of `text` as the
// prefix has. The casts are needed because `tolower` is undefined for negative `char` values.
bool startsWithIgnoringCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// Accepts a number in whatever JSON type it arrives. Floating-point values are saturated instead
// of cast, since casting one outside the range of the integer is undefined. Null, arrays and
// objects give 0, which is also how an absent key ends up when the caller substitutes a null.
int64_t integerOf(const Json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_float()) return platform::foundation::saturatedInt64(v.get<double>());
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) return TLSDKConfigInfo::integerValue(v);
    return 0;
}

// Counterpart of `integerOf` for switches: any non-zero number is true, so 1 and 0.5 both are, and
// null, arrays and objects are false.
bool boolOf(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) return TLSDKConfigInfo::boolValue(v);
    return false;
}

Queue queueOrMain(const std::optional<Queue>& q) {
    return q ? *q : Queue::main();
}

}  // namespace

std::shared_ptr<TLPushManager> TLPushManager::sharedInstance() {
    // The language makes this initialisation run once even when threads race for it. The instance
    // must come from `make_shared`, because the asynchronous forms call `shared_from_this`.
    static std::shared_ptr<TLPushManager> instance = std::make_shared<TLPushManager>();
    return instance;
}

TLPushManager::TLPushManager(Environment environment) {
    // Runs even for an empty environment, since it fills in the defaults that the other methods
    // call without testing.
    setEnvironment(std::move(environment));
    registerNotifications();
}

TLPushManager::~TLPushManager() {
    unregisterNotifications();
}

// Fills each empty callback first, so none stored in `env_` is ever empty. The new environment
// replaces the old one as a whole: a callback left out goes back to its default and does not keep
// the one installed before.
void TLPushManager::setEnvironment(Environment environment) {
    if (!environment.isLoggedIn) environment.isLoggedIn = [] { return false; };
    if (!environment.loadIgnoredGroupIds) {
        environment.loadIgnoredGroupIds = [](const std::string& account) {
            return TLDBManager::sharedInstance()->loadIgnoredGroupIdsForAccount(account);
        };
    }
    if (!environment.saveIgnoredGroupIds) {
        environment.saveIgnoredGroupIds = [](const Json& ids, const std::string& account) {
            return TLDBManager::sharedInstance()->saveIgnoredGroupIds(ids, account);
        };
    }
    std::lock_guard lock(mutex_);
    env_ = std::move(environment);
}

// --- listeners ----------------------------------------------------------------------------------

void TLPushManager::addDelegate(const std::shared_ptr<TLPushManagerDelegate>& delegate,
                                std::optional<Queue> queue) {
    if (!delegate) return;
    std::lock_guard lock(mutex_);
    // Registrations are not checked for duplicates: a listener added twice is called twice, each
    // time on the queue of that registration.
    listeners_.push_back({delegate, queueOrMain(queue)});
}

void TLPushManager::removeDelegate(const std::shared_ptr<TLPushManagerDelegate>& delegate) {
    if (!delegate) return;
    std::lock_guard lock(mutex_);
    // Drops every registration of this listener and, in the same pass, those whose listener no
    // longer exists.
    std::erase_if(listeners_, [&](const Listener& l) {
        auto d = l.delegate.lock();
        return !d || d == delegate;
    });
}

std::vector<Queue> TLPushManager::queuesOf(const TLPushManagerDelegate* delegate) const {
    std::lock_guard lock(mutex_);
    std::vector<Queue> queues;
    for (const auto& l : listeners_) {
        auto d = l.delegate.lock();
        if (d && d.get() == delegate) queues.push_back(l.queue);
    }
    return queues;
}

void TLPushManager::notify(std::function<void(TLPushManagerDelegate&)> call) {
    // The list is copied so that the lock is free while calls are queued. Each call takes the weak
    // pointer only when it runs, so a listener destroyed in the meantime is skipped. One that was
    // removed but still lives can still get a call queued before its removal.
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(mutex_);
        listeners = listeners_;
    }
    for (const auto& l : listeners) {
        l.queue.async([weak = l.delegate, call] {
            if (auto d = weak.lock()) call(*d);
        });
    }
}

// --- addresses ----------------------------------------------------------------------------------

std::string TLPushManager::apiBase() const {
    return std::string(config()->usingHttps() ? "https://" : "http://") +
           config()->api().value_or(kNullMarker);
}

std::string TLPushManager::apiRegisterDevice() const {
    std::string appkey = config()->appkey().value_or(kNullMarker);
    // The two halves of the key become path segments: "a#b" gives "/a/b/devices". Left in place,
    // the '#' would start the URL's fragment.
    std::replace(appkey.begin(), appkey.end(), '#', '/');
    return apiBase() + "/" + appkey + "/devices";
}

std::string TLPushManager::usersAddress(const std::string& username) const {
    std::string appkey = config()->appkey().value_or(kNullMarker);
    std::replace(appkey.begin(), appkey.end(), '#', '/');
    // The name is encoded because it forms one path segment, where a character such as '/' would
    // change the address.
    return apiBase() + "/" + appkey + "/users/" +
           (username.empty() ? std::string(kNullMarker) : platform::net::urlEncode(username));
}

std::string TLPushManager::apiBindDevice() const {
    return usersAddress(loginString(kTLLoginInfoUsername));
}

std::string TLPushManager::apiUnbindDevice() const {
    return apiBindDevice();
}

std::string TLPushManager::ignoreGroupPushNotificationUri() const {
    return apiBindDevice();
}

std::string TLPushManager::hexString(const std::vector<uint8_t>& data) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (uint8_t b : data) {
        // High half first, so 0x0f becomes "0f" and each byte keeps its leading zero.
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// --- device -------------------------------------------------------------------------------------

bool TLPushManager::registerDeviceToken(const std::vector<uint8_t>& tokenData, TLErrorPtr* error) {
    // The token is compared and stored as text. If it equals the one saved by an earlier success,
    // no request is made and the result is true; an empty token sends nothing and gives false.
    const std::string token = hexString(tokenData);
    auto& defaults = platform::foundation::UserDefaults::standard();
    const std::string stored = defaults.string(kDeviceTokenKey).value_or("");
    bool result = false;
    {
        std::lock_guard lock(mutex_);
        deviceToken_ = stored;
    }
    if (!token.empty() && token == stored) {
        TLSetError(error, nullptr);
        result = true;
    } else {
        {
            std::lock_guard lock(mutex_);
            // Set before the request and kept when it fails, so a later bind works with the newest
            // token even if the registration was refused.
            deviceToken_ = token;
        }
        if (!token.empty()) {
            Json body = {{"model", kDeviceModel},
                         {"name", token},
                         {"token", token},
                         {"sdk_version", config()->sdkVersion().value_or("")},
                         {"os_version", systemVersion()}};
            int32_t status = 0;
            auto reply = HttpUtils::httpPost(apiRegisterDevice(), {}, body, std::string(), &status,
                                             -1, false);
            // A 400 that names the duplicate error means the service already has this device, so
            // it is treated as a success. Any other 400 is a failure.
            if (isSuccess(status) || (status == 400 && errorText(reply) == kDuplicateDevice)) {
                TLSetError(error, nullptr);
                // Saved only after success. A token that failed is therefore not found here next
                // time and is sent again.
                defaults.set(kDeviceTokenKey, token);
                defaults.synchronize();
                result = true;
            } else {
                TLSetError(error, TLErrors::unableToRegisterDevice(status));
            }
        }
    }
    bool bind = false;
    std::function<bool()> isLoggedIn;
    {
        std::lock_guard lock(mutex_);
        // The bind does not depend on the result above: it needs only a token delivered by the
        // system and no bind in force or under way.
        bind = isPushReady_ && !isBindDevice_;
        isLoggedIn = env_.isLoggedIn;
    }
    // The login check is foreign code and runs without the lock, so it may call back into the
    // manager. The bind is queued, not run here; when this method itself runs on the queue, the
    // bind starts after the current job.
    if (bind && isLoggedIn()) asyncBindDevice();
    return result;
}

void TLPushManager::asyncRegisterDeviceToken(const std::vector<uint8_t>& tokenData) {
    auto self = shared_from_this();
    // The captured `self` keeps the manager alive until the job has run.
    queue_.async([self, tokenData] {
        TLErrorPtr error;
        self->registerDeviceToken(tokenData, &error);
        self->notify([tokenData, error](TLPushManagerDelegate& d) {
            d.didRegisterDeviceWithToken(tokenData, error);
        });
    });
}

void TLPushManager::asyncRegisterDeviceToken(const std::vector<uint8_t>& tokenData,
                                             RegisterCompletion completion,
                                             std::optional<Queue> queue) {
    auto self = shared_from_this();
    // This form answers only its completion; the listeners hear nothing of the registration. The
    // completion is sent to the caller's queue so that it does not hold up the push queue.
    queue_.async([self, tokenData, completion, queue] {
        TLErrorPtr error;
        self->registerDeviceToken(tokenData, &error);
        if (completion)
            queueOrMain(queue).async(
                [completion, tokenData, error] { completion(tokenData, error); });
    });
}

std::optional<Json> TLPushManager::userRecord(const std::optional<Json>& reply) {
    // The record is the last element of "entities": a reply with [x, y] gives y. Any other shape
    // gives none, and callers decide what that means for them.
    if (!reply || !reply->is_object()) return std::nullopt;
    auto it = reply->find("entities");
    if (it == reply->end() || !it->is_array() || it->empty() || !it->back().is_object())
        return std::nullopt;
    return it->back();
}

std::optional<Json> TLPushManager::putUser(const std::string& username, const Json& body,
                                           const std::optional<std::string>& token, int32_t* status,
                                           std::stop_token stop) {
    HttpUtils::Exchange put;
    put.method = platform::net::HttpMethod::Put;
    put.url = usersAddress(username);
    put.parameter = body;
    put.retry = true;
    put.stop = stop;
    auto send = [&] {
        // Read inside the lambda, at each send, so the second attempt carries the refreshed token
        // and not the one just refused.
        put.credential = token ? *token : loginString(kTLLoginInfoToken);
        return HttpUtils::send(put, status);
    };
    auto reply = send();
    // The REST client refreshed once already; the service may still hold the old token.
    if (*status == 401 && !token && !stop.stop_requested()) {
        TLErrorPtr refreshError;
        TLSDKInfoCenter::sharedInstance().updateTokenWithError(&refreshError, stop);
        // If the refresh fails, the first reply and its 401 stay in place and reach the caller. If
        // it succeeds, the second send overwrites both.
        if (!refreshError) reply = send();
    }
    return reply;
}

bool TLPushManager::bindDeviceWithError(TLErrorPtr* error) {
    std::string token;
    OptionsPtr options;
    {
        std::lock_guard lock(mutex_);
        // Set before the exchange so that a token registration running meanwhile does not queue a
        // second bind. `finish` then replaces it with the real outcome, which is why every return
        // below goes through it.
        isBindDevice_ = true;
        token = deviceToken_;
        // Copying the pointer is enough: the options behind it are never changed in place, so they
        // can be read after the lock is released.
        options = pushOptions_;
    }
    auto finish = [&](bool result) {
        // Takes the mutex itself, so it must not be called where the lock is already held.
        std::lock_guard lock(mutex_);
        isBindDevice_ = result;
        return result;
    };
    if (token.empty()) {
        TLSetError(error, TLErrors::noDeviceToken());
        return finish(false);
    }
    const std::string certName = config()->apnsCertName().value_or("");
    if (certName.empty()) {
        TLSetError(error, TLErrors::noApnsCertificateName());
        return finish(false);
    }
    Json body = {{"device_token", token}, {"notifier_name", certName}};
    // An unset or empty nickname is left out of the request.
    if (options->nickname && !options->nickname->empty()) body["nickname"] = *options->nickname;
    int32_t status = 0;
    auto reply = putUser(loginString(kTLLoginInfoUsername), body, std::nullopt, &status);
    if (!isSuccess(status)) {
        // The HTTP status itself becomes the error code, with the service's "error" text as the
        // description.
        TLSetError(error, TLError::errorWithCode(status, errorText(reply)));
        return finish(false);
    }
    TLSetError(error, nullptr);
    auto record = userRecord(reply);
    // A successful reply without a usable record is still a successful bind. The two calls then
    // differ: this one resets the display style and the do-not-disturb switch, the next leaves the
    // groups alone.
    setPushNotificationOptionsWithDict(record);
    _updateIgnoredGroupList(record);
    return finish(true);
}

void TLPushManager::asyncBindDevice() {
    auto self = shared_from_this();
    queue_.async([self] {
        TLErrorPtr error;
        self->bindDeviceWithError(&error);
        self->notify([error](TLPushManagerDelegate& d) { d.didBindDeviceWithError(error); });
    });
}

void TLPushManager::asyncBindDeviceWithCompletion(Completion completion,
                                                  std::optional<Queue> queue) {
    auto self = shared_from_this();
    queue_.async([self, completion, queue] {
        TLErrorPtr error;
        self->bindDeviceWithError(&error);
        if (completion) queueOrMain(queue).async([completion, error] { completion(error); });
    });
}

bool TLPushManager::unbindDevice(const std::string& username, const std::string& token,
                                 TLErrorPtr* error) {
    {
        std::lock_guard lock(mutex_);
        // Cleared before the request and not restored if it fails, so the next token registration
        // is free to bind again.
        isBindDevice_ = false;
    }
    Json body = {{"device_token", ""}, {"notifier_name", ""}};
    int32_t status = 0;
    // Passing the token makes `putUser` use exactly this one, with no refresh of the login after a
    // 401.
    auto reply = putUser(username, body, token, &status);
    if (!isSuccess(status)) {
        TLSetError(error, TLError::errorWithCode(status, errorText(reply)));
        return false;
    }
    TLSetError(error, nullptr);
    return true;
}

bool TLPushManager::unbindDeviceWithError(TLErrorPtr* error) {
    {
        std::lock_guard lock(mutex_);
        isBindDevice_ = false;
    }
    Json body = {{"device_token", ""}, {"notifier_name", ""}};
    int32_t status = 0;
    // Without a token of its own this request uses the login's and, unlike `unbindDevice`, may
    // refresh it and try again after a 401.
    auto reply = putUser(loginString(kTLLoginInfoUsername), body, std::nullopt, &status);
    if (!isSuccess(status)) {
        TLSetError(error, TLError::errorWithCode(status, errorText(reply)));
        return false;
    }
    TLSetError(error, nullptr);
    return true;
}

void TLPushManager::asyncUnbindDevice() {
    auto self = shared_from_this();
    queue_.async([self] {
        TLErrorPtr error;
        self->unbindDeviceWithError(&error);
        self->notify([error](TLPushManagerDelegate& d) { d.didUnbindDeviceWithError(error); });
    });
}

void TLPushManager::asyncUnbindDeviceWithCompletion(Completion completion,
                                                    std::optional<Queue> queue) {
    auto self = shared_from_this();
    queue_.async([self, completion, queue] {
        TLErrorPtr error;
        self->unbindDeviceWithError(&error);
        if (completion) queueOrMain(queue).async([completion, error] { completion(error); });
    });
}

bool TLPushManager::hasRegisteredDevice() const {
    // Looks at the saved token, not at `deviceToken_`, so it can be true right after a restart,
    // when no registration has yet run in this process.
    auto stored = platform::foundation::UserDefaults::standard().string(kDeviceTokenKey);
    return stored && !stored->empty();
}

bool TLPushManager::isPushReady() const {
    std::lock_guard lock(mutex_);
    return isPushReady_;
}

std::string TLPushManager::deviceToken() const {
    std::lock_guard lock(mutex_);
    return deviceToken_;
}

bool TLPushManager::isBindDevice() const {
    std::lock_guard lock(mutex_);
    return isBindDevice_;
}

// --- application events -------------------------------------------------------------------------

void TLPushManager::applicationDidFinishLaunchingWithOptions(const Json& options) {
    if (!options.is_object()) return;
    auto it = options.find(kLaunchRemoteNotificationKey);
    // A notification that started the application takes the same path to the listeners as one
    // received while it runs.
    if (it != options.end() && !it->is_null()) didReceiveRemoteNotification(*it);
}

void TLPushManager::didRegisterForRemoteNotificationsWithDeviceToken(const std::string& token) {
    // Hexadecimal text back to the system's bytes; anything else is taken as the bytes.
    std::vector<uint8_t> data;
    // Checking every character first means the conversion below cannot throw: "0aff" gives the
    // bytes 0x0a and 0xff. An odd length or one other character makes the whole text count as raw
    // bytes, and an empty text gives no bytes.
    bool hex = token.size() % 2 == 0 && std::all_of(token.begin(), token.end(), [](char c) {
                   return std::isxdigit(static_cast<unsigned char>(c)) != 0;
               });
    if (hex) {
        for (size_t i = 0; i < token.size(); i += 2)
            data.push_back(static_cast<uint8_t>(std::stoi(token.substr(i, 2), nullptr, 16)));
    } else {
        data.assign(token.begin(), token.end());
    }
    didRegisterForRemoteNotificationsWithDeviceToken(data);
}

void TLPushManager::didRegisterForRemoteNotificationsWithDeviceToken(
    const std::vector<uint8_t>& tokenData) {
    {
        std::lock_guard lock(mutex_);
        // Must be set before the registration is queued, because `registerDeviceToken` reads it to
        // decide whether to bind.
        isPushReady_ = true;
    }
    asyncRegisterDeviceToken(tokenData);
}

void TLPushManager::didFailToRegisterForRemoteNotificationsWithError(const TLErrorPtr& error) {
    {
        std::lock_guard lock(mutex_);
        // From now on a token registration no longer starts a bind by itself, until the system
        // delivers a token again.
        isPushReady_ = false;
    }
    notify(
        [error](TLPushManagerDelegate& d) { d.didRegisterDeviceWithToken(std::nullopt, error); });
}

void TLPushManager::didReceiveRemoteNotification(const Json& payload) {
    notify([payload](TLPushManagerDelegate& d) { d.didReceiveRemoteNotification(payload); });
}

void TLPushManager::didReceiveRemoteNotification(const Json& payload, std::function<void(int)>) {
    didReceiveRemoteNotification(payload);
}

// --- options and ignored groups -----------------------------------------------------------------

TLPushManager::OptionsPtr TLPushManager::pushNotificationOptions() const {
    std::lock_guard lock(mutex_);
    return pushOptions_;
}

void TLPushManager::setNickname(const std::string& nickname) {
    auto self = shared_from_this();
    queue_.async([self, nickname] {
        // The lock spans both the copy and the replacement, so a write from another thread cannot
        // fall between them and be lost. Readers holding the previous options keep them unchanged.
        std::lock_guard lock(self->mutex_);
        auto options = std::make_shared<TLPushNotificationOptions>(*self->pushOptions_);
        options->nickname = nickname;
        self->pushOptions_ = std::move(options);
    });
}

TLPushManager::OptionsPtr TLPushManager::updateServerPushNotification(const OptionsPtr& options,
                                                                      TLErrorPtr* error,
                                                                      std::stop_token stop) {
    if (!options) {
        TLSetError(error, TLErrors::noPushOptions());
        return pushNotificationOptions();
    }
    Json body = {{"notification_no_disturbing", options->noDisturbing}};
    // The hours are sent only while do-not-disturb is on; when it is off the request leaves them
    // out.
    if (options->noDisturbing) {
        body["notification_no_disturbing_start"] = options->noDisturbingStartH;
        body["notification_no_disturbing_end"] = options->noDisturbingEndH;
    }
    if (options->nickname && !options->nickname->empty()) body["nickname"] = *options->nickname;
    body["notification_display_style"] = options->displayStyle;
    int32_t status = 0;
    auto reply = putUser(loginString(kTLLoginInfoUsername), body, std::nullopt, &status, stop);
    if (!isSuccess(status)) {
        TLSetError(error, TLError::errorWithCode(status, errorText(reply)));
        // A refused request gives null and leaves the stored options as they were, while a call
        // without options gives the current ones.
        return nullptr;
    }
    // The answer is built from the service's reply over the stored options, not from the `options`
    // passed in, so it can differ from what was asked.
    return setPushNotificationOptionsWithDict(userRecord(reply));
}

TLPushManager::OptionsPtr TLPushManager::setPushNotificationOptionsWithDict(
    const std::optional<Json>& record) {
    std::lock_guard lock(mutex_);
    // Starts from the current options, so a field the record does not touch keeps its value.
    auto options = std::make_shared<TLPushNotificationOptions>(*pushOptions_);
    auto& o = *options;
    // Anything but an object becomes an empty one, because `value` below throws on other JSON
    // types.
    const Json r = record && record->is_object() ? *record : Json::object();
    auto nickname = r.find("nickname");
    // An empty nickname from the service does not erase the one already held.
    if (nickname != r.end() && nickname->is_string() && !nickname->get<std::string>().empty())
        o.nickname = nickname->get<std::string>();
    // These two are always overwritten: an absent key becomes null, which gives style 0 and
    // do-not-disturb off.
    o.displayStyle = static_cast<int32_t>(integerOf(r.value("notification_display_style", Json())));
    o.noDisturbing = boolOf(r.value("notification_no_disturbing", Json()));
    // Pairs each key with the field it fills, and unlike the two values above an absent key leaves
    // its field alone. A record with a start of 22 and no end sets the start hour to 22 and keeps
    // the old end.
    const std::pair<const char*, uint64_t TLPushNotificationOptions::*> hours[] = {
        {"notification_no_disturbing_start", &TLPushNotificationOptions::noDisturbingStartH},
        {"notification_no_disturbing_startM", &TLPushNotificationOptions::noDisturbingStartM},
        {"notification_no_disturbing_end", &TLPushNotificationOptions::noDisturbingEndH},
        {"notification_no_disturbing_endM", &TLPushNotificationOptions::noDisturbingEndM},
    };
    for (const auto& [key, field] : hours) {
        if (r.contains(key)) o.*field = static_cast<uint64_t>(integerOf(r.at(key)));
    }
    pushOptions_ = std::move(options);
    return pushOptions_;
}

std::vector<std::string> TLPushManager::ignoredGroupList() const {
    std::lock_guard lock(mutex_);
    return ignoredGroupList_;
}

void TLPushManager::_updateIgnoredGroupList(const std::optional<Json>& record) {
    // Without a record the list stays as it is; a record that names no ignored group empties it.
    if (!record || !record->is_object()) return;
    const size_t prefix = std::string(kIgnorePrefix).size();
    std::vector<std::string> ids;
    Json list = Json::array();
    for (const auto& [key, value] : record->items()) {
        // Only keys that begin with the prefix name a group.
        if (!startsWithIgnoringCase(key, kIgnorePrefix) || !boolOf(value)) continue;
        // Cut by length, so it works whatever the case of the prefix. With
        // "notification_ignore_42" true and "notification_ignore_7" false, the list becomes just
        // "42".
        ids.push_back(key.substr(prefix));
        list.push_back(ids.back());
    }
    Environment env;
    {
        std::lock_guard lock(mutex_);
        ignoredGroupList_ = ids;
        // Copied so that the save below, which may be slow, runs without the lock.
        env = env_;
    }
    const std::string account = loginString(kTLLoginInfoUsername);
    // With no account name there is nothing to save under, and only the list in memory changes. A
    // failed save is logged and does not undo that change.
    if (!account.empty() && !env.saveIgnoredGroupIds(list, account))
        log()->warn("ignored groups not saved");
}

std::optional<std::vector<std::string>> TLPushManager::ignoreGroupPushNotification(
    const std::string& groupId, bool isIgnore, TLErrorPtr* error) {
    // The group id becomes part of the key, in the form that `_updateIgnoredGroupList` takes apart
    // again when the reply comes back.
    Json body = {{std::string(kIgnorePrefix) + groupId, isIgnore}};
    int32_t status = 0;
    auto reply = putUser(loginString(kTLLoginInfoUsername), body, std::nullopt, &status);
    if (!isSuccess(status)) {
        TLSetError(error, TLErrors::pushSwitchFailed(status));
        return std::nullopt;
    }
    auto record = userRecord(reply);
    if (!record) return std::nullopt;
    _updateIgnoredGroupList(record);
    TLSetError(error, nullptr);
    // Returns the whole list as taken from the reply, not just the group that was switched.
    return ignoredGroupList();
}

void TLPushManager::asyncIgnoreGroupPushNotification(const std::string& groupId, bool isIgnore) {
    auto self = shared_from_this();
    queue_.async([self, groupId, isIgnore] {
        TLErrorPtr error;
        auto list = self->ignoreGroupPushNotification(groupId, isIgnore, &error);
        self->notify([list, error](TLPushManagerDelegate& d) {
            d.didIgnoreGroupPushNotification(list, error);
        });
    });
}

void TLPushManager::asyncIgnoreGroupPushNotification(const std::string& groupId, bool isIgnore,
                                                     IgnoreCompletion completion,
                                                     std::optional<Queue> queue) {
    auto self = shared_from_this();
    queue_.async([self, groupId, isIgnore, completion, queue] {
        TLErrorPtr error;
        // `list` is none after a failed request, which tells the receiver a failure from a success
        // that leaves no group ignored.
        auto list = self->ignoreGroupPushNotification(groupId, isIgnore, &error);
        if (completion)
            queueOrMain(queue).async([completion, list, error] { completion(list, error); });
    });
}

void TLPushManager::loadIgnoredGroupIdsForAccount(const std::string& account) {
    Environment env;
    {
        std::lock_guard lock(mutex_);
        env = env_;
    }
    // The store is read before the lock is taken, on a copy of the callbacks.
    auto stored = env.loadIgnoredGroupIds(account);
    std::vector<std::string> ids;
    // A missing or malformed entry gives an empty list, and elements that are not text are
    // skipped. The result replaces the list in memory, so groups of a previous account do not stay
    // behind.
    if (stored && stored->is_array()) {
        for (const auto& id : *stored)
            if (id.is_string()) ids.push_back(id.get<std::string>());
    }
    std::lock_guard lock(mutex_);
    ignoredGroupList_ = std::move(ids);
}
