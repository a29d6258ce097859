#include "agent/listings/RobCustomerViewController.h"

#include <gtest/gtest.h>

#include <QTest>

#include "agent/listings/ListingScreens.h"
#include "agent/listings/testsupport/ListingsTestSupport.h"
#include "agent/shell/HomePageViewController.h"
#include "im/media/TLDeviceManager.h"
#include "im/store/TLDBManager.h"
#include "im/store/TLMessagePool.h"
#include "platform/dispatch/testing/StoreChecks.h"
#include "platform/dispatch/testing/QueueHeld.h"
#include "platform/ui/Interaction.h"

namespace {

using listingstest::Json;
using platform::ui::IndexPath;

class LeadScreen : public listingstest::ListingsTest {
  protected:
    void SetUp() override {
        ListingsTest::SetUp();
        loginAs("100231", "123456");
    }
    // A lead of the system account for requirement `requireId` of `customer`.
    void pushLead(const std::string& requireId, const std::string& customer, int64_t ts,
                  const std::string& from = RobCustomerViewController::kSystemAccount) {
        Json record = {
            {"username", customer}, {"typeStr", "求购"},   {"type", 1},         {"room", 2},
            {"areaName", "南山区"}, {"placeName", "蛇口"}, {"priceStart", 200}, {"priceEnd", 400}};
        chat().receiveMessage(listingstest::textMessage(
            from, record.dump(), ts, Json{{"requireId", requireId}, {"server", 1}}));
        platform::dispatch::drainMainQueue();
        if (screen) waitForLeads(*screen);
    }
    // The screen reads its leads on a queue of its own: once they are shown.
    static void waitForLeads(const RobCustomerViewController& leads) {
        EXPECT_TRUE(runUntil([&] { return leads.leadsRead(); }));
    }
    std::shared_ptr<RobCustomerViewController> showLeads() {
        auto leads = show(std::make_shared<RobCustomerViewController>());
        waitForLeads(*leads);
        return leads;
    }
    std::optional<std::string> state(const std::string& messageId) {
        return DataBaseSimple::selectMessageId(messageId, RobCustomerViewController::kRobTable,
                                               defaults().string("workerName").value_or(""));
    }
    std::shared_ptr<RobTableViewCell> cell(int section) {
        return std::dynamic_pointer_cast<RobTableViewCell>(
            screen->tableView()->cellForRowAtIndexPath({section, 0}));
    }
    // The section showing the lead of message `id`.
    int sectionOf(const std::string& id) {
        const auto& rows = screen->dataSource();
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i]->messageId == id) return static_cast<int>(rows.size() - 1 - i);
        }
        return -1;
    }
    void grab(const std::string& id) {
        clearHints();
        screen->robCustomWith({sectionOf(id), 0});
    }
    std::shared_ptr<RobCustomerViewController> screen;
};

TEST_F(LeadScreen, NewestLeadFirstWithItsTexts) {
    pushLead("5002", "fcwtl13813800100", 1000);
    pushLead("5004", "fcwtl13813800174", 3000);
    pushLead("5006", "15012345678", 2000);
    screen = showLeads();
    ASSERT_EQ(screen->tableView()->numberOfSections(), 3);
    EXPECT_EQ(cell(0)->customerLab->text(), "潜客13813800174");
    EXPECT_EQ(cell(1)->customerLab->text(), "15012345678");
    EXPECT_EQ(cell(2)->customerLab->text(), "潜客13813800100");
    EXPECT_EQ(cell(0)->requireLab->text(), "求购一套【2居】房源");
    EXPECT_EQ(cell(0)->areaLab->text(), "区域：南山区-蛇口");
    EXPECT_EQ(cell(0)->priceLab->text(), "价格：200-400万");
    EXPECT_EQ(cell(0)->stateText(), "抢客");
    EXPECT_TRUE(cell(0)->robButton->isEnabled());
    // The screen registered once with the chat manager.
    EXPECT_EQ(chat().delegateCount(), 1u);
}

TEST_F(LeadScreen, GrabRepliesSetTheStatesThatSurviveARestart) {
    // Another agent takes requirement 5004 first.
    loginAs("100232", "654321");
    ASSERT_EQ(
        post(RobCustomerViewController::kRobPath, {{"workerNo", "100232"}, {"requireId", "5004"}})
            .value("success", 0),
        1);
    loginAs("100231", "123456");
    pushLead("5002", "fcwtl13813800100", 1000);
    pushLead("5004", "fcwtl13813800174", 2000);
    pushLead("9999", "fcwtl13813800999", 3000);  // unknown to the server
    pushLead("5006", "fcwtl13813800211", 4000);
    // The unknown one showed "taken" before; any other failure opens it again.
    DataBaseSimple::sharedDataBaseWith("王海涛")->creatTableWithRob("robTable");
    DataBaseSimple::insertMessage("3", "m3000", "robTable", "王海涛");
    screen = showLeads();

    grab("m2000");
    ASSERT_TRUE(runUntil([&] { return state("m2000").has_value(); }));
    EXPECT_EQ(state("m2000"), "3");
    EXPECT_TRUE(hinted("该客户已被其他经纪人抢走"));
    EXPECT_EQ(cell(sectionOf("m2000"))->stateText(), "客户被抢");
    EXPECT_FALSE(cell(sectionOf("m2000"))->robButton->isEnabled());

    grab("m3000");
    ASSERT_TRUE(runUntil([&] { return state("m3000") == "1"; }));
    EXPECT_TRUE(hinted("该意向不存在"));
    EXPECT_EQ(cell(sectionOf("m3000"))->stateText(), "抢客");

    // No reply at all: the state stays and the hint says why.
    stopServer();
    grab("m4000");
    ASSERT_TRUE(runUntil([&] { return hinted("网络不给力"); }));
    platform::dispatch::drainMainQueue();
    EXPECT_FALSE(state("m4000"));
    restartServer();

    // Granted: "2", and the chat with that customer opens.
    grab("m1000");
    ASSERT_TRUE(runUntil([&] { return state("m1000").has_value(); }));
    EXPECT_EQ(state("m1000"), "2");
    EXPECT_TRUE(hinted("抢客成功"));
    auto* chatScreen = dynamic_cast<ChatStandInViewController*>(nav->topViewController());
    ASSERT_TRUE(chatScreen);
    EXPECT_EQ(chatScreen->chatter(), "fcwtl13813800100");
    // Leaving the lead screen counts every lead as read (the mark is written after it went).
    EXPECT_TRUE(runUntil(
        [&] { return chat().conversationForChatter("hbkmsg", false)->unreadMessagesCount() == 0; }));
    nav->popViewController(false);
    EXPECT_EQ(cell(sectionOf("m1000"))->stateText(), "抢客成功");

    // A restart: a new store connection, a new messaging client, a new screen.
    nav.reset();
    screen.reset();
    platform::ui::Window::keyWindow().setRootViewController(nullptr);
    {
        platform::dispatch::storecheck::AllowedOnMain restart;
        TLDBManager::resetSharedInstance();
    }
    TLMessagePool::clearPool();
    client_ = std::make_shared<FakeMessagingClient>();
    setMessagingClient(client_);
    screen = showLeads();
    ASSERT_EQ(screen->tableView()->numberOfSections(), 4);
    EXPECT_EQ(cell(sectionOf("m1000"))->stateText(), "抢客成功");
    EXPECT_EQ(cell(sectionOf("m2000"))->stateText(), "客户被抢");
    EXPECT_EQ(cell(sectionOf("m3000"))->stateText(), "抢客");
    EXPECT_EQ(cell(sectionOf("m4000"))->stateText(), "抢客");
}

TEST_F(LeadScreen, OnlyTheSystemAccountSendsLeads) {
    pushLead("5002", "fcwtl13813800100", 1000);
    screen = showLeads();
    ASSERT_EQ(screen->tableView()->numberOfSections(), 1);
    // A customer forging a lead card reaches only its own conversation.
    pushLead("5004", "fcwtl13813800174", 2000, "fcwtl13813800174");
    EXPECT_EQ(screen->tableView()->numberOfSections(), 1);
    // A real one is shown at once, on top.
    pushLead("5006", "fcwtl13813800211", 3000);
    ASSERT_EQ(screen->tableView()->numberOfSections(), 2);
    EXPECT_EQ(cell(0)->customerLab->text(), "潜客13813800211");
}

// A lead held under the pointer shows the light grey of these lists, not the table's default.
TEST_F(LeadScreen, APressedLeadShowsTheLightGrey) {
    pushLead("5002", "fcwtl13813800100", 1000);
    screen = showLeads();
    EXPECT_EQ(listingstest::pressedRowColor(*screen->tableView(), {0, 0}),
              platform::ui::Color::rgb(242, 242, 242));
}

// The leads come in whole: turning the wheel through them, on past their end, and dragging
// only scroll; nothing is read again, and the list stays where the wheel left it.
TEST_F(LeadScreen, TheWheelAndDragsOnlyScroll) {
    for (int i = 1; i <= 6; ++i) pushLead("500" + std::to_string(i), "fcwtl13813800100", i * 1000);
    screen = showLeads();
    auto& table = *screen->tableView();
    ASSERT_GT(table.contentSize().height, table.frame().height());
    const auto rows = screen->dataSource();
    platform::ui::simulateWheel(table, 2);
    EXPECT_GT(table.contentOffset().y, 0);
    const auto reading = listingstest::topRow(table);
    clock_->advance(std::chrono::seconds(1));
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(listingstest::topRow(table), reading);
    listingstest::pullPastTheEnd(table);
    clock_->advance(std::chrono::seconds(3));
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(table.contentOffset().y, table.maximumContentOffset().y);
    EXPECT_EQ(screen->dataSource(), rows);
    EXPECT_EQ(table.numberOfSections(), 6);
    EXPECT_EQ(nav->topViewController(), screen.get());
}

// Opened from the home page with a click, the screen is a delegate of the client's device
// manager, on the main queue, once however often it reads its leads again (a new lead, a
// deletion by clicks in edit mode); the manager holds it weakly, so once the screen is left and
// gone it is no delegate any more.
TEST_F(LeadScreen, RegistersOnceWithTheDeviceManager) {
    auto devices = std::dynamic_pointer_cast<TLDeviceManager>(client_->deviceManager());
    ASSERT_TRUE(devices);
    auto registrations = [&] {
        std::size_t n = 0;
        for (const auto& [delegate, queue] : devices->delegates().live()) {
            EXPECT_EQ(queue, platform::dispatch::Queue::main());
            ++n;
        }
        return n;
    };
    pushLead("5002", "fcwtl13813800100", 1000);
    ListingScreens::install();
    auto home = show(std::make_shared<HomePageViewController>());
    ASSERT_EQ(registrations(), 0u);
    QTest::mouseClick(home->startButton()->widget(), Qt::LeftButton);
    auto* leads = dynamic_cast<RobCustomerViewController*>(nav->topViewController());
    ASSERT_NE(leads, nullptr);
    leads->view();
    waitForLeads(*leads);
    EXPECT_EQ(registrations(), 1u);

    pushLead("5004", "fcwtl13813800174", 2000);
    waitForLeads(*leads);
    ASSERT_EQ(leads->tableView()->numberOfSections(), 2);
    EXPECT_EQ(registrations(), 1u);

    QTest::mouseClick(leads->rightButton()->widget(), Qt::LeftButton);
    auto* all = dynamic_cast<platform::ui::Button*>(leads->toolView()->viewWithTag(1000));
    ASSERT_NE(all, nullptr);
    QTest::mouseClick(all->widget(), Qt::LeftButton);
    ASSERT_EQ(leads->dataSet(), (std::set<int>{0, 1}));
    platform::ui::Button* del = nullptr;
    for (const auto& sub : leads->toolView()->subviews()) {
        auto* b = dynamic_cast<platform::ui::Button*>(sub.get());
        if (b && b->currentTitle() == "删除") del = b;
    }
    ASSERT_NE(del, nullptr);
    QTest::mouseClick(del->widget(), Qt::LeftButton);
    EXPECT_EQ(leads->tableView()->numberOfSections(), 0);
    EXPECT_EQ(registrations(), 1u);

    QTest::keyClick(platform::ui::Window::keyWindow().widget(), Qt::Key_Escape);
    ASSERT_TRUE(runUntil([&] {
        clock_->advance(std::chrono::milliseconds(100));
        return nav->topViewController() == home.get();
    }));
    EXPECT_TRUE(runUntil([&] { return registrations() == 0; }));
}

TEST_F(LeadScreen, EditModeDeletesLeadsButKeepsTheirStates) {
    pushLead("5002", "fcwtl13813800100", 1000);
    pushLead("5004", "fcwtl13813800174", 2000);
    DataBaseSimple::sharedDataBaseWith("王海涛")->creatTableWithRob("robTable");
    DataBaseSimple::insertMessage("2", "m1000", "robTable", "王海涛");
    screen = showLeads();
    using platform::ui::ControlEvent;

    screen->rightButton()->sendActionsForControlEvent(ControlEvent::TouchUpInside);
    EXPECT_TRUE(screen->tableView()->isEditing());
    EXPECT_FALSE(screen->toolView()->isHidden());
    EXPECT_EQ(screen->rightButton()->currentTitle(), "取消");
    auto* all = dynamic_cast<platform::ui::Button*>(screen->toolView()->viewWithTag(1000));
    ASSERT_TRUE(all);
    // Select all, then none: nothing is left to delete.
    all->sendActionsForControlEvent(ControlEvent::TouchUpInside);
    EXPECT_EQ(screen->dataSet(), (std::set<int>{0, 1}));
    EXPECT_EQ(all->currentTitle(), "全不选");
    all->sendActionsForControlEvent(ControlEvent::TouchUpInside);
    EXPECT_TRUE(screen->dataSet().empty());
    EXPECT_EQ(all->currentTitle(), "全选");

    // A tapped row is selected; delete removes its message from the conversation.
    screen->tableView()->tapRowAtIndexPath({1, 0});  // the older lead
    EXPECT_EQ(screen->dataSet(), (std::set<int>{1}));
    screen->deleteCell(nullptr);
    EXPECT_FALSE(screen->tableView()->isEditing());
    EXPECT_TRUE(screen->toolView()->isHidden());
    ASSERT_EQ(screen->tableView()->numberOfSections(), 1);
    EXPECT_EQ(screen->dataSource()[0]->messageId, "m2000");
    waitForLeads(*screen);
    EXPECT_EQ(chat().conversationForChatter("hbkmsg", false)->messages().size(), 1u);

    // Select all and delete: no lead left.
    screen->editCell();
    all->sendActionsForControlEvent(ControlEvent::TouchUpInside);
    clearHints();
    screen->deleteCell(nullptr);
    EXPECT_EQ(screen->tableView()->numberOfSections(), 0);
    EXPECT_TRUE(screen->tableView()->isShowingEmptyText());
    EXPECT_FALSE(hinted("没有抢客信息"));  // a lasting line in the list, no toast over the window
    EXPECT_EQ(state("m1000"), "2");
}

// The store busy with other work (a clear's slice, a commit): the screen opens and deletes at
// once, without waiting for it, and shows the leads once they are read; the message deleted
// meanwhile is removed then, and is not shown again.
TEST_F(LeadScreen, OpensAndDeletesWhileTheStoreIsBusy) {
    pushLead("5002", "fcwtl13813800100", 1000);
    pushLead("5004", "fcwtl13813800174", 2000);
    {
        platform::dispatch::testing::QueueHeld busy(TLDBManager::sharedInstance()->queue());
        screen = show(std::make_shared<RobCustomerViewController>());
        EXPECT_FALSE(screen->leadsRead());
        EXPECT_FALSE(screen->tableView()->isShowingEmptyText());
    }
    waitForLeads(*screen);
    ASSERT_EQ(screen->tableView()->numberOfSections(), 2);
    {
        platform::dispatch::testing::QueueHeld busy(TLDBManager::sharedInstance()->queue());
        screen->editCell();
        screen->tableView()->tapRowAtIndexPath({0, 0});  // the newer lead
        screen->deleteCell(nullptr);
        EXPECT_EQ(screen->tableView()->numberOfSections(), 1);
        EXPECT_EQ(screen->dataSource()[0]->messageId, "m1000");
    }
    waitForLeads(*screen);
    ASSERT_EQ(screen->tableView()->numberOfSections(), 1);
    EXPECT_EQ(screen->dataSource()[0]->messageId, "m1000");
    auto stored = platform::dispatch::testing::allowedOnMain(TLDBManager::sharedInstance())
                      ->loadMessagesOfChatter(RobCustomerViewController::kSystemAccount, kMe);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].messageId, "m1000");
}

}  // namespace
