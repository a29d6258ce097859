#include "agent/shell/AppDelegateMessaging.h"

#include <ctime>

#include "agent/shell/AgentNotifications.h"
#include "agent/shell/AgentSession.h"
#include "agent/shell/ChatNotifications.h"
#include "agent/shell/CustomerName.h"
#include "agent/shell/MessageListScreen.h"
#include "im/store/TLDBManager.h"
#include "im/store/TLTextMessageBody.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/Hud.h"
#include "platform/ui/TabBarController.h"
#include "platform/ui/Window.h"

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kPushNoteKey = "pushNote";
constexpr const char* kIsReadKey = "isRead";
constexpr const char* kPushOff = "NO";
constexpr const char* kLeadUnread = "no";
constexpr const char* kHouseKey = "isHouse";
constexpr const char* kHouseText = "[房源]";
constexpr const char* kImageText = "[图片]";
constexpr const char* kVideoText = "[视频]";
constexpr const char* kLocationText = "[位置]";
constexpr const char* kVoiceText = "[音频]";
// What a message's notification carries to open its chat when clicked.
constexpr const char* kChatterKey = agent::kNotificationChatterKey;
constexpr const char* kIsGroupKey = agent::kNotificationIsGroupKey;
constexpr const char* kAlertAction = "打开";
constexpr const char* kAlertTitle = "提示";
constexpr const char* kLoginFailedMessage =
    "你的账号登录失败，正在重试中... \n点击 '登出' 按钮跳转到登录页面 \n点击 '继续等待' "
    "按钮等待重连成功";
constexpr const char* kKeepWaiting = "继续等待";
constexpr const char* kLogOutButton = "登出";
constexpr const char* kOtherDeviceMessage = "你的账号已在其他地方登录";
constexpr const char* kRemovedMessage = "你的账号已被从服务器端移除";
constexpr const char* kAuthorizationLostMessage = "你的账号登录已失效，请重新登录";
constexpr const char* kOkButton = "确定";
constexpr int kMessagesTab = 1;

auto log() {
    return platform::foundation::logger("AppDelegate");
}

// The hour of the day on the dispatch clock's calendar, in the local time zone.
uint64_t currentHour() {
    const std::time_t t =
        std::chrono::system_clock::to_time_t(platform::dispatch::clock().wallNow());
    std::tm local{};
    localtime_r(&t, &local);
    return static_cast<uint64_t>(local.tm_hour);
}

std::string kindText(const TLMessage& message) {
    const auto bodies = message.messageBodies();
    if (bodies.empty() || !bodies.front()) return {};
    const auto& body = bodies.front();
    switch (body->messageBodyType()) {
        case TLMessageBodyTypeText: {
            const Json& ext = message.ext();
            if (ext.is_object() && ext.contains(kHouseKey)) return kHouseText;
            auto text = std::dynamic_pointer_cast<TLTextMessageBody>(body);
            return text ? text->text() : std::string();
        }
        case TLMessageBodyTypeImage:
            return kImageText;
        case TLMessageBodyTypeVideo:
            return kVideoText;
        case TLMessageBodyTypeLocation:
            return kLocationText;
        case TLMessageBodyTypeVoice:
            return kVoiceText;
        default:
            // Files and commands have no kind text.
            return {};
    }
}

}  // namespace

AppDelegateMessaging::AppDelegateMessaging() {
    observeStore();
}

AppDelegateMessaging::~AppDelegateMessaging() {
    auto& center = platform::foundation::NotificationCenter::defaultCenter();
    for (auto token : storeObservers_) center.removeObserver(token);
}

// --- chat-manager callbacks -------------------------------------------------------------------

void AppDelegateMessaging::didReceiveMessage(const std::shared_ptr<TLMessage>& message) {
    if (!message) return;
    if (needShowNotification(chatterOf(*message))) {
        playSoundAndVibration();
        auto* app = platform::ui::Application::shared();
        if (app && app->state() != platform::ui::ApplicationState::Active) {
            showNotificationWithMessage(*message);
        }
    }
    // A lead always reaches the agent, whatever the do-not-disturb settings say.
    if (message->from() == kSystemAccount) {
        playSoundAndVibration();
        platform::foundation::NotificationCenter::defaultCenter().postNotification(
            kRequireNotification);
        auto& defaults = platform::foundation::UserDefaults::standard();
        defaults.set(kIsReadKey, kLeadUnread);
        defaults.synchronize();
    }
}

void AppDelegateMessaging::didUpdateConversationList(
    const std::vector<std::shared_ptr<TLConversation>>&) {
    if (auto* list = chatListScreen()) list->refreshDataSource();
    // A list read from the store (before any log-in gets through) brings its unread counts.
    setupUnreadMessageCount();
}

void AppDelegateMessaging::didUnreadMessagesCountChanged() {
    setupUnreadMessageCount();
}

void AppDelegateMessaging::didFinishedReceiveOfflineMessages(
    const std::vector<std::shared_ptr<TLMessage>>&) {
    setupUnreadMessageCount();
}

void AppDelegateMessaging::didLoginWithInfo(const Json&, const TLErrorPtr& error) {
    if (!error) {
        // A login the client tried again by itself got in: taken as the launch's own would be
        // (the chat list takes its notice away by itself).
        messagingLoginSucceeded(
            platform::foundation::UserDefaults::standard().string(kWorkerNoKey).value_or(""));
        setupUnreadMessageCount();
        return;
    }
    showAlert(kLoginFailedAlertTag, kLoginFailedMessage, kKeepWaiting, {kLogOutButton});
    if (auto* list = chatListScreen()) list->isConnect(false);
}

void AppDelegateMessaging::messagingLoginSucceeded(const std::string& workerNo) {
    log()->info(kLoginSucceededLine);
    messagingClient().chatManager().setNickname(workerNo);
}

void AppDelegateMessaging::didLoginFromOtherDevice() {
    std::weak_ptr<int> alive = alive_;
    AgentSession::forcedLogOff([this, alive] {
        if (alive.lock()) showAlert(kOtherDeviceAlertTag, kOtherDeviceMessage, "", {kOkButton});
    });
}

void AppDelegateMessaging::didRemovedFromServer() {
    std::weak_ptr<int> alive = alive_;
    AgentSession::forcedLogOff([this, alive] {
        if (alive.lock()) showAlert(kRemovedAlertTag, kRemovedMessage, "", {kOkButton});
    });
}

void AppDelegateMessaging::didLoseAuthorization(const TLErrorPtr&) {
    std::weak_ptr<int> alive = alive_;
    AgentSession::forcedLogOff([this, alive] {
        // Refused for good: the agent signs in again, so the session ends here.
        AgentSession::removeSessionKeys();
        if (alive.lock()) {
            showAlert(kAuthorizationLostAlertTag, kAuthorizationLostMessage, "", {kOkButton});
        }
    });
}

void AppDelegateMessaging::didConnectionStateChanged(int state) {
    if (auto* list = chatListScreen()) list->networkChanged(state);
}

// --- own operations ---------------------------------------------------------------------------

uint64_t AppDelegateMessaging::unreadMessagesCount(
    const std::vector<std::shared_ptr<TLConversation>>& conversations) {
    uint64_t sum = 0;
    for (const auto& c : conversations) {
        if (c && c->chatter() != kSystemAccount) sum += c->unreadMessagesCount();
    }
    return sum;
}

void AppDelegateMessaging::setupUnreadMessageCount() {
    const uint64_t count = unreadMessagesCount(messagingClient().chatManager().conversations());
    if (auto* list = chatListScreen()) {
        if (auto* item = list->tabBarItem()) {
            item->setBadgeValue(count < 1 ? std::string() : std::to_string(count));
        }
    }
    if (auto* app = platform::ui::Application::shared()) {
        app->setIconBadgeNumber(static_cast<int>(count));
    }
}

bool AppDelegateMessaging::isInQuietHours(uint64_t hour, uint64_t start, uint64_t end) {
    if (start <= end) return hour >= start && hour <= end;
    return hour >= start || hour <= end;
}

bool AppDelegateMessaging::needShowNotification(const std::string& chatter) const {
    auto& chat = messagingClient().chatManager();
    for (const auto& id : chat.ignoredGroupList()) {
        if (id == chatter) return false;
    }
    const auto options = chat.pushNotificationOptions();
    const bool noDisturbing = options && options->noDisturbing;
    const auto pushNote = platform::foundation::UserDefaults::standard().string(kPushNoteKey);
    if (!noDisturbing && pushNote.value_or("") != kPushOff) return true;
    const uint64_t start = options ? options->noDisturbingStartH : kPushOptionsNoHour;
    const uint64_t end = options ? options->noDisturbingEndH : kPushOptionsNoHour;
    return !isInQuietHours(currentHour(), start, end);
}

void AppDelegateMessaging::playSoundAndVibration() {
    const auto now = platform::dispatch::clock().now();
    if (lastPlaySoundDate_ && now - *lastPlaySoundDate_ < kSoundInterval) return;
    lastPlaySoundDate_ = now;
    messagingClient().asyncPlayNewMessageSound();
    messagingClient().asyncPlayVibration();
}

std::string AppDelegateMessaging::chatterOf(const TLMessage& message) {
    if (auto conversation = message.conversation()) return conversation->chatter();
    return message.isGroup() ? message.to() : message.from();
}

std::string AppDelegateMessaging::notificationAlertBody(
    const TLMessage& message, const TLPushNotificationOptions& options,
    const std::vector<std::shared_ptr<TLGroup>>& groups) {
    const std::string kind = kindText(message);
    if (options.displayStyle == 1) {
        std::string sender = customerDisplayName(message.from());
        if (message.isGroup()) {
            const std::string chatter = chatterOf(message);
            for (const auto& g : groups) {
                if (g && g->groupId() == chatter) {
                    sender = message.groupSenderName() + "(" + g->groupSubject() + ")";
                    break;
                }
            }
        }
        return sender + ":" + kind;
    }
    if (message.from() == kSystemAccount) return kLeadNotificationText;
    return customerDisplayName(message.from()) + "：" + kind;
}

void AppDelegateMessaging::showNotificationWithMessage(const TLMessage& message) {
    auto& chat = messagingClient().chatManager();
    const auto options = chat.pushNotificationOptions();
    platform::services::LocalNotification n;
    n.fireDate = platform::dispatch::clock().wallNow();
    n.alertBody = notificationAlertBody(message, options ? *options : TLPushNotificationOptions{},
                                        chat.groupList());
    n.alertAction = kAlertAction;
    n.timeZone = "local";
    // A lead is read on the home page, not in a chat.
    if (const std::string chatter = chatterOf(message); chatter != kSystemAccount)
        n.userInfo = {{kChatterKey, chatter}, {kIsGroupKey, message.isGroup()}};
    platform::services::DeviceAlerts::shared().scheduleLocalNotification(n);
}

// --- store failures ---------------------------------------------------------------------------

void AppDelegateMessaging::observeStore() {
    auto& center = platform::foundation::NotificationCenter::defaultCenter();
    std::weak_ptr<int> alive = alive_;
    // Both are posted on the store queue, in order; the main queue keeps that order.
    auto onMain = [this, alive](bool failed) {
        return [this, alive, failed](const platform::foundation::Notification&) {
            platform::dispatch::Queue::main().async([this, alive, failed] {
                if (!alive.lock()) return;
                if (failed) {
                    storeWriteFailed();
                } else {
                    storeWriteFailing_ = false;
                }
            });
        };
    };
    storeObservers_.push_back(
        center.addObserver(TLDBManager::kWriteFailedNotification, nullptr, onMain(true)));
    storeObservers_.push_back(
        center.addObserver(TLDBManager::kWriteRecoveredNotification, nullptr, onMain(false)));
}

void AppDelegateMessaging::storeWriteFailed() {
    if (storeWriteFailing_) return;
    storeWriteFailing_ = true;
    showAlert(kStoreWriteFailedAlertTag, kStoreWriteFailedMessage, kOkButton, {});
}

// --- alerts -------------------------------------------------------------------------------------

void AppDelegateMessaging::showAlert(int tag, const std::string& message, const std::string& cancel,
                                     const std::vector<std::string>& others) {
    auto alert =
        std::make_shared<platform::ui::AlertView>(kAlertTitle, message, nullptr, cancel, others);
    alert->setTag(tag);
    std::weak_ptr<int> alive = alive_;
    alert->showWithCompletion([this, alive, tag](platform::ui::AlertView&, int index) {
        if (alive.lock()) alertClicked(tag, index);
    });
}

void AppDelegateMessaging::alertClicked(int tag, int buttonIndex) {
    switch (tag) {
        case kLoginFailedAlertTag:
            // "继续等待" leaves the client to its reconnection; "登出" ends the session.
            if (buttonIndex == 1) {
                AgentSession::logOut([](const TLErrorPtr& error) {
                    if (!error) return;
                    log()->info("log-out failed: {}", error->description());
                    platform::ui::Toast::show(platform::ui::Window::keyWindow(),
                                              AgentSession::kLogOutFailedHint);
                });
            }
            break;
        case kOtherDeviceAlertTag:
        case kRemovedAlertTag:
        case kAuthorizationLostAlertTag:
            platform::foundation::NotificationCenter::defaultCenter().postNotification(
                agent::kLoginStateChange, agent::boolObject(false));
            break;
        default:
            break;
    }
}

// --- application events -------------------------------------------------------------------------

void AppDelegateMessaging::applicationWillResignActive() {
    messagingClient().applicationWillResignActive();
}

void AppDelegateMessaging::applicationDidEnterBackground() {
    platform::foundation::NotificationCenter::defaultCenter().postNotification(
        kDidEnterBackgroundNotification);
    messagingClient().applicationDidEnterBackground();
}

void AppDelegateMessaging::applicationWillEnterForeground() {
    messagingClient().applicationWillEnterForeground();
}

void AppDelegateMessaging::applicationDidBecomeActive() {
    platform::foundation::NotificationCenter::defaultCenter().postNotification(
        kDidBecomeActiveNotification);
    messagingClient().applicationDidBecomeActive();
}

void AppDelegateMessaging::applicationWillTerminate() {
    // Nothing of this run answers their clicks from now on.
    platform::services::DeviceAlerts::shared().cancelAllLocalNotifications();
    messagingClient().applicationWillTerminate();
}

void AppDelegateMessaging::openFromNotification(
    const platform::services::LocalNotification& notification) {
    if (auto* app = platform::ui::Application::shared()) app->activate();
    didReceiveLocalNotification(notification);
}

void AppDelegateMessaging::didReceiveLocalNotification(
    const platform::services::LocalNotification& notification) {
    if (notification.alertBody == kLeadNotificationText) {
        platform::foundation::NotificationCenter::defaultCenter().postNotification(
            kLocalNoteNotification);
    } else if (auto* tabs = messagingTabBar()) {
        tabs->setSelectedIndex(kMessagesTab);
        const Json& info = notification.userInfo;
        const Json chatter = info.is_object() ? info.value(kChatterKey, Json()) : Json();
        const Json group = info.is_object() ? info.value(kIsGroupKey, Json()) : Json();
        auto* list = chatListScreen();
        if (list && chatter.is_string() && !chatter.get_ref<const std::string&>().empty())
            list->openConversation(chatter, group.is_boolean() && group.get<bool>());
    }
    log()->info("local notification: {}", notification.alertBody);
    messagingClient().didReceiveLocalNotification(notification.userInfo);
}

void AppDelegateMessaging::onGetNetworkState(int state) {
    log()->info("network state: {}", state);
}

void AppDelegateMessaging::onGetPermissionState(int state) {
    log()->info("permission state: {}", state);
}
