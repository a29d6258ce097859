// devpeer against the devstack's XMPP server: the lead reaches an agent as a requirement card,
// and a customer greets its agent and answers what it is sent.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "devserver/peers/PeerSession.h"
#include "im/Utility/IMCommon/XMPPManager/ProsodyStack.h"
#include "im/core/TLSDKInfoCenter.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Paths.h"
#include "tests/support/process/ChildProcess.h"

namespace {

using namespace std::chrono_literals;
using devserver::peers::Json;
using devserver::peers::PeerSession;
using devserver::peers::ReceivedText;
using xmppmanager_testing::ProsodyStack;
namespace fs = std::filesystem;

// Shared by both agents that the tests log in, 100231 and 100232.
constexpr const char* kAgentPassword = "907382";
constexpr auto kGuard = 20s;

// A started devpeer; stopped with SIGTERM when still running at the end.
class DevPeerProcess {
  public:
    DevPeerProcess(std::vector<std::string> args, const fs::path& log,
                   std::vector<std::string> extraEnv = {}) {
        args.insert(args.begin(), DEVPEER_BINARY);
        std::vector<std::string> env(std::move(extraEnv));
        // The extra entries stand before the inherited ones, so a lookup from the front finds the
        // test's DEVPEER_PASSWORD ahead of one set in the developer's shell.
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        pid_ = test_support::spawnWithLog(std::move(args), log, 0644, env);
    }
    ~DevPeerProcess() { test_support::stopChild(pid_); }
    bool started() const { return pid_ > 0; }
    // Only sends the signal. exitStatus() then waits for the end and gives the status.
    void terminate() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    // The exit status, waited for with no bound; nothing when it was never started.
    std::optional<int> exitStatus() {
        while (pid_ > 0) {
            if (auto status = test_support::exitedStatus(pid_)) return status;
            // Sleeps in real time. The peer is a separate process, which the fixture's virtual
            // clock does not drive.
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

  private:
    pid_t pid_ = -1;
};

class DevPeerProsodyTest : public ::testing::Test {
  public:
    void SetUp() override {
        // Skipping leaves SetUp at once and the test body does not run, but TearDown still does,
        // with no agent set.
        if (!ProsodyStack::available()) GTEST_SKIP() << "prosody is not installed";
        // The login info is shared by the whole process, so what an earlier test left there is
        // cleared first.
        TLSDKInfoCenter::sharedInstance().loginInfo().removeAll();
        prosody = std::make_unique<ProsodyStack>(PROSODY_STACK_SCRIPT, home.path() / "prosody");
        ASSERT_TRUE(prosody->start());
        settingsFile = home.path() / "prosody" / "settings.json";
    }
    void TearDown() override {
        // The agent's handler uses m_, cv_ and received, which are declared after it and so would
        // be destroyed before it. Ending the session here keeps a late message from reaching
        // members that are gone.
        agent.reset();
        clock->settle();
    }

    // The agent's side, in this process: records every text it receives.
    void loginAgent(const std::string& user) {
        fs::create_directories(home.path() / "agent");
        agent = std::make_unique<PeerSession>(prosody->settings(), home.path() / "agent");
        // Installed before the login, so a message delivered right after it is recorded.
        agent->setTextHandler([this](const ReceivedText& m) {
            {
                std::lock_guard l(m_);
                received.push_back(m);
            }
            cv_.notify_all();
        });
        std::string why;
        ASSERT_TRUE(agent->login(user, kAgentPassword, kGuard, &why)) << why;
    }
    // Counts from the start of the test and not from the last call: after a greeting and two
    // answers the number to wait for is 3.
    bool waitForTexts(size_t n) {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return received.size() >= n; });
        return true;
    }
    // Returns a copy made under the lock, because the handler may append and move the elements
    // meanwhile.
    ReceivedText text(size_t i) {
        std::lock_guard l(m_);
        return received.at(i);
    }
    std::vector<std::string> peerArgs(std::vector<std::string> args) {
        // The --devstack folder does not exist, which keeps a services file of a running devstack
        // out of the test. With no services file there is no devstack address either, so the lead
        // is sent without the publishing step.
        const std::vector<std::string> common = {"--settings", settingsFile.string(),
                                                 "--devstack", (home.path() / "none").string(),
                                                 "--timeout",  "15"};
        args.insert(args.end(), common.begin(), common.end());
        return args;
    }

    platform::foundation::ScopedTemporaryHome home;
    platform::dispatch::ScopedVirtualClock clock;
    std::unique_ptr<ProsodyStack> prosody;
    fs::path settingsFile;
    std::unique_ptr<PeerSession> agent;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<ReceivedText> received;
};

TEST_F(DevPeerProsodyTest, LeadReachesTheAgentAsARequirementCardFromTheSystemAccount) {
    loginAgent("100232");
    DevPeerProcess peer(peerArgs({"lead", "--to", "100232", "--lead", "5004"}),
                        home.path() / "lead.log");
    ASSERT_TRUE(peer.started());
    // Status 0 says that the server acknowledged the lead. Delivery to the agent is a separate
    // event, hence the wait that follows.
    EXPECT_EQ(peer.exitStatus(), 0);
    ASSERT_TRUE(waitForTexts(1));
    ReceivedText lead = text(0);
    EXPECT_EQ(lead.from, "hbkmsg");
    EXPECT_EQ(lead.ext["requireId"], "5004");
    EXPECT_EQ(lead.ext["server"], 1);
    // Parsed without exceptions, so text that is no JSON fails the next assertion, which prints
    // it.
    Json record = Json::parse(lead.text, nullptr, false);
    ASSERT_TRUE(record.is_object()) << lead.text;
    EXPECT_EQ(record["username"], "fcwtl13813800174");
    EXPECT_EQ(record["typeStr"], "求购");
    EXPECT_EQ(record["type"], 1);
    EXPECT_EQ(record["priceStart"], 300);
}

TEST_F(DevPeerProsodyTest, LeadFailsWithoutAcceptedLoginOrKnownLead) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
    };
    // Status 2 marks runs refused before the login: a lead that is not in the seed, a missing
    // --to, an option of the other mode. Status 1 marks those that got further, to a rejected
    // password or, after a login, to a picture that cannot be stored.
    const std::vector<Case> cases = {
        {{"lead", "--to", "100232"}, {"DEVPEER_PASSWORD=wrong"}, 1},
        {{"lead", "--to", "100232", "--lead", "9999"}, {}, 2},
        {{"lead", "--lead", "5004"}, {}, 2},
        {{"lead", "--to", "100232", "--picture", "flat.png"}, {}, 2},
        // A picture that is none cannot go out.
        {{"customer", "--as", "fcwtl13813800100", "--to", "100232", "--silent", "--picture",
          (home.path() / "missing.png").string()},
         {},
         1},
    };
    for (const auto& c : cases) {
        DevPeerProcess peer(peerArgs(c.args), home.path() / "fail.log", c.env);
        ASSERT_TRUE(peer.started());
        // The last argument of the case is printed to tell which one failed.
        EXPECT_EQ(peer.exitStatus(), c.status) << c.args.back();
    }
}

TEST_F(DevPeerProsodyTest, CustomerGreetsItsAgentAndAnswersEveryTextUntilStopped) {
    loginAgent("100231");
    // No --to is given, so the greeting reaches 100231 only if the seed names that agent for this
    // customer.
    DevPeerProcess peer(peerArgs({"customer", "--as", "fcwtl13813800100", "--answer"}),
                        home.path() / "customer.log");
    ASSERT_TRUE(peer.started());
    // The customer's agent in the seed gets the greeting first.
    ASSERT_TRUE(waitForTexts(1));
    EXPECT_EQ(text(0).from, "fcwtl13813800100");
    EXPECT_FALSE(text(0).text.empty());

    for (const std::string said : {"您好，房子还在吗？", "second"}) {
        ASSERT_FALSE(agent->sendText("fcwtl13813800100", said, nullptr).empty());
    }
    // The greeting and the two answers make three, with the answers expected in the order of the
    // texts.
    ASSERT_TRUE(waitForTexts(3));
    EXPECT_EQ(text(1).from, "fcwtl13813800100");
    EXPECT_EQ(text(1).text, "收到：您好，房子还在吗？");
    EXPECT_EQ(text(2).text, "收到：second");

    // With --answer the peer stays until it is signalled. Status 0 shows that SIGTERM led to a
    // regular return and did not kill the process.
    peer.terminate();
    EXPECT_EQ(peer.exitStatus(), 0);
}

}  // namespace
