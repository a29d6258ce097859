// The application against the devstack on a disk that fills up: when the store cannot keep a
// customer's message the agent is told once in an alert, however many messages fail after it,
// and told again only after the store has written since. A screenshot of the alert goes to
// UI_SNAPSHOT_DIR when set.
#include <QTest>
#include <atomic>
#include <cstdlib>
#include <optional>

#include "agent/shell/AppDelegateMessaging.h"
#include "agent/shell/e2e/AppDevstackTest.h"
#include "im/store/FullDiskVfs.h"
#include "im/store/TLDBManager.h"
#include "platform/foundation/NotificationCenter.h"

namespace appe2e {
namespace {

class AppStoreFullTest : public AppDevstackTest {
  protected:
    void SetUp() override {
        AppDevstackTest::SetUp();
        if (IsSkipped()) return;
        // The messaging store is opened again, on a disk that fills up (the devserver's store,
        // opened already, stays on the real one).
        disk_.emplace();
        TLDBManager::resetSharedInstance();
        failures_ = platform::foundation::NotificationCenter::defaultCenter().addObserver(
            TLDBManager::kWriteFailedNotification, nullptr,
            [this](const platform::foundation::Notification&) { ++failed_; });
    }
    void TearDown() override {
        platform::foundation::NotificationCenter::defaultCenter().removeObserver(failures_);
        AppDevstackTest::TearDown();
        // Closed while its disk is still there.
        TLDBManager::resetSharedInstance();
        disk_.reset();
    }

    void say(const std::string& text) {
        ASSERT_EQ(runDevPeer(peerArgs({"customer", "--as", kCustomer, "--to", kAgent, "--say", text}),
                             home_.path() / "customer.log"),
                  0)
            << text;
    }
    static std::vector<std::shared_ptr<platform::ui::AlertView>> storeAlerts() {
        std::vector<std::shared_ptr<platform::ui::AlertView>> found;
        for (auto& a : platform::ui::AlertView::visibleAlerts()) {
            if (a->tag() == AppDelegateMessaging::kStoreWriteFailedAlertTag) found.push_back(a);
        }
        return found;
    }
    void shoot(const std::string& name) {
        const char* keep = std::getenv("UI_SNAPSHOT_DIR");
        auto dir = keep ? fs::path(keep) : home_.path() / "shots";
        EXPECT_TRUE(platform::ui::saveSnapshot(platform::ui::Window::keyWindow(),
                                               dir / ("store-full-" + name + ".png")));
    }

    std::string messagesBadge() const {
        auto* item = app_->secondViewController()->tabBarItem();
        return item ? item->badgeValue() : std::string();
    }

    std::optional<FullDiskVfs> disk_;
    std::atomic<int> failed_{0};
    platform::foundation::ObserverToken failures_;
};

TEST_F(AppStoreFullTest, AStoreThatCannotWriteIsShownOnceUntilItWritesAgain) {
    ASSERT_NO_FATAL_FAILURE(launchLoggedIn());
    app_->tabBarController()->setSelectedIndex(1);

    disk_->full = true;
    ASSERT_NO_FATAL_FAILURE(say("第一条"));
    ASSERT_TRUE(runUntil([] { return !storeAlerts().empty(); }))
        << "a message the store could not keep reached no notice";
    auto alert = storeAlerts().front();
    EXPECT_EQ(alert->message(), AppDelegateMessaging::kStoreWriteFailedMessage);
    shoot("alert");

    // More failures of the same run raise nothing more, whether or not the agent closed it.
    const int before = failed_;
    ASSERT_NO_FATAL_FAILURE(say("第二条"));
    ASSERT_TRUE(runUntil([&] { return failed_ > before; }));
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(storeAlerts().size(), 1u);
    auto* ok = buttonTitled(*alert, "确定");
    ASSERT_NE(ok, nullptr);
    QTest::mouseClick(ok->widget(), Qt::LeftButton);
    EXPECT_TRUE(storeAlerts().empty());
    const int closed = failed_;
    ASSERT_NO_FATAL_FAILURE(say("第三条"));
    ASSERT_TRUE(runUntil([&] { return failed_ > closed; }));
    platform::dispatch::drainMainQueue();
    EXPECT_TRUE(storeAlerts().empty());

    // Space comes back and a message is stored; a later failure is a new run, told again.
    disk_->full = false;
    ASSERT_NO_FATAL_FAILURE(say("第四条"));
    ASSERT_TRUE(runUntil([&] { return !messagesBadge().empty(); }))
        << "a message after space came back was not stored";
    platform::dispatch::drainMainQueue();
    disk_->full = true;
    ASSERT_NO_FATAL_FAILURE(say("第五条"));
    ASSERT_TRUE(runUntil([] { return !storeAlerts().empty(); }))
        << "a failure after the store wrote again reached no notice";
    EXPECT_EQ(storeAlerts().size(), 1u);
    disk_->full = false;
}

}  // namespace
}  // namespace appe2e
