// Call sessions of the session manager against the scripted server, with the fake ICE engine on
// the virtual clock.
#include <gtest/gtest.h>

#include "im/Utility/IMCommon/XMPPManager/XMPPManagerTestSupport.h"
#include "im/Utility/network/ICE/internal/testsupport/FakeIceEngine.h"

namespace xmppmanager_testing {
namespace {

using platform::xmpp::ElementPtr;

// Status reports as "<status>/<reason>".
class CallEvents : public XMPPDelegate {
  public:
    // Adds one report under the lock and wakes waiters after releasing it, so a woken waiter need
    // not block on the mutex again. The session argument is ignored: reports of several sessions
    // land in one list, in order of arrival.
    void xmppDidCallStatusChanged(XMPPManager&, int status, const std::shared_ptr<XMPPCallSession>&,
                                  int reason) override {
        {
            std::lock_guard l(m_);
            reports_.push_back(std::to_string(status) + "/" + std::to_string(reason));
        }
        cv_.notify_all();
    }
    // The count runs from the start of the test because reports are never removed: waitFor(3)
    // after waitFor(2) waits for just one more. The wait ends only when that many are there.
    bool waitFor(size_t n) {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return reports_.size() >= n; });
        return true;
    }
    // Returns a copy taken under the lock, so a test can compare it while the event queue may
    // still be adding reports.
    std::vector<std::string> reports() {
        std::lock_guard l(m_);
        return reports_;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> reports_;
};

constexpr const char* kTransport =
    "<transport xmlns='urn:xmpp:jingle:transports:ice-udp:1' ufrag='bobuf' "
    "pwd='bobpassword0123456789'><candidate component='1' foundation='1' generation='0' id='0' "
    "ip='203.0.113.5' port='6000' priority='2130706431' protocol='udp' type='host'/></transport>";

class CallTest : public XMPPManagerTest {
  protected:
    void SetUp() override {
        XMPPManagerTest::SetUp();
        // The fake engine, the ICE factory and the delegate must all be in place before the log-in
        // below, since the log-in is what makes the transport.
        ice_set_transport_factory(engine->factory());
        start({{"TALVANE_ENABLE_CALLSERVICE", true}});
        manager->setIceFactory([] {
            ice_options o;
            ice_options_init(&o);
            o.stun_host = "192.0.2.1";
            return TLICE::create(o);
        });
        manager->addDelegate(calls, eventQueue);
        c = login();
        ASSERT_TRUE(c);
        // Moves the virtual clock past gathering, so that the candidates are ready before a test's
        // first call.
        if (gatherAtStart) clock->advance(ice::FakeIceEngine::kGatheringTime);
    }
    void TearDown() override {
        XMPPManagerTest::TearDown();
        // Cleared after the base teardown, so the fake engine's factory stays installed while that
        // runs and is not left behind for a later test.
        ice_set_transport_factory(nullptr);
    }
    // A Jingle request from `from` as the server hands it over.
    void sendJingle(const std::string& from, const std::string& id, const std::string& action,
                    const std::string& sid, const std::string& content = {}) {
        // The content goes in unescaped and must be well-formed XML. The `to` address is this
        // session's full one, which the accept later names as its responder.
        c->send("<iq type='set' from='" + from + "' to='alice@localhost/phone' id='" + id +
                "'><jingle xmlns='xmlns=urn:xmpp:jingle:1' action='" + action + "' sid='" + sid +
                "'>" + content + "</jingle></iq>");
    }
    std::string audioContent(const std::string& transport = kTransport) {
        return "<content creator='initiator' name='voice'><description "
               "xmlns='urn:xmpp:jingle:apps:rtp:1' media='audio'/>" +
               transport + "</content>";
    }
    // Each call consumes an iq, so a test has to read the client's answers in the order they are
    // sent; one left unread would be taken for the next answer.
    ElementPtr nextIq() { return c->readElementNamed("iq"); }
    // Bob calls (session s1): the initiate is acknowledged at once.
    void bobCalls() {
        // Only the acknowledgement is read here; the session-accept that follows it is left for
        // the test to read.
        sendJingle("bob@localhost/desk", "j1", "session-initiate", "s1", audioContent());
        auto ack = nextIq();
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->attribute("type"), "result");
        EXPECT_EQ(ack->attribute("id"), "j1");
    }

    bool gatherAtStart = true;
    std::shared_ptr<ice::FakeIceEngine> engine = ice::FakeIceEngine::create();
    std::shared_ptr<CallEvents> calls = std::make_shared<CallEvents>();
    std::unique_ptr<ScriptedConnection> c;
};

// Calls that come while the transport made at the log-in still gathers.
class CallWhileGatheringTest : public CallTest {
  protected:
    // Set in the constructor because SetUp reads the flag, and googletest runs SetUp after
    // construction.
    CallWhileGatheringTest() { gatherAtStart = false; }
};

TEST_F(CallTest, AnIncomingCallIsAcceptedAtOnceAndEndsWithItsRingingTimer) {
    bobCalls();
    auto accept = nextIq();
    ASSERT_TRUE(accept);
    auto jingle = accept->child("jingle", kJingleNamespace);
    ASSERT_TRUE(jingle);
    EXPECT_EQ(jingle->attribute("action"), "session-accept");
    EXPECT_EQ(jingle->attribute("sid"), "s1");
    EXPECT_EQ(jingle->attribute("responder"), "alice@localhost/phone");
    EXPECT_EQ(accept->attribute("to"), "bob@localhost/desk");
    ASSERT_TRUE(calls->waitFor(2));
    EXPECT_EQ(calls->reports(), (std::vector<std::string>{"5/0", "2/0"}));
    ASSERT_EQ(engine->lastRemoteCandidates().size(), 1u);
    EXPECT_EQ(engine->lastRemoteCandidates()[0].address, "203.0.113.5");
    // The connectivity checks run on the virtual clock, so it is moved past them before the
    // selected pair is read.
    clock->advance(ice::FakeIceEngine::kCheckTime);
    EXPECT_EQ(manager->xmppJingle()->ice()->selectedPair(),
              "host 192.0.2.10:40000 -> host 203.0.113.5:6000");

    // While the call runs another caller is told it is busy.
    sendJingle("carol@localhost/pad", "j2", "session-initiate", "s2", audioContent());
    auto busy = nextIq();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->attribute("id"), "j2");
    EXPECT_EQ(busy->attribute("type"), "error");
    // A terminate is answered but changes nothing; the call ends when its ringing time is up.
    sendJingle("bob@localhost/desk", "j3", "session-terminate", "s1");
    auto terminateAck = nextIq();
    ASSERT_TRUE(terminateAck);
    EXPECT_EQ(terminateAck->attribute("id"), "j3");
    EXPECT_EQ(terminateAck->attribute("type"), "result");
    // Pending work is let through first, so that the unchanged session below shows the terminate
    // had no effect, not that it was still waiting to be handled.
    settle();
    ASSERT_EQ(manager->callSessions().size(), 1u);
    EXPECT_EQ(manager->callSessions()[0]->callStatus(), XMPPCallStatusAccepted);
    // The third report is the end, "0/1", and by then the session has also left the manager's
    // list.
    clock->advance(std::chrono::seconds(XMPPManager::kAcceptRingingSeconds));
    ASSERT_TRUE(calls->waitFor(3));
    EXPECT_EQ(calls->reports().back(), "0/1");
    EXPECT_TRUE(manager->callSessions().empty());
}

// The initiate is taken and the call accepted at once; the accept goes out with the candidates once
// they are gathered, and the negotiation with the caller's description starts then.
TEST_F(CallWhileGatheringTest, TheAcceptWaitsForTheCandidatesAndTheCallConnects) {
    bobCalls();
    // Both reports must arrive before the clock moves, which shows that the status does not wait
    // for gathering; the accept is read only after the advance.
    ASSERT_TRUE(calls->waitFor(2));
    EXPECT_EQ(calls->reports(), (std::vector<std::string>{"5/0", "2/0"}));
    clock->advance(ice::FakeIceEngine::kGatheringTime);
    auto accept = nextIq();
    ASSERT_TRUE(accept);
    auto jingle = accept->child("jingle", kJingleNamespace);
    ASSERT_TRUE(jingle);
    EXPECT_EQ(jingle->attribute("action"), "session-accept");
    auto transport = jingle->child("content")->child("transport", kIceUdpNamespace);
    ASSERT_TRUE(transport);
    // This is the fake engine's own fragment, not the caller's "bobuf": the accept carries the
    // local credentials and candidates.
    EXPECT_EQ(transport->attribute("ufrag"), "fu1");
    EXPECT_EQ(transport->children("candidate").size(), 2u);
    ASSERT_EQ(engine->lastRemoteCandidates().size(), 1u);
    clock->advance(ice::FakeIceEngine::kCheckTime);
    EXPECT_EQ(manager->xmppJingle()->ice()->selectedPair(),
              "host 192.0.2.10:40000 -> host 203.0.113.5:6000");
}

TEST_F(CallTest, OnlyAFullAddressOfAnAccountOfThisServiceCalls) {
    struct Case {
        const char* from;
        std::string content;
    };
    // Forty candidates in one transport. The sender in that case is the address whose calls other
    // tests see accepted, so the refusal can only come from the content.
    std::string flood = "<transport xmlns='urn:xmpp:jingle:transports:ice-udp:1'>";
    for (int i = 0; i < 40; ++i) flood += "<candidate ip='10.0.0.1' port='1'/>";
    flood += "</transport>";
    const Case cases[] = {
        {"bob@localhost", audioContent()},
        {"eve@evil.example/x", audioContent()},
        {"alice@localhost/other", audioContent()},
        {"bob@localhost/desk", audioContent(flood)},
    };
    int n = 0;
    // The loop variable hides the fixture's connection `c`; sendJingle and nextIq still use the
    // connection. Ids run from r1 to r4, so each answer is matched to its own request.
    for (const auto& c : cases) {
        const std::string id = "r" + std::to_string(++n);
        sendJingle(c.from, id, "session-initiate", "s" + std::to_string(n), c.content);
        auto answer = nextIq();
        ASSERT_TRUE(answer) << c.from;
        EXPECT_EQ(answer->attribute("id"), id) << c.from;
        EXPECT_EQ(answer->attribute("type"), "error") << c.from;
        EXPECT_TRUE(answer->child("error")) << c.from;
    }
    // After the last refusal, no offer may have left a session, a status report or a remote
    // candidate behind.
    settle();
    EXPECT_TRUE(manager->callSessions().empty());
    EXPECT_TRUE(calls->reports().empty());
    EXPECT_TRUE(engine->lastRemoteCandidates().empty());
}

TEST_F(CallTest, AnAcceptCountsOnlyFromTheCalledPeerForItsSession) {
    // An empty peer gives no session and sends nothing: the next iq read is already the initiate
    // of the real call.
    EXPECT_EQ(manager->makeCallWithPeer("", 0, 30), nullptr);
    auto session = manager->makeCallWithPeer("bob@localhost/desk", 7, 0);
    ASSERT_TRUE(session);
    auto initiate = nextIq();
    ASSERT_TRUE(initiate);
    // The initiate's iq id is the session id itself.
    EXPECT_EQ(initiate->attribute("id"), session->sessionId());
    EXPECT_EQ(initiate->child("jingle", kJingleNamespace)->child("content")->attribute("name"),
              "voice");
    // The call was made with a timeout of 0, which becomes 60 seconds.
    EXPECT_EQ(session->ringingTimeout(), 60);
    ASSERT_TRUE(calls->waitFor(1));

    // The peer under another session id, and every other form of sender (another account of
    // the service, the peer's other resource or bare address, its name at another domain, the
    // server, this account itself): all refused.
    sendJingle("bob@localhost/desk", "f0", "session-accept", "guessed", audioContent());
    const char* forged[] = {"eve@localhost/x",       "bob@localhost/phone", "bob@localhost",
                            "bob@other.example/desk", "localhost",           "alice@localhost/pc"};
    for (size_t i = 0; i < std::size(forged); ++i)
        sendJingle(forged[i], "f" + std::to_string(i + 1), "session-accept", session->sessionId(),
                   audioContent());
    // Runs one past the array's size because f0 is the guessed session id and forged[i - 1] was
    // sent as f1 to f6, which makes seven refusals.
    for (size_t i = 0; i <= std::size(forged); ++i) {
        auto refusal = nextIq();
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->attribute("id"), "f" + std::to_string(i));
        EXPECT_EQ(refusal->attribute("type"), "error") << (i ? forged[i - 1] : "guessed sid");
    }
    settle();
    EXPECT_EQ(session->callStatus(), XMPPCallStatusCalling);
    EXPECT_TRUE(engine->lastRemoteCandidates().empty());

    // The same session still takes the real peer's accept, so the refused ones neither ended nor
    // altered it.
    sendJingle("bob@localhost/desk", "a1", "session-accept", session->sessionId(), audioContent());
    auto ack = nextIq();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->attribute("type"), "result");
    ASSERT_TRUE(calls->waitFor(2));
    EXPECT_EQ(calls->reports(), (std::vector<std::string>{"1/0", "2/0"}));
    EXPECT_EQ(session->callStatus(), XMPPCallStatusAccepted);
    ASSERT_EQ(engine->lastRemoteCandidates().size(), 1u);
}

TEST_F(CallTest, AnErrorReplyEndsTheSessionItsRequestBelongedTo) {
    // Two calls run at once, so the test can tell whether the error ends just the session whose
    // request it answers.
    auto first = manager->makeCallWithPeer("bob@localhost/desk", 0, 30);
    auto firstIq = nextIq();
    auto second = manager->makeCallWithPeer("carol@localhost/pad", 0, 30);
    auto secondIq = nextIq();
    ASSERT_TRUE(first && second && firstIq && secondIq);
    c->send("<iq type='error' from='bob@localhost/desk' id='" + firstIq->attributeOr("id") +
            "'><error type='cancel'><item-not-found "
            "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
    // Three reports: one for each call started, then the end of the first. The second session must
    // be the only one left.
    ASSERT_TRUE(calls->waitFor(3));
    EXPECT_EQ(calls->reports().back(), "0/1");
    EXPECT_EQ(first->callStatus(), XMPPCallStatusEnded);
    EXPECT_EQ(manager->callSessions(), std::vector<XMPPCallSessionPtr>{second});
}

}  // namespace
}  // namespace xmppmanager_testing
