// The listings with the real messaging client against the devstack: a lead pushed by the system
// account is grabbed on the agent server, a customer's forged lead is not one, and a matched
// house reaches the customer as a house card.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent/chat/ChatScreensInstall.h"
#include "agent/chat/ChatViewController.h"
#include "agent/listings/CustomRequireViewController.h"
#include "agent/listings/HouseCard.h"
#include "agent/listings/MatchViewController.h"
#include "agent/listings/RequireDetailViewController.h"
#include "agent/listings/RequirementTexts.h"
#include "agent/listings/RobCustomerViewController.h"
#include "agent/shell/AgentServerRequest.h"
#include "agent/shell/PParser.h"
#include "agent/shell/e2e/AppDevstackTest.h"
#include "devserver/Crypto.h"
#include "im/store/TLTextMessageBody.h"
#include "platform/dispatch/NetworkChecks.h"
#include "platform/net/HttpClient.h"
#include "platform/ui/NavigationController.h"
#include "tests/support/process/ChildProcess.h"

namespace {

using appe2e::runDevPeer;
using appe2e::runUntil;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kAgent = "100231";
constexpr const char* kCustomer = "fcwtl13813800396";
constexpr const char* kLead = "5012";

// A customer that stays logged in and reports what it receives into `log`.
class StayingCustomer {
  public:
    StayingCustomer(std::vector<std::string> args, const fs::path& log) {
        args.insert(args.begin(), DEVPEER_BINARY);
        pid_ = test_support::spawnWithLog(std::move(args), log);
    }
    ~StayingCustomer() { test_support::stopChild(pid_); }
    StayingCustomer(const StayingCustomer&) = delete;
    StayingCustomer& operator=(const StayingCustomer&) = delete;

  private:
    pid_t pid_ = -1;
};

std::string readFile(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ListingsEndToEnd : public appe2e::AppDevstackTest {
  protected:
    // The screens go while the messaging client they leave is still installed.
    void TearDown() override {
        nav.reset();
        AppDevstackTest::TearDown();
    }
    // Logs the agent into the agent server as the login screen does, then launches the
    // application, which logs it into the messaging service.
    void launchAs(const std::string& workerNo, const std::string& password) {
        auto response = [&] {
            platform::dispatch::netcheck::AllowedOnMain testsOwn;
            return platform::net::HttpClient::perform(AgentServerRequest::formRequest(
                "/agent/v2/login",
                {{"workerNo", workerNo}, {"password", devserver::md5Hex(password)}}, false));
        }();
        Json reply = Json::parse(response.body, nullptr, false);
        ASSERT_EQ(reply.value("success", 0), 1) << response.body;
        auto& defaults = platform::foundation::UserDefaults::standard();
        defaults.set("token", reply["data"].value("serverToken", ""));
        defaults.set("workerNo", workerNo);
        for (const char* key : {"workerId", "workerName", "headPic", "showPhone"}) {
            defaults.set(key, PParser::textValue(
                                  reply["data"]["agentShop"]["agentInfo"].value(key, Json())));
        }
        installChatScreens();
        setMessagingClient(std::make_shared<RealMessagingClient>());
        app_ = std::make_shared<AppDelegate>();
        ASSERT_TRUE(app_->didFinishLaunchingWithOptions(Json::object()));
        ASSERT_TRUE(runUntil([] { return agent::talvane::isLoggedIn(); }));
    }
    template <class T>
    T* top() const {
        return dynamic_cast<T*>(nav->topViewController());
    }
    std::shared_ptr<platform::ui::NavigationController> nav;
};

TEST_F(ListingsEndToEnd, ALeadIsGrabbedAndAMatchedHouseReachesTheCustomer) {
    launchAs(kAgent, "123456");
    const fs::path customerLog = home_.path() / "customer.log";
    StayingCustomer customer(peerArgs({"customer", "--as", kCustomer, "--silent", "--answer"}),
                             customerLog);

    // The system account pushes the lead; a customer forges one with the same text. The
    // application's calendar (the tests' clock) reads the day the devserver dates things by.
    clock_->setWallNow(std::chrono::system_clock::now());
    ASSERT_EQ(
        runDevPeer(peerArgs({"lead", "--to", kAgent, "--lead", kLead}), home_.path() / "lead.log"),
        0);
    auto& chat = messagingClient().chatManager();
    ASSERT_TRUE(runUntil(
        [&] { return !chat.conversationForChatter("hbkmsg", false)->loadAllMessages()->empty(); }));
    const std::string leadText = [&] {
        auto m = chat.conversationForChatter("hbkmsg", false)->messages().back();
        return std::dynamic_pointer_cast<TLTextMessageBody>(m->messageBodies().back())->text();
    }();
    ASSERT_EQ(runDevPeer(peerArgs({"customer", "--as", "fcwtl13813800100", "--to", kAgent, "--say",
                                   leadText}),
                         home_.path() / "forger.log"),
              0);
    ASSERT_TRUE(runUntil([&] {
        return !chat.conversationForChatter("fcwtl13813800100", false)->loadAllMessages()->empty();
    }));

    auto leads = std::make_shared<RobCustomerViewController>();
    nav = std::make_shared<platform::ui::NavigationController>(leads);
    platform::ui::Window::keyWindow().setRootViewController(nav);
    leads->view();
    ASSERT_TRUE(runUntil([&] { return leads->leadsRead(); }));
    ASSERT_EQ(leads->dataSource().size(), 1u);
    EXPECT_EQ(leads->dataSource()[0]->requireId, kLead);
    EXPECT_EQ(leads->dataSource()[0]->userName, kCustomer);
    const std::string leadDate = [&] {
        auto row = std::dynamic_pointer_cast<RobTableViewCell>(
            leads->tableView()->cellForRowAtIndexPath({0, 0}));
        return row ? row->timeLab->text() : std::string();
    }();

    // Grabbed on the agent server: the state is kept and the chat opens.
    leads->robCustomWith({0, 0});
    ASSERT_TRUE(runUntil([&] { return top<ChatViewController>() != nullptr; }));
    EXPECT_EQ(top<ChatViewController>()->chatter(), kCustomer);
    EXPECT_EQ(
        DataBaseSimple::selectMessageId(leads->dataSource()[0]->messageId, "robTable", "王海涛"),
        "2");

    // The customer's requirement, its matches, and the confirmed card.
    auto requirements = std::make_shared<CustomRequireViewController>();
    requirements->setChatter(kCustomer);
    nav->pushViewController(requirements, false);
    ASSERT_TRUE(runUntil([&] { return !requirements->dataSource().empty(); }));
    int section = 0;
    while (requirements->dataSource()[static_cast<size_t>(section)]->requireId != kLead) ++section;
    // The lead and the customer's requirement are dated alike: the customer published it the
    // moment before the system pushed its lead (the lead is dated on arrival, by the tests'
    // clock, which moves only when the test moves it; the texts differ only when a minute turned
    // over between the two).
    const auto& published = *requirements->dataSource()[static_cast<size_t>(section)];
    const auto& pushed = *leads->dataSource()[0];
    EXPECT_LT(std::abs(pushed.time - published.time), 60000);
    if (pushed.time / 60000 == published.time / 60000) {
        auto requirementRow = std::dynamic_pointer_cast<RequireTableViewCell>(
            requirements->requireTableView()->cellForRowAtIndexPath({section, 0}));
        ASSERT_TRUE(requirementRow);
        EXPECT_EQ(requirementRow->timeLab->text(), leadDate);
        EXPECT_EQ(leadDate, RequirementTexts::publishTimeText(published));
    }
    requirements->requireTableView()->tapRowAtIndexPath({section, 0});
    auto* detail = top<RequireDetailViewController>();
    ASSERT_TRUE(detail);
    detail->matchButton()->sendActionsForControlEvent(platform::ui::ControlEvent::TouchUpInside);
    auto modal = std::dynamic_pointer_cast<platform::ui::NavigationController>(
        nav->presentedViewController());
    ASSERT_TRUE(modal);
    auto match = std::dynamic_pointer_cast<MatchViewController>(modal->viewControllers().front());
    ASSERT_TRUE(runUntil([&] { return !match->dataSource().empty(); }));
    match->matchTableView()->tapRowAtIndexPath({0, 0});
    platform::ui::AlertView::visibleAlerts().back()->tapButtonAtIndex(1);
    auto* chatScreen = dynamic_cast<ChatViewController*>(modal->topViewController());
    ASSERT_TRUE(chatScreen);
    // The card goes out once the chat's first page is in place. The customer answers every
    // text, so the answer may already stand below the card when the screen is looked at.
    std::shared_ptr<TLMessage> sent;
    ASSERT_TRUE(runUntil([&] {
        for (const auto& row : chatScreen->dataSource()) {
            auto* model = std::get_if<MessageModelPtr>(&row);
            if (!model || !*model || !(*model)->message) continue;
            const auto& message = (*model)->message;
            if (message->from() != kCustomer && HouseCard::fromMessage(*message)) sent = message;
        }
        return sent != nullptr;
    }));
    ASSERT_TRUE(runUntil([&] { return sent->deliveryState() == TLMessageDeliveryStateDelivered; }))
        << "the server did not acknowledge the card";

    // The customer received the card with the house mark and the agent's card.
    const std::string houseId = match->messagedIC().value("houseId", "");
    ASSERT_TRUE(runUntil([&] {
        const std::string log = readFile(customerLog);
        return log.find("\"isHouse\":true") != std::string::npos &&
               log.find(houseId) != std::string::npos;
    })) << readFile(customerLog);
    EXPECT_NE(readFile(customerLog).find("\"workerName\":\"王海涛\""), std::string::npos);
}

}  // namespace
