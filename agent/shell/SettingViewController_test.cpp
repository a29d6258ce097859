/*
 * Exercises the settings screen and the push-notification screen by calling their methods, and
 * once with a real mouse click, then reads back cells, alerts, stored defaults and what the chat
 * double recorded. Each of the two fixtures puts its screen in a navigation controller at the
 * window's root. Failures are staged by setting an error on the chat double before the action, and
 * answers are judged after the main queue has been drained. Some tests run several cases on one
 * screen, so the state one case leaves is where the next begins.
 */
#include "agent/shell/SettingViewController.h"

#include <gtest/gtest.h>

#include <QTest>
#include <fstream>

#include "agent/shell/AgentInfoViewController.h"
#include "agent/shell/AgentNotifications.h"
#include "agent/shell/AgentSession.h"
#include "agent/shell/AgentSettings.h"
#include "agent/shell/LoginOutTableViewCell.h"
#include "agent/shell/PersonalTableViewCell.h"
#include "agent/shell/PushNotificationViewController.h"
#include "agent/shell/testsupport/ScreensTestSupport.h"
#include "agent/shell/testsupport/ShellTestSupport.h"
#include "agent/shell/SettingTableViewCell.h"
#include "platform/foundation/Paths.h"
#include "platform/ui/NavigationController.h"

namespace {

using namespace std::chrono_literals;
using platform::ui::IndexPath;
using platform::ui::NavigationController;

// Creates the parent folders first, because a file stream does not make them. The stream is a
// temporary, so the file is closed, with its full size on disk, when the statement ends.
void writeFile(const std::filesystem::path& p, std::size_t bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

class Settings : public ShellScreenTest {
  protected:
    void SetUp() override {
        ShellScreenTest::SetUp();
        // Each value is derived from its key, such as "v-workerName", so a cell that read the
        // wrong key would show it.
        for (const char* key :
             {"token", "workerId", "workerNo", "headPic", "showPhone", "workerName", "workYear",
              "serviceArea", "deptName", "performance"}) {
            defaults().set(key, std::string("v-") + key);
        }
        // These two are set apart from the session values above: the log-out test expects them to
        // survive.
        defaults().set("pushNote", "YES");
        defaults().set("isRead", "no");
        // A badge other than 0 lets the log-out test see whether it was reset.
        app().setIconBadgeNumber(4);
        settings = std::make_shared<SettingViewController>();
        // The title must precede the loading of the view, since setNavBar() copies it into the
        // title label.
        settings->setTitle("设置");
        nav = std::make_shared<NavigationController>(settings);
        platform::ui::Window::keyWindow().setRootViewController(nav);
        settings->view();
    }
    std::shared_ptr<SettingViewController> settings;
    std::shared_ptr<NavigationController> nav;
};

// Sizes are in units of 1048576 bytes: one file of that size plus a nested one of 524288 gives
// 1.5, shown as "1.50M". A missing folder or file counts as 0 instead of failing.
TEST_F(Settings, CacheSizeFromAFolder) {
    const auto caches = platform::foundation::cachesDir();
    EXPECT_EQ(SettingTableViewCell::folderSizeAtPath(caches / "missing"), 0.0f);
    EXPECT_EQ(SettingTableViewCell::sizeText(0), "0.00M");
    writeFile(caches / "a.bin", 1048576);
    writeFile(caches / "ImageCache" / "deep" / "b.bin", 524288);
    EXPECT_FLOAT_EQ(SettingTableViewCell::folderSizeAtPath(caches), 1.5f);
    SettingTableViewCell cell("pushCell");
    cell.refreshPushCell({0, 1});
    EXPECT_EQ(cell.detailLab()->text(), "1.50M");
    EXPECT_TRUE(cell.arrowView()->isHidden());
    EXPECT_EQ(SettingTableViewCell::fileSizeAtPath(caches / "a.bin"), 1048576);
    EXPECT_EQ(SettingTableViewCell::fileSizeAtPath(caches / "none"), 0);
}

TEST_F(Settings, RowsAndCells) {
    auto& table = *settings->settingTableView();
    EXPECT_EQ(settings->numberOfSections(table), 4);
    // These counts mirror the title lists in settingTableView(); a row added there changes them.
    const int rows[] = {1, 1, 2, 1};
    for (int s = 0; s < 4; ++s) EXPECT_EQ(settings->numberOfRowsInSection(table, s), rows[s]);
    EXPECT_EQ(settings->heightForRowAtIndexPath(table, {0, 0}), 60);
    EXPECT_EQ(settings->heightForRowAtIndexPath(table, {3, 0}), 44);

    auto head = std::dynamic_pointer_cast<PersonalTableViewCell>(
        settings->cellForRowAtIndexPath(table, {0, 0}));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->agentNameLab()->text(), "v-workerName");
    auto push = std::dynamic_pointer_cast<SettingTableViewCell>(
        settings->cellForRowAtIndexPath(table, {1, 0}));
    EXPECT_EQ(push->titleLab()->text(), "消息通知设置");
    EXPECT_EQ(push->detailLab()->text(), "");
    auto update = std::dynamic_pointer_cast<SettingTableViewCell>(
        settings->cellForRowAtIndexPath(table, {2, 1}));
    EXPECT_EQ(update->titleLab()->text(), "检查更新");
    EXPECT_EQ(update->detailLab()->text(), AgentSettings::appVersion());
    EXPECT_FALSE(update->drawsRules());
    auto out = std::dynamic_pointer_cast<LoginOutTableViewCell>(
        settings->cellForRowAtIndexPath(table, {3, 0}));
    EXPECT_EQ(out->loginOut()->text(), "退出登陆");

    settings->didSelectRowAtIndexPath(table, {0, 0});
    EXPECT_TRUE(dynamic_cast<AgentInfoViewController*>(nav->topViewController()));
    // Going back to the root without animation lets the next tap start from the settings screen.
    nav->popToRootViewController(false);
    settings->didSelectRowAtIndexPath(table, {1, 0});
    EXPECT_TRUE(dynamic_cast<PushNotificationViewController*>(nav->topViewController()));
}

// Taps log-out twice, first with a staged failure and then with success, so the second half also
// shows that a failed attempt can be repeated.
TEST_F(Settings, LogOutKeepsTheSessionUntilTheLogOffSucceeds) {
    // Observing starts before the first tap, so the empty list after the failure really means that
    // no state change was sent.
    auto state = observe(agent::kLoginStateChange);
    auto& table = *settings->settingTableView();

    chat().setLogoffError(TLError::errorWithCode(1019, "正在注销中"));
    settings->didSelectRowAtIndexPath(table, {3, 0});
    // Without draining, the checks for an unchanged session could pass merely because the answer
    // had not been handled yet.
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(chat().logoffs(), 1);
    EXPECT_EQ(defaults().string("token"), "v-token");
    EXPECT_TRUE(state->empty());
    EXPECT_EQ(app().iconBadgeNumber(), 4);

    chat().setLogoffError(nullptr);
    settings->didSelectRowAtIndexPath(table, {3, 0});
    platform::dispatch::drainMainQueue();
    for (const char* key : AgentSession::kSessionKeys) EXPECT_FALSE(defaults().string(key)) << key;
    EXPECT_EQ(defaults().string("pushNote"), "YES");
    EXPECT_EQ(defaults().string("isRead"), "no");
    EXPECT_EQ(app().iconBadgeNumber(), 0);
    // One notification for the two attempts: the failed one sent none, and the successful one
    // carries false.
    ASSERT_EQ(state->size(), 1u);
    EXPECT_FALSE(agent::boolValue(state->front()));
}

TEST_F(Settings, UpdateAlerts) {
    struct Case {
        std::string reply;
        int tag;
    };
    const std::string installed = AgentSettings::appVersion();
    const Case cases[] = {
        {R"({"data":{"version_DEV":"99.0"}})", SettingViewController::kNewVersionAlertTag},
        {R"({"data":{"version_DEV":")" + installed + R"("}})",
         SettingViewController::kLatestVersionAlertTag},
        {R"({"data":{}})", SettingViewController::kLatestVersionAlertTag},
        {"not json", SettingViewController::kLatestVersionAlertTag},
    };
    for (const auto& c : cases) {
        settings->handleUpdateReply(c.reply);
        auto alert = topAlert();
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->tag(), c.tag) << c.reply;
        const bool offers = c.tag == SettingViewController::kNewVersionAlertTag;
        // The list of opened addresses grows over the cases, so each case compares with the count
        // it started from.
        const auto opened = app().openedURLs().size();
        // Escape closes the latest-version alert; the new version's, whose only button opens
        // the download page, stays until that button is pressed.
        shelltest::pressKey(Qt::Key_Escape);
        EXPECT_EQ(alert->isVisible(), offers) << c.reply;
        EXPECT_EQ(app().openedURLs().size(), opened) << c.reply;
        if (offers) alert->tapButtonAtIndex(0);
        // An alert left open here could be the one topAlert() finds in the next case.
        EXPECT_FALSE(alert->isVisible());
        EXPECT_EQ(app().openedURLs().size(), opened + (offers ? 1 : 0));
    }
}

class PushSettings : public ShellScreenTest {
  protected:
    void SetUp() override {
        ShellScreenTest::SetUp();
        push = std::make_shared<PushNotificationViewController>();
        nav = std::make_shared<NavigationController>(push);
        platform::ui::Window::keyWindow().setRootViewController(nav);
        push->view();
        // The switch's row is requested once by hand, so it has been set up before a test reaches
        // the switch through sw().
        push->cellForRowAtIndexPath(*push->pushTableView(), {0, 0});
    }
    platform::ui::Switch& sw() { return *push->pushDisplaySwitch(); }
    // The new state is set before the event is sent, so a handler that reads the switch finds the
    // value the user would have chosen.
    void flip(bool on) {
        sw().setOn(on);
        sw().sendActionsForControlEvent(platform::ui::ControlEvent::ValueChanged);
    }
    std::shared_ptr<PushNotificationViewController> push;
    std::shared_ptr<NavigationController> nav;
};

// Either source can turn the switch off: a stored "NO", or do-not-disturb in the service's options
// even while "YES" is stored. With nothing stored and the initial options it is on.
TEST_F(PushSettings, SwitchStateFromTheConfirmedState) {
    EXPECT_TRUE(sw().isOn());
    defaults().set("pushNote", "NO");
    push->refreshPushOptions();
    EXPECT_FALSE(sw().isOn());
    defaults().set("pushNote", "YES");
    auto quiet = *chat().pushNotificationOptions();
    quiet.noDisturbing = true;
    chat().setPushOptions(quiet);
    push->refreshPushOptions();
    EXPECT_FALSE(sw().isOn());
}

// The successful case has to come last. The refusal and the failed update must both leave the
// options as before and the switch back on, which is where the next flip to off begins.
TEST_F(PushSettings, SwitchingOffAsksFirst) {
    const TLPushNotificationOptions before = *chat().pushNotificationOptions();
    struct Case {
        int button;  // 0 "否", 1 "是"
        bool fails;
        std::optional<std::string> pushNote;
        bool applied;
    };
    for (const Case& c : {Case{0, false, std::nullopt, false}, Case{1, true, std::nullopt, false},
                          Case{1, false, "NO", true}}) {
        // Gives each case its own number in a failure message: 0 for the refusal, 11 for the
        // failed update and 10 for the success.
        SCOPED_TRACE(c.button * 10 + c.fails);
        chat().setPushUpdateError(c.fails ? TLError::errorWithCode(500, "x") : nullptr);
        const auto sent = chat().pushUpdates().size();
        flip(false);
        auto alert = topAlert();
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->title(), "设置提醒");
        EXPECT_EQ(alert->buttonTitleAtIndex(0), "否");
        EXPECT_EQ(alert->buttonTitleAtIndex(1), "是");
        // Nothing changes before the service answers.
        EXPECT_EQ(*chat().pushNotificationOptions(), before);
        alert->tapButtonAtIndex(c.button);
        platform::dispatch::drainMainQueue();
        // Agreeing sends one update even when the service then rejects it; declining sends none.
        EXPECT_EQ(chat().pushUpdates().size(), sent + (c.button == 1 ? 1 : 0));
        EXPECT_EQ(defaults().string("pushNote"), c.pushNote);
        const auto now = *chat().pushNotificationOptions();
        if (c.applied) {
            EXPECT_TRUE(now.noDisturbing);
            // Notifications are switched off by a do-not-disturb span from hour 0 to hour 24, the
            // whole day.
            EXPECT_EQ(now.noDisturbingStartH, 0u);
            EXPECT_EQ(now.noDisturbingEndH, 24u);
            EXPECT_FALSE(sw().isOn());
        } else {
            EXPECT_EQ(now, before);
            EXPECT_TRUE(sw().isOn());
        }
    }
}

TEST_F(PushSettings, SwitchingOnAppliesOnlyOnSuccess) {
    // Sets up by hand the state a successful switch-off leaves: "NO" stored and do-not-disturb
    // from 0 to 24.
    defaults().set("pushNote", "NO");
    auto off = *chat().pushNotificationOptions();
    off.noDisturbing = true;
    off.noDisturbingStartH = 0;
    off.noDisturbingEndH = 24;
    chat().setPushOptions(off);

    chat().setPushUpdateError(TLError::errorWithCode(500, "x"));
    flip(true);
    // Checked both before and after the answer is handled, so neither an early change nor a late
    // one slips through.
    EXPECT_EQ(*chat().pushNotificationOptions(), off);
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(*chat().pushNotificationOptions(), off);
    EXPECT_EQ(defaults().string("pushNote"), "NO");
    EXPECT_FALSE(sw().isOn());
    // The switch moved back, and the agent is told why.
    EXPECT_EQ(shelltest::hints(platform::ui::Window::keyWindow()),
              std::vector<std::string>{PushNotificationViewController::kRefusedHint});

    chat().setPushUpdateError(nullptr);
    flip(true);
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(defaults().string("pushNote"), "YES");
    EXPECT_FALSE(chat().pushNotificationOptions()->noDisturbing);
    // Switching on also puts the start hour back to the no-hour value, instead of leaving the 0
    // from the off state.
    EXPECT_EQ(chat().pushNotificationOptions()->noDisturbingStartH,
              kPushOptionsNoHour);
    EXPECT_TRUE(sw().isOn());
}

TEST_F(PushSettings, ClearingTheCache) {
    const auto caches = platform::foundation::cachesDir();
    writeFile(caches / "a.bin", 1048576);
    writeFile(caches / "dir" / "sub" / "b.bin", 524288);
    auto& table = *push->pushTableView();
    auto row =
        std::dynamic_pointer_cast<SettingTableViewCell>(push->cellForRowAtIndexPath(table, {0, 1}));
    EXPECT_EQ(row->detailLab()->text(), "1.50M");
    EXPECT_EQ(row->titleLab()->text(), "清理缓存");
    // The rows are laid out afresh before their rectangles are used to aim the click.
    table.reloadData();
    const platform::ui::Point at = table.rectForRowAtIndexPath({0, 1}).center();
    QTest::mouseClick(table.widget(), Qt::LeftButton, {}, QPoint(int(at.x), int(at.y)));
    // Waits for the screen's own count of finished clears; the checks below would otherwise look
    // at a folder that is still being emptied.
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] { return push->cacheClears() == 1; }));
    // The contents go, nested folders included, but the cache folder itself stays.
    EXPECT_TRUE(std::filesystem::exists(caches));
    EXPECT_TRUE(std::filesystem::is_empty(caches));
    // The reloaded rows may swap their cells: the switch's row shows no size of its own.
    for (int i : {0, 1}) {
        // This asks the table for the cell it is showing, unlike the controller's method of the
        // same name, which prepares one.
        auto shown =
            std::dynamic_pointer_cast<SettingTableViewCell>(table.cellForRowAtIndexPath({0, i}));
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->detailLab()->text(), i == 0 ? "" : "0.00M");
    }
}

}  // namespace
