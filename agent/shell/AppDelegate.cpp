/*
 * Takes the application from launch to its first usable screen and keeps that screen in step with
 * the login state. A stored token decides between the login screen and the tab bar. Work that
 * needs the messaging client goes through one waiting list, which is run once the client's store
 * is ready, while the other services start once, either before the first screen or after it is
 * painted. Callbacks that may come late hold a weak pointer to the delegate, so the object must be
 * owned by a shared_ptr before the launch begins. The update check runs beside all this and ends
 * in an alert at most.
 */
#include "agent/shell/AppDelegate.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "agent/shell/AgentNotifications.h"
#include "agent/shell/AgentServerRequest.h"
#include "agent/shell/AgentSettings.h"
#include "agent/shell/BBLoginViewController.h"
#include "agent/shell/BaseViewController.h"
#include "agent/shell/HomePageViewController.h"
#include "agent/shell/PParser.h"
#include "agent/shell/SettingViewController.h"
#include "agent/shell/ViewControllerHUD.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/net/HttpClient.h"
#include "platform/services/RemoteNotifications.h"
#include "platform/services/UsageStatistics.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/NavigationController.h"

using Json = nlohmann::ordered_json;
using namespace platform::ui;

namespace {

constexpr const char* kTokenKey = "token";
constexpr const char* kHomeTitle = "首页";
constexpr const char* kMessagesTitle = "消息";
constexpr const char* kSettingsTitle = "设置";
// The order is that of the tabs built in setupViewControllers; "_selected" or "_normal" is
// appended to get the picture's name.
constexpr const char* kTabImages[] = {"tabbar_homepage", "tabbar_message", "tabbar_setting"};
constexpr const char* kTabSelectedBackground = "tabbar_selected_background";
constexpr const char* kTabNormalBackground = "tabbar_normal_background";
constexpr const char* kNavigationBackground = "navigationbar_background_tall";
constexpr const char* kUpdateTitle = "提示";
constexpr const char* kUpdateMessage = "有新版本可以升级";
constexpr const char* kUpdateButton = "确定";
constexpr const char* kLoginFailedLine = "Talvane登录失败";
constexpr const char* kStatisticsChannel = "Harbek经纪人";

// Keys and their settings entries; the values live in the information dictionary.
constexpr const char* kStatisticsAppIdKey = "UsageStatisticsAppId";
constexpr const char* kSharingAppKeyKey = "SocialSharingAppKey";
constexpr const char* kSinaKeyKey = "SinaWeiboAppKey";
constexpr const char* kSinaSecretKey = "SinaWeiboAppSecret";
constexpr const char* kTencentKeyKey = "TencentWeiboAppKey";
constexpr const char* kTencentSecretKey = "TencentWeiboAppSecret";
constexpr const char* kQQAppIdKey = "QQAppId";
constexpr const char* kQQAppKeyKey = "QQAppKey";
constexpr const char* kWeChatAppIdKey = "WeChatAppId";
constexpr const char* kFeedbackKeyKey = "FeedbackAppKey";
constexpr const char* kMessagingAppKeyKey = "TALVANE_APPKEY";
constexpr const char* kMessagingPasswordKey = "MessagingPassword";

auto log() {
    return platform::foundation::logger("AppDelegate");
}

// Writes one line about an exception that nothing caught; the process then ends as it would.
[[noreturn]] void uncaughtExceptionHandler() {
    std::string name = "unknown", reason;
    // Terminate may also be called with no exception in flight; the name then stays "unknown" and
    // the reason empty.
    if (auto current = std::current_exception()) {
        if (auto* type = abi::__cxa_current_exception_type()) {
            int status = 0;
            // Given no buffer, __cxa_demangle allocates the result with malloc, so it is released
            // with free below. On failure it is null, the raw name is used, and freeing null does
            // nothing.
            char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
            name = status == 0 && demangled ? demangled : type->name();
            std::free(demangled);
        }
        try {
            // Throwing it again is the way to reach what(). A thrown value that is no
            // std::exception, such as an int, ends in the second handler and leaves the reason
            // empty.
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            reason = e.what();
        } catch (...) {
        }
    }
    void* frames[64];
    int count = backtrace(frames, 64);
    std::string stack = "(";
    // The array and its strings are one allocation, so a single free releases them. If it fails,
    // the report goes out with an empty stack.
    if (char** symbols = backtrace_symbols(frames, count)) {
        for (int i = 0; i < count; ++i) stack += std::string(i ? ",\n" : "\n") + symbols[i];
        std::free(symbols);
    }
    stack += "\n)";
    std::fprintf(stderr, "exception type : %s \n crash reason : %s \n call stack info : %s\n",
                 name.c_str(), reason.c_str(), stack.c_str());
    // A terminate handler must not return.
    std::abort();
}

// An empty stored token counts as no session, so callers need only ask whether there is a value.
std::optional<std::string> token() {
    auto t = platform::foundation::UserDefaults::standard().string(kTokenKey);
    if (t && t->empty()) return std::nullopt;
    return t;
}

// The leading decimal number of a version part, 0 when there is none.
long long partValue(const std::string& part) {
    size_t i = 0;
    long long v = 0;
    // The limit is tested before each step, so the value cannot pass 9,999,999,999 and long long
    // never overflows; digits after that are ignored. "12b" gives 12 and "b3" gives 0.
    while (i < part.size() && part[i] >= '0' && part[i] <= '9' && v < 1'000'000'000) {
        v = v * 10 + (part[i++] - '0');
    }
    return v;
}

// Splits at the dots and always yields at least one part: "1.10" becomes {1, 10}, "2." becomes {2,
// 0} and an empty string {0}.
std::vector<long long> versionParts(const std::string& version) {
    std::vector<long long> parts;
    size_t start = 0;
    while (true) {
        size_t dot = version.find('.', start);
        // For the last part dot is npos, and the huge length that results is cut by substr to the
        // end of the string.
        parts.push_back(partValue(version.substr(start, dot - start)));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

}  // namespace

AppDelegate::~AppDelegate() {
    platform::foundation::NotificationCenter::defaultCenter().removeObserver(loginObserver_);
}

bool AppDelegate::didFinishLaunchingWithOptions(const Json& options) {
    window_ = &Window::keyWindow();
    window_->setBackgroundColor(Color::white());
    std::set_terminate(uncaughtExceptionHandler);

    // Needs shared ownership already in place: without it this pointer is empty and the callbacks
    // below silently do nothing.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    loginObserver_ = platform::foundation::NotificationCenter::defaultCenter().addObserver(
        agent::kLoginStateChange, nullptr, [weak](const platform::foundation::Notification& n) {
            if (auto self = weak.lock()) self->loginStateChange(n);
        });
    platform::services::DeviceAlerts::shared().setTapHandler(
        [weak](const platform::services::LocalNotification& n) {
            if (auto self = weak.lock()) self->openFromNotification(n);
        });

    // With a stored session the tab bar needs the messaging client at once, and so its store,
    // which opens (and an older one is brought up to date: seconds on years of history) while
    // the window waits for none of it. The window shows blank meanwhile, and says why when an
    // update takes more than a moment.
    if (token()) {
        // This may run before whenMessagingReady returns, when the store is ready at once. There
        // is no blank screen to take down then, and the check below makes none.
        whenMessagingReady([weak, options] {
            auto self = weak.lock();
            if (!self) return;
            // Taking the pointer out also disarms the hint: a timer that fires later finds no
            // screen and shows nothing.
            if (auto blank = std::exchange(self->storeUpdateScreen_, nullptr))
                ViewControllerHUD::hideHud(*blank);
            self->launchWithServices(options);
        });
        if (!messagingReady_) {
            storeUpdateScreen_ = std::make_shared<ViewController>();
            window_->setRootViewController(storeUpdateScreen_);
            // The timer only marks the hint as due. Whether it is shown depends on an update
            // having been reported too.
            platform::dispatch::Queue::main().after(kStoreUpdateHintDelay, [weak] {
                if (auto self = weak.lock()) {
                    self->storeHintDue_ = true;
                    self->showStoreUpdateHint();
                }
            });
        }
        window_->makeKeyAndVisible();
        updateApp();
        return true;
    }
    launchWithServices(options);
    window_->makeKeyAndVisible();
    // After the window shows, so that an unreachable update server cannot stall the launch.
    updateApp();
    return true;
}

void AppDelegate::launchWithServices(const Json& options) {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto* app = Application::shared();
    // Services are put off only when the login screen comes first. With a token they start here,
    // ahead of launchHomePage, so that the launch options reach them; the later call with empty
    // options then changes nothing.
    if (servicesAfterFirstScreen_ && app && !token()) {
        app->afterFirstScreen([weak, options] {
            if (auto self = weak.lock()) self->startServices(options);
        });
    } else {
        startServices(options);
    }
    launchHomePage();
}

void AppDelegate::whenMessagingReady(std::function<void()> then) {
    if (messagingReady_) {
        then();
        return;
    }
    // Queued before the client is asked, because the answer may be "ready now" and the list is
    // then run within this very call.
    whenMessagingReady_.push_back(std::move(then));
    // Only the first caller asks for the store; those after it just join the list.
    if (std::exchange(messagingAsked_, true)) return;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    const bool now = messagingClient().whenStoreReady(
        [weak] {
            if (auto self = weak.lock()) self->messagingIsReady();
        },
        [weak] {
            if (auto self = weak.lock()) {
                self->storeUpdating_ = true;
                self->showStoreUpdateHint();
            }
        });
    // True means the store can be used already, so the list is run here and not left to the
    // callback.
    if (now) messagingIsReady();
}

void AppDelegate::messagingIsReady() {
    // Readiness can be reported by the return value above or by the callback; the flag lets the
    // first report through and drops a second.
    if (std::exchange(messagingReady_, true)) return;
    // The list is moved out before it is run. A waiter that calls whenMessagingReady again finds
    // the flag set and runs directly, so the list being walked does not change.
    for (auto& then : std::exchange(whenMessagingReady_, {})) then();
}

void AppDelegate::showStoreUpdateHint() {
    // Called by both the timer and the update report, so whichever comes last shows the hint. An
    // update reported after 200 ms is announced at 500 ms, one reported after 700 ms at once, and
    // a store ready after 400 ms brings no hint.
    if (!storeUpdateScreen_ || !storeUpdating_ || !storeHintDue_) return;
    auto& screen = *storeUpdateScreen_;
    ViewControllerHUD::showHudInView(screen, *screen.view(), kStoreUpdateHint);
}

void AppDelegate::startServices(const Json& options) {
    // Several paths call this to be sure the services run. The first call does the work, and its
    // options are the ones that count.
    if (servicesStarted_) return;
    servicesStarted_ = true;
    setupUsageStatistics();
    setupSocialSharing();
    platform::services::FeedbackClient::sharedInstance().setAppkey(
        AgentSettings::text(kFeedbackKeyKey, ""), this);
    platform::services::FeedbackClient::sharedInstance().setServer(AgentSettings::feedbackServer());
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // The services above start right away; only the messaging part waits for the store.
    whenMessagingReady([weak, options] {
        if (auto self = weak.lock()) self->startMessaging(options);
    });
}

void AppDelegate::startMessaging(const Json& options) {
    registerRemoteNotification();
    auto& messaging = messagingClient();
    const std::string appKey = AgentSettings::text(kMessagingAppKeyKey, "");
    // The second argument is the part of the key before '#': "left#right" gives "left". A key
    // without '#' is passed whole, since substr then runs to the end.
    messaging.registerSDKWithAppKey(appKey, appKey.substr(0, appKey.find('#')));
    messaging.chatManager().setAutoFetchBuddyList(true);
    messaging.applicationDidFinishLaunchingWithOptions(options);
    registerNotifications();
}

void AppDelegate::showLoginScreen() {
    // Clearing this lets the next login build a new tab bar: launchHomePage and loginStateChanged
    // both stop early while it is set.
    mainViewController_.reset();
    // Screens presented over the tab bar (a log-out may come while one shows) go with it.
    if (auto shown = window_->rootViewController()) shown->dismissViewController(false);
    auto login = std::make_shared<BBLoginViewController>();
    window_->setRootViewController(login);
    // The login screen moves in from the top.
    const Rect end = login->view()->frame();
    // The start lies one full height above the resting place: with y 0 and height 800 the screen
    // begins at -800.
    login->view()->setFrame(Rect(end.x(), end.y() - end.height(), end.width(), end.height()));
    // The window may change size meanwhile (maximised as it first shows): where the screen ends
    // is the window's whole area as it is then.
    Window* window = window_;
    std::weak_ptr<BBLoginViewController> weak = login;
    platform::ui::animate(
        0.3, [login, end] { login->view()->setFrame(end); },
        [window, weak](bool) {
            auto shown = weak.lock();
            // Another screen may have become the root during the animation; the login screen is
            // resized only while it is still the one shown.
            if (shown && window->rootViewController() == shown)
                shown->view()->setFrame(window->bounds());
        },
        platform::ui::AnimationCurve::EaseIn);
}

// With a token this uses the messaging client directly, so the caller must have waited for its
// readiness, as the launch does through whenMessagingReady.
void AppDelegate::launchHomePage() {
    if (!token()) {
        showLoginScreen();
        return;
    }
    if (mainViewController_) return;
    startServices(Json::object());
    // The login is asked for before the tabs exist, which is why its reply handler tests for the
    // messages tab before using it.
    talvaneLogin();
    setupViewControllers();
    window_->setRootViewController(mainViewController_);
    customizeInterface();
}

void AppDelegate::loginStateChange(const platform::foundation::Notification& notification) {
    // Read out here because the wait below may outlast the notification, which is passed by
    // reference.
    const bool loginSuccess = agent::boolValue(notification.object);
    if (!token()) {
        showLoginScreen();
        return;
    }
    // The tab bar's chat list and the automatic login's setting are the messaging client's.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    whenMessagingReady([weak, loginSuccess] {
        if (auto self = weak.lock()) self->loginStateChanged(loginSuccess);
    });
}

void AppDelegate::loginStateChanged(bool loginSuccess) {
    const bool autoLogin = messagingClient().chatManager().isAutoLoginEnabled();
    // The token is asked for again, as it may have been removed during the wait. With a token,
    // either automatic login or a reported success is enough; a failed login with automatic login
    // on still leads to the tab bar.
    const bool loggedIn = token().has_value() && (autoLogin || loginSuccess);
    if (!loggedIn) {
        showLoginScreen();
        return;
    }
    // The tab bar is already up, so a repeated success neither rebuilds the screens nor logs in a
    // second time.
    if (mainViewController_) return;
    startServices(Json::object());
    setupViewControllers();
    window_->setRootViewController(mainViewController_);
    customizeInterface();
    talvaneLogin();
}

void AppDelegate::setupViewControllers() {
    firstViewController_ = std::make_shared<HomePageViewController>();
    firstViewController_->setTitle(kHomeTitle);
    // The chat screens install the messages tab (tests install their own).
    if (auto& make = MessageListScreen::make()) secondViewController_ = make();
    if (secondViewController_) secondViewController_->setTitle(kMessagesTitle);
    thirdViewController_ = std::make_shared<SettingViewController>();
    thirdViewController_->setTitle(kSettingsTitle);

    tabBarController_ = std::make_shared<TabBarController>();
    // Home, messages, settings: customizeTabBarForController assigns the pictures by position, so
    // a change of order here needs the same change in kTabImages.
    tabBarController_->setViewControllers({
        std::make_shared<NavigationController>(firstViewController_),
        std::make_shared<NavigationController>(secondViewController_),
        std::make_shared<NavigationController>(thirdViewController_),
    });
    mainViewController_ = tabBarController_;
    customizeTabBarForController(*tabBarController_);
}

void AppDelegate::customizeTabBarForController(TabBarController& tabs) {
    const Image selectedBackground = Image::named(kTabSelectedBackground);
    const Image normalBackground = Image::named(kTabNormalBackground);
    const auto& items = tabs.tabBar().items();
    // Stops at the shorter of the two lists, so a tab without a picture name keeps its own look
    // instead of reading past the array.
    for (size_t i = 0; i < items.size() && i < std::size(kTabImages); ++i) {
        const std::string name = kTabImages[i];
        items[i]->setBackgroundSelectedImage(selectedBackground, normalBackground);
        items[i]->setFinishedSelectedImage(Image::named(name + "_selected"),
                                           Image::named(name + "_normal"));
    }
}

void AppDelegate::customizeInterface() {
    // Must be a reference: the settings go into the shared appearance, and a copy would be lost on
    // return.
    auto& appearance = NavigationBar::appearance();
    appearance.backgroundImage = Image::named(kNavigationBackground);
    appearance.titleFont = Font::boldSystemFont(18);
    appearance.titleColor = Color::black();
    // Every bar draws the shared bar picture over its own drawing when there is one.
    installNavigationBarImage();
}

bool AppDelegate::openURL(const std::string& url) {
    if (servicesAfterFirstScreen_ && !servicesStarted_) {
        // After the services, which start once the first screen is painted.
        std::weak_ptr<AppDelegate> weak = weak_from_this();
        // Without an application object there is no first screen to wait for, and the address is
        // handled at once.
        if (auto* app = Application::shared()) {
            app->afterFirstScreen([weak, url] {
                if (auto self = weak.lock()) self->openURL(url);
            });
            // Says only that the address was taken for later; the sharing client's answer is not
            // known yet.
            return true;
        }
    }
    // Only the length is logged, which keeps whatever the address carries out of the log.
    log()->info("opened with an address ({} bytes)", url.size());
    // The address is captured by value, since the wait may outlast this call. The answer returned
    // below does not depend on it.
    whenMessagingReady([url] { messagingClient().handleOpenURL(url); });
    return platform::services::SocialSharing::sharedInstance().handleOpenURL(url);
}

void AppDelegate::registerRemoteNotification() {
    if (auto* app = Application::shared()) app->setIconBadgeNumber(0);
    using platform::services::NotificationType;
    // Neither callback captures the delegate, so a reply that comes late does not depend on its
    // lifetime.
    platform::services::RemoteNotifications::registerForRemoteNotifications(
        NotificationType::Badge | NotificationType::Sound | NotificationType::Alert,
        [](const std::vector<uint8_t>& deviceToken) {
            static const char* hex = "0123456789abcdef";
            std::string text;
            for (uint8_t b : deviceToken) {
                // High half first, then the low one, so each byte gives two lower-case digits:
                // 0xAF becomes "af", and 0x05 keeps its leading zero as "05".
                text += hex[b >> 4];
                text += hex[b & 15];
            }
            messagingClient().didRegisterForRemoteNotificationsWithDeviceToken(text);
        },
        [](const std::string& error) {
            log()->info("remote notifications unavailable: {}", error);
            messagingClient().didFailToRegisterForRemoteNotificationsWithError(error);
        });
}

void AppDelegate::setupUsageStatistics() {
    auto& stats = platform::services::UsageStatistics::sharedInstance();
    stats.setCrashReportEnabled(true);
    stats.setChannelId(kStatisticsChannel);
    stats.setLogStrategy(2);
    stats.setLogSendInterval(1);
    stats.setWifiOnly(true);
    stats.setSessionResumeInterval(10);
    stats.setAppVersion(AgentSettings::appVersion());
    stats.setDebugEnabled(false);
    // The start comes last, so that the settings above are in place when it runs.
    stats.startWithAppId(AgentSettings::text(kStatisticsAppIdKey, ""));
}

void AppDelegate::setupSocialSharing() {
    auto& sharing = platform::services::SocialSharing::sharedInstance();
    sharing.registerApp(AgentSettings::text(kSharingAppKeyKey, ""));
    const std::string sinaKey = AgentSettings::text(kSinaKeyKey, "");
    const std::string sinaSecret = AgentSettings::text(kSinaSecretKey, "");
    // Both Sina services share one key pair and one redirect address, so a change to these entries
    // affects the two together.
    sharing.connectService("SinaWeibo", sinaKey, sinaSecret, AgentSettings::sinaRedirect());
    sharing.connectService("SinaWeiboClient", sinaKey, sinaSecret, AgentSettings::sinaRedirect());
    sharing.connectService("TencentWeibo", AgentSettings::text(kTencentKeyKey, ""),
                           AgentSettings::text(kTencentSecretKey, ""),
                           AgentSettings::tencentRedirect());
    const std::string qqId = AgentSettings::text(kQQAppIdKey, "");
    const std::string qqKey = AgentSettings::text(kQQAppKeyKey, "");
    sharing.connectService("QZone", qqId, qqKey);
    sharing.connectService("QQ", qqId);
    sharing.connectService("WeChat", AgentSettings::text(kWeChatAppIdKey, ""));
}

void AppDelegate::talvaneLogin() {
    // A missing work number becomes an empty name; the login is still tried and its outcome
    // reaches the handler below.
    const std::string workerNo =
        platform::foundation::UserDefaults::standard().string(kWorkerNoKey).value_or("");
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto& chat = messagingClient().chatManager();
    chat.asyncLoginWithUsername(
        workerNo, AgentSettings::text(kMessagingPasswordKey, ""),
        [weak, workerNo](const Json&, const TLErrorPtr& error) {
            auto self = weak.lock();
            if (!self) return;
            if (error) {
                log()->info(kLoginFailedLine);
                if (self->secondViewController_) {
                    self->secondViewController_->networkChanged(1);
                    self->secondViewController_->isConnect(false);
                }
                return;
            }
            // The session is recorded first; the connection state, the unread count and the
            // delegate registration then follow on a login that is known to have succeeded.
            self->messagingLoginSucceeded(workerNo);
            if (self->secondViewController_) self->secondViewController_->isConnect(true);
            self->didUnreadMessagesCountChanged();
            self->registerNotifications();
            self->setupUnreadMessageCount();
        },
        std::nullopt);
}

void AppDelegate::registerNotifications() {
    auto& manager = messagingClient().chatManager();
    // This runs when messaging starts and again after each successful login. Removing first keeps
    // a repeated call from adding a second registration, which would deliver events twice.
    manager.removeDelegate(this);
    manager.addDelegate(shared_from_this(), std::nullopt);
}

void AppDelegate::unregisterNotifications() {
    messagingClient().chatManager().removeDelegate(this);
}

void AppDelegate::updateApp() {
    platform::net::HttpRequest request(platform::net::HttpMethod::Get,
                                       AgentSettings::updateServer() + kUpdatePath);
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // Only a reply matters; a failure shows nothing.
    AgentServerRequest::start(
        std::move(request),
        [weak](const std::string& body) {
            if (auto self = weak.lock()) self->handleUpdateReply(body);
        },
        nullptr);
}

void AppDelegate::handleUpdateReply(const std::string& body) {
    auto reply = PParser::parseResponseString(body, 0);
    // Stands for "nothing offered". Parts are never negative, so no installed version is older
    // than 0, and a reply that is unreadable, lacks the entry or has null there raises no alert.
    std::string offered = "0";
    if (reply && reply->is_object()) {
        auto data = reply->find("data");
        if (data != reply->end() && data->is_object()) {
            if (auto v = data->find("version_DEV"); v != data->end() && !v->is_null()) {
                offered = PParser::textValue(*v);
            }
        }
    }
    if (!isVersionOlder(AgentSettings::appVersion(), offered)) return;
    // Its only button opens the download page, so it is no cancel button: Escape leaves it.
    auto alert = std::make_shared<AlertView>(kUpdateTitle, kUpdateMessage, this, "",
                                             std::vector<std::string>{kUpdateButton});
    alert->setTag(kUpdateAlertTag);
    alert->show();
}

void AppDelegate::alertViewClickedButtonAtIndex(AlertView& alert, int) {
    // The tag tells the update alert from others that report to this delegate. The button's index
    // is ignored because the alert has a single button.
    if (alert.tag() != kUpdateAlertTag) return;
    if (auto* app = Application::shared()) app->openURL(AgentSettings::downloadPage());
}

bool AppDelegate::isVersionOlder(const std::string& installed, const std::string& offered) {
    auto a = versionParts(installed);
    auto b = versionParts(offered);
    size_t n = std::max(a.size(), b.size());
    // Padding makes lengths equal before the comparison, where a shorter list would count as
    // smaller: "2" against "2.0" becomes {2, 0} on both sides and is not older. "1.9" against
    // "1.10" compares 9 with 10 and is.
    a.resize(n, 0);
    b.resize(n, 0);
    return a < b;
}

// Null until the tabs are built with a messages screen. The delegate keeps ownership, so the
// pointer should not be stored.
MessageListScreen* AppDelegate::chatListScreen() const {
    return secondViewController_.get();
}

// Going back to the login screen does not clear this: the previous tab bar is still returned until
// setupViewControllers replaces it.
TabBarController* AppDelegate::messagingTabBar() const {
    return tabBarController_.get();
}
