/*
 * Checks the log-in from its text helpers up to the whole screen. The static functions are called
 * directly with table cases; the screen tests put a real controller in the key window and drive it
 * with Qt mouse and key events. Their requests go to the seeded server, to a small server that
 * counts them, or to an agent server that refuses them. Answers are handled on the main queue, so
 * a test waits in runUntil before it looks at hints, defaults or posted notifications. The hints
 * stay until the clock is advanced or they are removed, which matters wherever one test logs in
 * more than once.
 */
#include "agent/shell/BBLoginViewController.h"

#include <QLineEdit>
#include <QTest>
#include <chrono>
#include <thread>

#include "agent/shell/AgentNotifications.h"
#include "agent/shell/AgentServerRequest.h"
#include "agent/shell/PParser.h"
#include "agent/shell/testsupport/ShellTestSupport.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/http/TestHttpServer.h"

namespace {

using Json = nlohmann::ordered_json;
using platform::foundation::UserDefaults;
using shelltest::hints;

// The second escape case runs through the reserved characters and ends with the four marks that
// stay as they are; a space becomes "%20", not "+".
TEST(LoginTextsTest, Md5AndPercentEscapes) {
    EXPECT_EQ(BBLoginViewController::md5(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(BBLoginViewController::md5("123456"), "e10adc3949ba59abbe56e057f20f883e");
    EXPECT_EQ(BBLoginViewController::encodeToPercentEscapeString("ab/c+d=e"), "ab%2Fc%2Bd%3De");
    EXPECT_EQ(BBLoginViewController::encodeToPercentEscapeString("!*'();:@&=+$,/?%#[] -._~"),
              "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D%20-._~");
}

// Fixes the image server so that the expected picture addresses are constant, and builds complete
// replies in which only the fields under test vary.
class SessionValuesTest : public shelltest::ShellTest {
  protected:
    void SetUp() override {
        ShellTest::SetUp();
        useServices({{"imageServer", "http://img.test:81"}});
    }
    // A nullptr argument makes the key present with a JSON null, which sessionValues treats like a
    // missing key. The numeric id and performance are there to show that numbers are stored as
    // text.
    static Json reply(Json shopPic, Json infoPic, Json area, Json place, Json token = "tok",
                      Json workYear = 3) {
        // In nlohmann's brace lists a list of pairs that each start with a string becomes an
        // object. That is why "dept" has double braces: a single pair would become an array of two
        // strings.
        return {{"serverToken", token},
                {"agentShop",
                 {{"headPic", shopPic},
                  {"workYear", workYear},
                  {"areaName", area},
                  {"placeName", place},
                  {"performance", 126.5},
                  {"agentInfo",
                   {{"workerId", 17},
                    {"headPic", infoPic},
                    {"showPhone", "13800000000"},
                    {"workerName", "王海涛"},
                    {"dept", {{"deptName", "南山蛇口店"}}}}}}}};
    }
};

// Each row names one key and the text expected for it; the rest of the reply is filler. The
// pictures cover the order shop, agent, none, and the rule that an absolute address gets no second
// prefix.
TEST_F(SessionValuesTest, ReplyCases) {
    struct Case {
        const char* what;
        Json data;
        const char* key;
        const char* value;
    } cases[] = {
        {"relative shop picture", reply("/head/a.jpg", "/head/b.jpg", "南山区", "蛇口"), "headPic",
         "http://img.test:81/head/a.jpg"},
        {"(null) shop picture", reply("(null)", "/head/b.jpg", "南山区", "蛇口"), "headPic",
         "http://img.test:81/head/b.jpg"},
        {"null shop picture", reply(nullptr, "/head/b.jpg", "南山区", "蛇口"), "headPic",
         "http://img.test:81/head/b.jpg"},
        {"absolute picture", reply("http://img.test:81/head/a.jpg", nullptr, "南山区", "蛇口"),
         "headPic", "http://img.test:81/head/a.jpg"},
        {"no pictures", reply(nullptr, "(null)", "南山区", "蛇口"), "headPic", ""},
        {"token with / and +", reply(nullptr, nullptr, "南山区", "蛇口", "a/b+c="), "token",
         "a%2Fb%2Bc%3D"},
        {"both names", reply(nullptr, nullptr, "南山区", "蛇口"), "serviceArea", "南山区-蛇口"},
        {"no place", reply(nullptr, nullptr, "南山区", nullptr), "serviceArea", "南山区"},
        {"no area", reply(nullptr, nullptr, nullptr, "蛇口"), "serviceArea", ""},
        {"no work years", reply(nullptr, nullptr, "南山区", "蛇口", "t", nullptr), "workYear", "0"},
        {"numeric id", reply(nullptr, nullptr, "南山区", "蛇口"), "workerId", "17"},
        {"numeric performance", reply(nullptr, nullptr, "南山区", "蛇口"), "performance", "126.5"},
        {"typed number", reply(nullptr, nullptr, "南山区", "蛇口"), "workerNo", "100231"},
    };
    // The default "<missing>" keeps an absent key apart from an empty text, which some rows
    // expect. value() also throws if the key holds something other than a string.
    for (const auto& c : cases) {
        Json values = BBLoginViewController::sessionValues(c.data, "100231");
        EXPECT_EQ(values.value(c.key, "<missing>"), c.value) << c.what;
    }
    // Ten keys, in the order they are written.
    Json values = BBLoginViewController::sessionValues(cases[0].data, "100231");
    // ordered_json keeps insertion order, and requestFinished writes the defaults in that order,
    // so a moved or added key shows up here.
    std::vector<std::string> keys;
    for (auto it = values.begin(); it != values.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"token", "workerId", "workerNo", "headPic",
                                              "showPhone", "workerName", "workYear", "serviceArea",
                                              "deptName", "performance"}));
}

// Puts a fresh screen in the key window for each test and records what log-in state it posts. The
// screen tests use its fields directly, which exist once viewDidLoad has run.
class LoginScreenTest : public shelltest::ShellTest {
  protected:
    void SetUp() override {
        ShellTest::SetUp();
        // It has to be a shared_ptr, because login calls shared_from_this.
        screen_ = std::make_shared<BBLoginViewController>();
        platform::ui::Window::keyWindow().setRootViewController(screen_);
        screen_->view();
        observer_ = platform::foundation::NotificationCenter::defaultCenter().addObserver(
            agent::kLoginStateChange, nullptr, [this](const platform::foundation::Notification& n) {
                posted_.push_back(agent::boolValue(n.object));
            });
    }
    void TearDown() override {
        // The observer goes first, since its callback writes to posted_ through this fixture.
        platform::foundation::NotificationCenter::defaultCenter().removeObserver(observer_);
        screen_.reset();
        ShellTest::TearDown();
    }
    // Types as a person does (a click into the work number, Tab to the password, Return) and
    // answers the hint the screen ends with.
    std::string loginAs(const std::string& no, const std::string& password) {
        // The tests work on the Qt widgets inside the platform's fields, so key presses take the
        // same way as a person's.
        QLineEdit* user = screen_->userNameField()->lineEdit();
        QLineEdit* pass = screen_->passWordField()->lineEdit();
        QTest::mouseClick(user, Qt::LeftButton);
        QTest::keyClick(user, Qt::Key_A, Qt::ControlModifier);  // typing replaces what was there
        QTest::keyClicks(user, QString::fromStdString(no));
        QTest::keyClick(user, Qt::Key_Tab);
        // Tab has to reach the password by itself; without that the next keys would go to the
        // wrong field.
        EXPECT_EQ(user->window()->focusWidget(), pass);
        QTest::keyClick(pass, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(pass, QString::fromStdString(password));
        // Return reaches login through textFieldShouldReturn, so this path does not touch the
        // button.
        QTest::keyClick(pass, Qt::Key_Return);
        // Stays empty when no hint turns up, so a caller that compares or tests it fails instead
        // of passing unnoticed.
        std::string hint;
        runUntil([&] {
            auto shown = hints(*screen_->view());
            if (shown.empty()) return false;
            // The last hint is the newest. An older one still showing would end the wait at once,
            // so hints must be cleared between two calls.
            hint = shown.back();
            return true;
        });
        return hint;
    }

    // Spinners ("登陆中...") showing over the screen.
    int loadingIndicators() const {
        // A hidden spinner may still be among the subviews, so isShowing is asked as well; the
        // mode leaves out toasts, which are Text.
        int n = 0;
        for (const auto& sub : screen_->view()->subviews()) {
            auto hud = std::dynamic_pointer_cast<platform::ui::Hud>(sub);
            if (hud && hud->isShowing() && hud->mode() == platform::ui::HudMode::Indeterminate) ++n;
        }
        return n;
    }

    std::shared_ptr<BBLoginViewController> screen_;
    platform::foundation::ObserverToken observer_;
    // One entry for each log-in state notification, holding the value it carried.
    std::vector<bool> posted_;
};

// The three agents cover the forms of a profile: area with place, area alone, and neither, the
// last also without picture and work years.
TEST_F(LoginScreenTest, SeedAgentsLogInAndTheSessionWorks) {
    startServer();
    const std::string images = server_->imageBase();
    struct Case {
        const char* no;
        const char* password;
        std::string headPic;
        const char* serviceArea;
        const char* workYear;
    } cases[] = {
        {"100231", "123456", images + "/head/agent-100231.jpg", "南山区-蛇口", "5"},
        {"100232", "654321", images + "/head/agent-100232.jpg", "福田区", "3"},
        {"100233", "888888", "", "", "0"},
    };
    auto& defaults = UserDefaults::standard();
    for (const auto& c : cases) {
        // The screen and its observer serve all three rounds, so the list is emptied to show that
        // each log-in posts exactly once.
        posted_.clear();
        EXPECT_EQ(loginAs(c.no, c.password), BBLoginViewController::kSucceededText) << c.no;
        // requestFinished shows the toast before it posts, but both happen in one call on the main
        // thread, so a hint seen here means the post is done too.
        EXPECT_EQ(posted_, std::vector<bool>{true}) << c.no;
        EXPECT_EQ(defaults.string("workerNo"), c.no);
        // The last agent expects empty texts here and below, which shows that the values of the
        // agent before are overwritten and not merely left out.
        EXPECT_EQ(defaults.string("headPic"), c.headPic) << c.no;
        EXPECT_EQ(defaults.string("serviceArea"), c.serviceArea) << c.no;
        EXPECT_EQ(defaults.string("workYear"), c.workYear) << c.no;
        // value_or makes a missing key count as empty, so both fail the check.
        EXPECT_FALSE(defaults.string("token").value_or("").empty());
        EXPECT_FALSE(defaults.string("workerName").value_or("").empty());

        // The stored (escaped) token opens the session for the next request.
        std::optional<Json> reply;
        // Either callback fills `reply`, so the wait also ends when the request fails; the text
        // "failed" is no success and is printed by the check below.
        AgentServerRequest::start(
            AgentServerRequest::formRequest("/agent/v2/queryHouseCount",
                                            {{"workerId", *defaults.string("workerId")}}),
            [&](const std::string& body) { reply = PParser::parseResponseString(body, 0); },
            [&] { reply = Json("failed"); });
        ASSERT_TRUE(runUntil([&] { return reply.has_value(); }));
        EXPECT_TRUE(PParser::isSuccess(reply)) << reply->dump();
        // The loop runs over a copy because removing a view changes the list. Without this the
        // next loginAs would find the old toast and return before its own answer came.
        for (auto& sub : std::vector(screen_->view()->subviews())) {
            if (std::dynamic_pointer_cast<platform::ui::Hud>(sub)) sub->removeFromSuperview();
        }
    }
}

// A click on "登录" while a log-in is asked starts no other: the server sees one request, the
// work number typed meanwhile goes with the next click, and each session is stored with the
// number it was asked for.
TEST_F(LoginScreenTest, AClickWhileALogInIsAskedStartsNoOther) {
    // A server of its own, so that the requests can be counted and each answer can be tied to the
    // number that asked for it.
    testsupport::TestHttpServer agent;
    agent.post(BBLoginViewController::kLoginPath, [](const httplib::Request& req,
                                                     httplib::Response& r) {
        // The form is sent as multipart, so its fields are found among the request's files.
        const std::string no = req.get_file_value("workerNo").content;
        // Id, name and token are all made from the work number in the request; a session stored
        // under another number would show at once.
        const Json info = {{"workerId", no}, {"workerName", "agent " + no}};
        const Json data = {{"serverToken", "token-of-" + no}, {"agentShop", {{"agentInfo", info}}}};
        r.set_content(Json{{"success", 1}, {"data", data}}.dump(), "application/json");
    });
    agent.start();
    useServices({{"agentServer", agent.baseUrl()}});
    // Taken at the moment of each post, so this also checks that the defaults are written before
    // observers are told.
    std::vector<std::pair<std::string, std::string>> sessions;  // (workerNo, token) at each post
    // A second observer beside the fixture's. It refers to locals of this test and is therefore
    // removed before the test ends.
    auto observer = platform::foundation::NotificationCenter::defaultCenter().addObserver(
        agent::kLoginStateChange, nullptr, [&](const platform::foundation::Notification&) {
            auto& d = UserDefaults::standard();
            sessions.emplace_back(d.string("workerNo").value_or(""),
                                  d.string("token").value_or(""));
        });
    // Polls the server, a real process, without running the main queue: the replies wait there.
    auto requestsReach = [&](std::size_t n) {
        while (agent.requestCount() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The loop stops at n or more; asking for exactly n makes a surplus request fail the test.
        return agent.requestCount() == n;
    };
    QLineEdit* user = screen_->userNameField()->lineEdit();
    QLineEdit* pass = screen_->passWordField()->lineEdit();
    QWidget* button = screen_->loginBtn()->widget();
    QTest::mouseClick(user, Qt::LeftButton);
    QTest::keyClicks(user, "100231");
    QTest::mouseClick(pass, Qt::LeftButton);
    QTest::keyClicks(pass, "123456");
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(requestsReach(1));
    // Answered but not yet handled: still asked.
    QTest::mouseClick(user, Qt::LeftButton);
    // The field now reads 100232 while the attempt for 100231 is still open. That attempt must not
    // pick the new number up.
    QTest::keyClick(user, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(user, "100232");
    QTest::mouseClick(button, Qt::LeftButton);
    // Return is tried as well as the button, because both lead to login and both have to meet the
    // same flag.
    QTest::keyClick(pass, Qt::Key_Return);
    EXPECT_TRUE(runUntil([&] { return sessions.size() == 1; }));
    EXPECT_EQ(loadingIndicators(), 0);
    // The click and the Return during the first attempt were dropped, not queued for later.
    EXPECT_EQ(agent.requestCount(), 1u);
    // Handled, the next click asks again, with the number now typed.
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(requestsReach(2));
    EXPECT_TRUE(runUntil([&] { return sessions.size() == 2; }));
    EXPECT_EQ(loadingIndicators(), 0);
    platform::foundation::NotificationCenter::defaultCenter().removeObserver(observer);

    // The sent numbers show that the second request took the text typed during the first attempt,
    // with no retyping in between.
    std::vector<std::string> sent;
    for (const auto& r : agent.requests()) {
        sent.push_back(r.files.find("workerNo")->second.content);
        // What goes over the wire is the hash of the password; the field was not touched after the
        // first attempt, so both requests carry the same one.
        EXPECT_EQ(r.files.find("password")->second.content, BBLoginViewController::md5("123456"));
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"100231", "100232"}));
    // The tokens hold only letters, digits and "-", which escaping leaves alone, so the stored
    // text can be compared directly.
    for (const auto& [no, token] : sessions) EXPECT_EQ(token, "token-of-" + no);
}

// Quick clicks on "登录" put one "登陆中..." over the screen; a failed log-in takes it away, and
// the button takes the next click where a person puts it.
TEST_F(LoginScreenTest, QuickClicksLeaveNoIndicatorAfterAFailure) {
    // The running server is needed for the wrong password; its service list is kept so that each
    // round can start from it.
    startServer();
    const Json devstack = server_->servicesDescription();
    struct Case {
        const char* what;
        const char* agentServer;  // none: the devstack's
        const char* password;
    } cases[] = {
        {"wrong password", nullptr, "wrong"},
        {"agent server refusing", "http://127.0.0.1:1", "123456"},
    };
    QLineEdit* user = screen_->userNameField()->lineEdit();
    QLineEdit* pass = screen_->passWordField()->lineEdit();
    QWidget* button = screen_->loginBtn()->widget();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round changes a fresh copy, so one case's agent server does not carry over into
        // another.
        Json services = devstack;
        if (c.agentServer) services["agentServer"] = c.agentServer;
        useServices(services);
        QTest::mouseClick(user, Qt::LeftButton);
        QTest::keyClick(user, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(user, "100231");
        QTest::mouseClick(pass, Qt::LeftButton);
        QTest::keyClick(pass, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(pass, c.password);
        // The main queue has not handled an answer yet, so the first click opens the attempt and
        // the other three find loggingIn_ set.
        for (int i = 0; i < 4; ++i) QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(loadingIndicators(), 1);
        // The answer shows its hint and takes the indicator away; no other answer comes.
        ASSERT_TRUE(runUntil([&] { return !hints(*screen_->view()).empty(); }));
        EXPECT_TRUE(runUntil([&] { return loadingIndicators() == 0; }));
        // One hint means one answer: had a second click started a request, its failure would have
        // added another toast.
        EXPECT_EQ(hints(*screen_->view()).size(), 1u);
        // The hint goes by itself; then a click through the window on the button's centre
        // reaches it and logs in again.
        clock_->advance(std::chrono::seconds(2));
        // Two seconds on the test clock are more than the 1.2 a toast stays, so it is due to hide.
        ASSERT_TRUE(runUntil([&] { return hints(*screen_->view()).empty(); }));
        QWidget* top = button->window();
        // The event goes to the window, not to the button, so Qt picks the widget under that
        // point. Anything left lying over the button would take the click, which a click sent
        // straight to the button would not show.
        QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {},
                          button->mapTo(top, button->rect().center()));
        // A refusal can be answered while the click is delivered: the new hint is what shows
        // that the click reached the button.
        ASSERT_TRUE(runUntil([&] { return !hints(*screen_->view()).empty(); }))
            << "the click did not reach the button";
        EXPECT_TRUE(runUntil([&] { return loadingIndicators() == 0; }));
        // Covers both attempts of this round: a failure must not report a changed log-in state.
        EXPECT_TRUE(posted_.empty());
        // Lets the second toast go too; otherwise the next round's wait for a hint would end on
        // this one.
        clock_->advance(std::chrono::seconds(2));
        ASSERT_TRUE(runUntil([&] { return hints(*screen_->view()).empty(); }));
    }
}

// Follows one refusal through the screen: the hint, the focus, and no trace of a session or a
// spinner.
TEST_F(LoginScreenTest, RefusalShowsTheServersMessageAndKeepsNoSession) {
    startServer();
    // Shown, the screen waits in the work number.
    QLineEdit* user = screen_->userNameField()->lineEdit();
    EXPECT_EQ(user->window()->focusWidget(), user);
    const std::string hint = loginAs("100231", "wrong");
    EXPECT_FALSE(hint.empty());
    // Refused, it is back in the work number (the password had it).
    EXPECT_EQ(user->window()->focusWidget(), user);
    // Only the difference from the success text is checked, because the wording belongs to the
    // server.
    EXPECT_NE(hint, BBLoginViewController::kSucceededText);
    EXPECT_TRUE(posted_.empty());
    EXPECT_FALSE(UserDefaults::standard().string("token"));
    // The loading indicator is gone.
    for (const auto& sub : screen_->view()->subviews()) {
        // The cast gives null for the fields, the button and the footer, so only Huds are looked
        // at. This is stricter than loadingIndicators: a spinner that is hidden but still attached
        // fails here.
        auto hud = std::dynamic_pointer_cast<platform::ui::Hud>(sub);
        if (hud) {
            EXPECT_EQ(hud->mode(), platform::ui::HudMode::Text);
        }
    }
}

// With no connection the answer comes through requestFailed, so the screen shows its own fixed
// text. The second half sends a request outside the log-in, whose caller picks the hint itself.
TEST_F(LoginScreenTest, ServerDown) {
    useServices({{"agentServer", "http://127.0.0.1:1"}});
    EXPECT_EQ(loginAs("100231", "123456"), BBLoginViewController::kFailedText);
    EXPECT_TRUE(posted_.empty());
    EXPECT_FALSE(UserDefaults::standard().string("token"));
    QLineEdit* user = screen_->userNameField()->lineEdit();
    EXPECT_EQ(user->window()->focusWidget(), user);

    // Any other agent-server request shows "网络不给力".
    bool failed = false;
    AgentServerRequest::start(
        AgentServerRequest::formRequest("/agent/v2/queryHouseCount", {{"workerId", "17"}}),
        [](const std::string&) {},
        [&] {
            failed = true;
            AgentServerRequest::showNetworkFailure(*screen_);
        });
    // Waits on the flag, not on a hint, because the toast of the failed log-in may still be
    // showing.
    ASSERT_TRUE(runUntil([&] { return failed; }));
    EXPECT_EQ(hints(platform::ui::Window::keyWindow()),
              std::vector<std::string>{AgentServerRequest::kNetworkFailureHint});
}

// Bodies are handed straight to requestFinished, so no server is needed. It also works with no
// log-in open, since stopLoading accepts that no indicator was ever made.
TEST_F(LoginScreenTest, RepliesThatAreNotSuccesses) {
    struct Case {
        const char* body;
        const char* hint;
    } cases[] = {
        {R"({"success":0,"errorMsg":"密码错误"})", "密码错误"},
        {R"({"success":0,"errorMsg":""})", BBLoginViewController::kFailedText},
        {R"({"success":1,"data":null,"errorMsg":"账号已停用"})", "账号已停用"},
        {R"({"success":1,"data":null})", BBLoginViewController::kFailedText},
        {"<html>502</html>", BBLoginViewController::kFailedText},
    };
    for (const auto& c : cases) {
        screen_->requestFinished(c.body, "100231");
        // The clock stands still here, so toasts from earlier rows may still be up; the last one
        // belongs to this row.
        auto shown = hints(*screen_->view());
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), c.hint) << c.body;
    }
    // Checked once after all rows, since none of them may post or store anything.
    EXPECT_TRUE(posted_.empty());
    EXPECT_FALSE(UserDefaults::standard().contains("token"));
}

}  // namespace
