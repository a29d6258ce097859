#include "agent/listings/CustomerViewController.h"

#include <gtest/gtest.h>

#include <QTest>

#include "agent/listings/CustomRequireViewController.h"
#include "agent/listings/RefreshFooterView.h"
#include "agent/listings/RequireDetailViewController.h"
#include "agent/listings/testsupport/ListingsTestSupport.h"
#include "agent/shell/DataBaseSimple.h"
#include "agent/shell/PParser.h"
#include "platform/ui/Interaction.h"
#include "platform/ui/Window.h"

namespace {

using namespace std::chrono_literals;
using listingstest::Json;

class CustomerList : public listingstest::ListingsTest {
  protected:
    int pageSize() const override { return 5; }
    void SetUp() override {
        ListingsTest::SetUp();
        loginAs("100231", "123456");
    }
    std::vector<std::string> shownUsers() const {
        std::vector<std::string> out;
        for (const auto& m : screen->dataSource()) out.push_back(m->userName);
        return out;
    }
    // The server's customers of pages 1 to `pages`, in order.
    std::vector<std::string> serverUsers(int pages) {
        std::vector<std::string> out;
        for (int p = 1; p <= pages; ++p) {
            auto reply = post(CustomerViewController::kPath,
                              {{"workerNo", "100231"}, {"pageNum", std::to_string(p)}});
            for (const auto& d : reply["datas"]) out.push_back(d["cuTlId"].get<std::string>());
        }
        return out;
    }
    // Reaches the end of the list as a person does (the wheel turned over it, End, or Page Down
    // until it stops) and lets the footer's delay pass.
    enum class Reach { Wheel, ScrollBar, End, PageDown };
    void pullUp(Reach how) {
        auto& table = *screen->customTableView();
        QWidget* window = platform::ui::Window::keyWindow().widget();
        const auto atEnd = [&] {
            return table.contentOffset().y >= table.maximumContentOffset().y;
        };
        switch (how) {
            case Reach::Wheel:
                for (int i = 0; i < 100 && !atEnd(); ++i) platform::ui::simulateWheel(table, 1);
                platform::ui::simulateWheel(table, 1);  // one more turn against the end
                break;
            case Reach::ScrollBar:
                // The handle dragged to the bottom of its bar and let go there.
                ASSERT_TRUE(platform::ui::simulateScrollBarDrag(table, table.frame().height()));
                break;
            case Reach::End:
                QTest::keyClick(window, Qt::Key_End);
                break;
            case Reach::PageDown:
                for (int i = 0; i < 100 && !atEnd(); ++i) QTest::keyClick(window, Qt::Key_PageDown);
                QTest::keyClick(window, Qt::Key_PageDown);
                break;
        }
        clock_->advance(2s);
    }
    std::optional<std::string> nickname(const std::string& user) {
        return DataBaseSimple::selectUserName(user, "NickNameTable", "王海涛");
    }
    std::shared_ptr<CustomerViewController> screen;
};

TEST_F(CustomerList, PagesLoadOnPullAndAFailedPullDoesNotSkipAPage) {
    screen = show(std::make_shared<CustomerViewController>());
    ASSERT_TRUE(runUntil([&] { return screen->dataSource().size() == 5; }));
    EXPECT_EQ(screen->totalPage(), 3);
    EXPECT_EQ(screen->curPage(), 1);
    ASSERT_TRUE(screen->refreshFooterView());

    // The server is gone: the pull fails and the page stays.
    stopServer();
    clearHints();
    pullUp(Reach::Wheel);
    ASSERT_TRUE(runUntil([&] { return hinted("网络不给力"); }));
    EXPECT_FALSE(screen->isReloading());
    EXPECT_EQ(screen->curPage(), 1);
    EXPECT_EQ(screen->dataSource().size(), 5u);
    ASSERT_TRUE(screen->refreshFooterView());
    // The scroll bar's handle held down to the end asks as well.
    clearHints();
    pullUp(Reach::ScrollBar);
    ASSERT_TRUE(runUntil([&] { return hinted("网络不给力"); }));
    EXPECT_EQ(screen->curPage(), 1);

    restartServer();
    pullUp(Reach::End);
    ASSERT_TRUE(runUntil([&] { return screen->dataSource().size() == 10; }));
    EXPECT_EQ(screen->curPage(), 2);
    pullUp(Reach::PageDown);
    ASSERT_TRUE(runUntil([&] { return screen->dataSource().size() == 15; }));
    EXPECT_EQ(screen->curPage(), 3);
    EXPECT_FALSE(screen->refreshFooterView());
    EXPECT_EQ(shownUsers(), serverUsers(3));
}

// A pull at the end of the list that stops short of the footer's trigger springs back and asks
// for nothing; a full pull appends the next page below the rows the agent was reading, which stay
// where they stood.
TEST_F(CustomerList, AShortPullAsksForNothingAndTheNextPageComesInBelow) {
    screen = show(std::make_shared<CustomerViewController>());
    ASSERT_TRUE(runUntil([&] { return screen->dataSource().size() == 5; }));
    auto& table = *screen->customTableView();
    const double x = table.frame().width() / 2;
    const double y = table.frame().height() / 2;

    // The page fits: its end is in view as it stands.
    platform::ui::simulateDrag(table, {x, y}, {x, y - RefreshFooterView::kTriggerHeight / 3});
    EXPECT_FALSE(screen->isReloading());
    clock_->advance(3s);
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(screen->curPage(), 1);
    EXPECT_EQ(screen->dataSource().size(), 5u);
    EXPECT_EQ(nav->topViewController(), screen.get());  // the drag tapped no row

    platform::ui::simulateDrag(table, {x, y}, {x, y - RefreshFooterView::kTriggerHeight * 2});
    EXPECT_TRUE(screen->isReloading());
    const double reading = table.contentOffset().y;
    clock_->advance(2s);
    ASSERT_TRUE(runUntil([&] { return screen->dataSource().size() == 10; }));
    EXPECT_EQ(screen->curPage(), 2);
    EXPECT_EQ(table.contentOffset().y, reading);
    EXPECT_EQ(nav->topViewController(), screen.get());
}

// Pages longer than the list's height: the wheel turned notch by notch toward the end asks for
// nothing until the footer's trigger comes into sight; the turn that reaches it appends page 2
// below the rows being read, which stay where they stood.
class LongCustomerList : public CustomerList {
  protected:
    int pageSize() const override { return 10; }
};

TEST_F(LongCustomerList, TheWheelShortOfTheEndAsksForNothingAndRowsStayOnTheNextPage) {
    screen = show(std::make_shared<CustomerViewController>());
    ASSERT_TRUE(runUntil([&] { return screen->dataSource().size() == 10; }));
    auto& table = *screen->customTableView();
    ASSERT_TRUE(screen->refreshFooterView());
    ASSERT_GT(table.contentSize().height, table.frame().height());
    platform::ui::simulateWheel(table, 1);
    const double notch = table.contentOffset().y;
    ASSERT_GT(notch, 0);
    const double trigger = screen->refreshFooterView()->frame().y() +
                           RefreshFooterView::kTriggerHeight - 10 - table.frame().height();
    for (int i = 0; i < 200 && table.contentOffset().y + notch < trigger; ++i)
        platform::ui::simulateWheel(table, 1);
    clock_->advance(3s);
    platform::dispatch::drainMainQueue();
    EXPECT_FALSE(screen->isReloading());
    EXPECT_EQ(screen->curPage(), 1);
    EXPECT_EQ(screen->dataSource().size(), 10u);

    platform::ui::simulateWheel(table, 1);
    EXPECT_TRUE(screen->isReloading());
    const auto reading = listingstest::topRow(table);
    const double offset = table.contentOffset().y;
    clock_->advance(2s);
    ASSERT_TRUE(runUntil([&] { return screen->dataSource().size() == 15; }));
    EXPECT_EQ(listingstest::topRow(table), reading);
    EXPECT_EQ(table.contentOffset().y, offset);
    EXPECT_FALSE(screen->refreshFooterView());
}

TEST_F(CustomerList, RowsNicknamesAndTheirTwoTaps) {
    // One customer of the first page without a name.
    auto rows = serverUsers(1);
    ASSERT_EQ(post("/agent/v2/updateCustomerName",
                   {{"workerNo", "100231"}, {"cuTlId", rows[2]}, {"name", ""}})
                  .value("success", 0),
              1);
    screen = show(std::make_shared<CustomerViewController>());
    ASSERT_TRUE(runUntil([&] { return screen->dataSource().size() == 5; }));
    platform::dispatch::drainMainQueue();
    // Every customer of the page has a nickname row; one without a name has "(null)".
    for (const auto& m : screen->dataSource()) {
        auto stored = nickname(m->userName);
        ASSERT_TRUE(stored) << m->userName;
        EXPECT_EQ(*stored, m->nickName.empty() ? "(null)" : m->nickName);
    }
    const auto nameless = std::find_if(screen->dataSource().begin(), screen->dataSource().end(),
                                       [](const auto& m) { return m->nickName.empty(); });
    ASSERT_NE(nameless, screen->dataSource().end());
    const int row = static_cast<int>(nameless - screen->dataSource().begin());
    auto cell = std::dynamic_pointer_cast<CustomTableViewCell>(
        screen->customTableView()->cellForRowAtIndexPath({0, row}));
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->customerLab->text(), PParser::stringWithUserName((*nameless)->userName));
    EXPECT_EQ(cell->timeLab->text().rfind("抢单时间 ", 0), 0u);
    auto named = std::dynamic_pointer_cast<CustomTableViewCell>(
        screen->customTableView()->cellForRowAtIndexPath({0, 0}));
    EXPECT_EQ(named->customerLab->text(), screen->dataSource()[0]->nickName);

    // A later name replaces the stored one.
    ASSERT_EQ(post("/agent/v2/updateCustomerName",
                   {{"workerNo", "100231"}, {"cuTlId", rows[0]}, {"name", "新名字"}})
                  .value("success", 0),
              1);
    screen = show(std::make_shared<CustomerViewController>());
    ASSERT_TRUE(runUntil([&] { return screen->dataSource().size() == 5; }));
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(nickname(rows[0]), "新名字");

    // The chat button opens the chat; the row opens the requirements.
    named = std::dynamic_pointer_cast<CustomTableViewCell>(
        screen->customTableView()->cellForRowAtIndexPath({0, 0}));
    named->message->sendActionsForControlEvent(platform::ui::ControlEvent::TouchUpInside);
    auto* chatScreen = dynamic_cast<ChatStandInViewController*>(nav->topViewController());
    ASSERT_TRUE(chatScreen);
    EXPECT_EQ(chatScreen->chatter(), rows[0]);
    nav->popViewController(false);
    screen->customTableView()->tapRowAtIndexPath({0, 0});
    auto* requirements = dynamic_cast<CustomRequireViewController*>(nav->topViewController());
    ASSERT_TRUE(requirements);
    EXPECT_EQ(requirements->chatter(), rows[0]);
}

TEST_F(CustomerList, AnAgentWithoutCustomers) {
    loginAs("100233", "888888");
    screen = show(std::make_shared<CustomerViewController>());
    ASSERT_TRUE(runUntil([&] { return screen->totalPage() > 0; }));
    EXPECT_TRUE(screen->dataSource().empty());
    EXPECT_FALSE(screen->refreshFooterView());
    EXPECT_TRUE(screen->customTableView()->isShowingEmptyText());
}

}  // namespace

namespace {

class RequirementList : public listingstest::ListingsTest {};

TEST_F(RequirementList, RequirementsInReplyOrderEachOpeningItsDetail) {
    loginAs("100231", "123456");
    auto screen = std::make_shared<CustomRequireViewController>();
    screen->setChatter("fcwtl13813800322");
    show(screen);
    ASSERT_TRUE(runUntil([&] { return screen->dataSource().size() == 2; }));
    auto row = [&](int s) {
        return std::dynamic_pointer_cast<RequireTableViewCell>(
            screen->requireTableView()->cellForRowAtIndexPath({s, 0}));
    };
    // Newest first, as the server answers; each with its own type colour.
    EXPECT_EQ(screen->dataSource()[0]->requireId, "5010");
    EXPECT_EQ(row(0)->typeLab->backgroundColor(), platform::ui::Color::rgb(255, 172, 41));
    EXPECT_EQ(row(0)->priceLab->text(), "价格：2500-3500元/月");
    EXPECT_EQ(row(0)->areaLab->text(), "区域：罗湖区");  // no place: no place code either
    EXPECT_FALSE(screen->dataSource()[0]->placeCode);
    EXPECT_EQ(row(1)->typeLab->backgroundColor(), platform::ui::Color::rgb(239, 105, 69));
    EXPECT_EQ(row(1)->priceLab->text(), "价格：150-260万");

    // Held under the pointer a requirement shows the light grey; let go, it opens.
    EXPECT_EQ(listingstest::pressedRowColor(*screen->requireTableView(), {1, 0}),
              platform::ui::Color::rgb(242, 242, 242));
    auto* detail = dynamic_cast<RequireDetailViewController*>(nav->topViewController());
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->agentModel()->requireId, "5009");
    EXPECT_TRUE(detail->matchButton()->superview());

    // The type badge follows a long name instead of covering its last characters.
    for (const std::string name : {"王先生", "客户13813800322"}) {
        detail->agentModel()->userName = name;
        platform::ui::TableView table;
        auto header = detail->viewForHeaderInSection(table, 0);
        auto* shown = dynamic_cast<platform::ui::Label*>(header->subviews().at(0).get());
        auto* badge = dynamic_cast<platform::ui::Label*>(header->subviews().at(1).get());
        ASSERT_TRUE(shown && badge);
        EXPECT_EQ(shown->text(), name);
        EXPECT_GE(badge->frame().x(), shown->frame().x() + shown->sizeThatFits({}).width) << name;
        EXPECT_GE(badge->frame().x(), 116) << name;
    }
}

// The requirements come in one reply: the wheel turned through them and past their end, and a
// pull at the end, only scroll; nothing is asked again and the list stays where it was left.
TEST_F(RequirementList, TheWheelAndAPullAtTheEndAskForNothing) {
    loginAs("100231", "123456");
    const std::string customer = "fcwtl13813800322";
    {
        SQLite::Database db((home_->path() / "devserver" / "devserver.sqlite").string(),
                            SQLite::OPEN_READWRITE);
        db.setBusyTimeout(5000);
        for (int i = 1; i <= 6; ++i) {
            SQLite::Statement q(db,
                                "INSERT INTO requirements(id, cu_tl_id, create_time, data) "
                                "SELECT ?, cu_tl_id, create_time - ?, json_set(data, '$.id', "
                                "?) FROM requirements WHERE id='5009'");
            const std::string id = "59" + std::to_string(i);
            q.bind(1, id);
            q.bind(2, i * 1000);
            q.bind(3, id);
            ASSERT_EQ(q.exec(), 1);
        }
    }
    auto screen = std::make_shared<CustomRequireViewController>();
    screen->setChatter(customer);
    show(screen);
    ASSERT_TRUE(runUntil([&] { return screen->dataSource().size() == 8; }));
    auto& table = *screen->requireTableView();
    ASSERT_GT(table.contentSize().height, table.frame().height());
    const auto rows = screen->dataSource();
    platform::ui::simulateWheel(table, 1);
    EXPECT_GT(table.contentOffset().y, 0);
    listingstest::pullPastTheEnd(table);
    clock_->advance(3s);
    settleExchanges();
    EXPECT_EQ(screen->dataSource(), rows);
    EXPECT_EQ(table.contentOffset().y, table.maximumContentOffset().y);
    EXPECT_EQ(table.numberOfSections(), 8);
    EXPECT_EQ(nav->topViewController(), screen.get());
}

TEST_F(RequirementList, ACustomerOfAnotherAgentIsRefused) {
    loginAs("100231", "123456");
    auto screen = std::make_shared<CustomRequireViewController>();
    screen->setChatter("fcwtl99999999999");
    show(screen);
    ASSERT_TRUE(runUntil([&] { return hinted("该客户不是您的客户"); }));
    EXPECT_TRUE(screen->dataSource().empty());
}

}  // namespace
