#pragma once
// The real messaging client as the shell drives it: the facade with its managers, the chat
// manager's operations and its callbacks as plain functions. Kept apart from the shell's
// messaging interface, which its screens see.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "im/chat/TLPushNotificationOptions.h"
#include "im/core/TLError.h"
#include "platform/dispatch/Queue.h"

class TLConversation;
class TLGroup;
class TLMessage;

namespace agent::talvane {

using Json = nlohmann::ordered_json;
using Queue = platform::dispatch::Queue;

// The chat manager's and push manager's callbacks; empty members are not called.
struct Events {
    std::function<void(const Json& info, const TLErrorPtr& error)> didLogin;
    std::function<void(int state)> connectionStateChanged;
    std::function<void()> unreadMessagesCountChanged;
    std::function<void()> loginFromOtherDevice;
    std::function<void()> removedFromServer;
    std::function<void(const TLErrorPtr&)> authorizationLost;
    std::function<void(const std::shared_ptr<TLMessage>&)> receivedMessage;
    std::function<void(const std::vector<std::shared_ptr<TLConversation>>&)>
        conversationListUpdated;
    std::function<void(const std::vector<std::shared_ptr<TLMessage>>&)> offlineMessagesReceived;
    std::function<void(const TLErrorPtr&)> deviceBound;
    std::function<void(const std::shared_ptr<TLMessage>&, const TLErrorPtr&)> willSendMessage;
    std::function<void(const std::shared_ptr<TLMessage>&, const TLErrorPtr&)> didSendMessage;
};

// Installs the managers into the facade (chat, push, XMPP session, store), the log uploader and
// the push manager's view of the login state, then makes the facade. Once per process.
void start();
// Whether start() has ended.
bool started();
// Starts the client and reads what the launch needs of the store: the chat manager's settings,
// the last session and, with an automatic login, its conversation list, then (queued on the
// store's queue) its stored groups. Called on the store's queue, where none of it waits.
void prepareLaunch();

// The facade.
TLErrorPtr registerSDKWithAppKey(const std::string& appKey, const std::string& apnsCertName);
TLErrorPtr registerPrivateServerWithParams(const Json& params);
bool applicationDidFinishLaunchingWithOptions(const Json& options);
void didRegisterForRemoteNotificationsWithDeviceToken(const std::string& token);
void didFailToRegisterForRemoteNotificationsWithError(const std::string& error);
void didReceiveRemoteNotification(const Json& userInfo);
void didReceiveLocalNotification(const Json& userInfo);
bool handleOpenURL(const std::string& url);
void applicationWillResignActive();
void asyncPlayNewMessageSound();
void asyncPlayVibration();
void applicationDidEnterBackground();
void applicationDidBecomeActive();
void applicationWillEnterForeground();
void applicationWillTerminate();

// Registers `events` with the chat and push managers, called on `queue`. They stay registered
// while the answered handle lives (or until removeListener).
std::shared_ptr<void> addListener(Events events, Queue queue);
void removeListener(const std::shared_ptr<void>& handle);

// The chat manager.
using Completion = std::function<void(const Json& info, const TLErrorPtr& error)>;
using PushCompletion =
    std::function<void(const std::shared_ptr<const TLPushNotificationOptions>&, const TLErrorPtr&)>;
bool isAutoLoginEnabled();
void setAutoFetchBuddyList(bool on);
void asyncLogin(const std::string& username, const std::string& password, Completion completion,
                Queue queue);
void asyncLogoff(Completion completion, Queue queue);
void setNickname(const std::string& nickname);
void asyncUpdatePushOptions(const TLPushNotificationOptions& options, PushCompletion completion,
                            Queue queue);
std::shared_ptr<const TLPushNotificationOptions> pushNotificationOptions();
std::vector<std::shared_ptr<TLConversation>> conversations();
std::shared_ptr<TLConversation> conversationForChatter(const std::string& chatter, bool isGroup);
std::shared_ptr<TLMessage> asyncSendMessage(const std::shared_ptr<TLMessage>& message);
std::vector<std::shared_ptr<TLGroup>> groupList();
std::vector<std::string> ignoredGroupList();
bool isLoggedIn();

}  // namespace agent::talvane
