#pragma once
// Connects the device to the remote-notification service for the messaging account: registers
// the device token with the messaging service, binds the device to the logged-in user (and unbinds
// it at log-off), and keeps what the service returns for the user: the push options and the
// groups whose pushes are off. Every exchange is a blocking REST call on the caller's thread, so
// never the window's; the asynchronous forms run theirs on the manager's queue, one at a time,
// so that the user's record takes the changes in the order they were asked.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "im/chat/TLPushNotificationOptions.h"
#include "im/core/TLError.h"
#include "im/core/Talvane.h"
#include "platform/dispatch/Queue.h"

class TLPushManagerDelegateBase {
  public:
    virtual ~TLPushManagerDelegateBase() = default;
};

class TLPushManagerDelegateChat : public virtual TLPushManagerDelegateBase {
  public:
    virtual void didIgnoreGroupPushNotification(
        const std::optional<std::vector<std::string>>& /*ignoredGroupIds*/,
        const TLErrorPtr& /*error*/) {}
};

class TLPushManagerDelegateDevice : public virtual TLPushManagerDelegateBase {
  public:
    virtual void didReceiveRemoteNotification(const nlohmann::ordered_json& /*payload*/) {}
    // The token data as the system delivered it, or none after a failed system registration.
    virtual void didRegisterDeviceWithToken(const std::optional<std::vector<uint8_t>>& /*token*/,
                                            const TLErrorPtr& /*error*/) {}
    virtual void didUnregisterDeviceWithError(const TLErrorPtr& /*error*/) {}
    virtual void didBindDeviceWithError(const TLErrorPtr& /*error*/) {}
    virtual void didUnbindDeviceWithError(const TLErrorPtr& /*error*/) {}
};

// Every operation has a no-op default: listeners implement what they need.
class TLPushManagerDelegate : public TLPushManagerDelegateChat,
                              public TLPushManagerDelegateDevice {};

// Listener registration.
class IPushManagerBase {
  public:
    virtual ~IPushManagerBase() = default;
    // No queue means the main queue; no listener does nothing.
    virtual void addDelegate(const std::shared_ptr<TLPushManagerDelegate>& delegate,
                             std::optional<platform::dispatch::Queue> queue) = 0;
    virtual void removeDelegate(const std::shared_ptr<TLPushManagerDelegate>& delegate) = 0;
};

// The device's token, its binding to the logged-in user, and the application's push events.
class IPushManagerDevice : public TalvanePushManagerPort {
  public:
    using Completion = std::function<void(const TLErrorPtr&)>;
    using RegisterCompletion =
        std::function<void(const std::vector<uint8_t>& token, const TLErrorPtr&)>;

    virtual bool registerDeviceToken(const std::vector<uint8_t>& tokenData, TLErrorPtr* error) = 0;
    virtual void asyncRegisterDeviceToken(const std::vector<uint8_t>& tokenData) = 0;
    virtual void asyncRegisterDeviceToken(const std::vector<uint8_t>& tokenData,
                                          RegisterCompletion completion,
                                          std::optional<platform::dispatch::Queue> queue) = 0;
    virtual bool bindDeviceWithError(TLErrorPtr* error) = 0;
    virtual void asyncBindDevice() = 0;
    virtual void asyncBindDeviceWithCompletion(Completion completion,
                                               std::optional<platform::dispatch::Queue> queue) = 0;
    virtual bool unbindDeviceWithError(TLErrorPtr* error) = 0;
    virtual void asyncUnbindDevice() = 0;
    virtual void asyncUnbindDeviceWithCompletion(
        Completion completion, std::optional<platform::dispatch::Queue> queue) = 0;
    virtual void didRegisterForRemoteNotificationsWithDeviceToken(
        const std::vector<uint8_t>& tokenData) = 0;
    using TalvanePushManagerPort::didRegisterForRemoteNotificationsWithDeviceToken;
    virtual bool hasRegisteredDevice() const = 0;
    virtual bool isPushReady() const = 0;
    virtual std::string deviceToken() const = 0;
};

// The push manager as it is handed out.
class IPushManager : public IPushManagerBase, public IPushManagerDevice {};

class TLPushManager : public IPushManager, public std::enable_shared_from_this<TLPushManager> {
  public:
    static constexpr const char* kDeviceTokenKey = "kDeviceToken";
    static constexpr const char* kIgnorePrefix = "notification_ignore_";

    using Completion = std::function<void(const TLErrorPtr&)>;
    using RegisterCompletion =
        std::function<void(const std::vector<uint8_t>& token, const TLErrorPtr&)>;
    using IgnoreCompletion = std::function<void(
        const std::optional<std::vector<std::string>>& ignoredGroupIds, const TLErrorPtr&)>;
    // The options as one write left them: a copy of the writer's own, which nobody changes.
    using OptionsPtr = std::shared_ptr<const TLPushNotificationOptions>;

    // What the manager needs of the chat manager and the store.
    struct Environment {
        // Whether the chat manager is logged in. Defaults to "no".
        std::function<bool()> isLoggedIn;
        // The store's ignored group ids per account. Default to the object store.
        std::function<std::optional<nlohmann::ordered_json>(const std::string& account)>
            loadIgnoredGroupIds;
        std::function<bool(const nlohmann::ordered_json& ids, const std::string& account)>
            saveIgnoredGroupIds;
    };

    // The process's manager, made on first use with the default environment.
    static std::shared_ptr<TLPushManager> sharedInstance();
    // Tests make their own.
    explicit TLPushManager(Environment environment = {});
    ~TLPushManager() override;
    TLPushManager(const TLPushManager&) = delete;
    TLPushManager& operator=(const TLPushManager&) = delete;
    // The application's events come through the facade: the manager observes nothing itself, and
    // these (run at creation and destruction) have nothing to register.
    void registerNotifications() {}
    void unregisterNotifications() {}
    // The chat manager installs its login state here once it exists.
    void setEnvironment(Environment environment);

    // Listeners are held weakly and called on their queue (the main queue when none).
    void addDelegate(const std::shared_ptr<TLPushManagerDelegate>& delegate,
                     std::optional<platform::dispatch::Queue> queue = std::nullopt) override;
    void removeDelegate(const std::shared_ptr<TLPushManagerDelegate>& delegate) override;
    // The queue of each registration of `delegate`, in registration order.
    std::vector<platform::dispatch::Queue> queuesOf(const TLPushManagerDelegate* delegate) const;

    // --- device -------------------------------------------------------------------------------
    bool registerDeviceToken(const std::vector<uint8_t>& tokenData, TLErrorPtr* error) override;
    void asyncRegisterDeviceToken(const std::vector<uint8_t>& tokenData) override;
    void asyncRegisterDeviceToken(const std::vector<uint8_t>& tokenData,
                                  RegisterCompletion completion,
                                  std::optional<platform::dispatch::Queue> queue) override;
    bool bindDeviceWithError(TLErrorPtr* error) override;
    void asyncBindDevice() override;
    void asyncBindDeviceWithCompletion(Completion completion,
                                       std::optional<platform::dispatch::Queue> queue) override;
    bool unbindDeviceWithError(TLErrorPtr* error) override;
    // Unbinds for the account and token given (those of a session being closed).
    bool unbindDevice(const std::string& username, const std::string& token, TLErrorPtr* error);
    void asyncUnbindDevice() override;
    void asyncUnbindDeviceWithCompletion(Completion completion,
                                         std::optional<platform::dispatch::Queue> queue) override;

    bool hasRegisteredDevice() const override;
    bool isPushReady() const override;
    // Lower-case hexadecimal; empty until a registration ran in this process.
    std::string deviceToken() const override;
    bool isBindDevice() const;

    // --- application events -------------------------------------------------------------------
    void applicationDidFinishLaunching() override {}
    void applicationWillFinishLaunchingWithOptions(const nlohmann::ordered_json&) override {}
    void applicationDidFinishLaunchingWithOptions(const nlohmann::ordered_json& options) override;
    // The facade hands the token over as hexadecimal text.
    void didRegisterForRemoteNotificationsWithDeviceToken(const std::string& token) override;
    void didRegisterForRemoteNotificationsWithDeviceToken(
        const std::vector<uint8_t>& tokenData) override;
    void didFailToRegisterForRemoteNotificationsWithError(const TLErrorPtr& error) override;
    void didReceiveRemoteNotification(const nlohmann::ordered_json& payload) override;
    void didReceiveRemoteNotification(const nlohmann::ordered_json& payload,
                                      std::function<void(int)> fetchCompletionHandler) override;

    // --- options and ignored groups -----------------------------------------------------------
    // The options as the last write left them. Each write (the service's answer, the nickname set
    // at a log-in) makes a new copy and hands that out, so a reader on any thread holds options
    // that no write changes under it.
    OptionsPtr pushNotificationOptions() const;
    // The nickname pushes carry from now on; written on the push queue, before the changes asked
    // after it are sent.
    void setNickname(const std::string& nickname);
    // Sends `options`; on success the manager's options take what the service returned and are
    // answered. Without options: 1031 and the current options. The exchange ends soon after a
    // stop is requested on `stop` (answered as no reply, status 0).
    OptionsPtr updateServerPushNotification(const OptionsPtr& options, TLErrorPtr* error,
                                            std::stop_token stop = {});
    OptionsPtr setPushNotificationOptionsWithDict(const std::optional<nlohmann::ordered_json>& r);
    std::vector<std::string> ignoredGroupList() const;
    std::optional<std::vector<std::string>> ignoreGroupPushNotification(const std::string& groupId,
                                                                        bool isIgnore,
                                                                        TLErrorPtr* error);
    void asyncIgnoreGroupPushNotification(const std::string& groupId, bool isIgnore);
    void asyncIgnoreGroupPushNotification(const std::string& groupId, bool isIgnore,
                                          IgnoreCompletion completion,
                                          std::optional<platform::dispatch::Queue> queue);
    void loadIgnoredGroupIdsForAccount(const std::string& account);

    // --- addresses ----------------------------------------------------------------------------
    // "<scheme>://<api>"; the scheme the configuration names.
    std::string apiBase() const;
    std::string apiRegisterDevice() const;
    std::string apiBindDevice() const;
    std::string apiUnbindDevice() const;
    std::string ignoreGroupPushNotificationUri() const;

    // Lower-case hexadecimal of `data`, two digits a byte.
    static std::string hexString(const std::vector<uint8_t>& data);

    // Where the asynchronous forms run, in the order asked ("push_queue").
    const platform::dispatch::Queue& queue() const { return queue_; }

  private:
    struct Listener {
        std::weak_ptr<TLPushManagerDelegate> delegate;
        platform::dispatch::Queue queue;
    };
    void notify(std::function<void(TLPushManagerDelegate&)> call);
    void _updateIgnoredGroupList(const std::optional<nlohmann::ordered_json>& record);
    std::string usersAddress(const std::string& username) const;
    // PUT to the user's record with the token read at each send; after a 401 the token is
    // refreshed once more and the request sent again. `token` overrides the login information's.
    std::optional<nlohmann::ordered_json> putUser(const std::string& username,
                                                  const nlohmann::ordered_json& body,
                                                  const std::optional<std::string>& token,
                                                  int32_t* status, std::stop_token stop = {});
    static std::optional<nlohmann::ordered_json> userRecord(
        const std::optional<nlohmann::ordered_json>& reply);

    platform::dispatch::Queue queue_ = platform::dispatch::Queue::serial("push_queue");
    mutable std::mutex mutex_;
    Environment env_;
    std::vector<Listener> listeners_;
    std::string deviceToken_;
    bool isPushReady_ = false;
    bool isBindDevice_ = false;
    std::vector<std::string> ignoredGroupList_;
    // Replaced, never changed in place.
    OptionsPtr pushOptions_ = std::make_shared<const TLPushNotificationOptions>();
};
