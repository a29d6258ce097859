#pragma once
// The chat manager's settings and their stored form: a dictionary kept in the store's single
// information row with "AutoLogin", "AutoAcceptGroupInvitation" and "PushNickname". Every write
// loads the stored dictionary, changes its own keys and saves it whole, so other keys survive.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "im/chat/IChatManagerSettingOptions.h"
#include "im/core/TLError.h"

class TLChatManagerSettings : public IChatManagerSettingOptions {
  public:
    static constexpr const char* kAutoLoginKey = "AutoLogin";
    static constexpr const char* kAutoAcceptGroupInvitationKey = "AutoAcceptGroupInvitation";
    static constexpr const char* kPushNicknameKey = "PushNickname";

    // What the settings need of the chat manager and the store.
    struct Environment {
        std::function<bool()> isLoggedIn;
        // The stored dictionary, or none. Defaults to the store's loadConfigInfo.
        std::function<std::optional<nlohmann::ordered_json>()> loadConfigInfo;
        // Answers whether the store write succeeded. Defaults to the store's saveConfigInfo.
        std::function<bool(const nlohmann::ordered_json&)> saveConfigInfo;
        // Sends a new push nickname to the service off the caller's thread, and later calls
        // `done` with the error, or null on success.
        std::function<void(const std::string& nickname,
                           std::function<void(const TLErrorPtr&)> done)>
            updatePushNickname;
    };

    explicit TLChatManagerSettings(Environment environment);

    void enableDeliveryNotification() override;
    void disableDeliveryNotification() override;
    bool shouldSendDeliveryNotification() const;

    std::optional<std::string> nickname() const override;
    // Logged in: the push options are updated first, without waiting for the service, and the
    // nickname changes only when that succeeds; the same nickname is asked once a session (the
    // service's record may lack the one stored here: one set while logged out is only stored).
    // Logged out: changes at once.
    void setNickname(const std::string& nickname) override;
    // A log-in's session begins: its first setNickname asks the service whatever is stored.
    void sessionBegan();

    bool isAutoLoginEnabled() const override;
    // Logged in: stored first, and changed only when the store write succeeded. Logged out: in
    // memory only (stored at the next successful login).
    void setIsAutoLoginEnabled(bool enabled) override;
    bool isAutoAcceptGroupInvitation() const;
    void setIsAutoAcceptGroupInvitation(bool enabled);

    // Absent keys read as: automatic login off, automatic acceptance on, no nickname.
    void loadSettingOptionsFromDB();
    bool saveSettingOptionsToDB();
    bool saveAutoLoginEnabledToDB(bool enabled);

  private:
    // Loads the stored dictionary, applies `change` and saves it whole.
    bool updateStored(const std::function<void(nlohmann::ordered_json&)>& change);
    void setFlag(bool TLChatManagerSettings::*field, const char* key, bool value);

    Environment env_;
    // The fields are read and written from the caller's thread, "chat_queue" and the login.
    mutable std::mutex mutex_;
    bool isAutoLoginEnabled_ = false;
    bool isAutoAcceptGroupInvitation_ = true;
    std::optional<std::string> nickname_;
    // Asked of the service, or accepted by it, in this session.
    std::optional<std::string> askedThisSession_;
    bool shouldSendDeliveryNotification_ = false;
};
