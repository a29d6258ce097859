// A call between two accounts of the devstack: the caller's session manager in this process, the
// callee a devpeer (the call transport is process-wide) that accepts calls. Signalling goes through
// Prosody, ICE through coturn on loopback. A session-accept forged by a third account is refused.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "im/Utility/IMCommon/XMPPManager/ProsodyStack.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/store/TLDBManager.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"
#include "platform/xmpp/Stanza.h"
#include "tests/support/coturn/CoturnStack.h"
#include "tests/support/process/ChildProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using platform::xmpp::ElementPtr;

constexpr const char* kAgentPassword = "907382";
constexpr const char* kCustomerPassword = "hb-customer";
constexpr const char* kCaller = "100231";
constexpr const char* kCallee = "100232";
constexpr const char* kSilent = "fcwtl13813800137";
constexpr const char* kForger = "fcwtl13813800174";

// Polls, with no bound, for `done`; answers true.
bool eventually(const std::function<bool()>& done) {
    while (!done()) std::this_thread::sleep_for(20ms);
    return true;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The last `lines` lines of a file: enough of a server's log to see why it did not serve.
std::string tailOf(const fs::path& p, size_t lines = 40) {
    const std::string all = readFile(p);
    size_t at = all.size();
    for (size_t n = 0; n <= lines && at > 0; ++n) {
        at = all.rfind('\n', at - 1);
        if (at == std::string::npos) return all;
    }
    return all.substr(at + 1);
}

// The caller's call reports, and the answer to its terminate.
class CallReports : public XMPPDelegate, public XMPPJingleDelegate {
  public:
    void xmppDidCallStatusChanged(XMPPManager&, int status,
                                  const std::shared_ptr<XMPPCallSession>& session,
                                  int reason) override {
        std::lock_guard l(m);
        lines.push_back((session ? session->sessionId() : "-") + " " + std::to_string(status) +
                        "/" + std::to_string(reason));
    }
    void jingleDidSendTerminateSessionForPeer(XMPPJingle&, const IQ&,
                                              const std::string& sid) override {
        std::lock_guard l(m);
        lines.push_back(sid + " terminate answered");
    }
    bool has(const std::string& line) {
        std::lock_guard l(m);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::mutex m;
    std::vector<std::string> lines;
};

class LoginWait : public XMPPDelegate {
  public:
    void xmppDidLoginWithInfo(XMPPManager&, const nlohmann::ordered_json&,
                              const TLErrorPtr& e) override {
        ok = !e;
        done = true;
    }
    std::atomic<bool> done{false}, ok{false};
};

// Takes every Jingle request and answers none, like a client that never picks up; records the
// replies it gets.
class Silent : public platform::xmpp::StreamDelegate {
  public:
    bool didReceiveIq(platform::xmpp::Stream&, const ElementPtr& iq) override {
        std::lock_guard l(m);
        if (platform::xmpp::stanza::isResult(*iq) || platform::xmpp::stanza::isErrorIq(*iq)) {
            replies.push_back(iq);
            return true;
        }
        return XMPPManager::canProcess(iq);
    }
    ElementPtr reply(const std::string& id) {
        std::lock_guard l(m);
        for (const auto& r : replies)
            if (r->attributeOr("id") == id) return r;
        return nullptr;
    }
    std::mutex m;
    std::vector<ElementPtr> replies;
};

class CallThroughProsody : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!xmppmanager_testing::ProsodyStack::available() ||
            !testsupport::CoturnStack::available())
            GTEST_SKIP() << "prosody or coturn is not installed";
        prosody = std::make_unique<xmppmanager_testing::ProsodyStack>(PROSODY_STACK_SCRIPT,
                                                                      home.path() / "prosody");
        ASSERT_TRUE(prosody->start());
        ASSERT_TRUE(coturn.start());
        settings = prosody->settings();
        const auto turn = coturn.settings();
        for (auto& [k, v] : turn.items()) settings[k] = v;
        settings["TALVANE_ENABLE_CALLSERVICE"] = true;
        std::ofstream(home.path() / "settings.json") << settings.dump();
        db = TLDBManager::openAt(home.path() / "outbox.sqlite");
    }
    void TearDown() override {
        // Whatever failed, the callee's log and the caller's reports say what each side saw.
        if (HasFailure()) {
            std::lock_guard l(reports->m);
            std::cout << "---- callee log\n"
                      << readFile(calleeLog()) << "---- caller's call reports\n";
            for (const auto& line : reports->lines) std::cout << line << "\n";
            std::cout << "---- coturn (" << coturn.logFile() << ")\n"
                      << tailOf(coturn.logFile()) << "---- prosody stack\n"
                      << tailOf(home.path() / "prosody-stack.log")
                      << tailOf(home.path() / "prosody" / "prosody.log") << std::flush;
        }
        test_support::stopChild(callee_pid);
        for (auto* m : {&caller, &silent, &forger})
            if (*m) (*m)->teardownStream();
        clock->settle();
    }

    // A session manager of this process for `user`, logged in; `calls` switches the service.
    std::unique_ptr<XMPPManager> login(const std::string& user, const std::string& password,
                                       bool calls, const std::string& resource) {
        Json info = settings;
        info["TALVANE_ENABLE_CALLSERVICE"] = calls;
        info["TALVANE_LOGIN_RESOURCE"] = resource;
        const fs::path root = home.path() / ("res-" + user);
        fs::create_directories(root);
        std::ofstream(root / "Info.json") << info.dump();
        platform::foundation::Bundle bundle(root);
        auto manager = XMPPManager::createIsolated(std::make_shared<TLSDKConfigInfo>(bundle));
        manager->setStreamSecurity({prosody->caFile(), false});
        manager->setDBManager(db);
        auto wait = std::make_shared<LoginWait>();
        manager->addDelegate(wait, events);
        TLErrorPtr error;
        EXPECT_TRUE(manager->loginWithJid(user + "@" + prosody->domain(), password, &error));
        EXPECT_TRUE(eventually([&] { return wait->done.load(); })) << user;
        EXPECT_TRUE(wait->ok) << user;
        manager->removeDelegate(wait.get());
        return manager;
    }

    void startCallee() {
        std::vector<std::string> args = {DEVPEER_BINARY, "customer", "--as", kCallee, "--silent",
                                         "--accept-calls", "--settings",
                                         (home.path() / "settings.json").string(), "--devstack",
                                         (home.path() / "none").string(), "--timeout", "20"};
        std::vector<std::string> env = {"DEVPEER_PASSWORD=" + std::string(kAgentPassword),
                                        "HARBEK_HOME=" + (home.path() / "callee-home").string()};
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        callee_pid = test_support::spawnWithLog(std::move(args), calleeLog(), 0600, env);
        ASSERT_GT(callee_pid, 0);
        ASSERT_TRUE(eventually([&] {
            return readFile(calleeLog()).find("accepts calls") != std::string::npos;
        })) << readFile(calleeLog());
    }
    fs::path calleeLog() const { return home.path() / "callee.log"; }
    std::string calleeAddress() const { return kCallee + ("@" + prosody->domain()) + "/devpeer"; }

    platform::foundation::ScopedTemporaryHome home;
    platform::dispatch::ScopedVirtualClock clock;
    std::unique_ptr<xmppmanager_testing::ProsodyStack> prosody;
    testsupport::CoturnStack coturn{COTURN_STACK_SCRIPT, home.path() / "coturn"};
    Json settings;
    std::shared_ptr<TLDBManager> db;
    platform::dispatch::Queue events = platform::dispatch::Queue::serial("call.events");
    pid_t callee_pid = -1;
    std::shared_ptr<CallReports> reports = std::make_shared<CallReports>();
    std::unique_ptr<XMPPManager> caller, silent, forger;
};

TEST_F(CallThroughProsody, TheCalleeAcceptsBothSidesCompleteIceAndForgedAcceptsAreRefused) {
    startCallee();
    caller = login(kCaller, kAgentPassword, true, "phone");
    caller->addDelegate(reports, events);
    caller->xmppJingle()->addDelegate(reports, events);
    auto ice = caller->xmppJingle()->ice();

    // Placed at once: the initiate waits for the caller's candidates, as the callee's accept waits
    // for its own when the call comes while the callee still gathers.
    auto call = caller->makeCallWithPeer(calleeAddress(), 0, 30);
    ASSERT_TRUE(call);
    const std::string sid = call->sessionId();
    ASSERT_TRUE(eventually([&] { return reports->has(sid + " 2/0"); }))
        << "not accepted; see " << calleeLog();
    EXPECT_TRUE(reports->has(sid + " 1/0"));
    // ICE completes on both sides, each with the pair it reports.
    ASSERT_TRUE(eventually([&] { return !ice->selectedPair().empty(); })) << "caller's ICE";
    ASSERT_TRUE(eventually([&] {
        return readFile(calleeLog()).find("call ICE completed over") != std::string::npos;
    })) << readFile(calleeLog());
    const std::string log = readFile(calleeLog());
    EXPECT_NE(log.find("call " + sid + " status 5 reason 0"), std::string::npos) << log;
    EXPECT_NE(log.find("call " + sid + " status 2 reason 0"), std::string::npos) << log;
    EXPECT_EQ(log.find("ICE failed"), std::string::npos) << log;

    // A terminate changes nothing on the callee, which answers it; the caller's call ends with its
    // ringing time.
    caller->xmppJingle()->sendTerminateSessionForPeer(*platform::xmpp::Jid::parse(calleeAddress()),
                                                      XMPPJingleReasonSuccess, std::nullopt);
    ASSERT_TRUE(eventually([&] { return reports->has(sid + " terminate answered"); }));
    EXPECT_EQ(readFile(calleeLog()).find("status 0"), std::string::npos);
    EXPECT_EQ(call->callStatus(), XMPPCallStatusAccepted);
    clock->advance(30s);
    ASSERT_TRUE(eventually([&] { return reports->has(sid + " 0/1"); }));
    EXPECT_TRUE(caller->callSessions().empty());

    // A second call to a client that never picks up rings; a third account's accept for it is
    // refused and changes nothing.
    silent = login(kSilent, kCustomerPassword, false, "pad");
    auto silentTaker = std::make_shared<Silent>();
    silent->xmppStream()->addDelegate(silentTaker, events);
    forger = login(kForger, kCustomerPassword, false, "pad");
    auto forgerReplies = std::make_shared<Silent>();
    forger->xmppStream()->addDelegate(forgerReplies, events);

    auto ringing = caller->makeCallWithPeer(kSilent + ("@" + prosody->domain()) + "/pad", 0, 30);
    ASSERT_TRUE(ringing);
    const std::string ringingSid = ringing->sessionId();
    ASSERT_TRUE(eventually([&] { return reports->has(ringingSid + " 1/0"); }));
    auto forged = platform::xmpp::stanza::makeIq("set", kCaller + ("@" + prosody->domain()) + "/phone",
                                                 "forged-1");
    auto jingle = XMPPElementXEP166::jingleElementWithAction(
        XMPPJingleActionSessionAccept, std::nullopt, forger->xmppStream()->myJid(), ringingSid);
    jingle->addChild(XMPPElementXEP166::jingleContentWithCreator("initiator", std::nullopt,
                                                                 "voice", std::nullopt));
    forged->addChild(jingle);
    forger->xmppStream()->send(forged);
    // The caller refuses it in the step that would have taken it.
    ASSERT_TRUE(eventually([&] { return forgerReplies->reply("forged-1") != nullptr; }));
    EXPECT_EQ(forgerReplies->reply("forged-1")->attribute("type"), "error");
    EXPECT_EQ(ringing->callStatus(), XMPPCallStatusCalling);
    EXPECT_FALSE(reports->has(ringingSid + " 2/0"));
}

}  // namespace
