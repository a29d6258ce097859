/*
 * Drives a real stream against a scripted server on the same host and checks both ends: what the
 * server reads from the wire and what the recorder hears on its delegate queue. A test sets up the
 * recorder's reaction to the connect event, opens the connection, plays the server's side step by
 * step, then waits for a named event before it checks state. The recorder's counts only grow, so a
 * later wait on the same recorder names the running total, not one more event. Tests of time-outs,
 * keep-alive, reconnecting and pings move a virtual clock by hand, while the recorder's waits stay
 * bounded by real time.
 */
#include "platform/xmpp/Stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include "platform/dispatch/Clock.h"
#include "platform/xmpp/Log.h"
#include "platform/xmpp/Ping.h"
#include "platform/xmpp/Reconnect.h"
#include "platform/xmpp/Stanza.h"
#include "platform/xmpp/StreamTestSupport.h"
#include "platform/xmpp/Transport.h"
#include "tests/support/xmpp/ScriptedXmppServer.h"

namespace platform::xmpp {
namespace {

using testing::Recorder;
using testsupport::NegotiationOptions;
using testsupport::ScriptedConnection;
using testsupport::ScriptedXmppServer;
using testsupport::XmlEquals;
using namespace std::chrono_literals;

// The process id keeps test processes that run side by side out of each other's files. Within one
// process each call gives the same directory, and creating it again does no harm.
std::filesystem::path tempDir() {
    auto d = std::filesystem::temp_directory_path() /
             ("xmpp-stream-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
}

// Each test gets its own server, recorder and stream. Members are destroyed in reverse order, so
// the stream goes before the delegate queue and the server it uses.
class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        recorder = std::make_shared<Recorder>();
        // The port and the CA file come from the server member, which is already constructed when
        // SetUp runs.
        stream = testing::streamToLocalServer(server.port(), server.caCert());
        stream->addDelegate(recorder, delegateQueue);
    }
    void TearDown() override {
        stream->disconnect();
        // The wait gives the stream time to report its end before the members go. Its result is
        // ignored, and it returns at once if the test has already seen a disconnect, since counts
        // are never taken back.
        recorder->waitFor("disconnect", 1, 2s);
    }
    // Starts the attempt on the stream and then takes the server's end of it. Nothing is
    // negotiated yet: the caller scripts that through the returned connection. The checks are
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    std::unique_ptr<ScriptedConnection> connect() {
        Error err;
        EXPECT_TRUE(stream->connectWithoutTimeout(&err)) << err.description;
        auto c = server.accept();
        EXPECT_TRUE(c);
        return c;
    }
    // Call this before connect(): the recorder runs the callback on the delegate queue as soon as
    // the connect event arrives. The password is captured by value because the callback outlives
    // this call.
    void authenticateOnConnect(const std::string& password = "secret") {
        recorder->onConnect = [password](Stream& s) {
            Error err;
            EXPECT_TRUE(s.authenticate(password, &err)) << err.description;
        };
    }

    // Declared first so that it outlives the stream, which is destroyed ahead of it.
    ScriptedXmppServer server{tempDir()};
    // A serial queue delivers the recorder's callbacks one at a time, so its order list shows the
    // sequence in which the events were handed over.
    platform::dispatch::Queue delegateQueue = platform::dispatch::Queue::serial("test.delegate");
    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<Stream> stream;
};

TEST_F(StreamTest, NegotiatesTlsAndScramThenExchangesStanzas) {
    authenticateOnConnect();
    auto c = connect();
    ASSERT_TRUE(c->negotiate());
    ASSERT_TRUE(recorder->waitFor("authenticated"));
    EXPECT_EQ(c->lastMechanism(), "SCRAM-SHA-1");
    EXPECT_TRUE(stream->isSecure());
    EXPECT_TRUE(stream->isAuthenticated());
    EXPECT_TRUE(stream->isConnected());
    EXPECT_EQ(stream->myJid().full(), "alice@localhost/phone");
    // TLS is reported ahead of the connect event, so a listener that authenticates on connect does
    // so on a stream that is already secured.
    EXPECT_EQ(recorder->order.front(), "secure");

    // The stanza carries no namespace of its own. The expected form below has jabber:client
    // because the element inherits the default namespace of the stream header.
    c->send("<message from='bob@localhost/x' type='chat' id='m1'><body>hi</body></message>");
    ASSERT_TRUE(recorder->waitFor("message"));
    EXPECT_TRUE(XmlEquals(*recorder->messages[0],
                          "<message xmlns='jabber:client' from='bob@localhost/x' type='chat' "
                          "id='m1'><body>hi</body></message>"));

    auto m = stanza::makeMessage("chat", "bob@localhost", "m2");
    m->addChild("body", {}, "yo");
    stream->send(m);
    EXPECT_TRUE(XmlEquals(*c->readElement(),
                          "<message xmlns='jabber:client' type='chat' to='bob@localhost' "
                          "id='m2'><body>yo</body></message>"));
    EXPECT_GT(stream->numberOfBytesSent(), 0u);
    EXPECT_GT(stream->numberOfBytesReceived(), 0u);
}

// An interceptor sees only the kinds of stanza it names. The others never wait on its queue: a
// busy listener that changes presences must not hold back every message and IQ sent.
TEST_F(StreamTest, InterceptorsSeeOnlyTheKindsTheyNameAndHoldBackNothingElse) {
    // An interceptor that names presences only, yet also overrides the message hook, so that a
    // message wrongly passed to it would show up in the counter.
    struct PresenceStamper : StreamDelegate {
        unsigned interceptedOutgoingStanzas() const override { return kOutgoingPresence; }
        ElementPtr willSendMessage(Stream&, ElementPtr m) override {
            ++messagesSeen;
            return m;
        }
        ElementPtr willSendPresence(Stream&, ElementPtr p) override {
            // Changes a copy, so the element the caller handed to send() stays as it was. The
            // returned element is the one that goes out.
            auto out = p->copy();
            out->addChild("stamp", "urn:test");
            return out;
        }
        // Atomic because the hook would count on the busy queue while the test thread reads.
        std::atomic<int> messagesSeen{0};
    };
    auto stamper = std::make_shared<PresenceStamper>();
    auto busy = platform::dispatch::Queue::serial("test.busy");
    stream->addDelegate(stamper, busy);
    authenticateOnConnect();
    auto c = connect();
    ASSERT_TRUE(c->negotiate());
    ASSERT_TRUE(recorder->waitFor("authenticated"));

    // The interceptor's queue is busy until the message and the IQ are out (if a read throws,
    // the promise's end lets the queue go as well).
    std::promise<void> release;
    // The shared future can be copied along with the lambda that holds it, and its wait blocks the
    // whole serial queue until the promise is fulfilled or destroyed.
    busy.async([gate = release.get_future().share()] { gate.wait(); });
    auto m = stanza::makeMessage("chat", "bob@localhost", "m1");
    m->addChild("body", {}, "hi");
    stream->send(m);
    stream->send(stanza::makeIq("get", "localhost", "q1"));
    // Both reads finish before the gate opens, which is the proof that neither stanza waited for
    // the interceptor's queue. The two initialisers run from left to right, so first is the
    // earlier element on the wire.
    auto first = c->readElement(5s), second = c->readElement(5s);
    release.set_value();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->localName(), "message");
    EXPECT_EQ(second->localName(), "iq");
    EXPECT_EQ(stamper->messagesSeen.load(), 0);

    // Sent only after the gate is open, because a presence does have to pass through the
    // interceptor's queue.
    stream->send(stanza::makePresence());
    auto presence = c->readElementNamed("presence");
    ASSERT_TRUE(presence);
    EXPECT_TRUE(presence->child("stamp", "urn:test"));
}

// Shows back-pressure: elements a listener still keeps count against a window of kStanzasInHand,
// and reading from the server pauses while that window is full.
TEST_F(StreamTest, MessagesStillHeldByTheListenersHoldTheReadingBack) {
    authenticateOnConnect();
    auto c = connect();
    ASSERT_TRUE(c->negotiate());
    ASSERT_TRUE(recorder->waitFor("authenticated"));
    // More than the window, and more than the chunks read ahead of the parser could carry.
    const int total = 3 * Transport::kStanzasInHand;
    std::string burst;
    for (int i = 0; i < total; ++i) {
        burst += "<message from='bob@localhost/x' type='chat' id='m" + std::to_string(i) +
                 "'><body>hi</body></message>";
    }
    c->send(burst);
    // The recorder keeps every message it gets: reading stops once a window of them is kept.
    ASSERT_TRUE(recorder->waitFor("message", Transport::kStanzasInHand));
    // That nothing more comes can only be seen by waiting, hence the short guard. The wait must
    // run out with fewer than the full number counted.
    EXPECT_FALSE(recorder->waitFor("message", total, 300ms));
    std::vector<std::string> ids;
    // Moves the ids out and drops the recorder's references in one locked step. Clearing the list
    // is what frees the window and lets reading go on; the event count is separate and keeps its
    // total.
    auto takeIds = [&] {
        std::lock_guard l(recorder->m);
        for (const auto& m : recorder->messages) ids.push_back(m->attributeOr("id"));
        recorder->messages.clear();
    };
    // Each time they are let go, at least another window arrives (and then the reading stops
    // again while the recorder keeps them), until every message has come once and in order.
    takeIds();
    while (ids.size() < static_cast<size_t>(total)) {
        // The target is a running total. With a window of W and exactly W ids taken, it is 2W,
        // then 3W; if W + 3 were taken, it is 2W + 3. The cap at total keeps the last round from
        // waiting for messages that were never sent. The recorder stores a message before it
        // counts it, so each round collects at least up to the target and the loop ends.
        const int next = std::min(total, static_cast<int>(ids.size()) + Transport::kStanzasInHand);
        ASSERT_TRUE(recorder->waitFor("message", next))
            << recorder->count("message") << " of " << next << " came";
        takeIds();
    }
    ASSERT_EQ(ids.size(), static_cast<size_t>(total));
    // Equal size and matching positions together rule out lost, repeated and reordered messages.
    for (int i = 0; i < total; ++i) EXPECT_EQ(ids[i], "m" + std::to_string(i));
}

// Runs two connections on one stream, both without TLS and with PLAIN as the only mechanism: the
// first under the default setting, the second with the permission given.
TEST_F(StreamTest, CredentialsNeverTravelWithoutTlsUnlessAllowed) {
    NegotiationOptions plain;
    plain.tls = false;
    plain.mechanisms = {"PLAIN"};
    // Refused: authenticate() fails at once and nothing is sent.
    recorder->onConnect = [](Stream& s) {
        Error err;
        // The refusal comes back from the call itself, so the caller learns of it without waiting
        // for a delegate event.
        EXPECT_FALSE(s.authenticate("secret", &err));
        EXPECT_EQ(err.code, errors::kInsecureAuthentication);
        s.disconnectAfterSending();
    };
    auto c = connect();
    c->negotiateUntilConnected(plain);
    EXPECT_TRUE(c->waitForClose());
    // Checked after the close, when the server has received all it will get, so a late auth
    // element could not slip past.
    EXPECT_EQ(c->received().find("<auth"), std::string::npos);
    ASSERT_TRUE(recorder->waitFor("disconnect"));

    // Allowed explicitly: PLAIN over the plain stream works, and the counters are exact.
    stream->setAllowsAuthenticationWithoutTls(true);
    // Replaces the callback that expected a refusal, before the same stream connects again.
    authenticateOnConnect();
    auto c2 = connect();
    ASSERT_TRUE(c2->negotiate(plain));
    ASSERT_TRUE(recorder->waitFor("authenticated"));
    EXPECT_EQ(c2->lastMechanism(), "PLAIN");
    EXPECT_FALSE(stream->isSecure());
    // Without TLS the second connection carries just the bytes c2 wrote. The stream's figure is
    // larger because its count runs on from the first connection.
    EXPECT_EQ(stream->numberOfBytesReceived() > c2->bytesWritten(), true);
}

TEST_F(StreamTest, TlsFailuresEndTheConnection) {
    // Each case changes the settings of the fixture's one stream, so what a case sets stays in
    // force until a later one replaces it. The third case's manual evaluation is still on for the
    // successful connection at the end.
    struct Case {
        const char* name;
        std::function<void(Stream&, Recorder&)> setup;
        int domainCode;
    } cases[] = {
        {"unknown authority", [](Stream& s, Recorder&) { s.setTlsSettings({}); },
         errors::kHandshakeFailed},
        {"wrong host name",
         [this](Stream& s, Recorder&) {
             TlsSettings t;
             t.caFile = server.caCert().string();
             // Overrides the name the certificate is checked against. The CA is known here, so
             // only the name can make the handshake fail.
             t.peerName = "other.example";
             s.setTlsSettings(t);
         },
         errors::kHandshakeFailed},
        {"manual trust refused",
         [this](Stream& s, Recorder& r) {
             TlsSettings t;
             t.caFile = server.caCert().string();
             t.manualTrustEvaluation = true;
             s.setTlsSettings(t);
             r.wantsTrust = true;
             r.trustAnswer = false;
         },
         errors::kTrustRefused},
    };
    // Counts the disconnects over all cases, since the recorder is shared: the first case waits
    // for 1, the second for 2, the third for 3.
    int n = 0;
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        tc.setup(*stream, *recorder);
        auto c = connect();
        c->readStreamHeader();
        c->sendStreamHeader();
        c->sendFeatures("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
        // When the client rejects the certificate during the handshake, the server's side of it
        // may fail too and throw. What counts is the error the stream reports, so that exception
        // is dropped.
        try {
            c->startTls();
        } catch (const testsupport::ScriptError&) {
        }
        ASSERT_TRUE(recorder->waitFor("disconnect", ++n));
        // The recorder stores the error before it counts the disconnect, so after the wait it
        // belongs to this case's connection.
        ASSERT_TRUE(recorder->disconnectError);
        EXPECT_EQ(recorder->disconnectError->domain, errors::kTlsDomain);
        EXPECT_EQ(recorder->disconnectError->code, tc.domainCode);
        EXPECT_EQ(recorder->count("authenticated"), 0);
    }
    // Manual trust that the listener accepts after its own evaluation goes on.
    recorder->trustAnswer = true;
    authenticateOnConnect();
    auto c = connect();
    ASSERT_TRUE(c->negotiate());
    EXPECT_TRUE(recorder->waitFor("authenticated"));
    // Once for the refused case and once for this connection. The first two cases fail in the
    // handshake, before the listener would be asked.
    EXPECT_GE(recorder->count("trust"), 2);
}

// The certificate check of manual evaluation (the stream checks the chain itself after the
// handshake): each server below must be refused, and the trusted one accepted.
TEST_F(StreamTest, ManualEvaluationRefusesUntrustedCertificates) {
    // Each case below writes its certificates into its own subdirectory, so that none replaces
    // another's.
    auto dir = tempDir() / "refusals";
    // One server identity with the verdict expected for it. Without trustTheCa the client is given
    // no CA file, which makes even a well-formed certificate one of unknown authority.
    struct Case {
        const char* name;
        testsupport::TestPki pki;
        bool trustTheCa;
        bool refused;
    } cases[] = {
        {"unknown authority", testsupport::makeTestPki(dir / "unknown"), false, true},
        {"wrong host name", testsupport::makeTestPki(dir / "other", {"other.example"}, {}), true,
         true},
        {"expired", testsupport::makeTestPki(dir / "expired", {"localhost"}, {}, true), true, true},
        {"trusted", testsupport::makeTestPki(dir / "good", {"localhost"}, {}), true, false},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ScriptedXmppServer other(tc.pki);
        // Hides the fixture's recorder, so the counts start at zero in each case. Its wantsTrust
        // stays false, which leaves the verdict to the stream's own check.
        auto recorder = std::make_shared<Recorder>();
        auto s = Stream::create();
        s->setMyJid(*Jid::parse("alice@localhost/phone"));
        s->setHostName("127.0.0.1");
        s->setHostPort(other.port());
        TlsSettings tls;
        tls.manualTrustEvaluation = true;
        if (tc.trustTheCa) tls.caFile = tc.pki.caCert.string();
        s->setTlsSettings(tls);
        s->addDelegate(recorder, delegateQueue);
        recorder->onConnect = [](Stream& st) { EXPECT_TRUE(st.authenticate("secret")); };
        ASSERT_TRUE(s->connectWithoutTimeout());
        auto c = other.accept();
        ASSERT_TRUE(c);
        if (tc.refused) {
            c->readStreamHeader();
            c->sendStreamHeader();
            c->sendFeatures("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
            // Not wrapped in a try block as in the previous test: under manual evaluation the
            // handshake itself completes, and the refusal follows it.
            c->startTls();
            ASSERT_TRUE(recorder->waitFor("disconnect"));
            EXPECT_EQ(recorder->disconnectError->code, errors::kTrustRefused);
            EXPECT_EQ(recorder->count("secure"), 0);
            // Nothing after the handshake: no stream header, let alone credentials.
            EXPECT_TRUE(c->waitForClose());
            EXPECT_EQ(c->received(), "");
        } else {
            ASSERT_TRUE(c->negotiate());
            EXPECT_TRUE(recorder->waitFor("authenticated"));
            // TearDown ends only the fixture's stream, so this one is closed here, while its
            // server still exists.
            s->disconnect();
            ASSERT_TRUE(recorder->waitFor("disconnect"));
        }
    }
}

TEST_F(StreamTest, RequiredPolicyRefusesAServerWithoutStartTls) {
    stream->setStartTlsPolicy(StartTlsPolicy::Required);
    auto c = connect();
    NegotiationOptions o;
    o.tls = false;
    c->negotiateUntilConnected(o);
    ASSERT_TRUE(recorder->waitFor("disconnect"));
    EXPECT_EQ(recorder->disconnectError->code, errors::kTlsRequired);
    // The stream ends before it reports a connection, so a listener never gets the cue to send a
    // password.
    EXPECT_EQ(recorder->count("connect"), 0);
}

TEST_F(StreamTest, WrongPasswordIsReportedAndTheStreamStaysUsable) {
    authenticateOnConnect("wrong");
    auto c = connect();
    // The server's script fails at the SASL step because the passwords differ, so false is the
    // expected outcome here.
    EXPECT_FALSE(c->negotiate());
    ASSERT_TRUE(recorder->waitFor("notAuthenticated"));
    EXPECT_TRUE(recorder->authError->hasChild("not-authorized"));
    // Only the authentication failed. The stream falls back to connected, and the connection stays
    // open.
    EXPECT_TRUE(stream->isConnected());
    EXPECT_FALSE(stream->isAuthenticated());
}

TEST_F(StreamTest, StreamErrorIsReportedThenDisconnects) {
    authenticateOnConnect();
    auto c = connect();
    ASSERT_TRUE(c->negotiate());
    ASSERT_TRUE(recorder->waitFor("authenticated"));
    c->sendStreamError("conflict", "Replaced by new connection");
    ASSERT_TRUE(recorder->waitFor("disconnect"));
    ASSERT_TRUE(recorder->streamError);
    EXPECT_EQ(recorder->streamError->name(), "stream:error");
    EXPECT_TRUE(recorder->streamError->hasChild("conflict", ns::kStreamErrors));
    EXPECT_EQ(recorder->streamError->childText("text", ns::kStreamErrors),
              "Replaced by new connection");
    EXPECT_EQ(recorder->disconnectError->code, errors::kStreamError);
    // The error's description is the condition's element name. The server's readable text stays in
    // the element given to the listener.
    EXPECT_EQ(recorder->disconnectError->description, "conflict");
    EXPECT_TRUE(c->waitForClose());
}

TEST_F(StreamTest, StanzaSplitIntoSingleBytesArrivesWhole) {
    authenticateOnConnect();
    auto c = connect();
    ASSERT_TRUE(c->negotiate());
    ASSERT_TRUE(recorder->waitFor("authenticated"));
    const std::string xml =
        "<message from='bob@localhost/x' type='chat' id='s1'><body>sp\xC3\xA4t &amp; "
        "fr\xC3\xBCh</body><delay xmlns='urn:xmpp:delay' stamp='2020-01-01T00:00:00Z'/></message>";
    // One byte at a time cuts through tags, the &amp; entity and both two-byte characters. Pieces
    // of seven put the cuts elsewhere, so the parser has to carry its state over different
    // boundaries.
    c->sendSplit(xml, 1);
    c->sendSplit(xml, 7);
    ASSERT_TRUE(recorder->waitFor("message", 2));
    for (auto& m : recorder->messages) {
        EXPECT_TRUE(XmlEquals(*m, "<message xmlns='jabber:client' from='bob@localhost/x' "
                                  "type='chat' id='s1'><body>sp\xC3\xA4t &amp; fr\xC3\xBCh</body>"
                                  "<delay xmlns='urn:xmpp:delay' "
                                  "stamp='2020-01-01T00:00:00Z'/></message>"));
    }
}

TEST_F(StreamTest, HostileInputBeforeTlsEndsTheStreamWithAStreamError) {
    // Bytes sent right after a valid stream header, and the stream error condition they must draw.
    struct Case {
        const char* name;
        std::string bytes;
        const char* condition;
    } cases[] = {
        {"invalid xml:id, then an attribute", "<m xml:id='' x='1'>", "not-well-formed"},
        {"attribute bomb", "<m" + [] {
             std::string a;
             // Builds a0='1' a1='1' and so on up to a19999. The tag is never closed, so the limit
             // has to act while attributes are still coming in, not once the element is complete.
             for (int i = 0; i < 20000; ++i) a += " a" + std::to_string(i) + "='1'";
             return a;
         }(), "policy-violation"},
    };
    int n = 0;
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = connect();
        c->readStreamHeader();
        // In the server's stream header itself: before STARTTLS, anyone on the path can send it.
        c->send("<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                "xmlns:stream='http://etherx.jabber.org/streams' id='x' version='1.0'>");
        c->send(tc.bytes);
        // The client still tells the server why before it closes, although it can no longer make
        // sense of the input.
        auto error = c->readElementNamed("error");
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->hasChild(tc.condition, ns::kStreamErrors));
        EXPECT_TRUE(c->waitForClose());
        // The recorder is shared by the cases, so the wait names the running total of disconnects.
        ASSERT_TRUE(recorder->waitFor("disconnect", ++n));
        EXPECT_EQ(recorder->disconnectError->code, errors::kMalformedStream);
    }
}

TEST_F(StreamTest, CallSignallingNamespaceReachesTheListeners) {
    authenticateOnConnect();
    auto c = connect();
    ASSERT_TRUE(c->negotiate());
    ASSERT_TRUE(recorder->waitFor("authenticated"));
    c->send("<iq type='set' id='j1' from='bob@localhost/x'><jingle "
            "xmlns='xmlns=urn:xmpp:jingle:1' action='session-initiate' sid='s1'/></iq>");
    ASSERT_TRUE(recorder->waitFor("iq"));
    // The namespace is matched letter by letter, with the literal "xmlns=" inside its value, and
    // is passed on without being corrected.
    EXPECT_TRUE(recorder->iqs[0]->child("jingle", "xmlns=urn:xmpp:jingle:1"));
    EXPECT_TRUE(stream->isConnected());
}

TEST_F(StreamTest, SensitiveStanzasReachTheServerButNeverTheLog) {
    // Installed before this test's stream does anything, removed after it is gone.
    std::ostringstream logged;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
    auto& logger = log();
    // The logger outlives this test, so its level is kept to be put back at the end.
    const auto level = logger.level();
    // The sink writes into a local string stream, so it has to come off the logger again before
    // this function returns.
    logger.sinks().push_back(sink);
    logger.set_level(spdlog::level::debug);

    authenticateOnConnect();
    auto c = connect();
    ASSERT_TRUE(c->negotiate());
    ASSERT_TRUE(recorder->waitFor("authenticated"));
    auto query = Element::make("query", ns::kRegister);
    query->addChild("username", {}, "alice");
    query->addChild("password", {}, "n3w-s3cret");
    stream->sendSensitive(stanza::makeIq("set", "localhost", "pw1", query));
    stream->send(stanza::makeMessage("chat", "bob@localhost", "m1"));
    // The server gets the password unchanged: being sensitive affects only what is logged. Reading
    // pw1 before m1 also shows that both kinds of send keep their order.
    EXPECT_EQ(c->readElement()->child("query")->childText("password"), "n3w-s3cret");
    EXPECT_EQ(c->readElement()->attributeOr("id"), "m1");
    stream->disconnect();
    // Waits for the end of the connection so that its log output is written before the sink is
    // removed and the text is read.
    ASSERT_TRUE(recorder->waitFor("disconnect"));

    logger.set_level(level);
    logger.sinks().pop_back();
    const std::string text = logged.str();
    // The absence of the secret means something only together with the next check, which shows
    // that the sink did capture stanzas.
    EXPECT_EQ(text.find("n3w-s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find("id=\"m1\""), std::string::npos) << text;  // ordinary stanzas are logged
}

TEST_F(StreamTest, UnhandledRequestGetsServiceUnavailable) {
    authenticateOnConnect();
    auto c = connect();
    ASSERT_TRUE(c->negotiate());
    ASSERT_TRUE(recorder->waitFor("authenticated"));
    // The recorder's didReceiveIq returns false, meaning not handled. With no listener claiming
    // the request, the stream answers it, keeping the id and addressing the reply to the sender.
    c->send("<iq type='get' id='q1' from='bob@localhost/x'><query xmlns='urn:unknown'/></iq>");
    auto reply = c->readElement();
    EXPECT_EQ(reply->attributeOr("type"), "error");
    EXPECT_EQ(reply->attributeOr("id"), "q1");
    EXPECT_EQ(reply->attributeOr("to"), "bob@localhost/x");
    EXPECT_TRUE(reply->child("error")->hasChild("service-unavailable", ns::kStanzaErrors));
}

// A room's occupant whose nickname prepares to nothing (or fails its profile) has no address:
// such a stanza names no sender, so no listener may act on it and nothing answers it.
TEST_F(StreamTest, AStanzaWhoseSenderCannotBeReadReachesNoListener) {
    authenticateOnConnect();
    auto c = connect();
    ASSERT_TRUE(c->negotiate());
    ASSERT_TRUE(recorder->waitFor("authenticated"));
    // The address ends in a slash with an empty resource behind it.
    c->send(
        "<message from='room@conference.localhost/' type='groupchat' id='m1'><body>a</body>"
        "</message>");
    // The character reference puts a tab into the nickname, which the resource's profile forbids.
    c->send(
        "<message from='room@conference.localhost/a&#9;b' type='groupchat' id='m2'>"
        "<body>b</body></message>");
    // A request from a readable sender would be answered with service-unavailable, so this one
    // also tests that no reply is sent to an address that cannot be read.
    c->send("<iq type='get' id='q1' from='bob@localhost/'><query xmlns='urn:unknown'/></iq>");
    c->send(
        "<message from='room@conference.localhost/bob' type='groupchat' id='m4'><body>d</body>"
        "</message>");
    c->send("<iq type='get' id='q2' from='bob@localhost/x'><query xmlns='urn:unknown'/></iq>");
    // Stanzas are handled in order, so once the readable message has arrived, the unreadable ones
    // before it have been dealt with.
    ASSERT_TRUE(recorder->waitFor("message"));
    // The first element the server reads answers q2. Had q1 been answered, its reply would have
    // come earlier.
    EXPECT_EQ(c->readElement()->attributeOr("id"), "q2");
    EXPECT_EQ(recorder->count("message"), 1);
    EXPECT_EQ(recorder->messages[0]->attributeOr("id"), "m4");
    EXPECT_EQ(recorder->count("iq"), 1);
    EXPECT_TRUE(stream->isConnected());
}

TEST_F(StreamTest, InBandRegistration) {
    recorder->onConnect = [](Stream& s) {
        Error err;
        EXPECT_TRUE(s.supportsInBandRegistration());
        EXPECT_TRUE(s.registerWithPassword("pw1", &err)) << err.description;
    };
    NegotiationOptions o;
    o.offerRegistration = true;
    auto c = connect();
    c->negotiateUntilConnected(o);
    auto iq = c->readElement();
    // The stream picks the id itself, so the expected text borrows it from the element read. The
    // user name comes from the local part of the stream's own JID.
    EXPECT_TRUE(XmlEquals(*iq, "<iq xmlns='jabber:client' type='set' id='" +
                                   iq->attributeOr("id") +
                                   "'><query xmlns='jabber:iq:register'><username>alice</username>"
                                   "<password>pw1</password></query></iq>"));
    // The reply is recognised by its id, so the script echoes the one it was sent.
    c->send("<iq type='error' id='" + iq->attributeOr("id") +
            "'><error code='409' type='cancel'><conflict "
            "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
    ASSERT_TRUE(recorder->waitFor("notRegistered"));
    EXPECT_TRUE(recorder->registerError->child("error")->hasChild("conflict"));
    EXPECT_TRUE(stream->isConnected());
    // A refused registration leaves the stream connected, so a second attempt is accepted on the
    // same connection.
    EXPECT_TRUE(stream->registerWithPassword("pw1"));
    auto iq2 = c->readElement();
    c->send("<iq type='result' id='" + iq2->attributeOr("id") + "'/>");
    EXPECT_TRUE(recorder->waitFor("registered"));
}

TEST_F(StreamTest, SendingWhileDisconnectedFailsAndDisconnectAfterSendingFlushes) {
    stream->send(stanza::makeMessage("chat", "bob@localhost", "x"));
    // Sending without a connection does not throw; the failure reaches the listeners as an event.
    EXPECT_TRUE(recorder->waitFor("failToSend"));

    authenticateOnConnect();
    auto c = connect();
    ASSERT_TRUE(c->negotiate());
    ASSERT_TRUE(recorder->waitFor("authenticated"));
    auto m = stanza::makeMessage("chat", "bob@localhost", "last");
    m->addChild("body", {}, "bye");
    stream->send(m);
    // Called right behind the send, without waiting. The message and then the closing stream tag
    // must still go out before the socket closes.
    stream->disconnectAfterSending();
    EXPECT_EQ(c->readElement()->attributeOr("id"), "last");
    EXPECT_TRUE(c->waitForClose());
    EXPECT_NE(c->received().find("</stream:stream>"), std::string::npos);
    ASSERT_TRUE(recorder->waitFor("disconnect"));
    EXPECT_FALSE(recorder->disconnectError);  // asked for: no error
}

// A reversible stand-in for a compressor, so the wire shows whether bytes went through it.
class XorCompression : public StreamCompression {
public:
    // Returning null means there is nothing to ask for, which is the case when the server's
    // features do not offer compression.
    ElementPtr requestFor(const Element& features) override {
        if (!features.hasChild("compression", ns::kCompressFeature)) return nullptr;
        auto c = Element::make("compress", ns::kCompressProtocol);
        c->addChild("method", {}, "zlib");
        return c;
    }
    bool handleResponse(const Element& e) override {
        return e.localName() == "compressed" && e.xmlns() == ns::kCompressProtocol;
    }
    // XOR with a fixed byte undoes itself, so one function serves both directions: '<' is 0x3c,
    // becomes 0x66 on the wire, and 0x66 ^ 0x5a gives 0x3c again.
    std::optional<std::string> compress(std::string_view d) override { return flip(d); }
    std::optional<std::string> decompress(std::string_view d) override { return flip(d); }
    void reset() override { ++resets; }
    static std::string flip(std::string_view d) {
        std::string out(d);
        for (auto& ch : out) ch = static_cast<char>(ch ^ 0x5a);
        return out;
    }
    // Atomic because the stream calls reset() on its own queue while the test thread reads the
    // count.
    std::atomic<int> resets{0};
};

TEST_F(StreamTest, CompressionHookNegotiatesRestartsAndWrapsTraffic) {
    auto compression = std::make_shared<XorCompression>();
    stream->setCompression(compression);
    // The features below offer no TLS, and PLAIN would otherwise be refused.
    stream->setAllowsAuthenticationWithoutTls(true);
    authenticateOnConnect();
    auto c = connect();
    c->readStreamHeader();
    c->sendStreamHeader();
    c->sendFeatures(
        "<compression xmlns='http://jabber.org/features/compress'><method>zlib</method>"
        "</compression><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
        "<mechanism>PLAIN</mechanism></mechanisms>");
    EXPECT_TRUE(XmlEquals(*c->readElement(),
                          "<compress xmlns='http://jabber.org/protocol/compress'>"
                          "<method>zlib</method></compress>"));
    c->send("<compressed xmlns='http://jabber.org/protocol/compress'/>");
    // Set only after the compressed element has gone out in the clear. From here on both
    // directions are transformed, starting with the client's new stream header.
    c->setTransforms(XorCompression::flip, XorCompression::flip);
    // The stream starts over with a second header, which a parser still inside the first document
    // could not accept as one.
    c->resetParser();
    auto sentBefore = stream->numberOfBytesSent();
    c->readStreamHeader();  // the restarted header arrives transformed
    c->sendStreamHeader();
    // Compression is no longer offered, so the client goes straight on to authentication.
    c->sendFeatures("<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                    "<mechanism>PLAIN</mechanism></mechanisms>");
    ASSERT_TRUE(c->serveSasl("alice", "secret"));
    NegotiationOptions o;
    c->serveBind(o);
    ASSERT_TRUE(recorder->waitFor("authenticated"));
    EXPECT_GT(stream->numberOfBytesSent(), sentBefore);
    stream->disconnect();
    ASSERT_TRUE(recorder->waitFor("disconnect"));
    EXPECT_GE(compression->resets.load(), 1);

    // The next connection starts uncompressed again.
    recorder->onConnect = nullptr;
    auto c2 = connect();
    // This connection has no transforms set on the server's side, so a header that reads correctly
    // must have been sent plain.
    auto header = c2->readStreamHeader();
    EXPECT_EQ(header->name(), "stream:stream");
}

TEST_F(StreamTest, ConnectTimeoutOnTheDispatchClock) {
    // Created before connect(), so that the time-out is scheduled on the virtual clock.
    platform::dispatch::ScopedVirtualClock clock;
    Error err;
    ASSERT_TRUE(stream->connect(30s, &err));
    auto c = server.accept();
    ASSERT_TRUE(c);
    c->readStreamHeader();  // and never answer
    clock->advance(29s);
    EXPECT_FALSE(stream->isDisconnected());
    // 29 s + 1 s reaches the 30 s limit exactly, while one second earlier the attempt was still
    // running.
    clock->advance(1s);
    ASSERT_TRUE(recorder->waitFor("disconnect"));
    EXPECT_EQ(recorder->count("timeout"), 1);
    EXPECT_EQ(recorder->disconnectError->code, errors::kConnectTimeout);
}

TEST_F(StreamTest, KeepAliveWritesASpaceWhenIdle) {
    platform::dispatch::ScopedVirtualClock clock;
    stream->setKeepAliveInterval(220s);
    authenticateOnConnect();
    auto c = connect();
    ASSERT_TRUE(c->negotiate());
    ASSERT_TRUE(recorder->waitFor("authenticated"));
    clock->advance(219s);
    // 219 s + 1 s is the 220 s of idleness set above. The raw read must give exactly one space, so
    // an early extra one would show as well.
    clock->advance(1s);
    EXPECT_EQ(c->readRaw(), " ");
}

TEST_F(StreamTest, ReconnectAfterAnAccidentalDropOnTheVirtualClock) {
    platform::dispatch::ScopedVirtualClock clock;
    auto reconnect = std::make_shared<Reconnect>();
    ASSERT_TRUE(reconnect->activate(stream));
    authenticateOnConnect();
    auto c = connect();
    ASSERT_TRUE(c->negotiate());
    ASSERT_TRUE(recorder->waitFor("authenticated"));

    c->drop();
    ASSERT_TRUE(recorder->waitFor("disconnect"));
    // Lets the work already queued finish, so that the reconnect module has dealt with the
    // disconnect before it is asked.
    clock->settle();
    EXPECT_TRUE(reconnect->isReconnecting());
    clock->advance(1999ms);
    EXPECT_TRUE(stream->isDisconnected());
    // 1999 ms + 1 ms: the first attempt starts 2 s after the drop and not earlier. No longer being
    // disconnected means that an attempt is under way.
    clock->advance(1ms);
    EXPECT_FALSE(stream->isDisconnected());
    auto c2 = server.accept();
    ASSERT_TRUE(c2);
    c2->drop();  // the attempt fails: the next one comes 20 s later
    ASSERT_TRUE(recorder->waitFor("disconnect", 2));
    clock->advance(19s);
    EXPECT_TRUE(stream->isDisconnected());
    clock->advance(1s);
    EXPECT_FALSE(stream->isDisconnected());
    auto c3 = server.accept();
    ASSERT_TRUE(c3);
    ASSERT_TRUE(c3->negotiate());
    // The recorder's connect callback is still set, so the new connection authenticates without
    // help from the test.
    ASSERT_TRUE(recorder->waitFor("authenticated", 2));
    clock->settle();
    EXPECT_FALSE(reconnect->isReconnecting());

    // A disconnect the program asks for is not undone.
    stream->disconnect();
    // The third disconnect: the drop, the failed attempt, and this one.
    ASSERT_TRUE(recorder->waitFor("disconnect", 3));
    // Well past both the 2 s delay and the 20 s interval, so a retry still scheduled would have
    // run.
    clock->advance(60s);
    EXPECT_TRUE(stream->isDisconnected());
    EXPECT_FALSE(reconnect->isReconnecting());
    reconnect->deactivate();
}

// A server that accepts and then says nothing, at two points of the attempt: each attempt is given
// up after the reconnect module's time-out, whatever the module hears meanwhile (the end of an
// earlier connection, heard late), and the next one succeeds.
TEST_F(StreamTest, ReconnectGivesUpAnAttemptToASilentServer) {
    // Reads the client's auth element and leaves it unanswered, so the attempt stalls after the
    // stream has already reported its connection.
    const auto silentInAuthentication = [](ScriptedConnection& c) {
        c.negotiateUntilConnected();
        c.readElementNamed("auth");
    };
    // stallAfter plays the server up to the point where it falls silent. meanwhile runs after that
    // and does nothing unless a case supplies it.
    struct Case {
        const char* name;
        std::function<void(ScriptedConnection&)> stallAfter;
        std::function<void(Reconnect&, Stream&)> meanwhile = [](Reconnect&, Stream&) {};
    } cases[] = {
        {"silent after accepting", [](ScriptedConnection& c) { c.readStreamHeader(); }},
        {"silent during authentication", silentInAuthentication},
        {"silent during authentication, an earlier end heard late", silentInAuthentication,
         [](Reconnect& r, Stream& s) {
             // Runs on the module's own queue and waits for it to finish, so the late report has
             // been handled before the clock moves.
             r.moduleQueue().sync([&] {
                 r.didDisconnect(s, Error{errors::kStreamDomain, errors::kPingTimeout, "late"});
             });
         }},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        platform::dispatch::ScopedVirtualClock clock;
        // A new recorder for each case starts its counts at zero. The fixture's recorder listens
        // too but has no connect callback, so authentication is started once.
        auto recorder = std::make_shared<Recorder>();
        stream->addDelegate(recorder, delegateQueue);
        auto reconnect = std::make_shared<Reconnect>();
        ASSERT_TRUE(reconnect->activate(stream));
        recorder->onConnect = [](Stream& s) { EXPECT_TRUE(s.authenticate("secret")); };
        auto c = connect();
        ASSERT_TRUE(c->negotiate());
        ASSERT_TRUE(recorder->waitFor("authenticated"));
        c->drop();
        ASSERT_TRUE(recorder->waitFor("disconnect"));
        clock->advance(Reconnect::kDefaultDelay);
        auto silent = server.accept();
        ASSERT_TRUE(silent);
        tc.stallAfter(*silent);
        tc.meanwhile(*reconnect, *stream);
        // The late report must neither shorten nor extend the time-out: one second before it the
        // attempt still runs, and at the full time it ends.
        clock->advance(Reconnect::kDefaultConnectTimeout - 1s);
        EXPECT_FALSE(stream->isDisconnected());
        clock->advance(1s);
        ASSERT_TRUE(recorder->waitFor("disconnect", 2));
        EXPECT_EQ(recorder->disconnectError->code, errors::kConnectTimeout);
        EXPECT_TRUE(silent->waitForClose());
        EXPECT_TRUE(reconnect->isReconnecting());
        // The next attempt falls on the next tick of the interval.
        clock->advance(2 * Reconnect::kDefaultInterval - Reconnect::kDefaultConnectTimeout);
        // The attempt began a full time-out ago, and the last step added two intervals less that
        // time-out, so the clock now stands exactly two intervals after its start.
        auto good = server.accept();
        ASSERT_TRUE(good);
        ASSERT_TRUE(good->negotiate());
        ASSERT_TRUE(recorder->waitFor("authenticated", 2));
        clock->settle();
        EXPECT_FALSE(reconnect->isReconnecting());
        // Detached before the disconnect, and before the next case attaches a module of its own to
        // the same stream.
        reconnect->deactivate();
        stream->disconnect();
        ASSERT_TRUE(recorder->waitFor("disconnect", 3));
        stream->removeDelegate(recorder.get());
    }
}

TEST_F(StreamTest, PingAnswersTheServerAndDropsAConnectionThatFallsSilent) {
    platform::dispatch::ScopedVirtualClock clock;
    auto ping = std::make_shared<Ping>();
    ASSERT_TRUE(ping->activate(stream));
    auto reconnect = std::make_shared<Reconnect>();
    ASSERT_TRUE(reconnect->activate(stream));
    authenticateOnConnect();
    auto c = connect();
    ASSERT_TRUE(c->negotiate());
    ASSERT_TRUE(recorder->waitFor("authenticated"));
    // Lets the modules finish reacting to the authentication, so their timers are set before the
    // clock is moved.
    clock->settle();

    // The server's ping is answered.
    c->send("<iq type='get' id='sp1' from='localhost'><ping xmlns='urn:xmpp:ping'/></iq>");
    EXPECT_TRUE(XmlEquals(*c->readElement(),
                          "<iq xmlns='jabber:client' type='result' id='sp1' to='localhost'/>"));
    clock->settle();

    // An interval without a byte from the server brings a ping, and its answer keeps the
    // connection.
    clock->advance(Ping::kDefaultInterval - 1s);
    clock->advance(1s);
    auto request = c->readElement();
    ASSERT_TRUE(request->child("ping", ns::kPing));
    EXPECT_EQ(request->attributeOr("to"), "localhost");
    EXPECT_EQ(request->attributeOr("type"), "get");
    // Carries the id of the client's ping, by which the answer is matched to it.
    c->send("<iq type='result' id='" + request->attributeOr("id") + "' from='localhost'/>");
    // The second iq counted: the first was the server's own ping. Waiting for it ensures the
    // answer has arrived before the clock runs past the time-out.
    ASSERT_TRUE(recorder->waitFor("iq", 2));
    clock->advance(Ping::kDefaultTimeout);
    EXPECT_TRUE(stream->isConnected());

    // Half a stanza arrives, then nothing (a relay that stalls mid-stanza): the quiet interval
    // counts from those bytes, and the unanswered ping drops the connection.
    const auto before = stream->numberOfBytesReceived();
    // An unfinished stanza reaches no listener, so the loop below watches the byte counter to
    // learn when it has arrived.
    c->send("<message from='localhost' id='half'><bo");
    // Measured in real time, because the virtual clock stands still while the bytes travel.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (stream->numberOfBytesReceived() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_NE(stream->numberOfBytesReceived(), before);
    // Counted from the half stanza: a full interval has to pass again before the next ping goes
    // out.
    clock->advance(Ping::kDefaultInterval - 1s);
    EXPECT_TRUE(stream->isConnected());
    clock->advance(1s);
    ASSERT_TRUE(c->readElement()->child("ping", ns::kPing));
    clock->advance(Ping::kDefaultTimeout - 1s);
    EXPECT_TRUE(stream->isConnected());
    // The ping's whole time-out has now passed without an answer, which ends the connection with
    // the ping's own error code.
    clock->advance(1s);
    ASSERT_TRUE(recorder->waitFor("disconnect"));
    EXPECT_EQ(recorder->disconnectError->code, errors::kPingTimeout);
    clock->settle();
    EXPECT_TRUE(reconnect->isReconnecting());
    // The silence already took the ping's interval and time-out: the new connection is tried at
    // once, within that bound, not after the delay kept for a server that just went away.
    EXPECT_FALSE(stream->isDisconnected());
    auto c2 = server.accept();
    ASSERT_TRUE(c2);
    ASSERT_TRUE(c2->negotiate());
    ASSERT_TRUE(recorder->waitFor("authenticated", 2));
    // Both modules are local to the test while the stream belongs to the fixture, so they are
    // detached before TearDown disconnects it.
    reconnect->deactivate();
    ping->deactivate();
}

}  // namespace
}  // namespace platform::xmpp
