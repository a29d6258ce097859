#pragma once
// The messaging client's entry point for the application: registration with the app key,
// private-server settings, the managers, and the application's life-cycle events (most go to the
// push manager; going to the background and coming back drive the session's reconnection).
//
// The chat, device, push and session managers are reached through the small interfaces below,
// which those managers implement; their providers are installed with setProviders().
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "im/core/TLError.h"

// What the facade calls of the chat manager.
class TalvaneChatManagerPort {
  public:
    virtual ~TalvaneChatManagerPort() = default;
    // The stored login information (an object; empty when none is stored).
    virtual nlohmann::ordered_json loadLastLoginInfo() = 0;
    virtual bool isAutoLoginEnabled() = 0;
    // Starts a login on a global queue; the outcome reaches the chat manager's delegates.
    virtual void asyncLoginWithUsername(const std::string& username,
                                        const std::string& password) = 0;
    virtual void loadAllConversations() = 0;
    virtual void _clearMemoryInfo() = 0;
};

// The application events the push manager reacts to; each has a no-op default.
class TalvanePushManagerPort {
  public:
    virtual ~TalvanePushManagerPort() = default;
    virtual void applicationDidFinishLaunching() {}
    virtual void applicationWillFinishLaunchingWithOptions(const nlohmann::ordered_json&) {}
    virtual void applicationDidFinishLaunchingWithOptions(const nlohmann::ordered_json&) {}
    virtual void didRegisterForRemoteNotificationsWithDeviceToken(const std::string&) {}
    virtual void didFailToRegisterForRemoteNotificationsWithError(const TLErrorPtr&) {}
    virtual void didReceiveRemoteNotification(const nlohmann::ordered_json&) {}
    virtual void didReceiveRemoteNotification(const nlohmann::ordered_json&,
                                              std::function<void(int)> fetchCompletionHandler) {
        (void)fetchCompletionHandler;
    }
    virtual void applicationDidEnterBackground() {}
    virtual void applicationWillEnterForeground() {}
};

// The device manager, as far as the facade hands it out.
class TalvaneDeviceManagerPort {
  public:
    virtual ~TalvaneDeviceManagerPort() = default;
};

// What the facade calls of the XMPP session manager.
class TalvaneSessionPort {
  public:
    virtual ~TalvaneSessionPort() = default;
    virtual void scheduleReconnect() = 0;
    virtual void tryReconnect() = 0;
    // The application ends: the session closes its stream, and nothing logs in again.
    virtual void closeSession() {}
};

// Time the process may keep running after going to the background. A desktop process is not
// suspended, so the default grants a fixed time on the dispatch clock and then calls `expiry`
// on the main queue, which is when the session prepares its reconnection.
class TalvaneBackgroundTasks {
  public:
    static constexpr uint64_t kInvalidTaskId = 0;
    virtual ~TalvaneBackgroundTasks() = default;
    virtual uint64_t beginBackgroundTask(std::function<void()> expiry) = 0;
    virtual void endBackgroundTask(uint64_t taskId) = 0;
};

class TalvaneTimedBackgroundTasks : public TalvaneBackgroundTasks {
  public:
    static constexpr std::chrono::seconds kDefaultBackgroundTime{180};
    explicit TalvaneTimedBackgroundTasks(
        std::chrono::nanoseconds backgroundTime = kDefaultBackgroundTime);
    uint64_t beginBackgroundTask(std::function<void()> expiry) override;
    void endBackgroundTask(uint64_t taskId) override;

  private:
    struct State;
    std::chrono::nanoseconds backgroundTime_;
    std::shared_ptr<State> state_;
};

struct TalvaneProviders {
    std::function<std::shared_ptr<TalvaneChatManagerPort>()> chatManager;
    std::function<std::shared_ptr<TalvaneDeviceManagerPort>()> deviceManager;
    std::function<std::shared_ptr<TalvanePushManagerPort>()> pushManager;
    std::function<std::shared_ptr<TalvaneSessionPort>()> sessionManager;
    // Opens the object store (its shared instance) during the facade's creation.
    std::function<void()> openStore;
    std::shared_ptr<TalvaneBackgroundTasks> backgroundTasks;
};

class Talvane {
  public:
    // The process's facade. Install the providers first (setProviders).
    static Talvane& sharedInstance();
    static void setProviders(TalvaneProviders providers);

    // Starts the log server, then fetches the device, push and chat managers and opens the store.
    // Tests make their own; the application uses sharedInstance().
    explicit Talvane(TalvaneProviders providers);
    Talvane(const Talvane&) = delete;
    Talvane& operator=(const Talvane&) = delete;

    // Registration; each answers no error.
    TLErrorPtr registerSDKWithAppKey(const std::string& appKey, const std::string& apnsCertName);
    TLErrorPtr registerSDKWithAppKey(const std::string& appKey);
    // "TALVANE_" keys of a private server (app key, certificate, API, chat address, domains,
    // port). Switches the fall-back hosts off. Only the configuration: it starts nothing (the
    // client starts at its first use), so it can be called before the facade is made.
    static TLErrorPtr registerPrivateServerWithParams(const nlohmann::ordered_json& params);

    std::shared_ptr<TalvaneChatManagerPort> chatManager();
    std::shared_ptr<TalvaneDeviceManagerPort> deviceManager();
    std::shared_ptr<TalvanePushManagerPort> pushManager();
    std::string sdkVersion() const;

    // Nothing suspends a desktop process, so there is nothing to keep running.
    void enableBackgroundReceiveMessage() {}
    void enableUncaughtExceptionHandler();
    // The log server's upload of the newest log file; `completion` runs on the main queue.
    void asyncUploadLogToServerWithCompletion(std::function<void(const TLErrorPtr&)> completion);

    // Reads what the launch needs of the store (the last session and, with an automatic login,
    // the conversation list), on the thread that calls it: the application calls it on the
    // store's queue once the store is open, so that applicationDidFinishLaunchingWithOptions then
    // waits for no store work.
    void prepareLaunch();

    // Life-cycle events.
    void applicationDidFinishLaunching();
    bool applicationWillFinishLaunchingWithOptions(const nlohmann::ordered_json& options);
    bool applicationDidFinishLaunchingWithOptions(const nlohmann::ordered_json& options);
    void didRegisterForRemoteNotificationsWithDeviceToken(const std::string& deviceToken);
    void didFailToRegisterForRemoteNotificationsWithError(const TLErrorPtr& error);
    void didReceiveRemoteNotification(const nlohmann::ordered_json& userInfo);
    void didReceiveRemoteNotification(const nlohmann::ordered_json& userInfo,
                                      std::function<void(int)> fetchCompletionHandler);
    void applicationDidEnterBackground();
    void applicationWillEnterForeground();
    void applicationWillTerminate();
    // The events below change nothing in the messaging client; a completion handler passed in
    // is not called.
    bool handleOpenURL(const std::string&) { return true; }
    bool openURL(const std::string& /*url*/, const std::string& /*sourceApplication*/,
                 const nlohmann::ordered_json& /*annotation*/) {
        return true;
    }
    void applicationDidBecomeActive() {}
    void applicationWillResignActive() {}
    void didReceiveLocalNotification(const nlohmann::ordered_json& /*userInfo*/) {}
    void applicationDidReceiveMemoryWarning() {}
    void performFetchWithCompletionHandler(std::function<void(int)> /*completionHandler*/) {}
    void handleEventsForBackgroundURLSession(const std::string& /*identifier*/,
                                             std::function<void()> /*completionHandler*/) {}
    void applicationProtectedDataWillBecomeUnavailable() {}
    void applicationProtectedDataDidBecomeAvailable() {}
    void willEncodeRestorableStateWithCoder(nlohmann::ordered_json& /*coder*/) {}
    void didDecodeRestorableStateWithCoder(const nlohmann::ordered_json& /*coder*/) {}

    uint64_t backgroundTaskId() const;

  private:
    std::shared_ptr<TalvaneSessionPort> sessionManager();
    void backgroundTimeExpired(uint64_t taskId);

    mutable std::mutex mutex_;
    TalvaneProviders providers_;
    std::shared_ptr<TalvaneChatManagerPort> chatManager_;
    std::shared_ptr<TalvaneDeviceManagerPort> deviceManager_;
    std::shared_ptr<TalvanePushManagerPort> pushManager_;
    uint64_t backgroundTaskId_ = TalvaneBackgroundTasks::kInvalidTaskId;
    // What prepareLaunch read, until the launch takes it: the last session, and whether the
    // automatic login's conversation list was read with it.
    bool launchPrepared_ = false;
    std::optional<nlohmann::ordered_json> preparedLogin_;
    bool preparedList_ = false;
    // Voids the callbacks of work still queued when this facade goes away.
    std::shared_ptr<Talvane*> self_;
};
