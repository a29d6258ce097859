// The Jingle module on a real stream against the scripted server, with the fake ICE engine and the
// virtual clock: what goes out byte for byte, how replies and time-outs are told, and which
// incoming IQs it takes.
#include "im/media/XMPPJingle.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "im/Utility/network/ICE/internal/testsupport/FakeIceEngine.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Paths.h"
#include "platform/xmpp/Stanza.h"
#include "platform/xmpp/StreamTestSupport.h"
#include "tests/support/xmpp/ScriptedXmppServer.h"

namespace {

using namespace std::chrono_literals;
using platform::xmpp::ElementPtr;
using platform::xmpp::Jid;
using testsupport::ScriptedConnection;
using testsupport::ScriptedXmppServer;
using testsupport::XmlEquals;

class JingleLog : public XMPPJingleDelegate {
  public:
    void jingleDidSendInitSessionToPeer(XMPPJingle&, const IQ&, const std::string& sid) override {
        add("init sent " + sid);
    }
    void jingleDidNotSendInitSessionToPeer(XMPPJingle&, const IQ& r,
                                           const std::string& sid) override {
        add("init failed " + sid + (r ? " error" : " timeout"));
    }
    void jingleDidSendAcceptSession(XMPPJingle&, const IQ&, const std::string& sid) override {
        add("accept sent " + sid);
    }
    void jingleDidNotSendAcceptSession(XMPPJingle&, const IQ& r, const std::string& sid) override {
        add("accept failed " + sid + (r ? " error" : " timeout"));
    }
    void jingleDidReceiveSessionInit(XMPPJingle&, const IQ& iq) override {
        add("init received " + iq->attributeOr("id"));
    }
    void jingleDidReceiveSessionAccept(XMPPJingle&, const IQ& iq) override {
        add("accept received " + iq->attributeOr("id"));
    }
    void jingleDidReceiveSessionTerminate(XMPPJingle&, const IQ& iq) override {
        add("terminate received " + iq->attributeOr("id"));
    }
    // The next event, waited for with no bound.
    std::string next() {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return !events_.empty(); });
        auto e = events_.front();
        events_.erase(events_.begin());
        return e;
    }
    bool none() {
        std::lock_guard l(m_);
        return events_.empty();
    }

  private:
    void add(std::string s) {
        {
            std::lock_guard l(m_);
            events_.push_back(std::move(s));
        }
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

class JingleModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ice_set_transport_factory(engine->factory());
        stream = platform::xmpp::Stream::create();
        stream->setMyJid(*Jid::parse("alice@localhost/phone"));
        stream->setHostName("127.0.0.1");
        stream->setHostPort(server.port());
        platform::xmpp::TlsSettings tls;
        tls.caFile = server.caCert().string();
        stream->setTlsSettings(tls);
        stream->addDelegate(recorder, queue);
        recorder->onConnect = [](platform::xmpp::Stream& s) { s.authenticate("secret"); };
        makeModule();
        ASSERT_TRUE(stream->connectWithoutTimeout());
        c = server.accept();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->negotiate());
        ASSERT_TRUE(recorder->waitFor("authenticated"));
    }
    void TearDown() override {
        jingle->deactivate();
        stream->disconnect();
        if (recorder->count("authenticated") > 0) recorder->waitFor("disconnect");
        jingle.reset();
        clock->settle();
        ice_set_transport_factory(nullptr);
    }
    // A module on the stream, whose transport starts gathering now.
    void makeModule() {
        jingle = std::make_shared<XMPPJingle>(queue, [] {
            ice_options o;
            ice_options_init(&o);
            o.stun_host = "192.0.2.1";
            return TLICE::create(o);
        });
        jingle->addDelegate(log, queue);
        ASSERT_TRUE(jingle->activate(stream));
    }
    // The module replaced by a new one; the old one's transport goes with it (the process has one).
    void remakeModule(bool gatheringFails) {
        jingle->deactivate();
        clock->settle();
        jingle.reset();
        engine->setGatheringFails(gatheringFails);
        makeModule();
    }
    void reply(const ElementPtr& iq, const std::string& type) {
        c->send("<iq type='" + type + "' from='" + iq->attributeOr("to") + "' id='" +
                iq->attributeOr("id") + "'/>");
    }

    platform::foundation::ScopedTemporaryHome home;
    platform::dispatch::ScopedVirtualClock clock;
    std::shared_ptr<ice::FakeIceEngine> engine = ice::FakeIceEngine::create();
    ScriptedXmppServer server{home.path() / "pki"};
    platform::dispatch::Queue queue = platform::dispatch::Queue::serial("test.jingle");
    std::shared_ptr<platform::xmpp::testing::Recorder> recorder =
        std::make_shared<platform::xmpp::testing::Recorder>();
    std::shared_ptr<JingleLog> log = std::make_shared<JingleLog>();
    std::shared_ptr<platform::xmpp::Stream> stream;
    std::shared_ptr<XMPPJingle> jingle;
    std::unique_ptr<ScriptedConnection> c;
    const Jid bob = *Jid::parse("bob@localhost/desk");
};

// Asked while the transport gathers (a call right after a log-in), an initiate and an accept wait
// for its end and go out in the order asked: with the candidates, or with an empty transport when
// the gathering failed.
TEST_F(JingleModuleTest, WhatIsAskedWhileGatheringGoesOutOnceItEnds) {
    const auto incoming = platform::xmpp::Element::parse(
        "<iq xmlns='jabber:client' type='set' from='bob@localhost/desk' id='q'/>");
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the gathering fails" : "the gathering ends well");
        if (fails) remakeModule(true);
        ASSERT_EQ(jingle->ice()->state(), 1);
        const std::string sid = jingle->sendInitSessionToPeer(bob, 0, 30);
        EXPECT_EQ(jingle->sessionId(), sid);
        jingle->sendAcceptSessionForIQ(incoming, 0, "callersid");
        clock->advance(ice::FakeIceEngine::kGatheringTime);
        EXPECT_EQ(jingle->ice()->state(), fails ? 0 : 3);
        auto initiate = c->readElementNamed("iq");
        auto accept = c->readElementNamed("iq");
        ASSERT_TRUE(initiate && accept);
        EXPECT_EQ(initiate->attribute("id"), sid);
        EXPECT_EQ(accept->child("jingle", kJingleNamespace)->attribute("sid"), "callersid");
        for (const auto& iq : {initiate, accept}) {
            auto transport = iq->child("jingle", kJingleNamespace)
                                 ->child("content")
                                 ->child("transport", kIceUdpNamespace);
            ASSERT_TRUE(transport);
            EXPECT_EQ(transport->attribute("ufrag"),
                      fails ? std::nullopt : std::optional<std::string>("fu1"));
            EXPECT_EQ(transport->children("candidate").size(), fails ? 0u : 2u);
        }
        reply(initiate, "result");
        EXPECT_EQ(log->next(), "init sent " + sid);
    }
    EXPECT_EQ(engine->transportsMade(), 2);
}

// Without candidates the initiate's transport is empty; the namespace value goes out with its
// "xmlns=" prefix, as peers of this service expect.
TEST_F(JingleModuleTest, AnInitiateAfterAFailedGatheringCarriesAnEmptyTransport) {
    remakeModule(true);
    clock->advance(ice::FakeIceEngine::kGatheringTime);
    const std::string sid = jingle->sendInitSessionToPeer(bob, 0, 30);
    auto iq = c->readElementNamed("iq");
    ASSERT_TRUE(iq);
    EXPECT_TRUE(XmlEquals(
        *iq, "<iq xmlns='jabber:client' type='set' to='bob@localhost/desk' id='" + sid +
                 "'><jingle xmlns='xmlns=urn:xmpp:jingle:1' action='session-initiate' "
                 "initiator='alice@localhost/phone' sid='" +
                 sid +
                 "'><content creator='initiator' name='voice'><description "
                 "xmlns='urn:xmpp:jingle:apps:rtp:1' media='audio'/><transport "
                 "xmlns='urn:xmpp:jingle:transports:ice-udp:1'/></content></jingle></iq>"));
    const std::string& raw = c->received();
    EXPECT_TRUE(raw.find("xmlns=\"xmlns=urn:xmpp:jingle:1\"") != std::string::npos ||
                raw.find("xmlns='xmlns=urn:xmpp:jingle:1'") != std::string::npos)
        << raw;
}

TEST_F(JingleModuleTest, AfterGatheringTheCandidatesGoOutAndRepliesAreTold) {
    clock->advance(ice::FakeIceEngine::kGatheringTime);
    const std::string sid = jingle->sendInitSessionToPeer(bob, 1, 30);
    auto iq = c->readElementNamed("iq");
    ASSERT_TRUE(iq);
    auto content = iq->child("jingle", kJingleNamespace)->child("content");
    EXPECT_EQ(content->attribute("name"), "video");
    EXPECT_EQ(content->child("description", kJingleRtpNamespace)->attribute("media"), "video");
    EXPECT_TRUE(XmlEquals(
        *content->child("transport", kIceUdpNamespace),
        "<transport xmlns='urn:xmpp:jingle:transports:ice-udp:1' pwd='fakepassword1xxxxxxxxxx' "
        "ufrag='fu1'><candidate component='1' foundation='1' generation='0' id='0' network='1' "
        "ip='192.0.2.10' port='40000' priority='2130706431' protocol='udp' type='host'/>"
        "<candidate component='1' foundation='3' generation='0' id='1' network='1' "
        "ip='198.51.100.7' port='50000' priority='16777215' protocol='udp' type='relay' "
        "rel-addr='192.0.2.10' rel-port='40001'/></transport>"));
    reply(iq, "error");
    EXPECT_EQ(log->next(), "init failed " + sid + " error");

    // An accept answers the caller with a fresh id under the caller's session id.
    auto incoming = platform::xmpp::Element::parse(
        "<iq xmlns='jabber:client' type='set' from='bob@localhost/desk' id='q'/>");
    jingle->sendAcceptSessionForIQ(incoming, 0, "callersid");
    auto accept = c->readElementNamed("iq");
    ASSERT_TRUE(accept);
    auto j = accept->child("jingle", kJingleNamespace);
    EXPECT_EQ(j->attribute("action"), "session-accept");
    EXPECT_EQ(j->attribute("responder"), "alice@localhost/phone");
    EXPECT_EQ(j->attribute("sid"), "callersid");
    EXPECT_FALSE(j->attribute("initiator"));
    EXPECT_NE(accept->attribute("id"), "callersid");
    EXPECT_EQ(accept->attribute("to"), "bob@localhost/desk");

    // Unanswered: the initiate waits its time-out and five seconds, the accept sixty.
    // The advance lets every queue settle, the delegate's among them: what was due is logged.
    clock->advance(59s);
    EXPECT_TRUE(log->none());
    clock->advance(1s);
    EXPECT_EQ(log->next(), "accept failed callersid timeout");
    const std::string late = jingle->sendInitSessionToPeer(bob, 0, 2);
    ASSERT_TRUE(c->readElementNamed("iq"));
    clock->advance(6999ms);
    clock->advance(1ms);
    EXPECT_EQ(log->next(), "init failed " + late + " timeout");
}

// A module still held when the next one is made (a callback of its in flight, say): its transport
// went with its deactivation, so the next module gathers and calls with candidates, and the old
// one's end leaves the new transport alone.
TEST_F(JingleModuleTest, TheTransportGoesWithTheDeactivationNotWithTheLastReference) {
    clock->advance(ice::FakeIceEngine::kGatheringTime);
    auto held = jingle;
    jingle->deactivate();
    makeModule();
    clock->advance(ice::FakeIceEngine::kGatheringTime);
    EXPECT_EQ(jingle->ice()->state(), 2);
    held.reset();
    clock->settle();
    const std::string sid = jingle->sendInitSessionToPeer(bob, 0, 30);
    auto iq = c->readElementNamed("iq");
    ASSERT_TRUE(iq);
    EXPECT_EQ(iq->attribute("id"), sid);
    auto transport = iq->child("jingle", kJingleNamespace)
                         ->child("content")
                         ->child("transport", kIceUdpNamespace);
    ASSERT_TRUE(transport);
    EXPECT_EQ(transport->children("candidate").size(), 2u);
    EXPECT_EQ(engine->transportsMade(), 2);
}

TEST_F(JingleModuleTest, IncomingJingleRequestsAreTakenAndOthersLeftToTheStream) {
    const std::string head = "<iq type='set' from='bob@localhost/desk' to='alice@localhost/phone' ";
    c->send(head +
            "id='j1'><jingle xmlns='xmlns=urn:xmpp:jingle:1' action='session-initiate' "
            "sid='s1'><content/></jingle></iq>");
    EXPECT_EQ(log->next(), "init received j1");
    c->send(head +
            "id='j2'><jingle xmlns='xmlns=urn:xmpp:jingle:1' action='session-info' "
            "sid='s1'><ringing xmlns='urn:xmpp:jingle:apps:rtp:1:info'/></jingle></iq>");
    c->send(head +
            "id='j3'><jingle xmlns='xmlns=urn:xmpp:jingle:1' action='session-terminate' "
            "sid='s1'/></iq>");
    EXPECT_EQ(log->next(), "terminate received j3");
    // In the plain namespace it is not Jingle: nobody takes it and the stream refuses it. No
    // answer to j1 to j3 came before, and the stream still stands.
    c->send(head +
            "id='j4'><jingle xmlns='urn:xmpp:jingle:1' action='session-initiate' "
            "sid='s2'/></iq>");
    auto refusal = c->readElementNamed("iq");
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->attribute("id"), "j4");
    EXPECT_EQ(refusal->attribute("type"), "error");
    EXPECT_EQ(recorder->count("disconnect"), 0);
}

}  // namespace
