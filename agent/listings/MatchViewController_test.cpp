/*
 * Checks the way from a customer's requirement to a house card in the chat: criteria, match
 * request, list rows, confirmation and sent message. The first test works on hand-made models
 * alone; the Matching fixture logs a worker in, reads requirements from the test server and opens
 * the matching screen through the detail screen's button, as a user would. Replies arrive
 * asynchronously, so these tests wait with runUntil before they look at rows. One test puts a
 * local server in place of the agent server to control the matched house.
 */
#include "agent/listings/MatchViewController.h"

#include <gtest/gtest.h>
#include <QTest>

#include <fstream>

#include "agent/listings/CustomRequireViewController.h"
#include "agent/listings/HouseCard.h"
#include "agent/listings/HouseRows.h"
#include "agent/listings/ListingValidator.h"
#include "agent/listings/RequireDetailViewController.h"
#include "agent/listings/RequirementTexts.h"
#include "agent/listings/testsupport/ListingsTestSupport.h"
#include "im/store/TLTextMessageBody.h"
#include "tests/support/http/TestHttpServer.h"

namespace {

using listingstest::Json;

// Builds a requirement without the server. Without a placeCode the place name stays unset too, as
// for a customer who named only a district. typeStr is the same for each type, so only the numeric
// type steers the outcome.
AgentModel requirement(int type, std::optional<std::string> placeCode, std::string start,
                       std::string end) {
    AgentModel m;
    m.userName = "fcwtl13813800100";
    m.type = type;
    m.typeStr = "求购";
    m.room = 2;
    m.areaName = "南山区";
    m.areaCode = "440305";
    if (placeCode) m.placeName = "蛇口";
    m.placeCode = std::move(placeCode);
    m.priceStart = std::move(start);
    m.priceEnd = std::move(end);
    return m;
}

// Requirement type 1 becomes houseType "2" and the second-hand path, type 2 becomes "3" and the
// rental path. A missing place or an empty price bound is left out of the criteria, yet the
// request still carries its field with an empty value; the second and third cases pin down both
// halves.
TEST(RequireDetail, CriteriaAndTheMatchRequestOfEachRequirement) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        AgentModel model;
        Json criteria;
        const char* path;
        Fields fields;
    } cases[] = {
        {"second-hand",
         requirement(1, "440305001", "200", "400"),
         {{"houseType", "2"},
          {"areaCode", "440305"},
          {"placeCode", "440305001"},
          {"room", "2"},
          {"priceStart", "200"},
          {"priceEnd", "400"}},
         "/agent/v2/matchEsfHouse",
         {{"workerId", "17"},
          {"status", "0"},
          {"areaCode", "440305"},
          {"placeCode", "440305001"},
          {"room", "2"},
          {"priceStart", "200"},
          {"priceEnd", "400"}}},
        {"rental without a place",
         requirement(2, std::nullopt, "", "4500"),
         {{"houseType", "3"}, {"areaCode", "440305"}, {"room", "2"}, {"priceEnd", "4500"}},
         "/agent/v2/matchZfHouse",
         {{"workerId", "17"},
          {"status", "0"},
          {"areaCode", "440305"},
          {"placeCode", ""},
          {"room", "2"},
          {"priceStart", ""},
          {"priceEnd", "4500"}}},
        {"no price bounds",
         requirement(1, "440305001", "", ""),
         {{"houseType", "2"}, {"areaCode", "440305"}, {"placeCode", "440305001"}, {"room", "2"}},
         "/agent/v2/matchEsfHouse",
         {{"workerId", "17"},
          {"status", "0"},
          {"areaCode", "440305"},
          {"placeCode", "440305001"},
          {"room", "2"},
          {"priceStart", ""},
          {"priceEnd", ""}}},
    };
    for (const auto& c : cases) {
        Json criteria = RequireDetailViewController::matchCriteria(c.model);
        // The case name is printed on failure, as the loop would otherwise not tell which
        // requirement broke.
        EXPECT_EQ(criteria, c.criteria) << c.name;
        EXPECT_EQ(MatchViewController::matchPath(criteria), c.path) << c.name;
        EXPECT_EQ(MatchViewController::matchFields(criteria, "17"), c.fields) << c.name;
    }
    // With both price bounds empty the price row reads 不限 instead of showing an empty range.
    auto noPrice = requirement(1, "440305001", "", "");
    EXPECT_EQ(RequireDetailViewController::rowText(noPrice, 0), "意向类型：求购");
    EXPECT_EQ(RequireDetailViewController::rowText(noPrice, 1), "区域：南山区-蛇口");
    EXPECT_EQ(RequireDetailViewController::rowText(noPrice, 2), "户型：2居");
    EXPECT_EQ(RequireDetailViewController::rowText(noPrice, 3), "价格：不限");
}

class Matching : public listingstest::ListingsTest {
  protected:
    // The login comes before each test because the match request takes its workerId from the
    // stored defaults.
    void SetUp() override {
        ListingsTest::SetUp();
        loginAs("100231", "123456");
    }
    // The requirement `id` of `customer` as the requirement list reads it.
    AgentModelPtr requirementOf(const std::string& customer, const std::string& id) {
        // The requirement is fetched and parsed with the list screen's own path and reader, so the
        // tests get the same model the application would.
        auto reply = post(CustomRequireViewController::kPath,
                          {{"workerNo", "100231"}, {"cuTlId", customer}});
        for (const auto& item : reply["datas"]) {
            if (PParser::textValue(item["id"]) == id) return RequirementTexts::readListItem(item);
        }
        // The test is marked as failed, but an empty model is returned so that the caller does not
        // dereference null on its way out.
        ADD_FAILURE() << "no requirement " << id;
        return std::make_shared<AgentModel>();
    }
    // Shows the requirement's detail screen, presses its match button and returns the first screen
    // of the modal navigation controller that appears. The result is null when the button is not
    // on the screen or nothing was presented, so callers assert it before use.
    std::shared_ptr<MatchViewController> openMatching(const AgentModelPtr& req) {
        auto detail = std::make_shared<RequireDetailViewController>();
        detail->setAgentModel(req);
        show(detail);
        // The button object exists in either case; having a superview tells whether it was placed
        // on the screen.
        if (!detail->matchButton()->superview()) return nullptr;
        detail->matchButton()->sendActionsForControlEvent(
            platform::ui::ControlEvent::TouchUpInside);
        auto modal = std::dynamic_pointer_cast<platform::ui::NavigationController>(
            nav->presentedViewController());
        if (!modal) return nullptr;
        return std::dynamic_pointer_cast<MatchViewController>(modal->viewControllers().front());
    }
};

// The button appears for types 1 and 2 and stays off for 3 and 4, while the table's height and its
// price row are the same for all four.
TEST_F(Matching, OnlyTypesOneAndTwoMatch) {
    for (int type : {1, 2, 3, 4}) {
        auto req = std::make_shared<AgentModel>(requirement(type, "440305001", "", ""));
        auto detail = std::make_shared<RequireDetailViewController>();
        detail->setAgentModel(req);
        show(detail);
        EXPECT_EQ(detail->matchButton()->superview() != nullptr, type <= 2) << type;
        EXPECT_EQ(detail->detailTableView()->frame().height(), 220);
        // Row 3 is the price, the last of the four rows checked through rowText above.
        auto row = detail->detailTableView()->cellForRowAtIndexPath({0, 3});
        ASSERT_TRUE(row);
        EXPECT_EQ(row->textLabel()->text(), "价格：不限");
    }
}

// Follows one second-hand house from the tapped row to the message in the chat, with a cancelled
// attempt first to show that a tap alone sends nothing.
TEST_F(Matching, AConfirmedHouseIsSentIntoTheCustomersChat) {
    auto match = openMatching(requirementOf("fcwtl13813800766", "5025"));
    ASSERT_TRUE(match);
    EXPECT_EQ(match->matchDic().value("houseType", ""), "2");
    // The request was sent while the screen loaded; the rows exist only once the main loop has
    // handled the reply.
    ASSERT_TRUE(runUntil([&] { return !match->dataSource().empty(); }));
    auto cell = std::dynamic_pointer_cast<SecondTableViewCell>(
        match->matchTableView()->cellForRowAtIndexPath({0, 0}));
    ASSERT_TRUE(cell);
    const auto& house = *match->dataSource()[0];
    EXPECT_EQ(cell->priceLab->text(), house.price + "万");
    // The picture address is either dropped or points at the image server; other hosts must not
    // get through.
    EXPECT_TRUE(house.imageUrl.empty() || ListingValidator::isImageServerAddress(house.imageUrl))
        << house.imageUrl;

    // "取消" keeps the screen; "确认" opens the chat, which sends the card once it has loaded.
    match->matchTableView()->tapRowAtIndexPath({0, 0});
    ASSERT_TRUE(topAlert());
    EXPECT_EQ(topAlert()->message(), "确认发给客户吗？");
    // Button 0 is 取消. The row has to be tapped again afterwards to bring up a new alert.
    topAlert()->tapButtonAtIndex(0);
    EXPECT_TRUE(chat().sentMessages().empty());
    match->matchTableView()->tapRowAtIndexPath({0, 0});
    topAlert()->tapButtonAtIndex(1);
    // The chat is pushed inside the modal navigation controller, on top of the matching screen, so
    // it is looked up there and not in the fixture's nav.
    auto* chatScreen = dynamic_cast<ChatStandInViewController*>(
        match->navigationController()->topViewController());
    ASSERT_TRUE(chatScreen);
    EXPECT_EQ(chatScreen->chatter(), "fcwtl13813800766");
    ASSERT_EQ(chat().sentMessages().size(), 1u);
    const auto& sent = *chat().sentMessages()[0];
    EXPECT_EQ(sent.to(), "fcwtl13813800766");
    EXPECT_EQ(sent.ext().value("isHouse", false), true);
    // The agent's details travel with the card. headPic is compared with the stored default, or
    // with an empty text when none is stored.
    EXPECT_EQ(sent.ext()["agentInfo"], (Json{{"workerId", "17"},
                                             {"workerName", "王海涛"},
                                             {"headPic", defaults().string("headPic").value_or("")},
                                             {"showPhone", "13823456781"}}));
    // Reading the card back from the message has to give exactly what the screen built, so nothing
    // is lost in the message's extension.
    auto card = HouseCard::fromMessage(sent);
    ASSERT_TRUE(card);
    EXPECT_EQ(*card, match->messagedIC());
    EXPECT_EQ((*card)["houseId"], house.houseId);
    EXPECT_EQ((*card)["houseType"], "2");
    EXPECT_EQ((*card)["price"], house.price + "万");
    // The sent card is also the chat's newest row, shown as its title behind a [房源] mark.
    EXPECT_EQ(chatScreen->rows().back()->messageId(), sent.messageId());
    EXPECT_EQ(ChatStandInViewController::rowText(sent), "[房源]" + house.title);
}

// A house whose district and area names run long: clicking it makes a card that keeps them whole,
// and the card is logged and sent into the chat like any other.
TEST_F(Matching, AHouseWithLongNamesMakesAWholeCard) {
    // The place adds 50 times 6 bytes, 300 in all, so together the two names take 1200 bytes of
    // UTF-8, enough to show up any fixed-size buffer on the way.
    std::string district, place;
    for (int i = 0; i < 100; ++i) district += "南山区";  // 900 bytes
    for (int i = 0; i < 50; ++i) place += "蛇口";
    const Json house = {
        {"id", 1001},
        {"title", "海上世界花园"},
        {"room", 3},
        {"hall", 2},
        {"buildArea", 89.5},
        {"forward", 2},
        {"imageUrl", nullptr},
        {"salePrice", 320},
        {"ywComDic", {{"addr", "望海路"}, {"areaName", district}, {"placeName", place}}}};
    // The handler captures house by reference. The server is declared after it and therefore
    // destroyed first.
    testsupport::TestHttpServer agent;
    agent.post(MatchViewController::kMatchEsfPath,
               [&](const httplib::Request&, httplib::Response& r) {
                   r.set_content(Json{{"success", 1}, {"datas", Json::array({house})}}.dump(),
                                 "application/json");
               });
    agent.start();
    // The requirement is read before the services file is switched, because the local server
    // answers the match path only.
    auto requirement = requirementOf("fcwtl13813800766", "5025");
    // The description of the running services is kept and only agentServer is replaced, so the
    // chat and the rest go on using their usual addresses.
    Json services = server_->servicesDescription();
    services["agentServer"] = agent.baseUrl();
    const auto file = home_->path() / "match-services.json";
    std::ofstream(file) << services.dump();
    AgentSettings::setServicesFile(file);

    auto match = openMatching(requirement);
    ASSERT_TRUE(match);
    ASSERT_TRUE(runUntil([&] { return !match->dataSource().empty(); }));
    auto& table = *match->matchTableView();
    // The row's rectangle is in content coordinates, while the click needs a point in the widget,
    // so the scroll offset is taken off. An unscrolled first row, 102 high and starting at 0, is
    // clicked at y 51.
    const platform::ui::Rect row = table.rectForRowAtIndexPath({0, 0});
    QTest::mouseClick(table.widget(), Qt::LeftButton, {},
                      QPoint(int(row.midX()), int(row.midY() - table.contentOffset().y)));
    ASSERT_TRUE(topAlert());
    // The card is complete as soon as the row is clicked, before 确认. The description is district,
    // place, two spaces and then the rooms, 3室2厅.
    EXPECT_EQ(match->messagedIC()["describe"], district + place + "  3室2厅");
    topAlert()->tapButtonAtIndex(1);
    ASSERT_EQ(chat().sentMessages().size(), 1u);
    // fromMessage gives an optional, so a message without a readable card fails this comparison as
    // well.
    EXPECT_EQ(HouseCard::fromMessage(*chat().sentMessages()[0]), match->messagedIC());
}

// The first half covers a rental, whose row and card both show the price in 元/月 and whose card has
// houseType "3". The second half covers a requirement without any matching house.
TEST_F(Matching, RentalsAndNoMatch) {
    auto match = openMatching(requirementOf("fcwtl13813800359", "5011"));
    ASSERT_TRUE(match);
    ASSERT_TRUE(runUntil([&] { return !match->dataSource().empty(); }));
    auto cell = std::dynamic_pointer_cast<SecondTableViewCell>(
        match->matchTableView()->cellForRowAtIndexPath({0, 0}));
    EXPECT_EQ(cell->priceLab->text(), match->dataSource()[0]->price + "元/月");
    match->matchTableView()->tapRowAtIndexPath({0, 0});
    EXPECT_EQ(match->messagedIC()["houseType"], "3");
    EXPECT_EQ(match->messagedIC()["price"], match->dataSource()[0]->price + "元/月");
    topAlert()->tapButtonAtIndex(0);
    // With the alert cancelled, closing the screen must take down the whole modal navigation
    // controller. The null sender is fine as backClick ignores it.
    match->backClick(nullptr);
    EXPECT_FALSE(nav->presentedViewController());

    // Hints from the first half are cleared so that the last check sees only those of the second
    // screen.
    clearHints();
    match = openMatching(requirementOf("fcwtl13813800100", "5001"));
    ASSERT_TRUE(match);
    // The rows are empty both before and after this reply, so the wait looks at the empty text,
    // which is set only on success.
    ASSERT_TRUE(runUntil([&] { return match->matchTableView()->isShowingEmptyText(); }));
    EXPECT_TRUE(match->dataSource().empty());
    // Finding no house is a normal result: the text stands in the list and does not pop up as an
    // error hint.
    EXPECT_FALSE(hinted("没有合适的房源"));
}

// Covers the agent's first answer to a lead, which must be reported to the server, and the
// conversion of emoji in plain texts and in cards.
TEST_F(Matching, TheChatReportsTheFirstResponseToALeadAndConvertsEmoji) {
    // The customer's lead reached the chat: its latest message carries the requirement.
    chat().receiveMessage(
        listingstest::textMessage("fcwtl13813800100", "您好", 1000, Json{{"requireId", "5001"}}));
    auto screen = show(std::make_shared<ChatStandInViewController>("fcwtl13813800100", false));
    ASSERT_EQ(screen->rows().size(), 1u);
    screen->sendTextMessage("好😊👍", false);
    // The report to the server runs apart from sending the message, so the database is polled
    // until the worker's number turns up.
    ASSERT_TRUE(runUntil([&] {
        return serverValue("SELECT first_response_by FROM requirements WHERE id=?", "5001") ==
               std::optional<std::string>("100231");
    }));
    ASSERT_EQ(chat().sentMessages().size(), 1u);
    const auto& sent = *chat().sentMessages()[0];
    auto body = std::dynamic_pointer_cast<TLTextMessageBody>(sent.messageBodies().back());
    // Emoji leave as bracket codes, 😊 as [):] and 👍 as [(D)]; rowText turns them back for display,
    // as checked below.
    EXPECT_EQ(body->text(), "好[):][(D)]");
    // A plain text carries the agent's details too, but not the mark that makes a message a house
    // card.
    EXPECT_FALSE(sent.ext().contains("isHouse"));
    EXPECT_TRUE(sent.ext().contains("agentInfo"));
    EXPECT_EQ(ChatStandInViewController::rowText(sent), "好😊👍");

    // A card handed to an open chat is sent at once.
    Json card = {{"houseId", "1001"}, {"title", "海上世界花园😊"}, {"describe", "d"},
                 {"price", "983万"},  {"houseType", "2"},         {"imageUrl", ""}};
    screen->postMatchHouse(card);
    ASSERT_EQ(chat().sentMessages().size(), 2u);
    const auto& second = *chat().sentMessages()[1];
    body = std::dynamic_pointer_cast<TLTextMessageBody>(second.messageBodies().back());
    // The title's emoji is converted in the card's text body as well, although the card was handed
    // over with the emoji itself.
    EXPECT_NE(body->text().find("海上世界花园[):]"), std::string::npos);
    EXPECT_EQ(second.ext().value("isHouse", false), true);
}

}  // namespace
