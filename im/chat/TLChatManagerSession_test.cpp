// The chat manager over the real session manager, against the scripted XMPP server: the login,
// a send acknowledged by the server and a received message, and the rooms a login enters.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "im/Utility/IMCommon/XMPPManager/XMPPMUC.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoomDelegate.h"
#include "im/chat/TLChatManagerTestSupport.h"
#include "im/groups/TLGroup.h"
#include "im/groups/TLGroupContext.h"
#include "im/groups/TLGroupInternal.h"
#include "platform/dispatch/testing/Watchdog.h"
#include "platform/xmpp/Reconnect.h"
#include "platform/xmpp/Stanza.h"
#include "tests/support/xmpp/ScriptedXmppServer.h"

namespace {

using namespace chattest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::NegotiationOptions;
using testsupport::ScriptedConnection;
using testsupport::ScriptedXmppServer;

class ChatOverSessionTest : public ::testing::Test {
  public:
    void SetUp() override {
        platform::dispatch::storecheck::AllowedOnMain fixture;
        TLSDKInfoCenter::sharedInstance().loginInfo().removeAll();
        TLDBManager::resetSharedInstance();
        TLMessagePool::clearPool();
        Json info = {{"TALVANE_CHAT_DOMAIN", "localhost"},
                     {"TALVANE_CHAT_ADDRESS", "127.0.0.1"},
                     {"TALVANE_CHAT_PORT", server.port()},
                     {"TALVANE_USING_SSL", true},
                     {"TALVANE_GROUP_DOMAIN", "conference.localhost"},
                     {"TALVANE_LOGIN_RESOURCE", "phone"}};
        fs::path root = home.path() / "Resources";
        fs::create_directories(root);
        std::ofstream(root / "Info.json") << info.dump();
        platform::foundation::Bundle bundle(root);
        auto config = std::make_shared<TLSDKConfigInfo>(bundle);
        config->setAppkey(std::string("org#app"));
        TLSDKInfoCenter::sharedInstance().setConfigInfoForTesting(config);
        session = XMPPManager::createIsolated(config);
        session->setStreamSecurity({server.caCert().string(), false});
        TLGroupContext::setXMPPManager(session.get());

        TLChatManager::Environment env;
        env.session = std::make_shared<TLXMPPManagerSession>(*session);
        env.network = network;
        env.push = std::make_shared<FakePush>();
        env.updateToken = [](std::stop_token, TLErrorPtr*) {
            return std::optional<Json>(Json{{"access_token", "t"}});
        };
        env.addMessageToDownloadQueue = [](const std::shared_ptr<TLMessage>&) {};
        manager = TLChatManager::create(std::move(env));
        manager->addDelegate(recorder, std::nullopt);
    }
    void TearDown() override {
        asked.clear();
        session->teardownStream();
        clock->settle();
        // The chat manager reaches `session` by reference, as it does the process's session,
        // which outlives it: work of the chat manager still running (a rejoin of the rooms waits
        // for each join, which the ended stream never answers) ends before the session goes.
        std::weak_ptr<TLChatManager> ended = manager;
        manager.reset();
        for (int i = 0; i < kWaitsAtMost && !ended.expired(); ++i) {
            clock->advance(std::chrono::seconds(TLGroupInternal::kWaitSeconds));
        }
        EXPECT_TRUE(ended.expired()) << "the chat manager's work outlives its session";
        TLGroupContext::setXMPPManager(nullptr);
        TLConversationInternal::setAccountNameProvider(nullptr);
        TLConversationInternal::setDefaultDelegate(nullptr);
        TLMessage::setLoginUserNameProvider(nullptr);
        TLSDKInfoCenter::sharedInstance().loginInfo().removeAll();
        platform::dispatch::storecheck::AllowedOnMain fixture;
        TLDBManager::resetSharedInstance();
        TLMessagePool::clearPool();
    }

    // Logs "me" in; the server side negotiates as the account's address.
    std::unique_ptr<ScriptedConnection> login() {
        std::optional<Json> info;
        TLErrorPtr error;
        std::thread t([&] { info = manager->loginWithUsername("me", "secret", &error); });
        auto c = server.accept();
        EXPECT_TRUE(c);
        if (c) {
            NegotiationOptions o;
            o.user = "org#app_me";
            EXPECT_TRUE(c->negotiate(o));
            EXPECT_TRUE(c->readElementNamed("presence"));
        }
        t.join();
        EXPECT_TRUE(info) << (error ? error->description() : "");
        clock->settle();
        return c;
    }

    // The server's clock is this computer's at `at`: the calendar is set to it, and the time
    // request of the session on `c` is answered in whole seconds, as servers answer.
    void serveSessionAt(ScriptedConnection& c, platform::dispatch::WallTime at) {
        clock->setWallNow(at);
        tellServerTime(c, at);
    }
    static void tellServerTime(ScriptedConnection& c, platform::dispatch::WallTime serverTime) {
        for (const auto& e : c.skipped()) {
            if (e->localName() != "iq" || !e->child("time", "urn:xmpp:time")) continue;
            c.send("<iq type='result' from='localhost' id='" + e->attributeOr("id") +
                   "'><time xmlns='urn:xmpp:time'><tzo>+00:00</tzo><utc>" +
                   platform::xmpp::formatDateTime(
                       std::chrono::floor<std::chrono::seconds>(serverTime)) +
                   "</utc></time></iq>");
        }
    }
    // The server has handed over what it kept: it answers the ping that closes the delivery.
    static void endOfflineDelivery(ScriptedConnection& c) {
        auto ping = c.readElementNamed("iq");
        while (ping && !ping->child("ping", "urn:xmpp:ping")) ping = c.readElementNamed("iq");
        ASSERT_TRUE(ping);
        c.send("<iq type='result' from='localhost' id='" + ping->attributeOr("id") + "'/>");
    }
    // A chat from bob whose text is its id; `delay` is a delay element or nothing.
    static std::string chatFromBob(const std::string& id, const std::string& delay = {}) {
        const std::string body =
            R"({"from":"bob","to":"me","bodies":[{"type":"txt","msg":")" + id + R"("}]})";
        return "<message from='org#app_bob@localhost/pc' to='org#app_me@localhost/phone' "
               "type='chat' id='" +
               id + "'><body>" + body + "</body>" + delay + "</message>";
    }
    // True once `n` messages were received in all.
    bool receivedAtLeast(size_t n) {
        return platform::dispatch::runMainQueueUntil([&] {
            clock->settle();
            return recorder->count("receive") >= n;
        });
    }
    // The ids of bob's conversation as stored, in order.
    static std::vector<std::string> storedWithBob() {
        std::vector<std::string> ids;
        auto rows = ownStore()->loadMessagesOfChatter("bob", "me");
        for (const auto& row : rows.value_or(std::vector<TLMessageRow>{})) {
            ids.push_back(row.messageId);
        }
        return ids;
    }
    // A log-in asked on a thread of its own; await() tells whether it got in within a few
    // seconds, and ends it with the session's memory when it did not, so that nothing hangs.
    struct AskedLogin {
        ChatOverSessionTest* test;
        std::optional<Json> info;
        TLErrorPtr error;
        std::atomic<bool> done{false};
        std::thread thread;
        bool await() {
            const bool answered = platform::dispatch::runMainQueueUntil([&] { return done.load(); },
                                                                        std::chrono::seconds(5));
            if (!answered) test->manager->_clearMemoryInfo();
            thread.join();
            if (error) ADD_FAILURE() << "log-in answered " << error->description();
            return answered && info.has_value();
        }
        ~AskedLogin() {
            if (thread.joinable()) await();
        }
    };
    AskedLogin& loginAsked(const std::string& user, const std::string& password) {
        asked.push_back(std::make_unique<AskedLogin>());
        auto& a = *asked.back();
        a.test = this;
        a.thread = std::thread([&a, this, user, password] {
            a.info = manager->loginWithUsername(user, password, &a.error);
            a.done = true;
        });
        return a;
    }
    std::vector<std::unique_ptr<AskedLogin>> asked;
    // The server takes the next connection and lets "me" in with `password`.
    std::unique_ptr<ScriptedConnection> acceptLetIn(const std::string& password) {
        NegotiationOptions o;
        o.user = "org#app_me";
        o.password = password;
        auto c = server.accept();
        if (!c || !c->negotiate(o)) return nullptr;
        return c;
    }

    // More than the waits (for a list, for each room's join) a test here leaves running.
    static constexpr int kWaitsAtMost = 12;
    platform::foundation::ScopedTemporaryHome home;
    platform::dispatch::ScopedVirtualClock clock;
    ScriptedXmppServer server{home.path() / "pki"};
    std::unique_ptr<XMPPManager> session;
    std::shared_ptr<TLChatManager> manager;
    std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

TEST_F(ChatOverSessionTest, LogsInSendsAndReceives) {
    auto c = login();
    ASSERT_TRUE(c);
    EXPECT_TRUE(manager->isLoggedIn());
    EXPECT_EQ(TLChatManager::accountName(), "me");

    auto message = TLMessage::initWithReceiver(
        "bob", {TLTextMessageBody::initWithChatObject(TLChatText::initWithText("hi"))});
    std::optional<TLErrorPtr> outcome;
    manager->asyncSendMessage(
        message, nullptr, nullptr, std::nullopt,
        [&](const std::shared_ptr<TLMessage>&, const TLErrorPtr& e) { outcome = e; }, std::nullopt);
    auto stanza = c->readElementNamed("message");
    ASSERT_TRUE(stanza);
    EXPECT_EQ(stanza->attributeOr("to"), "org#app_bob@localhost");
    EXPECT_EQ(stanza->attributeOr("id"), message->messageId());
    // The server acknowledges the message it took.
    c->send("<message from='localhost' id='ack1'><received xmlns='urn:xmpp:receipts'>" +
            message->messageId() + "</received><body>" + message->messageId() +
            "</body></message>");
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] { return outcome.has_value(); }));
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(message->deliveryState(), TLMessageDeliveryStateDelivered);

    c->send(
        "<message from='org#app_bob@localhost/pc' to='org#app_me@localhost/phone' type='chat' "
        "id='in-1'><body>{\"from\":\"bob\",\"to\":\"me\",\"bodies\":[{\"type\":\"txt\","
        "\"msg\":\"hello\"}]}</body></message>");
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] { return recorder->count("receive"); }));
    auto received = recorder->received.at(0);
    EXPECT_EQ(received->from(), "bob");
    EXPECT_EQ(received->messageId(), "in-1");
    auto text =
        std::dynamic_pointer_cast<TLChatText>(received->messageBodies().at(0)->chatObject());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text(), "hello");
    ASSERT_TRUE(manager->conversationForChatter("bob"));
    EXPECT_EQ(manager->conversationForChatter("bob")->messages().size(), 2u);
}

// A server that cannot check the account now ("temporary-auth-failure") has a fault that passes:
// the login answers the refusal as every refused authentication (1005, the server's failure as
// its text), is tried again as after no answer, and gets in once the server accepts it.
TEST_F(ChatOverSessionTest, ALoginRefusedForNowIsTriedAgain) {
    std::optional<Json> info;
    TLErrorPtr error;
    std::thread t([&] { info = manager->loginWithUsername("me", "secret", &error); });
    NegotiationOptions o;
    o.user = "org#app_me";
    auto c = server.accept();
    ASSERT_TRUE(c);
    c->negotiateUntilConnected(o);
    ASSERT_TRUE(c->readElementNamed("auth"));
    c->send(
        "<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><temporary-auth-failure/></failure>");
    t.join();
    EXPECT_FALSE(info);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCode(), TLErrorCode::kAuthenticationFailed) << error->description();
    EXPECT_NE(error->description().find("temporary-auth-failure"), std::string::npos);
    clock->settle();
    ASSERT_TRUE(manager->isLoginRetryPending());
    clock->advance(TLChatManager::kLoginRetryFirstDelay);
    auto again = server.accept();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->negotiate(o));
    EXPECT_TRUE(platform::dispatch::runMainQueueUntil([&] { return recorder->count("login"); }));
    EXPECT_TRUE(manager->isLoggedIn());
}

// One session per log-in. A log-in of the session's own account (the chat list asks for one at
// every network change) is answered by the session that is up, with no second connection; while
// the session comes back by itself, its return answers the log-in; a log-in with another password
// replaces the session, and the first stream is closed in order (its closing tag) before the next.
TEST_F(ChatOverSessionTest, ALoginOfTheSessionsOwnAccountKeepsItsSession) {
    auto first = login();
    ASSERT_TRUE(first);
    NegotiationOptions o;
    o.user = "org#app_me";
    auto& answered = loginAsked("ME", "secret");
    EXPECT_TRUE(answered.await()) << "the log-in waited for a session of its own";
    EXPECT_FALSE(server.accept(300ms)) << "a second connection for the session's own account";

    first->drop();
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil(
        [&] { return session->loginState() == XMPPLoginStateReconnecting; }));
    auto& again = loginAsked("me", "secret");
    ASSERT_TRUE(clock->awaitBlockedWaiters(1));
    clock->advance(platform::xmpp::Reconnect::kDefaultDelay);
    auto back = server.accept();
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->negotiate(o));
    EXPECT_TRUE(again.await()) << "the reconnection did not answer the log-in";
    EXPECT_FALSE(server.accept(300ms)) << "a log-in during the reconnection made a stream of its own";
    EXPECT_TRUE(manager->isLoggedIn());

    auto& replacing = loginAsked("me", "changed");
    o.password = "changed";
    auto next = server.accept();
    ASSERT_TRUE(next);
    EXPECT_TRUE(back->waitForClose());
    EXPECT_NE(back->received().find("</stream:stream>"), std::string::npos)
        << "the replaced stream was dropped, not closed";
    ASSERT_TRUE(next->negotiate(o));
    EXPECT_TRUE(replacing.await());
}

// The end of a replaced stream, still on its way through the session's queue when the next
// log-in starts (the queue busy, the server dropping the old connection), answers nobody: the new
// log-in gets in on its own stream, and the session is up.
TEST_F(ChatOverSessionTest, ALateEventOfAReplacedStreamAnswersNoLogin) {
    auto first = login();
    ASSERT_TRUE(first);
    auto oldStream = session->xmppStream();
    std::optional<platform::dispatch::testing::QueueHeld> busy;
    busy.emplace(session->xmppQueue());
    first->drop();
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] { return oldStream->isDisconnected(); }));
    // The old stream's end is on the session's queue once the stream's own queue has run.
    oldStream->queue().sync([] {});
    std::optional<Json> info;
    TLErrorPtr error;
    std::thread replacing;
    ASSERT_TRUE(platform::dispatch::testing::startBehind(session->xmppQueue(), replacing, [&] {
        info = manager->loginWithUsername("me", "changed", &error);
    })) << "the next log-in did not reach the session's queue";
    busy->release();
    auto next = acceptLetIn("changed");
    ASSERT_TRUE(next);
    replacing.join();
    EXPECT_TRUE(info) << "answered by the replaced stream: " << (error ? error->description() : "");
    clock->settle();
    EXPECT_TRUE(manager->isLoggedIn());
    EXPECT_FALSE(manager->isLoginRetryPending());
}

// The login under any order of its events, over the real session and the scripted server: the
// agent logs in and off, pulls the list down, the network comes back, the application ends, time
// passes, and the server holds a connection, answers it, refuses it for now or drops it (a live
// one too), at random. After each event at most one session is up, and none after a log-off or
// the application's end; at the end, with the server answering, a wanted login gets in and a
// customer's message arrives. A failure names its seed; HB_LOGIN_SEED=<seed> replays that one.
class LoginRandomTest : public ChatOverSessionTest {
  public:
    struct Connection {
        std::unique_ptr<ScriptedConnection> c;
        bool live = false;  // authenticated by the server
        bool closed = false;
        bool afterOut = false;  // authenticated once a log-off (or the end) was asked
    };
    enum class Want { Nothing, In, Out };

    void run(uint64_t seed) {
        rng.seed(seed);
        connections.clear();
        history.clear();
        want = Want::Nothing;
        for (int step = 0; step < kSteps && !HasFatalFailure(); ++step) {
            const std::string event = randomEvent();
            history.push_back(event);
            SCOPED_TRACE("step " + std::to_string(step) + ": " + event);
            checkInvariants();
        }
        if (HasFatalFailure()) return;
        SCOPED_TRACE("at the end, the server answering");
        finish();
    }

  private:
    static constexpr int kSteps = 60;
    template <class T>
    T pick(std::initializer_list<T> choices) {
        std::uniform_int_distribution<size_t> d(0, choices.size() - 1);
        return *(choices.begin() + d(rng));
    }

    std::string randomEvent() {
        switch (pick({0, 0, 0, 1, 1, 2, 3, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 7})) {
            case 0:
                manager->asyncLoginWithUsername(
                    "me", "secret", [](const std::optional<Json>&, const TLErrorPtr&) {},
                    completions);
                want = Want::In;
                return "log-in";
            case 1: {
                ++*logoffsUnderWay;
                manager->asyncLogoffWithCompletion(
                    [n = logoffsUnderWay](const std::optional<Json>&, const TLErrorPtr&) { --*n; },
                    completions);
                want = Want::Out;
                return "log-off";
            }
            case 2:
                manager->retryLoginNow();
                return "list pulled down";
            case 3:
                manager->chatQueue().async([m = manager] {
                    m->didConnectionChanged(TLConnectionTypeWIFI, TLConnectionTypeNone);
                });
                return "network back";
            case 4:
                // What the facade does at the application's end.
                allowedOnMain(manager)->_clearMemoryInfo();
                session->closeSession();
                want = Want::Out;
                return "application ends";
            case 5: {
                auto d = pick<platform::dispatch::Duration>({100ms, 1s, 2s, 5s, 31s, 61s, 181s});
                clock->advance(d);
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
                return "time passes (" + std::to_string(ms) + " ms)";
            }
            case 6:
                return serverActs(pick({0, 0, 0, 1, 2}));
            default:
                if (auto* l = liveOne()) {
                    l->c->drop();
                    l->closed = true;
                    return "server drops the session";
                }
                return "server would drop a session: none";
        }
    }

    // The server answers (0), refuses for now (1) or drops (2) the newest connection it has not
    // settled; holding is doing nothing.
    std::string serverActs(int how) {
        takeConnections();
        Connection* c = unsettled();
        if (!c) return "server acts: no connection";
        NegotiationOptions o;
        o.user = "org#app_me";
        try {
            if (how == 0) {
                c->live = c->c->negotiate(o);
                c->closed = !c->live;
                c->afterOut = c->live && want != Want::In;
                return "server answers";
            }
            if (how == 1) {
                c->c->negotiateUntilConnected(o);
                c->c->readElementNamed("auth");
                c->c->send(
                    "<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><temporary-auth-failure/>"
                    "</failure>");
                c->c->waitForClose();
                c->closed = true;
                return "server refuses for now";
            }
        } catch (const testsupport::ScriptError&) {
            // The client had given the connection up.
            c->closed = true;
            return "server acts on a connection given up";
        }
        c->c->drop();
        c->closed = true;
        return "server drops a connection";
    }

    // Takes every connection the client opened; one it is opening (its session connects, on none
    // the server holds) is given a moment to come.
    void takeConnections() {
        auto guard = !unsettled() && !liveOne() && session->isConnecting()
                         ? std::chrono::milliseconds(500)
                         : std::chrono::milliseconds(0);
        while (auto c = server.accept(guard)) {
            connections.push_back({std::move(c)});
            guard = std::chrono::milliseconds(0);
        }
    }
    // The newest connection the server has not answered, refused or dropped.
    Connection* unsettled() {
        for (auto it = connections.rbegin(); it != connections.rend(); ++it) {
            if (!it->live && !it->closed) return &*it;
        }
        return nullptr;
    }
    Connection* liveOne() {
        for (auto& c : connections) {
            if (c.live && !c.closed) return &c;
        }
        return nullptr;
    }
    // The live connections the client has not closed; those it is closing are given `guard`.
    int liveCount(std::chrono::milliseconds guard) {
        int n = 0;
        for (auto& c : connections) {
            if (!c.live || c.closed) continue;
            c.closed = c.c->waitForClose(guard);
            n += !c.closed;
        }
        return n;
    }
    // Out, and no log-off still under way (one refused as a second ends nothing).
    bool isOut() const { return want != Want::In && *logoffsUnderWay == 0; }

    void checkInvariants() {
        clock->settle();
        // No login decided before a log-off goes on once it is asked: a session the server let
        // in since is closed by the client itself.
        for (auto& c : connections) {
            if (!c.afterOut || c.closed) continue;
            c.closed = c.c->waitForClose(2s);
            EXPECT_TRUE(c.closed) << "a session logged in after the log-off was asked";
        }
        // The client's connections are taken as they come (the listener's queue is short); taking
        // one is no answer.
        while (auto c = server.accept(std::chrono::milliseconds(0))) {
            connections.push_back({std::move(c)});
        }
        if (liveCount(1ms) > 1) {
            // A session the client replaced closes at once: give its end time to arrive.
            EXPECT_LE(liveCount(2s), 1) << "two sessions at once";
        }
        if (!isOut()) return;
        EXPECT_EQ(liveCount(2s), 0) << "a session after the log-off";
        EXPECT_FALSE(manager->isLoggedIn());
        EXPECT_FALSE(manager->isLoginRetryPending());
        EXPECT_EQ(session->loginState(), XMPPLoginStateIdle);
    }

    void finish() {
        NegotiationOptions o;
        o.user = "org#app_me";
        // The server answers every connection from now on, and time passes.
        for (int i = 0; i < 400; ++i) {
            takeConnections();
            while (auto* c = unsettled()) {
                try {
                    c->live = c->c->negotiate(o);
                } catch (const testsupport::ScriptError& e) {
                    history.push_back("at the end, a negotiation failed: " + std::string(e.what()));
                }
                c->closed = !c->live;
                c->afterOut = c->live && want != Want::In;
            }
            checkInvariants();
            if (HasFatalFailure()) return;
            if (want == Want::In && manager->isLoggedIn() && liveCount(1ms) == 1) break;
            clock->advance(1s);
        }
        if (want != Want::In) {
            EXPECT_FALSE(manager->isLoggedIn());
            return;
        }
        ASSERT_TRUE(manager->isLoggedIn()) << "a wanted login did not get in" << historyText();
        auto* live = liveOne();
        ASSERT_TRUE(live) << "logged in with no session the server let in" << historyText();
        const std::string id = "customer-" + std::to_string(++customerMessages);
        const std::string body =
            R"({"from":"bob","to":"me","bodies":[{"type":"txt","msg":"hello"}]})";
        live->c->send(
            "<message from='org#app_bob@localhost/pc' to='org#app_me@localhost/phone' "
            "type='chat' id='" +
            id + "'><body>" + body + "</body></message>");
        EXPECT_TRUE(platform::dispatch::runMainQueueUntil([&] {
            clock->settle();
            std::lock_guard l(recorder->mutex);
            for (const auto& m : recorder->received) {
                if (m->messageId() == id) return true;
            }
            for (const auto& batch : recorder->offlineBatches) {
                for (const auto& m : batch) {
                    if (m->messageId() == id) return true;
                }
            }
            return false;
        })) << "the customer's message did not arrive";
    }

    // What happened, for a failure's message: the events, a failed negotiation at the end, and
    // the connections as the server saw them.
    std::string historyText() const {
        std::string text = "\nevents:";
        for (const auto& e : history) text += "\n  " + e;
        text += "\nconnections (oldest first):";
        for (const auto& c : connections) {
            text += std::string("\n  ") + (c.live ? "let in" : "not let in") +
                    (c.closed ? ", closed" : ", open");
        }
        return text;
    }

    std::mt19937_64 rng;
    std::vector<std::string> history;
    std::vector<Connection> connections;
    Want want = Want::Nothing;
    std::shared_ptr<std::atomic<int>> logoffsUnderWay = std::make_shared<std::atomic<int>>(0);
    int customerMessages = 0;
    platform::dispatch::Queue completions = platform::dispatch::Queue::serial("test.completions");
};

TEST_F(LoginRandomTest, EveryOrderOfEventsKeepsOneSessionAtMostAndNoneAfterALogoff) {
    std::vector<uint64_t> seeds;
    for (uint64_t seed = 1; seed <= 12; ++seed) seeds.push_back(seed);
    if (const char* replay = std::getenv("HB_LOGIN_SEED")) seeds = {std::stoull(replay)};
    for (uint64_t seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed) +
                     " (replay: HB_LOGIN_SEED=" + std::to_string(seed) + ")");
        run(seed);
        if (HasFailure()) break;
        TearDown();
        SetUp();
    }
}

// What the server kept while the account was away (stamped in whole seconds, as the server's time
// answer is) is stored after the chat that came before it, each in the order the server gave it,
// though the second they are stamped in began before that chat came.
TEST_F(ChatOverSessionTest, WhatTheServerKeptIsStoredAfterWhatCameBeforeInTheOrderGiven) {
    using platform::xmpp::formatDateTime;
    const auto second = std::chrono::floor<std::chrono::seconds>(clock->wallNow()) + 10s;

    auto c = login();
    ASSERT_TRUE(c);
    serveSessionAt(*c, second + 50ms);
    endOfflineDelivery(*c);
    clock->setWallNow(second + 1960ms);
    c->send(chatFromBob("live"));
    ASSERT_TRUE(receivedAtLeast(1));

    manager->asyncLogoff();
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] {
        clock->settle();
        return manager->semaphoreTracker().hasWait(TLChatManager::kLogoffAction);
    }));
    clock->advance(XMPPManager::kLogoffDelay);
    ASSERT_TRUE(c->waitForClose());

    // Said at 1.98 s and later, kept, stamped as of second 1; the next login's time answer is
    // read at 2.05 s, as second 2.
    c = login();
    ASSERT_TRUE(c);
    serveSessionAt(*c, second + 2050ms);
    constexpr int kKept = 50;
    const std::string stamp =
        "<delay xmlns='urn:xmpp:delay' from='localhost' stamp='" + formatDateTime(second + 1s) + "'/>";
    for (int i = 0; i < kKept; ++i) {
        clock->setWallNow(clock->wallNow() + 300us);
        c->send(chatFromBob("kept" + std::to_string(i), stamp));
    }
    endOfflineDelivery(*c);
    ASSERT_TRUE(receivedAtLeast(1 + kKept));

    std::vector<std::string> expected = {"live"};
    for (int i = 0; i < kKept; ++i) expected.push_back("kept" + std::to_string(i));
    EXPECT_EQ(storedWithBob(), expected);
}

// A reply written while the line was down is left unsent, dated on this computer's clock after
// what the customer said meanwhile: what the server kept is stored after the last message sent
// (its whole-second stamp is earlier), and before that reply, as it was said.
TEST_F(ChatOverSessionTest, AReplyLeftUnsentWhileAwayIsStoredAfterWhatTheServerKept) {
    using platform::xmpp::formatDateTime;
    const auto second = std::chrono::floor<std::chrono::seconds>(clock->wallNow()) + 10s;
    auto send = [&](const std::string& text) {
        auto m = TLMessage::initWithReceiver(
            "bob", {TLTextMessageBody::initWithChatObject(TLChatText::initWithText(text))});
        m->setMessageId(text);
        auto outcome = std::make_shared<std::optional<TLErrorPtr>>();
        manager->asyncSendMessage(
            m, nullptr, nullptr, std::nullopt,
            [outcome](const std::shared_ptr<TLMessage>&, const TLErrorPtr& e) { *outcome = e; },
            std::nullopt);
        return outcome;
    };

    auto c = login();
    ASSERT_TRUE(c);
    serveSessionAt(*c, second + 50ms);
    endOfflineDelivery(*c);
    clock->setWallNow(second + 900ms);
    auto sent = send("sent");
    auto stanza = c->readElementNamed("message");
    ASSERT_TRUE(stanza);
    c->send(
        "<message from='localhost' id='ack1'><received xmlns='urn:xmpp:receipts'>sent"
        "</received><body>sent</body></message>");
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] { return sent->has_value(); }));
    ASSERT_FALSE(**sent);

    // The line goes down; the reply written at 30 s cannot go out.
    network->type = TLConnectionTypeNone;
    c->drop();
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] {
        clock->settle();
        return !session->isConnected();
    }));
    clock->setWallNow(second + 30s);
    auto reply = send("reply");
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] {
        clock->settle();
        return reply->has_value();
    }));
    ASSERT_TRUE(**reply) << "the reply went out with the line down";

    // The line is back: the session reconnects, and the server hands over what bob said at
    // 0.95 s and later, stamped as of second 0.
    network->type = TLConnectionTypeWIFI;
    clock->advance(platform::xmpp::Reconnect::kDefaultDelay);
    c = server.accept();
    ASSERT_TRUE(c);
    NegotiationOptions o;
    o.user = "org#app_me";
    ASSERT_TRUE(c->negotiate(o));
    ASSERT_TRUE(c->readElementNamed("presence"));
    serveSessionAt(*c, second + 40050ms);
    constexpr int kKept = 3;
    const std::string stamp =
        "<delay xmlns='urn:xmpp:delay' from='localhost' stamp='" + formatDateTime(second) + "'/>";
    for (int i = 0; i < kKept; ++i) c->send(chatFromBob("kept" + std::to_string(i), stamp));
    endOfflineDelivery(*c);
    ASSERT_TRUE(receivedAtLeast(kKept));

    EXPECT_EQ(storedWithBob(),
              (std::vector<std::string>{"sent", "kept0", "kept1", "kept2", "reply"}));
}

// The group service as the scripted server plays it for a login.
class RoomsOverSessionTest : public ChatOverSessionTest {
  public:
    using ElementPtr = platform::xmpp::ElementPtr;
    struct Room {
        std::string id;
        // The answer to a request for the room's list of an affiliation: what follows the
        // reply's type, or nothing for no answer.
        std::function<std::string(const std::string& affiliation)> lists;
        // The account's affiliation the room names when it is entered; "made" for a room that
        // the join makes anew.
        std::string entered = "none";
        // Whether a join is answered at all.
        bool answersJoin = true;
    };
    static constexpr const char* kMe = "org#app_me@localhost";
    static std::string room(const std::string& id) {
        return "org#app_" + id + "@conference.localhost";
    }
    static std::string result(const std::string& items) {
        return "result'><query xmlns='http://jabber.org/protocol/muc#admin'>" + items + "</query>";
    }
    static std::string refused(const std::string& condition) {
        return "error'><error type='cancel'><" + condition +
               " xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>";
    }
    // The room's lists name `jid` as owner, admin or member (`affiliation`) and nobody else.
    static std::function<std::string(const std::string&)> naming(const std::string& jid,
                                                                 const std::string& affiliation) {
        return [=](const std::string& a) {
            return result(a == affiliation ? "<item affiliation='" + a + "' jid='" + jid + "'/>"
                                           : std::string());
        };
    }

    // Answers the client on `c` as the service does, until `done` holds; false when the client
    // fell silent first.
    bool serveUntil(ScriptedConnection& c, const std::function<bool()>& done) {
        while (!done()) {
            ElementPtr e;
            try {
                e = c.readElement();
            } catch (const std::exception&) {
                return false;
            }
            if (!e) return false;
            serve(c, e);
        }
        return true;
    }
    void serve(ScriptedConnection& c, const ElementPtr& e) {
        auto address = platform::xmpp::Jid::parse(e->attributeOr("to"));
        const std::string to = address ? address->bare() : std::string();
        const Room* r = nullptr;
        for (const auto& candidate : rooms) {
            if (room(candidate.id) == to) r = &candidate;
        }
        if (platform::xmpp::stanza::isPresence(*e)) {
            ++presences[to];
            if (e->attributeOr("type") == "unavailable") ++leaves[to];
            if (!r || !r->answersJoin || e->attributeOr("type") == "unavailable") return;
            const bool made = r->entered == "made";
            c.send("<presence from='" + to + "/me' to='" + kMe +
                   "/phone'><x xmlns='http://jabber.org/protocol/muc#user'><item affiliation='" +
                   (made ? "owner" : r->entered) + "' role='participant'/>" +
                   (made ? "<status code='201'/>" : "") + "<status code='110'/></x></presence>");
            return;
        }
        if (platform::xmpp::stanza::isIq(*e) && e->attributeOr("id") == "flush") ++flushes;
        if (!platform::xmpp::stanza::isIq(*e) || e->attributeOr("type") != "get") return;
        const std::string head =
            "<iq from='" + to + "' to='" + kMe + "/phone' id='" + e->attributeOr("id") + "' type='";
        if (auto q = e->child("query", "http://jabber.org/protocol/disco#items");
            q && to == "conference.localhost" && q->attributeOr("node").empty()) {
            std::string items;
            for (const auto& listed : rooms) {
                items += "<item jid='" + room(listed.id) + "' name='" + listed.id + "'/>";
            }
            c.send(head + "result'><query xmlns='http://jabber.org/protocol/disco#items'>" + items +
                   "</query></iq>");
        } else if (auto admin = e->child("query", mucns::kAdmin); admin && r) {
            ++listRequests;
            auto item = admin->child("item");
            auto answer = r->lists(item ? item->attributeOr("affiliation") : std::string());
            if (!answer.empty()) c.send(head + answer + "</iq>");
        }
    }

    // Returns once the client has taken in everything sent to it so far (it answers a ping
    // sent after it) and the process has settled.
    bool flush(ScriptedConnection& c) {
        const int before = flushes;
        c.send(std::string("<iq type='get' id='flush' from='localhost' to='") + kMe +
               "/phone'><ping xmlns='urn:xmpp:ping'/></iq>");
        if (!serveUntil(c, [&] { return flushes > before; })) return false;
        clock->settle();
        return true;
    }

    // Logs in where the service lists a room that never answers for its lists beside one whose
    // lists name the account; returns once the first list of each was asked and taken in.
    std::unique_ptr<ScriptedConnection> loginBesideASilentRoom() {
        rooms = {
            {"silent", [](const std::string&) { return std::string(); }},
            {"mine", naming(kMe, "owner"), "owner"},
        };
        auto c = login();
        if (!c || !serveUntil(*c, [&] { return listRequests == 2; }) || !flush(*c)) return nullptr;
        return c;
    }

    std::set<std::string> listedGroups() {
        std::set<std::string> ids;
        for (const auto& g : manager->groupList()) ids.insert(g->groupId());
        return ids;
    }
    std::set<std::string> storedGroups() {
        std::set<std::string> ids;
        auto stored = ownStore()->loadGroupsForAccount("me");
        for (const auto& g : stored.value_or(TLGroupList{})) ids.insert(g->groupId());
        return ids;
    }

    // Logs in where the service lists two rooms of the account, "held" (whose join is not answered)
    // and "open"; returns once the rejoin waits for the held room's answer.
    std::unique_ptr<ScriptedConnection> loginWhileARoomsJoinIsHeld() {
        rooms = {
            {"held", naming(kMe, "owner"), "owner", false},
            {"open", naming(kMe, "owner"), "owner"},
        };
        presences.clear();
        leaves.clear();
        auto c = login();
        if (!c || !serveUntil(*c, [&] { return presences[room("held")] == 1; }) || !flush(*c))
            return nullptr;
        return c;
    }

    std::vector<Room> rooms;
    std::map<std::string, int> presences;  // room -> presences the client sent it
    std::map<std::string, int> leaves;     // room -> unavailable presences among them
    int listRequests = 0;
    int flushes = 0;
};

// A service whose list of the account's rooms holds every public room: before a login enters a
// listed room, the room's owner, admin and member lists are asked from outside. Entered are the
// rooms whose lists name the account, and a room the account knew already whose lists are kept
// from it (a plain member may be refused them); another account's room gets no presence at all,
// and neither it nor a room that is gone is listed or stored.
TEST_F(RoomsOverSessionTest, ALoginEntersOnlyTheRoomsTheAccountBelongsTo) {
    ASSERT_EQ(ownStore()->saveGroups(
                  {TLGroup::initWithGroupId("known"), TLGroup::initWithGroupId("gone")}, "me"),
              2);
    auto forbidden = [](const std::string&) {
        return std::string(
            "error'><error type='auth'><forbidden "
            "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>");
    };
    rooms = {
        // Another account's room, whose lists only its owner and admins may read.
        {"theirs", forbidden},
        // An open room whose lists name others only.
        {"open", naming("org#app_bob@localhost", "owner")},
        // The account's own, and one it is a member of (the last list asked).
        {"mine", naming(kMe, "owner"), "owner"},
        {"joined", naming(kMe, "member"), "member"},
        // Known from before, its lists kept from a plain member.
        {"known", forbidden, "member"},
        // Gone since.
        {"gone", [](const std::string&) { return refused("item-not-found"); }, "made"},
    };
    auto c = login();
    ASSERT_TRUE(c);
    ASSERT_TRUE(serveUntil(*c, [&] {
        return presences[room("mine")] && presences[room("joined")] && presences[room("known")];
    })) << "the login stopped short of entering its rooms";
    ASSERT_TRUE(
        platform::dispatch::runMainQueueUntil([&] { return manager->hasFetchedGroupList(); }));
    for (const char* id : {"theirs", "open", "gone"}) EXPECT_EQ(presences[room(id)], 0) << id;
    for (const char* id : {"mine", "joined", "known"}) EXPECT_EQ(presences[room(id)], 1) << id;
    const std::set<std::string> ours = {"joined", "known", "mine"};
    EXPECT_EQ(listedGroups(), ours);
    EXPECT_EQ(storedGroups(), ours);
}

// A room that leaves the requests for its lists unanswered is passed over once the session gives
// up on it, without taking along the rooms that did answer.
TEST_F(RoomsOverSessionTest, ARoomThatDoesNotAnswerIsPassedOverAlone) {
    auto c = loginBesideASilentRoom();
    ASSERT_TRUE(c);
    clock->advance(XMPPMUC::kMembershipRequestTimeout);
    ASSERT_TRUE(serveUntil(*c, [&] { return presences[room("mine")] > 0; }))
        << "the room that answered was not entered";
    ASSERT_TRUE(
        platform::dispatch::runMainQueueUntil([&] { return manager->hasFetchedGroupList(); }));
    EXPECT_EQ(presences[room("silent")], 0);
    EXPECT_EQ(listedGroups(), std::set<std::string>{"mine"});
}

// The rejoin of a session that another log-in replaces ends with it: the room it waited for is no
// longer waited for, and no room is entered, or left, from it on the next session's stream. Only
// the next session's own rejoin speaks to the rooms there, once each.
TEST_F(RoomsOverSessionTest, TheRejoinOfAReplacedSessionSendsNothingOnTheNextStream) {
    auto c = loginWhileARoomsJoinIsHeld();
    ASSERT_TRUE(c);
    auto& replacing = loginAsked("me", "changed");
    auto next = acceptLetIn("changed");
    ASSERT_TRUE(next);
    ASSERT_TRUE(replacing.await());
    rooms[0].answersJoin = true;
    presences.clear();
    ASSERT_TRUE(serveUntil(*next, [&] {
        return presences[room("held")] == 1 && presences[room("open")] == 1;
    })) << "the next session did not enter its rooms";
    ASSERT_TRUE(flush(*next));
    // Longer than a room's join is waited for, within the session's own timers.
    clock->advance(std::chrono::seconds(TLGroupInternal::kWaitSeconds + 5));
    ASSERT_TRUE(flush(*next));
    for (const char* id : {"held", "open"}) {
        EXPECT_EQ(presences[room(id)], 1) << id << ": spoken to by the replaced session's rejoin";
        EXPECT_EQ(leaves[room(id)], 0) << id << ": left from the replaced session";
    }
}

// The session's end (a log-off, the application's) ends a room's join under way at once: the
// rejoin waits for nothing on the network, and nothing holds the process's end.
TEST_F(RoomsOverSessionTest, TheSessionsEndEndsARoomsJoinAtOnce) {
    const std::vector<std::pair<const char*, std::function<void(RoomsOverSessionTest&)>>> ends = {
        {"log-off", [](RoomsOverSessionTest& t) { t.manager->asyncLogoff(); }},
        {"application's end",
         [](RoomsOverSessionTest& t) {
             allowedOnMain(t.manager)->_clearMemoryInfo();
             t.session->closeSession();
         }},
    };
    for (const auto& [name, end] : ends) {
        SCOPED_TRACE(name);
        TearDown();
        SetUp();
        auto c = loginWhileARoomsJoinIsHeld();
        ASSERT_TRUE(c);
        // Looked at before the end: the session's end forgets the account's groups.
        auto held = manager->groupById("held");
        ASSERT_TRUE(held);
        ASSERT_TRUE(held->internal()->semaphoreTracker().hasWait(TLGroupInternal::kJoinAction));
        end(*this);
        // Without moving the clock: only the session's end can end the wait.
        EXPECT_TRUE(platform::dispatch::runMainQueueUntil([&] {
            clock->settle();
            return !held->internal()->semaphoreTracker().hasWait(TLGroupInternal::kJoinAction);
        })) << "the room's join is still waited for";
        EXPECT_EQ(presences[room("open")], 0) << "a room entered after the session's end";
    }
}

// A log-off while the rooms are still asked for their lists ends that wait at once: the ended
// session's fetch enters none of them, not even the room whose lists name the account.
TEST_F(RoomsOverSessionTest, ALogOffWhileTheRoomsAreAskedEntersNone) {
    auto c = loginBesideASilentRoom();
    ASSERT_TRUE(c);
    auto& tracker = manager->semaphoreTracker();
    ASSERT_TRUE(tracker.hasWait(TLChatManager::kFetchMembershipsAction));
    manager->asyncLogoff();
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] {
        clock->settle();
        return tracker.hasWait(TLChatManager::kLogoffAction);
    }));
    clock->advance(XMPPManager::kLogoffDelay);
    EXPECT_TRUE(c->waitForClose());
    // Without moving the clock: only the end of the session can end the wait.
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil(
        [&] { return !tracker.hasWait(TLChatManager::kFetchMembershipsAction); }))
        << "the rooms' lists are still waited for after the log-off";
    clock->settle();
    EXPECT_EQ(presences[room("mine")], 0);
    EXPECT_EQ(presences[room("silent")], 0);
}

// The server's clock goes on while this computer sleeps: a group first entered, and a group
// cleared, after a sleep in the session are dated on the server's clock as it is then, not as it
// was when it told its time (a time set early lets the room's history before it back in).
TEST_F(RoomsOverSessionTest, AFirstJoinAndAClearAfterASleepTakeTheServersTimeThen) {
    using std::chrono::milliseconds;
    rooms = {{"mine", naming(kMe, "owner"), "owner"}};
    auto c = login();
    ASSERT_TRUE(c);
    // The server's clock is five minutes behind this computer's.
    const auto told = std::chrono::floor<std::chrono::seconds>(clock->wallNow()) - 5min;
    tellServerTime(*c, told);
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] {
        clock->settle();
        return session->serverNowMilliseconds().has_value();
    }));
    // The group's start, or its last clear, on the server's clock: how long after the time told,
    // which must be the time slept, give or take the little the test's own steps take.
    auto sinceTold = [&]() -> std::optional<milliseconds> {
        auto times = ownStore()->groupServerTimes("mine", "me");
        if (!times || !times->cleared) return std::nullopt;
        return milliseconds(*times->cleared) - told.time_since_epoch();
    };
    auto isAbout = [&](std::chrono::hours slept) {
        const auto since = sinceTold();
        return since && *since >= slept && *since < slept + 1min;
    };

    clock->suspend(1h);
    ASSERT_TRUE(serveUntil(*c, [&] { return presences[room("mine")] > 0; }));
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] { return sinceTold().has_value(); }));
    EXPECT_TRUE(isAbout(1h)) << "the first join is "
                             << sinceTold().value_or(milliseconds::min()).count()
                             << " ms after the time told";

    clock->suspend(2h);
    auto conversation = manager->conversationForChatter("mine", true);
    ASSERT_TRUE(conversation);
    TLErrorPtr error;
    allowedOnMain(conversation)->removeAllMessages(&error);
    ASSERT_FALSE(error) << error->description();
    EXPECT_TRUE(isAbout(3h)) << "the clear is " << sinceTold().value_or(milliseconds::min()).count()
                             << " ms after the time told";
}

}  // namespace
