#pragma once
// The agent logs out from the settings tab and logs in again on the login screen, by the clicks,
// wheel turns and keys a person gives.
#include <QLineEdit>
#include <QTest>
#include <string>

#include "agent/app/e2e/ChatListClicks.h"
#include "agent/shell/BBLoginViewController.h"
#include "agent/shell/SettingViewController.h"
#include "agent/shell/e2e/AppDevstackTest.h"
#include "platform/ui/Interaction.h"
#include "platform/ui/TabBarController.h"

namespace appe2e {

// The settings tab, its end reached with the wheel, the log-out row clicked; true once the login
// screen is back. The dispatch clock moves on a little at each look (2 s in all, far short of the
// log-off's own limit): the messaging client leaves the server a moment of it to confirm.
inline bool logOutFromTheSettings(AppDelegate& app, platform::dispatch::VirtualClock& clock) {
    auto& tabs = *app.tabBarController();
    platform::ui::simulateTap(*tabs.tabBar().items()[2]);
    auto& settings = *app.thirdViewController()->settingTableView();
    for (int i = 0; i < 50 && settings.contentOffset().y < settings.maximumContentOffset().y; ++i)
        platform::ui::simulateWheel(settings, 1);
    clickRow(settings, {3, 0});
    int moved = 0;
    return runUntil([&] {
        if (moved++ < 200) clock.advance(std::chrono::milliseconds(10));
        return std::dynamic_pointer_cast<BBLoginViewController>(
                   platform::ui::Window::keyWindow().rootViewController()) != nullptr;
    });
}

// Types the work number over what the field holds, Tab, the password, Return; true once a new
// tab bar (the home page's) shows.
inline bool typeTheLogIn(AppDelegate& app, const std::string& workNumber,
                         const std::string& password) {
    auto login = std::dynamic_pointer_cast<BBLoginViewController>(
        platform::ui::Window::keyWindow().rootViewController());
    if (!login) return false;
    const auto* before = app.tabBarController().get();
    QLineEdit* user = login->userNameField()->lineEdit();
    QLineEdit* pass = login->passWordField()->lineEdit();
    QTest::keyClick(user, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(user, QString::fromStdString(workNumber));
    QTest::keyClick(user, Qt::Key_Tab);
    QTest::keyClicks(pass, QString::fromStdString(password));
    QTest::keyClick(pass, Qt::Key_Return);
    return runUntil([&] {
        const auto* tabs = app.tabBarController().get();
        return tabs != nullptr && tabs != before;
    });
}

}  // namespace appe2e
