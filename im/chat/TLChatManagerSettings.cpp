/*
 * Holds the chat manager's switches and push nickname in memory under one mutex, and mirrors all
 * but the delivery notification switch into the stored dictionary through updateStored. With an
 * account logged in, a setter goes outward first, to the store or the push service, and memory
 * follows only on success. The environment's functions are called with the mutex released, so they
 * may come back into these methods.
 */
#include "im/chat/TLChatManagerSettings.h"

#include "im/store/TLDBManager.h"

namespace {

using Json = nlohmann::ordered_json;

// Reads a flag leniently: a boolean as it is, a number as true unless zero, so a stored 1 gives
// true. A missing key, a string or null gives nullopt, which leaves the default to the caller.
std::optional<bool> boolOf(const Json& dict, const char* key) {
    if (!dict.is_object() || !dict.contains(key)) return std::nullopt;
    const Json& v = dict.at(key);
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0;
    return std::nullopt;
}

}  // namespace

TLChatManagerSettings::TLChatManagerSettings(Environment environment)
    : env_(std::move(environment)) {
    // Without a login check the settings behave as logged out. updatePushNickname gets no default
    // here; setNickname tests for it.
    if (!env_.isLoggedIn) env_.isLoggedIn = [] { return false; };
    if (!env_.loadConfigInfo)
        env_.loadConfigInfo = [] { return TLDBManager::sharedInstance()->loadConfigInfo(); };
    if (!env_.saveConfigInfo)
        env_.saveConfigInfo = [](const Json& info) {
            return TLDBManager::sharedInstance()->saveConfigInfo(info);
        };
}

void TLChatManagerSettings::enableDeliveryNotification() {
    std::lock_guard lock(mutex_);
    shouldSendDeliveryNotification_ = true;
}

void TLChatManagerSettings::disableDeliveryNotification() {
    std::lock_guard lock(mutex_);
    shouldSendDeliveryNotification_ = false;
}

bool TLChatManagerSettings::shouldSendDeliveryNotification() const {
    std::lock_guard lock(mutex_);
    return shouldSendDeliveryNotification_;
}

std::optional<std::string> TLChatManagerSettings::nickname() const {
    std::lock_guard lock(mutex_);
    return nickname_;
}

void TLChatManagerSettings::setNickname(const std::string& nickname) {
    const bool loggedIn = env_.isLoggedIn() && env_.updatePushNickname;
    {
        std::lock_guard lock(mutex_);
        if (!loggedIn) {
            nickname_ = nickname;
            return;
        }
        // Compared with what was asked, not with nickname_, which still holds the old name while
        // the answer is pending.
        if (askedThisSession_ == nickname) return;
        askedThisSession_ = nickname;
    }
    env_.updatePushNickname(nickname, [this, nickname](const TLErrorPtr& error) {
        std::lock_guard lock(mutex_);
        // A late failure clears only its own mark: if A fails after B was asked, B's mark stays
        // and B is not sent twice.
        if (!error) {
            nickname_ = nickname;
        } else if (askedThisSession_ == nickname) {
            askedThisSession_.reset();  // asked again at the next setNickname
        }
    });
}

void TLChatManagerSettings::sessionBegan() {
    std::lock_guard lock(mutex_);
    askedThisSession_.reset();
}

bool TLChatManagerSettings::isAutoLoginEnabled() const {
    std::lock_guard lock(mutex_);
    return isAutoLoginEnabled_;
}

void TLChatManagerSettings::setIsAutoLoginEnabled(bool enabled) {
    setFlag(&TLChatManagerSettings::isAutoLoginEnabled_, kAutoLoginKey, enabled);
}

bool TLChatManagerSettings::isAutoAcceptGroupInvitation() const {
    std::lock_guard lock(mutex_);
    return isAutoAcceptGroupInvitation_;
}

void TLChatManagerSettings::setIsAutoAcceptGroupInvitation(bool enabled) {
    setFlag(&TLChatManagerSettings::isAutoAcceptGroupInvitation_, kAutoAcceptGroupInvitationKey,
            enabled);
}

// The common path of both stored flags. The mutex is released around the store write and taken
// again to set the member.
void TLChatManagerSettings::setFlag(bool TLChatManagerSettings::*field, const char* key,
                                    bool value) {
    {
        std::lock_guard lock(mutex_);
        if (this->*field == value) return;
    }
    if (env_.isLoggedIn() && !updateStored([&](Json& dict) { dict[key] = value; })) return;
    std::lock_guard lock(mutex_);
    this->*field = value;
}

void TLChatManagerSettings::loadSettingOptionsFromDB() {
    const Json dict = env_.loadConfigInfo().value_or(Json::object());
    std::lock_guard lock(mutex_);
    isAutoLoginEnabled_ = boolOf(dict, kAutoLoginKey).value_or(false);
    isAutoAcceptGroupInvitation_ = boolOf(dict, kAutoAcceptGroupInvitationKey).value_or(true);
    // Cleared first, so a name from an earlier load does not outlive a dictionary without one.
    nickname_.reset();
    if (dict.is_object() && dict.contains(kPushNicknameKey) && dict[kPushNicknameKey].is_string())
        nickname_ = dict[kPushNicknameKey].get<std::string>();
}

bool TLChatManagerSettings::saveSettingOptionsToDB() {
    bool autoAccept = false;
    bool autoLogin = false;
    std::optional<std::string> nick;
    {
        std::lock_guard lock(mutex_);
        autoAccept = isAutoAcceptGroupInvitation_;
        autoLogin = isAutoLoginEnabled_;
        nick = nickname_;
    }
    return updateStored([&](Json& dict) {
        dict[kAutoAcceptGroupInvitationKey] = autoAccept;
        dict[kAutoLoginKey] = autoLogin;
        // With no nickname the key is left alone, so one already stored stays.
        if (nick) dict[kPushNicknameKey] = *nick;
    });
}

// Unlike setFlag, writes even when logged out or when the value is unchanged.
bool TLChatManagerSettings::saveAutoLoginEnabledToDB(bool enabled) {
    if (!updateStored([&](Json& dict) { dict[kAutoLoginKey] = enabled; })) return false;
    std::lock_guard lock(mutex_);
    isAutoLoginEnabled_ = enabled;
    return true;
}

bool TLChatManagerSettings::updateStored(const std::function<void(Json&)>& change) {
    Json dict = env_.loadConfigInfo().value_or(Json::object());
    // A stored array or string would throw on access by key, so it is replaced by an empty object.
    if (!dict.is_object()) dict = Json::object();
    change(dict);
    return env_.saveConfigInfo(dict);
}
