/*
 * Checks the detail pages from two sides: the height formulas by themselves, and whole screens
 * opened against the test server. A screen test opens a listing by id, waits until the page is
 * laid out or a hint appears, and then reads labels, frames and colours. Expected values are
 * partly fixed texts, which depend on the server's seeded listings, and partly worked out from the
 * reply fetched a second time through detail(). Nothing on a screen may be read before the wait
 * has succeeded, since its views are built from the reply.
 */
#include <gtest/gtest.h>

#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "agent/listings/HouseDetailViewController.h"
#include "agent/listings/testsupport/ListingsTestSupport.h"
#include "agent/listings/NewHouseDetailViewController.h"
#include "agent/shell/DateCategory.h"
#include "agent/shell/PParser.h"
#include "agent/shell/ViewControllerHUD.h"
#include "platform/ui/Interaction.h"

namespace {

using listingstest::Json;
using platform::ui::Color;
using platform::ui::Point;

// The screen width the expected positions assume; the picture area, for one, is 0.75 * W = 240
// points high.
constexpr double W = 320;

// A text that measures `lines` lines of 13-point text in the review column.
std::string reviewText(int lines) {
    // Grows the text until its measured height reaches the target, so the result does not depend
    // on how many characters the font fits on a line. For 12 lines the target is 192 points.
    std::string text;
    while (PParser::stringWith(13, W - 74, text).height() < lines * 16)
        text += "业主诚心出售价格可谈";
    return text;
}

TEST(DetailHeights, SectionHeightFormulas) {
    // This test runs without the fixture, so it brings up the application itself before any text
    // is measured.
    platform::ui::Application::ensure();
    const double one = PParser::stringWith(16, W - 20, "一行").height();
    std::string longTitle;
    // The title must need more than three lines, so that a result of exactly two shows the cap at
    // work and not a text that happened to fit.
    while (PParser::stringWith(16, W - 20, longTitle).height() <= 3 * one)
        longTitle += "海上世界花园精装修";
    // The price sections add a fixed amount to the title's height: 40 + 64 = 104 for a sale and 40
    // + 50 = 90 for a rental.
    struct Case {
        const char* name;
        double height;
        double expected;
    } cases[] = {
        {"short title", DetailHeights::titleHeight("一行", W), one},
        {"long title cut to two lines", DetailHeights::titleHeight(longTitle, W), 2 * one},
        {"second-hand first", DetailHeights::secondHandFirst(40), 104},
        {"rental first: 14 shorter", DetailHeights::rentalFirst(40), 90},
        {"new-build first", DetailHeights::newBuildFirst(20), 164},
        {"facts with tags", DetailHeights::facts(true), 121},
        {"facts without tags", DetailHeights::facts(false), 88},
        {"surroundings", DetailHeights::surroundings(15), 220},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(c.height, c.expected) << c.name;

    // The outer braces round the title and content make assessContents an array of one object, the
    // shape in which the page reads it. The result is a list of one review, from which the last
    // case below picks with [0] to join two.
    auto review = [](const std::string& title, const std::string& content) {
        return std::vector<Json>{
            Json{{"headPic", "/h.jpg"},
                 {"workerName", "王"},
                 {"assessContents", {{{"title", title}, {"content", content}}}}}};
    };
    const std::string tall = reviewText(12);  // about 200 points, cut to 90
    // Content starts at 50, or at 71 under a title, and 10 points follow it: 50 + 90 + 10 = 150
    // and 71 + 90 + 10 = 171. Short reviews stay at the minimum of 137. The last case would give
    // 171 if the second review counted.
    struct Review {
        const char* name;
        std::vector<Json> access;
        double expected;
    } reviews[] = {
        {"no reviews", {}, 0},
        {"no contents", {Json{{"workerName", "王"}, {"assessContents", Json::array()}}}, 0},
        {"short, no title", review("", "好"), 137},
        {"short, titled", review("标题", "好"), 137},
        {"tall content without title", review("", tall), 150},
        {"tall content with title", review("标题", tall), 171},
        {"first review only counts", {review("", "好")[0], review("标题", tall)[0]}, 137},
    };
    for (const auto& r : reviews) {
        EXPECT_DOUBLE_EQ(DetailHeights::reviews(r.access, W), r.expected) << r.name;
    }
}

// Shared ground for the screen tests: a logged-in agent, a navigation stack holding the screen
// under test, and direct access to the server's data for comparison.
class DetailScreen : public listingstest::ListingsTest {
  protected:
    void SetUp() override {
        ListingsTest::SetUp();
        // The session has to exist before a screen is opened, since a screen asks the server for
        // its listing.
        loginAs("100231", "123456");
    }
    // Shows a new screen of type T for the listing and returns at once; the caller still has to
    // wait for the reply. The id is set before the push, so it is there when the screen appears.
    // Each call replaces nav and the window's root, so a test that opens a second screen takes the
    // first one out of the window.
    template <class T>
    std::shared_ptr<T> open(const std::string& id) {
        auto screen = std::make_shared<T>();
        screen->setDetailId(id);
        auto root = std::make_shared<platform::ui::ViewController>();
        nav = std::make_shared<platform::ui::NavigationController>(root);
        platform::ui::Window::keyWindow().setRootViewController(nav);
        nav->pushViewController(screen, false);
        return screen;
    }
    // The server's detail data of a listing.
    Json detail(const std::string& path, const std::string& id) {
        // Asks for the listing under the same path the screen uses and keeps just the data part of
        // the reply.
        return post(path + "/" + id, {})["data"];
    }
};

TEST_F(DetailScreen, SecondHandPicturesPriceTagsAndSections) {
    auto screen = open<SecondHouseDetailViewController>("1001");
    ASSERT_TRUE(runUntil([&] { return screen->isLaidOut(); }));
    const Json data = detail("/agent/v2/queryEsfDetail", "1001");
    // Three pictures: the first loads now, the others as their page shows.
    auto& pager = *screen->imgScroView();
    EXPECT_EQ(pager.tag(), 101);
    ASSERT_EQ(pager.pictures().size(), 3u);
    // The address is the image server, the path from the reply and a size suffix, joined without
    // separators.
    EXPECT_EQ(pager.pictures()[0], AgentSettings::imageServer() +
                                       data["images"][0]["url"].get<std::string>() + ".480x320");
    EXPECT_EQ(screen->imgLab()->text(), "1/3");
    EXPECT_TRUE(pager.wasRequested(0));
    EXPECT_FALSE(pager.wasRequested(1));
    pager.setCurrentPage(1);
    EXPECT_EQ(screen->imgLab()->text(), "2/3");
    EXPECT_TRUE(pager.wasRequested(1));
    EXPECT_FALSE(pager.wasRequested(2));
    EXPECT_FALSE(pager.loadPicture(7));  // no picture there

    // Price texts: rounded, no decimals.
    std::vector<std::string> texts;
    // The indexes below follow the order in which setFirstView fills firstLabels_; index 0 is the
    // title.
    for (const auto& l : screen->firstLabels()) texts.push_back(l->text());
    EXPECT_EQ(texts[1], "总价");
    EXPECT_EQ(texts[2], "983");
    EXPECT_EQ(texts[3], "万");
    EXPECT_EQ(texts[4], "首付295万");
    EXPECT_EQ(texts[5], "月供39910元");
    EXPECT_EQ(texts[6], "单价78017元/㎡");

    // Four tags in the reply, three shown, each in its colour.
    ASSERT_EQ(screen->tagLabels().size(), 3u);
    EXPECT_EQ(screen->tagLabels()[0]->text(), "红本在手");
    EXPECT_EQ(screen->tagLabels()[0]->textColor(), Color::rgb(229, 46, 46));
    EXPECT_EQ(screen->tagLabels()[1]->textColor(),
              Color::rgb(250, 0, 0));  // 满五年: no colour of its own
    EXPECT_EQ(screen->tagLabels()[2]->textColor(), Color::rgb(82, 163, 204));
    EXPECT_EQ(screen->thirdView()->lab1->text(), "4室2厅");
    EXPECT_EQ(screen->thirdView()->lab3->text(), "中层/33");
    EXPECT_EQ(screen->thirdView()->lab4->text(), "朝南");

    // The sections stack by the formulas.
    const double p = 0.75 * W;
    // The expected height starts from the title in the reply, not from the label, so a wrong title
    // on the page would show up here too.
    const double f1 = DetailHeights::secondHandFirst(
        DetailHeights::titleHeight(data["title"].get<std::string>(), W));
    const double f4 = DetailHeights::reviews({data["access"].begin(), data["access"].end()}, W);
    // The facts band has no entry of its own, because setThirdView builds its view without
    // section(). That is why the reviews come straight after the price section in this list.
    const auto& tops = screen->sectionTops();
    ASSERT_GE(tops.size(), 4u);
    EXPECT_DOUBLE_EQ(tops[1], p);                  // first section
    EXPECT_DOUBLE_EQ(tops[2], p + f1 + 121 + 20);  // reviews, after facts with tags
    // A height of 0 would make the next check pass without a review being laid out.
    EXPECT_GT(f4, 0);
    EXPECT_DOUBLE_EQ(tops[3], p + f1 + 121 + f4 + 30);  // surroundings
    EXPECT_DOUBLE_EQ(screen->buttomScroView()->contentSize().height, tops.back());
    // The map asks the static-map service for the estate's position, longitude first.
    EXPECT_FALSE(screen->model().lat.empty());
    EXPECT_EQ(DetailPageViewController::staticMapAddress("22.5", "113.9"),
              AgentSettings::staticMapServer() +
                  "/staticimage?center=113.9,22.5&width=400&height=300&zoom=16&markers=113.9,22.5");

    // The wheel turned down past three eighths of the width brings the bar with the title back
    // (its fade ends at once on the tests' clock); turned back up, the bar goes.
    auto& page = *screen->buttomScroView();
    const Point over{W / 2, page.frame().height() * 0.75};
    // The threshold is 0.375 * 320 = 120 points. The limit of 50 turns lets a page that does not
    // scroll fail at the assertion below instead of looping for ever.
    for (int i = 0; i < 50 && page.contentOffset().y <= 0.375 * W; ++i)
        platform::ui::simulateWheel(page, 1, over);
    ASSERT_GT(page.contentOffset().y, 0.375 * W);
    EXPECT_FALSE(nav->isNavigationBarHidden());
    EXPECT_FALSE(nav->navigationBar().isHidden());
    EXPECT_EQ(nav->navigationBar().alpha(), 1);
    EXPECT_TRUE(screen->backBtn()->isHidden());
    for (int i = 0; i < 50 && page.contentOffset().y > 0; ++i)
        platform::ui::simulateWheel(page, -1, over);
    EXPECT_TRUE(nav->isNavigationBarHidden());
    EXPECT_TRUE(nav->navigationBar().isHidden());
    EXPECT_FALSE(screen->backBtn()->isHidden());
}

TEST_F(DetailScreen, AHouseWithoutPicturesShowsThePlaceholder) {
    auto screen = open<SecondHouseDetailViewController>("1003");
    ASSERT_TRUE(runUntil([&] { return screen->isLaidOut(); }));
    EXPECT_TRUE(screen->imgScroView()->pictures().empty());
    // The pager still has one page, which carries the placeholder, although the list of pictures
    // is empty and the counter reads "0/0".
    EXPECT_EQ(screen->imgScroView()->pages().size(), 1u);
    EXPECT_EQ(screen->imgLab()->text(), "0/0");
    EXPECT_FALSE(screen->imgScroView()->isScrollEnabled());
    EXPECT_EQ(screen->imgScroView()->imageViewAt(0)->image(),
              platform::ui::Image::named("HBKHouse_Default.jpg"));
}

// A title of two lines shows both whole, above the price line, at every window width.
TEST_F(DetailScreen, ATwoLineTitleShowsWholeAboveThePrice) {
    auto screen = open<SecondHouseDetailViewController>("1003");
    ASSERT_TRUE(runUntil([&] { return screen->isLaidOut(); }));
    QWidget* window = platform::ui::Window::keyWindow().widget();
    // The key window outlives this test, so its size is kept here and put back at the end.
    const QSize size = window->size();
    for (int width : {320, 480, 700}) {
        window->resize(width, size.height());
        // Work queued by the resize runs first and the layout is then forced, so the frames read
        // below belong to the new width.
        platform::dispatch::drainMainQueue();
        screen->view()->layoutIfNeeded();
        // Fetched again for each width, because setFirstView replaces the labels whenever the
        // section is built anew.
        const auto& labels = screen->firstLabels();
        ASSERT_GE(labels.size(), 3u);
        const auto& title = *labels[0];
        const auto& price = *labels[2];
        ASSERT_EQ(title.text(), "科技园中区公寓 3室2厅 业主急售，配套齐全");
        // Both heights are measured at the width the title has now. A wide window may need one
        // line and a narrow one two; beyond two lines the title is cut, hence the smaller of the
        // two values below.
        const double needed = PParser::stringWith(16, title.frame().width(), title.text()).height();
        const double oneLine = PParser::stringWith(16, title.frame().width(), "一").height();
        SCOPED_TRACE(width);
        EXPECT_GE(title.frame().height(), std::min(needed, 2 * oneLine));
        EXPECT_GE(price.frame().y(), title.frame().maxY());
        // UI_SNAPSHOT_DIR keeps the pictures for a person to look at.
        if (const char* keep = std::getenv("UI_SNAPSHOT_DIR"))
            platform::ui::saveSnapshot(
                *screen->view(),
                std::filesystem::path(keep) / ("detail-title-" + std::to_string(width) + ".png"));
    }
    window->resize(size);
}

TEST_F(DetailScreen, RentalsShowRentTermsAndRentalTagColours) {
    auto screen = open<RentHouseDetailViewController>("2001");
    ASSERT_TRUE(runUntil([&] { return screen->isLaidOut(); }));
    std::vector<std::string> texts;
    for (const auto& l : screen->firstLabels()) texts.push_back(l->text());
    // Comparing the whole list also shows that a rental has exactly five labels, with no down
    // payment, monthly payment or unit price among them.
    EXPECT_EQ(texts, (std::vector<std::string>{screen->model().lpName, "租金", "8500", "元/月",
                                               "押一付三"}));
    EXPECT_EQ(screen->tagLabels()[0]->textColor(), Color::rgb(82, 163, 204));  // 可上网
    // No unit-price row: the facts start 14 points higher than a second-hand page's would.
    const double h = DetailHeights::titleHeight(screen->model().lpName, W);
    // The 60 is the 50 points a rental's price section adds to the title plus the gap of 10; a
    // sale would have 64 + 10 = 74.
    EXPECT_DOUBLE_EQ(screen->thirdView()->frame().y(), 0.75 * W + h + 60);

    auto negotiable = open<RentHouseDetailViewController>("2002");
    ASSERT_TRUE(runUntil([&] { return negotiable->isLaidOut(); }));
    // The payment terms are the last label a rental adds, so back() finds them.
    EXPECT_EQ(negotiable->firstLabels().back()->text(), "押付面议");
}

TEST_F(DetailScreen, NewBuildFacts) {
    auto screen = open<NewHouseDetailViewController>("3001");
    ASSERT_TRUE(runUntil([&] { return screen->isLaidOut(); }));
    const Json data = detail("/agent/v2/queryYslDetail", "3001");
    // The server gives milliseconds, and the division by 1000 turns them into the seconds
    // AgentDate is built from here.
    EXPECT_EQ(screen->secondView()->lab_1->text(),
              PTimeConverter::timeDateFormatter(
                  AgentDate(std::chrono::seconds(data["openDate"].get<int64_t>() / 1000)), 3));
    EXPECT_EQ(screen->secondView()->lab_4->text(), "70年");
    // Every caption of the dates section stands beside a filled value.
    for (const auto& sub : screen->secondView()->subviews()) {
        auto caption = std::dynamic_pointer_cast<platform::ui::Label>(sub);
        // Captions are the 64-point labels left of their value.
        if (!caption || caption->frame().width() != 64) continue;
        // A value is found by position alone: same y as its caption, and x 64 points further
        // right, where the caption ends.
        const auto value = std::find_if(
            screen->secondView()->subviews().begin(), screen->secondView()->subviews().end(),
            [&](const auto& v) {
                return v->frame().y() == caption->frame().y() &&
                       v->frame().x() == caption->frame().x() + 64;
            });
        ASSERT_NE(value, screen->secondView()->subviews().end()) << caption->text();
        // Without this a caption beside an empty label would count as filled.
        EXPECT_FALSE(std::dynamic_pointer_cast<platform::ui::Label>(*value)->text().empty())
            << caption->text();
    }
    // The project's own developer and property company, as the agent server has them.
    EXPECT_EQ(screen->forthView()->lab6->text(), data["devCompany"]);
    EXPECT_EQ(data["devCompany"], "招商局地产控股有限公司");
    EXPECT_EQ(screen->forthView()->lab9->text(), "3.2元/月");
    auto& f = *screen->forthView();
    EXPECT_EQ(f.lab7->text(), std::to_string(data["greenRatio"].get<int>()) + "%");
    char plot[32];
    std::snprintf(plot, sizeof plot, "%.3f", data["plotRatio"].get<double>());
    // The plot ratio is compared as text with three decimals, so the number from the reply is
    // formatted the same way first.
    EXPECT_EQ(f.lab8->text(), plot);
    EXPECT_EQ(f.lab10->text(), std::to_string(data["carport"].get<int>()) + "个");
    ASSERT_EQ(screen->offerLabels().size(), 3u);
    EXPECT_EQ(screen->offerLabels()[0]->text(), "暂无");
    EXPECT_EQ(screen->offerLabels()[1]->text(), "Harbek客户额外优惠1%");
    EXPECT_EQ(screen->offerLabels()[2]->text(), "认筹5万抵8万");
}

// Dates the agent server gives absurdly far out read as the ends of what a date can hold.
TEST_F(DetailScreen, AbsurdProjectDatesShowTheEndsOfTheCalendar) {
    {
        // Writes into the test server's own database. The enclosing block closes the connection
        // before the screen asks for the listing.
        SQLite::Database db((home_->path() / "devserver" / "devserver.sqlite").string(),
                            SQLite::OPEN_READWRITE);
        // Both numbers still fit a signed 64-bit integer, whose limit is about 9.22e18, so they
        // reach the page as valid integers and it is the conversion to a date that has to limit
        // them.
        db.exec(
            "UPDATE houses SET data = json_set(data, '$.openDate', 9000000000000000000, "
            "'$.liveDate', -9000000000000000000) WHERE id = 3001");
    }
    auto screen = open<NewHouseDetailViewController>("3001");
    ASSERT_TRUE(runUntil([&] { return screen->isLaidOut(); }));
    // A signed 64-bit count of nanoseconds reaches about 292 years either side of 1970, which
    // gives these two days in 2262 and 1677.
    EXPECT_EQ(screen->secondView()->lab_1->text(), "2262-04-11");
    EXPECT_EQ(screen->secondView()->lab_2->text(), "1677-09-21");
}

TEST_F(DetailScreen, WithdrawnListingsAndForeignIds) {
    // The openers return different screen types, so each is wrapped in a function giving the
    // common base. The last id, joined to the path as it stands, would resolve to /agent/v2/login;
    // the page has to answer with the same hint as for a withdrawn listing.
    struct Case {
        std::function<std::shared_ptr<DetailPageViewController>()> open;
        const char* hint;
    } cases[] = {
        {[&] { return open<SecondHouseDetailViewController>("1026"); }, "该房源已下架"},
        {[&] { return open<RentHouseDetailViewController>("2024"); }, "该房源已下架"},
        {[&] { return open<NewHouseDetailViewController>("3014"); }, "该产品已下架"},
        // An id that is no listing id never reaches the request path.
        {[&] { return open<SecondHouseDetailViewController>("1001/../../login"); }, "该房源已下架"},
    };
    for (const auto& c : cases) {
        // Several cases expect the same text, so a hint left from the case before would satisfy
        // the wait too early.
        clearHints();
        auto screen = c.open();
        ASSERT_TRUE(runUntil([&] { return hinted(c.hint); })) << c.hint;
        // The hint takes the place of the page: no section is laid out and the picture view is not
        // even created.
        EXPECT_FALSE(screen->isLaidOut());
        EXPECT_FALSE(screen->imgScroView());
    }
}

}  // namespace
