#include "agent/listings/HousViewController.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <set>

#include "agent/listings/DataViewController.h"
#include "agent/listings/HouseDetailViewController.h"
#include "agent/listings/HouseRows.h"
#include "agent/listings/ListingValidator.h"
#include "agent/listings/NewHouseDetailViewController.h"
#include "agent/listings/testsupport/ListingsTestSupport.h"
#include "platform/services/SocialSharing.h"
#include "platform/ui/Interaction.h"

namespace {

using listingstest::Json;
using Log = std::vector<std::pair<std::string, int>>;

class MyHouses : public listingstest::ListingsTest {
  protected:
    void SetUp() override {
        ListingsTest::SetUp();
        loginAs("100231", "123456");
        platform::services::SocialSharing::sharedInstance().resetForTesting();
    }
    std::shared_ptr<HousViewController> screen;
    Json count() { return post("/agent/v2/queryHouseCount", {{"workerId", "17"}})["data"]; }
};

TEST_F(MyHouses, TabsKeepTheirOwnPagingAndDropLateReplies) {
    screen = show(std::make_shared<HousViewController>());
    EXPECT_EQ(screen->tabHeader()->button(0)->currentTitle(), "二手房（0）");
    EXPECT_EQ(screen->tabHeader()->button(1)->currentTitle(), "租房（0）");
    EXPECT_EQ(screen->tabHeader()->button(2)->currentTitle(), "新房（0）");
    // Rental is chosen before the second-hand reply came: that reply is dropped.
    screen->rentAction();
    ASSERT_TRUE(runUntil([&] { return !screen->tab(1).list.empty(); }));
    settleExchanges();
    EXPECT_TRUE(screen->tab(0).list.empty());
    EXPECT_EQ(screen->requestLog(),
              (Log{{"/agent/v2/queryMyEsfHouse", 1}, {"/agent/v2/queryMyZfHouse", 1}}));
    const Json counts = count();
    EXPECT_EQ(screen->tabHeader()->button(0)->currentTitle(),
              "二手房（" + PParser::textValue(counts["esfCount"]) + "）");
    EXPECT_EQ(screen->tabHeader()->button(2)->currentTitle(),
              "新房（" + PParser::textValue(counts["yslCount"]) + "）");
    EXPECT_EQ(screen->tabHeader()->selectedIndex(), 1u);

    // Back to second-hand: page 1 again; the selected tab with rows sends nothing.
    screen->secondAction();
    ASSERT_TRUE(runUntil([&] { return !screen->tab(0).list.empty(); }));
    EXPECT_TRUE(screen->tab(1).list.empty());
    screen->secondAction();
    EXPECT_EQ(screen->requestLog().size(), 3u);

    // Ten rows and the load-more row while a page remains; the wheel turned to the end asks once.
    auto& table = *screen->table(0);
    EXPECT_EQ(screen->tab(0).totalPage, 2);
    EXPECT_EQ(table.numberOfRowsInSection(0), 11);
    for (int i = 0; i < 200 && table.contentOffset().y < table.maximumContentOffset().y; ++i)
        platform::ui::simulateWheel(table, 1);
    auto more = std::dynamic_pointer_cast<MoreTableViewCell>(table.cellForRowAtIndexPath({0, 10}));
    ASSERT_TRUE(more);
    EXPECT_EQ(more->moreLab->text(), "正在加载");
    ASSERT_TRUE(runUntil([&] { return screen->tab(0).currPage == 2; }));
    EXPECT_EQ(screen->requestLog().back(),
              (std::pair<std::string, int>{"/agent/v2/queryMyEsfHouse", 2}));
    EXPECT_EQ(std::count(screen->requestLog().begin(), screen->requestLog().end(),
                         std::pair<std::string, int>{"/agent/v2/queryMyEsfHouse", 2}),
              1);
    EXPECT_EQ(screen->tab(0).list.size(), static_cast<size_t>(counts["esfCount"].get<int>()));
    // The last page: no load-more row.
    EXPECT_EQ(table.numberOfRowsInSection(0), static_cast<int>(screen->tab(0).list.size()));
}

// The wheel turned down the list, notch by notch, asks for nothing until the end comes within
// 20 points of sight, and neither does a drag that stops short of it; the turn that brings the end
// in asks for page 2, which comes in below the rows being read: they stay where they stood.
TEST_F(MyHouses, AShortTurnAsksForNothingAndTheNextPageComesInBelow) {
    screen = show(std::make_shared<HousViewController>());
    ASSERT_TRUE(runUntil([&] { return !screen->tab(0).list.empty(); }));
    auto& table = *screen->table(0);
    ASSERT_EQ(screen->tab(0).totalPage, 2);
    const size_t firstPage = screen->tab(0).list.size();
    const auto endInSight = [&](double offset) {
        return offset + table.frame().height() > table.contentSize().height - 20;
    };
    platform::ui::simulateWheel(table, 1);
    const double notch = table.contentOffset().y;
    ASSERT_GT(notch, 0);
    for (int i = 0; i < 200 && !endInSight(table.contentOffset().y + 2 * notch); ++i)
        platform::ui::simulateWheel(table, 1);
    const double x = table.frame().width() / 2;
    const double y = table.frame().height() / 2;
    const double before = table.contentOffset().y;
    platform::ui::simulateDrag(table, {x, y}, {x, y - notch / 2});
    EXPECT_EQ(table.contentOffset().y, before + notch / 2);
    for (int i = 0; i < 200 && !endInSight(table.contentOffset().y + notch); ++i)
        platform::ui::simulateWheel(table, 1);
    settleExchanges();
    EXPECT_EQ(screen->requestLog().size(), 1u);
    EXPECT_EQ(screen->tab(0).currPage, 1);
    EXPECT_FALSE(screen->isSheetOpen());  // the drag chose no house

    platform::ui::simulateWheel(table, 1);
    ASSERT_EQ(screen->requestLog().size(), 2u);
    const auto reading = listingstest::topRow(table);
    const double offset = table.contentOffset().y;
    ASSERT_TRUE(runUntil([&] { return screen->tab(0).list.size() > firstPage; }));
    EXPECT_EQ(listingstest::topRow(table), reading);
    EXPECT_EQ(table.contentOffset().y, offset);
}

TEST_F(MyHouses, RowsReadFromTheRepliesOfEachKind) {
    screen = show(std::make_shared<HousViewController>());
    ASSERT_TRUE(runUntil([&] { return !screen->tab(0).list.empty(); }));
    const Json esf = post("/agent/v2/queryMyEsfHouse", {{"workerId", "17"}, {"pageNum", "1"}});
    const auto& first = *screen->tab(0).list[0];
    const Json& row = esf["datas"][0];
    EXPECT_EQ(first.houseId, PParser::textValue(row["id"]));
    EXPECT_EQ(first.title, row["title"]);
    EXPECT_EQ(first.price, PParser::textValue(row["salePrice"]));
    EXPECT_EQ(first.areaName, row["ywComDic"]["areaName"]);
    EXPECT_EQ(first.imageUrl, AgentSettings::imageServer() + row["imageUrl"].get<std::string>());
    auto cell = std::dynamic_pointer_cast<SecondTableViewCell>(
        screen->table(0)->cellForRowAtIndexPath({0, 0}));
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->priceLab->text(), first.price + "万");
    // A row without pictures keeps an empty picture address.
    bool sawEmpty = false;
    for (const auto& m : screen->tab(0).list) sawEmpty = sawEmpty || m->imageUrl.empty();
    EXPECT_TRUE(sawEmpty);

    screen->newAction();
    ASSERT_TRUE(runUntil([&] { return !screen->tab(2).list.empty(); }));
    const Json ysl = post("/agent/v2/queryMyYslHouse", {{"workerId", "100231"}, {"pageNum", "1"}});
    const auto& project = *screen->tab(2).list[0];
    EXPECT_EQ(project.title, ysl["datas"][0]["name"]);
    EXPECT_EQ(project.district, ysl["datas"][0]["districtName"]);
    auto newCell = std::dynamic_pointer_cast<NewTableViewCell>(
        screen->table(2)->cellForRowAtIndexPath({0, 0}));
    ASSERT_TRUE(newCell);
    EXPECT_EQ(newCell->priceLab->text(), project.price + "元/㎡");
    EXPECT_EQ(screen->table(2)->rectForRowAtIndexPath({0, 0}).height(), 90);

    screen->rentAction();
    ASSERT_TRUE(runUntil([&] { return !screen->tab(1).list.empty(); }));
    auto rentCell = std::dynamic_pointer_cast<SecondTableViewCell>(
        screen->table(1)->cellForRowAtIndexPath({0, 0}));
    EXPECT_EQ(rentCell->priceLab->text(), screen->tab(1).list[0]->price + "元/月");
}

// A swipe across the lists ends on the next kind: its tab is chosen, the underline stands under
// it (its slide ends at once on the tests' clock) and its first page is asked for. A drag shorter
// than a quarter of the width springs back and changes nothing; one up or down scrolls the list.
TEST_F(MyHouses, ASwipeEndsOnTheNextKindAndAShortDragChangesNothing) {
    screen = show(std::make_shared<HousViewController>());
    ASSERT_TRUE(runUntil([&] { return !screen->tab(0).list.empty(); }));
    auto& pager = *screen->scrollview();
    const double W = pager.frame().width();
    const double y = pager.frame().height() / 2;
    const auto& header = *screen->tabHeader();

    // Up and down, a drag stays with the list under the pointer.
    auto& list = *screen->table(0);
    platform::ui::simulateDrag(list, {W / 2, y + 80}, {W / 2, y - 80});
    EXPECT_GT(list.contentOffset().y, 0);
    EXPECT_EQ(pager.contentOffset().x, 0);

    platform::ui::simulateDrag(pager, {W * 0.6, y}, {W * 0.45, y});
    EXPECT_EQ(pager.contentOffset().x, 0);
    EXPECT_EQ(header.selectedIndex(), 0u);
    EXPECT_EQ(header.underline()->frame(), header.underlineFrame(0));
    EXPECT_EQ(screen->requestLog().size(), 1u);
    EXPECT_FALSE(screen->tab(0).list.empty());

    platform::ui::simulateDrag(pager, {W * 0.8, y}, {W * 0.2, y});
    EXPECT_EQ(pager.contentOffset().x, W);
    EXPECT_EQ(header.selectedIndex(), 1u);
    EXPECT_EQ(header.underline()->frame(), header.underlineFrame(1));
    EXPECT_EQ(header.underline()->alpha(), 1);
    EXPECT_TRUE(screen->tab(0).list.empty());
    ASSERT_TRUE(runUntil([&] { return !screen->tab(1).list.empty(); }));
    EXPECT_EQ(screen->requestLog().back(),
              (std::pair<std::string, int>{HousViewController::kZfPath, 1}));
}

// An agent without new-build projects: their list stays empty, and each scroll that comes to
// rest over it, by the wheel or a drag, asks for its first page again.
TEST_F(MyHouses, AScrollOverAnEmptyListAsksForItsFirstPageAgain) {
    loginAs("100233", "888888");
    screen = show(std::make_shared<HousViewController>());
    ASSERT_TRUE(runUntil([&] { return !screen->tab(0).list.empty(); }));
    ASSERT_TRUE(platform::ui::simulateTap(*screen->tabHeader()->button(2)));
    const std::pair<std::string, int> firstPage{HousViewController::kYslPath, 1};
    ASSERT_EQ(screen->requestLog().back(), firstPage);
    ASSERT_TRUE(runUntil([&] { return !screen->tab(2).inFlight; }));
    ASSERT_TRUE(screen->tab(2).list.empty());
    auto& table = *screen->table(2);
    const double x = table.frame().width() / 2;
    const double y = table.frame().height() / 2;
    const std::function<void()> scrolls[] = {
        [&] { platform::ui::simulateWheel(table, 1); },
        [&] {
            platform::ui::simulateDrag(table, {x, y + 60}, {x, y - 60});
        },
    };
    size_t asked = screen->requestLog().size();
    for (const auto& scroll : scrolls) {
        scroll();
        clock_->advance(std::chrono::seconds(1));
        platform::dispatch::drainMainQueue();
        ASSERT_EQ(screen->requestLog().size(), asked + 1);
        EXPECT_EQ(screen->requestLog().back(), firstPage);
        ASSERT_TRUE(runUntil([&] { return !screen->tab(2).inFlight; }));
        asked = screen->requestLog().size();
    }
    EXPECT_EQ(screen->tabHeader()->selectedIndex(), 2u);
    EXPECT_EQ(screen->scrollview()->contentOffset().x, 2 * table.frame().width());
}

TEST_F(MyHouses, TheSheetPreviewsSharesAndSendsNothing) {
    screen = show(std::make_shared<HousViewController>());
    screen->rentAction();
    ASSERT_TRUE(runUntil([&] { return !screen->tab(1).list.empty(); }));
    const auto house = screen->tab(1).list[0];
    screen->table(1)->tapRowAtIndexPath({0, 0});
    EXPECT_TRUE(screen->isSheetOpen());
    EXPECT_EQ(screen->houseType(), 3);
    // A rental card from this screen carries the bare price.
    EXPECT_EQ(screen->houseMessageDic()["price"], house->price);
    EXPECT_EQ(screen->houseMessageDic()["houseType"], "3");

    screen->share();
    EXPECT_TRUE(hinted("敬请期待"));
    auto shared = platform::services::SocialSharing::sharedInstance().sharedContents();
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0].title, house->title);
    EXPECT_EQ(shared[0].mediaType, 2);

    screen->detailClick();
    EXPECT_FALSE(screen->isSheetOpen());
    auto* detail = dynamic_cast<RentHouseDetailViewController*>(nav->topViewController());
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->detailId(), house->houseId);
}

// The open sheet holds the keyboard: Tab goes round its buttons only and Space presses nothing
// under it; Escape closes the sheet and leaves the list where it was; the next Escape goes back.
TEST_F(MyHouses, TheOpenSheetHoldsTheKeyboardAndEscapeClosesOnlyIt) {
    auto below = show(std::make_shared<platform::ui::ViewController>());
    screen = std::make_shared<HousViewController>();
    nav->pushViewController(screen, false);
    ASSERT_TRUE(runUntil([&] { return !screen->tab(0).list.empty(); }));
    auto& table = *screen->table(0);
    platform::ui::Point row = table.rectForRowAtIndexPath({0, 0}).center();
    ASSERT_TRUE(platform::ui::simulateTap(table, row));
    ASSERT_TRUE(screen->isSheetOpen());
    QWidget* window = platform::ui::Window::keyWindow().widget();
    window->activateWindow();
    QApplication::processEvents();
    auto focused = [&] { return window->focusWidget() ? window->focusWidget() : window; };

    QWidget* rentTab = screen->tabHeader()->button(1)->widget();
    const auto sheetButtons = platform::ui::shownControls(*screen->sheet());
    ASSERT_EQ(sheetButtons.size(), 5u);  // four actions and the cancel button
    std::set<QWidget*> reached;
    for (int i = 0; i < 12; ++i) {
        QTest::keyClick(i == 0 ? rentTab : focused(), Qt::Key_Tab);
        reached.insert(window->focusWidget());
    }
    std::set<QWidget*> inSheet;
    for (auto* b : sheetButtons) inSheet.insert(b->widget());
    EXPECT_EQ(reached, inSheet);
    // Even when something under it takes the keyboard, its keys press nothing there.
    rentTab->setFocus();
    QTest::keyClick(rentTab, Qt::Key_Space);
    QTest::keyClick(window, Qt::Key_PageDown);
    EXPECT_EQ(screen->tabHeader()->selectedIndex(), 0u);
    EXPECT_EQ(table.contentOffset().y, 0);
    EXPECT_TRUE(screen->isSheetOpen());

    QTest::keyClick(focused(), Qt::Key_Escape);
    EXPECT_FALSE(screen->isSheetOpen());
    EXPECT_TRUE(screen->sheet()->isHidden());
    EXPECT_EQ(nav->topViewController(), screen.get());
    // Closed, it lets the keyboard go: Space presses the tab under it again.
    rentTab->setFocus();
    QTest::keyClick(rentTab, Qt::Key_Space);
    EXPECT_EQ(screen->tabHeader()->selectedIndex(), 1u);
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_EQ(nav->topViewController(), below.get());
}

class ChatRoad : public WTwoViewControllerDelegate {
  public:
    void postDicValue(const Json& card) override { cards.push_back(card); }
    std::vector<Json> cards;
};

TEST_F(MyHouses, FromAChatATappedHouseGoesBackAsACard) {
    auto root = std::make_shared<platform::ui::ViewController>();
    show(root);
    ChatRoad chat;
    screen = std::make_shared<HousViewController>();
    screen->setIsFromChatview(true);
    screen->setDelegate(&chat);
    nav->pushViewController(screen, false);
    ASSERT_TRUE(runUntil([&] { return !screen->tab(0).list.empty(); }));
    screen->table(0)->tapRowAtIndexPath({0, 0});
    ASSERT_EQ(chat.cards.size(), 1u);
    EXPECT_EQ(chat.cards[0]["houseType"], "2");
    EXPECT_EQ(chat.cards[0]["price"], screen->tab(0).list[0]->price + "万");
    EXPECT_FALSE(screen->isSheetOpen());
    EXPECT_EQ(nav->topViewController(), root.get());
}

TEST_F(MyHouses, DataStatistics) {
    defaults().set("performance", "12.5");
    auto data = show(std::make_shared<DataViewController>());
    ASSERT_TRUE(runUntil([&] { return !data->houseCount->text().empty(); }));
    const Json c = count();
    const int total = c["yslCount"].get<int>() + c["esfCount"].get<int>() + c["zfCount"].get<int>();
    EXPECT_EQ(data->houseCount->text(), std::to_string(total));
    EXPECT_EQ(data->secCount->text(), PParser::textValue(c["esfCount"]));
    EXPECT_EQ(data->cusCount->text(), PParser::textValue(c["cusCount"]));
    EXPECT_EQ(data->shopViewCount->text(), PParser::textValue(c["shopViewCount"]));
    EXPECT_EQ(data->performanceLab->text(), "12.5");
    EXPECT_EQ(data->changeView->image(), platform::ui::Image::named("data_up"));
}

}  // namespace
