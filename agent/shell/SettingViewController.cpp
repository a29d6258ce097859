/*
 * Turns a list of title lists into a grouped four-section table, and taps on its rows into new
 * screens, an update check or a log-out. The table and its titles are made together the first time
 * settingTableView() is called, so code that indexes settingArr_ depends on that call having
 * happened. Row counts come from settingArr_, while the cell and tap code compare section and row
 * numbers directly, so a change of order has to be made in all of them. The update and log-out
 * callbacks hold the controller weakly, and an alert's tag tells the button handler which outcome
 * it belongs to.
 */
#include "agent/shell/SettingViewController.h"

#include "agent/shell/AgentInfoViewController.h"
#include "agent/shell/AgentServerRequest.h"
#include "agent/shell/AgentSession.h"
#include "agent/shell/AgentSettings.h"
#include "agent/shell/AppDelegate.h"
#include "agent/shell/HeadPicture.h"
#include "agent/shell/PParser.h"
#include "agent/shell/LoginOutTableViewCell.h"
#include "agent/shell/PersonalTableViewCell.h"
#include "agent/shell/FeedbackViewController.h"
#include "agent/shell/PushNotificationViewController.h"
#include "agent/shell/SettingTableViewCell.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/Hud.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/Window.h"

using namespace platform::ui;

namespace {

constexpr const char* kHeadCell = "headCell";
constexpr const char* kSettingCell = "settingCell";
constexpr const char* kLoginOutCell = "loginOutCell";
constexpr const char* kPushRow = "消息通知设置";
constexpr const char* kUpdateRow = "检查更新";
constexpr const char* kLogOutRow = "退出登陆";
constexpr const char* kAlertTitle = "提示";
constexpr const char* kNewVersionMessage = "有新版本可以升级";
constexpr const char* kLatestMessage = "当前为最新版本";
constexpr const char* kOk = "确定";
// The name under which the key is looked up in AgentSettings, not the key itself.
constexpr const char* kFeedbackKeyKey = "FeedbackAppKey";

auto log() {
    return platform::foundation::logger("shell");
}

}  // namespace

// The table was handed this controller as delegate and data source, and settingTableView() shares
// its ownership with callers, so the table can outlive the controller. Clearing both links keeps
// it from calling a destroyed object.
SettingViewController::~SettingViewController() {
    if (settingTableView_) {
        settingTableView_->setDataSource(nullptr);
        settingTableView_->setDelegate(nullptr);
    }
}

void SettingViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    platform::services::FeedbackClient::setLogEnabled(true);
    platform::services::FeedbackClient::sharedInstance().setAppkey(
        AgentSettings::text(kFeedbackKeyKey, ""), this);
    setNavBar();
    view()->setBackgroundColor(Color::rgb(245, 245, 245));
    // This first call also fills settingArr_; until then numberOfSections() would answer 0.
    view()->addSubview(settingTableView());
    settingTableView()->setNeedsLayout();
}

void SettingViewController::setNavBar() {
    if (auto* nav = navigationController()) {
        nav->navigationBar().setBarTintColor(Color::rgb(85, 164, 242));
        nav->navigationBar().setTranslucent(false);
    }
    auto label = std::make_shared<Label>(Rect(0, 0, 120, 30));
    // The label takes the title as it stands now, so the title has to be set before the view
    // loads.
    label->setText(title());
    label->setTextAlignment(TextAlignment::Center);
    label->setFont(Font::named("TrebuchetMS", 16));
    label->setBackgroundColor(Color::clear());
    label->setTextColor(Color::white());
    navigationItem().setTitleView(label);
}

const std::shared_ptr<TableView>& SettingViewController::settingTableView() {
    if (!settingTableView_) {
        const Rect s = mainScreenBounds();
        settingTableView_ = std::make_shared<TableView>(Rect(0, 0, s.width(), s.height() - 49),
                                                        TableViewStyle::Grouped);
        settingTableView_->setFillsSuperview(true);
        settingTableView_->setSeparatorStyle(SeparatorStyle::None);
        settingTableView_->setDelegate(this);
        settingTableView_->setDataSource(this);
        // The outer index is the section and the inner one the row, so {2, 1} is kUpdateRow. The
        // strings of the first and last sections serve just to give them one row: their cells take
        // their text from elsewhere.
        settingArr_ = {{""}, {kPushRow}, {kFeedbackTitle, kUpdateRow}, {kLogOutRow}};
        settingTableView_->registerCell(
            kHeadCell, [] { return std::make_shared<PersonalTableViewCell>(kHeadCell); });
        settingTableView_->registerCell(
            kSettingCell, [] { return std::make_shared<SettingTableViewCell>(kSettingCell); });
        settingTableView_->registerCell(
            kLoginOutCell, [] { return std::make_shared<LoginOutTableViewCell>(kLoginOutCell); });
    }
    return settingTableView_;
}

int SettingViewController::numberOfSections(TableView&) {
    return static_cast<int>(settingArr_.size());
}

int SettingViewController::numberOfRowsInSection(TableView&, int section) {
    // The negative test comes first because the section is then used as an index; an unknown
    // section has no rows.
    if (section < 0 || section >= static_cast<int>(settingArr_.size())) return 0;
    return static_cast<int>(settingArr_[section].size());
}

std::optional<double> SettingViewController::heightForRowAtIndexPath(TableView&, IndexPath ip) {
    return ip.section == 0 ? 60 : 44;
}

std::shared_ptr<TableViewCell> SettingViewController::cellForRowAtIndexPath(TableView& table,
                                                                            IndexPath ip) {
    auto& defaults = platform::foundation::UserDefaults::standard();
    if (ip.section == 0) {
        auto cell =
            std::dynamic_pointer_cast<PersonalTableViewCell>(table.dequeueReusableCell(kHeadCell));
        // The cast gives null both when no cell was dequeued and when it has another type; a new
        // cell covers both.
        if (!cell) cell = std::make_shared<PersonalTableViewCell>(kHeadCell);
        head_picture::load(cell->headView());
        cell->agentNameLab()->setText(defaults.string("workerName").value_or(""));
        return cell;
    }
    if (ip.section == 1 || ip.section == 2) {
        auto cell = std::dynamic_pointer_cast<SettingTableViewCell>(
            table.dequeueReusableCell(kSettingCell));
        if (!cell) cell = std::make_shared<SettingTableViewCell>(kSettingCell);
        // The indices are not checked here: they must lie within the counts that
        // numberOfSections() and numberOfRowsInSection() report.
        cell->titleLab()->setText(settingArr_[ip.section][ip.row]);
        // A reused cell may still show the version from the update row, so the detail is emptied
        // before the row is considered.
        cell->detailLab()->setText("");
        if (ip.section == 2) {
            if (ip.row == 1) cell->detailLab()->setText(AgentSettings::appVersion());
            cell->setIndexPath(ip);
        }
        return cell;
    }
    auto cell =
        std::dynamic_pointer_cast<LoginOutTableViewCell>(table.dequeueReusableCell(kLoginOutCell));
    if (!cell) cell = std::make_shared<LoginOutTableViewCell>(kLoginOutCell);
    cell->loginOut()->setText(kLogOutRow);
    cell->setBackgroundColor(Color::clear());
    return cell;
}

void SettingViewController::didSelectRowAtIndexPath(TableView& table, IndexPath ip) {
    // Deselecting before anything is pushed means the row is not still highlighted when the agent
    // comes back.
    table.deselectRowAtIndexPath(ip, false);
    auto* nav = navigationController();
    switch (ip.section) {
        case 0:
            if (nav) nav->pushViewController(std::make_shared<AgentInfoViewController>(), true);
            break;
        case 1:
            if (nav) {
                nav->pushViewController(std::make_shared<PushNotificationViewController>(), true);
            }
            break;
        case 2:
            if (ip.row == 0) {
                showNativeFeedbackWithAppkey(AgentSettings::text(kFeedbackKeyKey, ""));
            } else if (ip.row == 1) {
                updateApp();
            }
            break;
        case 3:
            logOut();
            break;
        default:
            break;
    }
}

void SettingViewController::showNativeFeedbackWithAppkey(const std::string& appKey) {
    platform::services::FeedbackClient::sharedInstance().setAppkey(appKey, this);
    if (auto* nav = navigationController()) {
        nav->pushViewController(std::make_shared<FeedbackViewController>(appKey), true);
    }
}

void SettingViewController::updateApp() {
    platform::net::HttpRequest request(platform::net::HttpMethod::Get,
                                       AgentSettings::updateServer() + AppDelegate::kUpdatePath);
    // The reply may come after the screen is gone; the lock then fails and the reply is dropped.
    // The pointer has the base type, and the cast back below holds because it was made from this
    // very object.
    std::weak_ptr<ViewController> weak = weak_from_this();
    // Only a reply matters; a failure shows nothing.
    AgentServerRequest::start(
        std::move(request),
        [weak](const std::string& body) {
            if (auto self = std::static_pointer_cast<SettingViewController>(weak.lock())) {
                self->handleUpdateReply(body);
            }
        },
        nullptr);
}

// Digs out data.version_DEV step by step; a missing or null value, or a reply of another shape,
// leaves the offered version empty. In the tests 99.0 leads to the upgrade alert, while the
// installed version itself, an empty data object and "not json" lead to the latest-version alert.
void SettingViewController::handleUpdateReply(const std::string& body) {
    auto reply = PParser::parseResponseString(body, 0);
    std::string offered;
    if (reply && reply->is_object()) {
        auto data = reply->find("data");
        if (data != reply->end() && data->is_object()) {
            if (auto v = data->find("version_DEV"); v != data->end() && !v->is_null()) {
                offered = PParser::textValue(*v);
            }
        }
    }
    const std::string installed = AgentSettings::appVersion();
    log()->info("update is {}; cur isdl {}", offered, installed);
    // The empty check runs first, so isVersionOlder() is not asked to compare against a version
    // that was not received.
    const bool older = !offered.empty() && AppDelegate::isVersionOlder(installed, offered);
    // The new version's button opens the download page, so it is no cancel button: Escape
    // leaves that alert; it closes the other.
    auto alert = older ? std::make_shared<AlertView>(kAlertTitle, kNewVersionMessage, this, "",
                                                     std::vector<std::string>{kOk})
                       : std::make_shared<AlertView>(kAlertTitle, kLatestMessage, this, kOk);
    // The tag has to be in place before the alert is shown, as the click handler tells the two
    // alerts apart by it.
    alert->setTag(older ? kNewVersionAlertTag : kLatestVersionAlertTag);
    alert->show();
}

// The button index is ignored because the new-version alert has a single button; the tag alone
// decides whether the download page opens.
void SettingViewController::alertViewClickedButtonAtIndex(AlertView& alert, int) {
    if (alert.tag() != kNewVersionAlertTag) return;
    if (auto* app = Application::shared()) app->openURL(AgentSettings::downloadPage());
}

void SettingViewController::logOut() {
    std::weak_ptr<ViewController> weak = weak_from_this();
    AgentSession::logOut([weak](const TLErrorPtr& error) {
        // A null error means success, which needs nothing more from this screen.
        if (!error) return;
        log()->info("log-off failed: {}", error->description());
        // The lock is just a test that the screen still exists: the hint goes to the key window,
        // and is left out once the controller is gone.
        if (auto self = weak.lock()) {
            Toast::show(Window::keyWindow(), AgentSession::kLogOutFailedHint);
        }
    });
}
