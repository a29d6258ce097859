/*
 * Runs an XMPPManager against a scripted server and checks both ends: what the server receives,
 * and the states and events the manager reports. A typical case calls start(), with configuration
 * overrides where needed, logs in, plays the server's half through accept() and a negotiation,
 * then waits for a named event before reading the state. Delays are measured on a clock that the
 * cases advance themselves, so order matters: the client's work has to settle before time moves
 * on. Events are strings such as "login:1003" whose counts add up over a case, so waiting for a
 * repeat needs the expected total as the second argument.
 */
#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "im/Utility/IMCommon/XMPPManager/XMPPManagerTestSupport.h"
#include "im/core/TLSDKInfoCenter.h"
#include "im/store/TLDBManager.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"
#include "platform/xmpp/Stanza.h"
#include "tests/support/xmpp/ScriptedXmppServer.h"

namespace {

using namespace xmppmanager_testing;

// --- login, states and transitions ---------------------------------------------------------------

TEST_F(XMPPManagerTest, LoginLowerCasesTheJidAndAnnouncesItself) {
    start();
    TLErrorPtr err;
    // The JID goes in with mixed case; the stream's address, the stored login info and the info
    // handed to listeners are all expected in lower case.
    ASSERT_TRUE(manager->loginWithJid("Alice@LOCALHOST", "secret", &err));
    // The state is already LoggingIn when the call returns, without waiting for the server to
    // answer.
    EXPECT_EQ(manager->loginState(), XMPPLoginStateLoggingIn);
    auto c = server.accept();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->negotiate());
    ASSERT_TRUE(events->waitFor("login:ok"));
    EXPECT_EQ(manager->loginState(), XMPPLoginStateLoggedIn);
    EXPECT_TRUE(manager->isConnected());
    EXPECT_TRUE(c->isSecure());
    // The resource appears in the stream's full JID but is stored apart from the bare one in the
    // login info, under "resource".
    EXPECT_EQ(manager->xmppStream()->myJid().full(), "alice@localhost/phone");
    auto info = TLSDKInfoCenter::sharedInstance().loginInfo().snapshot();
    EXPECT_EQ(info["jid"], "alice@localhost");
    EXPECT_EQ(info["resource"], "phone");
    EXPECT_TRUE(info["LastLoginTime"].is_number_integer());
    EXPECT_EQ(events->lastInfo["jid"], "alice@localhost");

    // The block list's module asks for the privacy lists after authentication as well.
    auto version = c->readElementNamed("iq");
    // Skipping the privacy queries in a loop keeps the check independent of how many of them come
    // before the version iq.
    while (version && version->child("query", "jabber:iq:privacy")) {
        version = c->readElementNamed("iq");
    }
    ASSERT_TRUE(version);
    // The client's version goes out as an iq of type result addressed to the domain, although this
    // case sends no version query for it to answer.
    EXPECT_EQ(version->attributeOr("type"), "result");
    EXPECT_EQ(version->attributeOr("to"), "localhost");
    auto q = version->child("query", "jabber:iq:version");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->childText("name"), "talvane");
    // The expected text comes from the same helper the client's version is compared with, so this
    // proves which setting is sent, not the format. CoreHelpers pins the format down: "2.1.4"
    // becomes "2.14".
    EXPECT_EQ(q->childText("version"), XMPPManager::versionText(config->sdkVersion().value_or("")));
    EXPECT_EQ(q->childText("os"), "ios");
    // The presence announces the client's capabilities (the capabilities module adds "c").
    auto presence = c->readElementNamed("presence");
    EXPECT_EQ(presence->childText("status"), "Online");
    EXPECT_TRUE(presence->hasChild("c", "http://jabber.org/protocol/caps"));
    // The two children are the status and the capabilities element, so an added show or priority
    // would fail here.
    EXPECT_EQ(presence->childCount(), 2u);
    EXPECT_EQ(manager->xmppStream()->keepAliveInterval(), 220s);
}

TEST_F(XMPPManagerTest, RefusedPasswordIs1005AndIdle) {
    start();
    TLErrorPtr err;
    ASSERT_TRUE(manager->loginWithJid("alice@localhost", "wrong", &err));
    auto c = server.accept();
    ASSERT_TRUE(c);
    // The server refuses the password, so the negotiation ends without a session and returns
    // false.
    EXPECT_FALSE(c->negotiate());
    ASSERT_TRUE(events->waitFor("login:1005"));
    EXPECT_NE(events->lastError->description().find("failure"), std::string::npos);
    EXPECT_EQ(manager->loginState(), XMPPLoginStateIdle);
    // The refused session's socket is closed by the client, and the server closing its end
    // starts no reconnection.
    EXPECT_TRUE(c->waitForClose());
    c->drop();
    // Moves past the reconnect module's first delay and two further intervals, so an attempt that
    // had been wrongly scheduled would fall due within this time.
    clock->advance(platform::xmpp::Reconnect::kDefaultDelay +
                   2 * platform::xmpp::Reconnect::kDefaultInterval);
    // The half second is waited for in real time, because a connection that should not come can
    // only be ruled out by giving it a chance to arrive.
    EXPECT_FALSE(server.accept(std::chrono::milliseconds(500)));
    EXPECT_EQ(manager->loginState(), XMPPLoginStateIdle);
    // Still one event: the server dropping its end afterwards is not reported as a second failed
    // login.
    EXPECT_EQ(events->count("login:1005"), 1);
}

TEST_F(XMPPManagerTest, NoCredentialsBeforeTlsUnlessAPlainStreamIsAllowed) {
    start({{"TALVANE_USING_SSL", false}});
    NegotiationOptions o;
    // The server offers no TLS, and the configuration above does not ask for it either, so the
    // manager's own rule is what holds the credentials back.
    o.tls = false;
    TLErrorPtr err;
    ASSERT_TRUE(manager->loginWithJid("alice@localhost", "secret", &err));
    auto c = server.accept();
    ASSERT_TRUE(c);
    // Stops once the stream is connected, since a full negotiation would wait for an
    // authentication that must not come.
    c->negotiateUntilConnected(o);
    ASSERT_TRUE(events->waitFor("login:" + std::to_string(6)));  // insecure authentication
    EXPECT_EQ(c->received().find("<auth"), std::string::npos);
    // Unlike a refused password, which leads to Idle, this failure leaves the login under way, and
    // the next loginWithJid is accepted from that state.
    EXPECT_EQ(manager->loginState(), XMPPLoginStateLoggingIn);

    // The second field is what permits a plain stream. With it set, the same server options that
    // were refused above lead to a completed login.
    manager->setStreamSecurity({server.caCert().string(), true});
    ASSERT_TRUE(manager->loginWithJid("alice@localhost", "secret", &err));
    auto c2 = server.accept();
    ASSERT_TRUE(c2);
    ASSERT_TRUE(c2->negotiate(o));
    EXPECT_TRUE(events->waitFor("login:ok"));
}

// The login evaluates the server's certificate itself: a server it must not trust fails the login
// before any credential leaves.
TEST_F(XMPPManagerTest, LoginRefusesUntrustedServerCertificates) {
    auto dir = home.path() / "refusals";
    struct Case {
        const char* name;
        testsupport::TestPki pki;
        // Says whether the manager is given this PKI's authority. The first case withholds it, so
        // the chain cannot be verified; the other two supply it, so that the host name or the
        // expiry date is the one thing left to refuse.
        bool trustTheCa;
    } cases[] = {
        {"unknown authority", testsupport::makeTestPki(dir / "unknown"), false},
        {"wrong host name", testsupport::makeTestPki(dir / "other", {"other.example"}, {}), true},
        {"expired", testsupport::makeTestPki(dir / "expired", {"localhost"}, {}, true), true},
    };
    // Counts the login:1003 events over all cases. The third case waits for the third event,
    // because waiting for just one would be satisfied by the first case's.
    int n = 0;
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A certificate belongs to a server, so each case runs its own and points the manager at
        // that server's port before logging in.
        ScriptedXmppServer other(tc.pki);
        start({{"TALVANE_CHAT_PORT", other.port()}});
        manager->setStreamSecurity({tc.trustTheCa ? tc.pki.caCert.string() : std::string(), false});
        TLErrorPtr err;
        ASSERT_TRUE(manager->loginWithJid("alice@localhost", "secret", &err));
        auto c = other.accept();
        ASSERT_TRUE(c);
        // The opening is played by hand up to the TLS upgrade, because a full negotiation expects
        // the handshake to succeed and here the client must break it off.
        c->readStreamHeader();
        c->sendStreamHeader();
        c->sendFeatures("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
        c->startTls();
        ASSERT_TRUE(events->waitFor("login:1003", ++n));
        EXPECT_NE(events->lastError->description().find("certificate"), std::string::npos);
        EXPECT_TRUE(c->waitForClose());
        // Nothing is left beyond what the steps above have read: neither a new stream header nor
        // an auth element followed the refused handshake.
        EXPECT_EQ(c->received(), "");
        EXPECT_FALSE(manager->isConnected());
    }
}

// One error code reaches the caller in two ways. A name that does not resolve fails after
// loginWithJid has returned true, so the listener alone hears of it; a malformed JID makes the
// call return false, fills in err and tells the listener as well.
TEST_F(XMPPManagerTest, UnreachableServerReports1003Twice) {
    // The .invalid domain is reserved for names that never resolve, so the failure does not depend
    // on the network the tests run in.
    start({{"TALVANE_CHAT_ADDRESS", "chat.invalid"}});
    TLErrorPtr err;
    // The connect starts, then the name does not resolve: reported through the listener.
    ASSERT_TRUE(manager->loginWithJid("alice@localhost", "secret", &err));
    ASSERT_TRUE(events->waitFor("login:1003"));
    // A failed connect does not end the login: the state stays LoggingIn, which
    // NetworkBackDuringLoginConnectsAgain builds on.
    EXPECT_EQ(manager->loginState(), XMPPLoginStateLoggingIn);

    // A JID that cannot be an address does not start at all.
    EXPECT_FALSE(manager->loginWithJid("a b@@", "secret", &err));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->errorCode(), 1003u);
    EXPECT_EQ(err->description(), "server not reachable.");
    EXPECT_TRUE(events->waitFor("login:1003", 2));
}

// The configured name cannot resolve, while the candidate address is the local machine where the
// scripted server listens. An accepted connection therefore proves that the candidate was used.
TEST_F(XMPPManagerTest, DnsFailureFallsBackToTheCandidateAddressOnce) {
    start({{"TALVANE_CHAT_ADDRESS", "chat.invalid"},
           {"TALVANE_ENABLE_IP_ACCESS", true},
           {"TALVANE_CANDIDATE_CHAT_ADDRESS", "127.0.0.1"}});
    TLErrorPtr err;
    ASSERT_TRUE(manager->loginWithJid("alice@localhost", "secret", &err));
    auto c = server.accept();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->negotiate());
    ASSERT_TRUE(events->waitFor("login:ok"));
    settle();
    // The first host's failure stays internal as long as the candidate works; listeners hear of
    // the successful login alone.
    EXPECT_EQ(events->count("login:1003"), 0);
    // Later connects try the configured host first again.
    EXPECT_EQ(manager->xmppStream()->hostName(), "chat.invalid");
}

TEST_F(XMPPManagerTest, FailingCandidateIsReportedInsteadOfLooping) {
    start({{"TALVANE_CHAT_ADDRESS", "chat.invalid"},
           {"TALVANE_ENABLE_IP_ACCESS", true},
           {"TALVANE_CANDIDATE_CHAT_ADDRESS", "other.invalid"}});
    TLErrorPtr err;
    ASSERT_TRUE(manager->loginWithJid("alice@localhost", "secret", &err));
    ASSERT_TRUE(events->waitFor("login:1003"));
    // The host name still shows the candidate, which proves that the error came after both names
    // had been tried. After a successful fallback it is set back to the configured host instead.
    EXPECT_EQ(manager->xmppStream()->hostName(), "other.invalid");
}

TEST_F(XMPPManagerTest, RegistrationOutcomes) {
    start();
    NegotiationOptions o;
    // Registration takes place before any authentication, so the server has to offer it among its
    // stream features.
    o.offerRegistration = true;
    struct Case {
        // The '%' stands where the id of the client's iq goes, which is not known until the
        // request has been read.
        const char* reply;
        const char* event;
        XMPPLoginState state;
    };
    // Success leads to Registered and both refusals to Idle. A conflict, meaning the name is
    // taken, has its own code 1007, while not-acceptable comes out as the general -1.
    const Case cases[] = {
        {"<iq type='result' id='%'/>", "register:ok", XMPPLoginStateRegistered},
        {"<iq type='error' id='%'><error type='cancel'><conflict "
         "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
         "register:1007", XMPPLoginStateIdle},
        {"<iq type='error' id='%'><error type='modify'><not-acceptable "
         "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
         "register:-1", XMPPLoginStateIdle},
    };
    for (const auto& k : cases) {
        TLErrorPtr err;
        ASSERT_TRUE(manager->registerNewJid("Newbie@localhost", "pw", &err));
        EXPECT_EQ(manager->loginState(), XMPPLoginStateRegistering);
        // The stream connects under an anonymous address, since the account does not exist yet.
        // The wanted name travels in the register query instead, lower-cased from "Newbie" to
        // "newbie".
        EXPECT_EQ(manager->xmppStream()->myJid().full(), "anonymous@localhost/phone");
        auto c = server.accept();
        ASSERT_TRUE(c);
        c->negotiateUntilConnected(o);
        auto iq = c->readElement();
        auto q = iq->child("query", "jabber:iq:register");
        ASSERT_TRUE(q);
        EXPECT_EQ(q->childText("username"), "newbie");
        std::string reply = k.reply;
        // An iq reply is matched to its request by id, so the client's own id is copied into the
        // canned answer before it is sent.
        reply.replace(reply.find('%'), 1, iq->attributeOr("id"));
        c->send(reply);
        ASSERT_TRUE(events->waitFor(k.event)) << k.event;
        EXPECT_EQ(manager->loginState(), k.state) << k.event;
        // The server ends this connection before the next case: its close must be seen first,
        // or it reaches the next registration as an accidental disconnect.
        c->drop();
        waitUntilDisconnected();
    }
}

// From a logged-in session, each event and the state it leads to.
TEST_F(XMPPManagerTest, TransitionsFromALoggedInSession) {
    struct Row {
        const char* name;
        // Receives the fixture, to act on the manager or the clock, and the server's end of the
        // session, to act as the server.
        std::function<void(XMPPManagerTest&, ScriptedConnection&)> event;
        XMPPLoginState to;
    };
    const Row rows[] = {
        {"scheduleReconnect", [](auto& t, auto&) { t.manager->scheduleReconnect(); },
         XMPPLoginStateReconnecting},
        {"accidental drop",
         [](auto& t, auto& c) {
             c.drop();
             t.waitUntilDisconnected();
             t.clock->advance(1s);  // before the first attempt
         },
         XMPPLoginStateReconnecting},
        {"network lost",
         [](auto& t, auto&) {
             // The first argument is the network now and the second the one before it. Losing the
             // network changes nothing by itself; the session is renewed when a network comes
             // back, as the next row shows.
             t.manager->didConnectionChanged(TLConnectionTypeNone, TLConnectionTypeWIFI);
         },
         XMPPLoginStateLoggedIn},
        {"network back",
         [](auto& t, auto&) {
             t.manager->didConnectionChanged(TLConnectionTypeWIFI, TLConnectionTypeNone);
         },
         XMPPLoginStateReconnecting},
        {"same network",
         [](auto& t, auto&) {
             t.manager->didConnectionChanged(TLConnectionTypeWIFI, TLConnectionTypeWIFI);
         },
         XMPPLoginStateLoggedIn},
        {"network switch",
         [](auto& t, auto&) {
             t.manager->didConnectionChanged(TLConnectionTypeWWAN, TLConnectionTypeWIFI);
         },
         XMPPLoginStateReconnecting},
        {"conflict",
         [](auto& t, auto& c) {
             c.sendStreamError("conflict", "Replaced by new connection");
             t.events->waitFor("otherDevice");
         },
         XMPPLoginStateIdle},
        {"logoff",
         [](auto& t, auto&) {
             t.manager->logoff();
             // A log-off takes effect 100 ms after it is asked for, so without this step the state
             // would be read too early.
             t.clock->advance(100ms);
         },
         XMPPLoginStateIdle},
    };
    start();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto c = login();
        ASSERT_TRUE(c);
        row.event(*this, *c);
        settle();
        EXPECT_EQ(manager->loginState(), row.to);
        // Several rows leave a session that is still reconnecting. Tearing the stream down keeps
        // its later attempts out of the next row's login.
        manager->teardownStream();
        settle();
    }
}

TEST_F(XMPPManagerTest, ConflictStreamErrors) {
    struct Case {
        const char* condition;
        const char* text;
        const char* event;  // nullptr: nothing special, the session reconnects
    };
    // A session ends for good when the condition is conflict and the text is one of two known
    // ones, compared without regard to case. The last two rows each break one half of that rule
    // and get the ordinary reconnection.
    const Case cases[] = {
        {"conflict", "Replaced by new connection", "otherDevice"},
        {"conflict", "REPLACED BY NEW CONNECTION", "otherDevice"},
        {"conflict", "User removed", "removed"},
        {"conflict", "user REMOVED", "removed"},
        {"conflict", "Something else", nullptr},
        {"policy-violation", "Replaced by new connection", nullptr},
    };
    start();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        int other = events->count("otherDevice"), removed = events->count("removed");
        // Event counts carry over from case to case, so the target is one more than the present
        // count: the second otherDevice row waits for a total of two.
        int expected = k.event ? events->count(k.event) + 1 : 0;
        auto c = login();
        ASSERT_TRUE(c);
        c->sendStreamError(k.condition, k.text);
        if (k.event) {
            ASSERT_TRUE(events->waitFor(k.event, expected));
            settle();
            EXPECT_EQ(manager->loginState(), XMPPLoginStateIdle);
            // The reconnect module was stopped: nothing comes back on its own.
            clock->advance(60s);
            EXPECT_TRUE(manager->isDisconnected());
        } else {
            ASSERT_TRUE(c->waitForClose());
            settle();
            EXPECT_EQ(manager->loginState(), XMPPLoginStateReconnecting);
            EXPECT_EQ(events->count("otherDevice"), other);
            EXPECT_EQ(events->count("removed"), removed);
        }
        manager->teardownStream();
        settle();
    }
}

TEST_F(XMPPManagerTest, NetworkSwitchWhileLoggedInReconnectsAndResends) {
    start();
    auto c = login();
    ASSERT_TRUE(c);
    // A move from Wi-Fi to the mobile network leaves the old connection bound to a network that is
    // gone, so the manager closes it and starts again.
    manager->didConnectionChanged(TLConnectionTypeWWAN, TLConnectionTypeWIFI);
    ASSERT_TRUE(c->waitForClose());
    settle();
    EXPECT_EQ(manager->loginState(), XMPPLoginStateReconnecting);
    auto chat = std::make_shared<XMPPChatdata>();
    chat->setToJid("bob@localhost");
    chat->setChatId("m-1");
    chat->setRawMessage("{\"x\":1}");
    // False says that the message did not go out now, not that it is lost: the next line finds it
    // stored for the account, from where it is sent after the reconnection.
    EXPECT_FALSE(manager->sendMessage(chat));
    EXPECT_EQ(db->loadXMPPChatdatasForAccount("alice@localhost")->size(), 1u);

    // The new connection is due exactly 200 ms after the switch. At 199 ms nothing may have
    // started, and the last millisecond sets it off.
    clock->advance(199ms);
    EXPECT_TRUE(manager->isDisconnected());
    clock->advance(1ms);
    auto c2 = server.accept();
    ASSERT_TRUE(c2);
    ASSERT_TRUE(c2->negotiate());
    ASSERT_TRUE(events->waitFor("didReconnect"));
    // No second sendMessage is made: the stored chat goes out by itself once the session is back,
    // under its original id, which the receipt below refers to.
    auto sent = c2->readElementNamed("message");
    EXPECT_EQ(sent->attributeOr("id"), "m-1");
    EXPECT_EQ(sent->childText("body"), "{\"x\":1}");
    // Kept until the server acknowledges it.
    c2->send(
        "<message from='localhost'><received xmlns='urn:xmpp:receipts'>m-1</received>"
        "<body>m-1</body></message>");
    ASSERT_TRUE(events->waitFor("ack"));
    settle();
    EXPECT_EQ(events->count("willReconnect"), 1);
    EXPECT_EQ(events->count("login:ok"), 1);  // a reconnection is no new login
    EXPECT_TRUE(manager->pendingChats().empty());
    // A load that yields no value counts the same as an empty list here; either way no message is
    // left to resend.
    EXPECT_TRUE(db->loadXMPPChatdatasForAccount("alice@localhost")
                    .value_or(std::vector<std::shared_ptr<XMPPChatdata>>{})
                    .empty());
    // The keep-alive follows the network type at authentication.
    manager->setConnectionTypeProvider([] { return TLConnectionTypeWWAN; });
    EXPECT_EQ(manager->keepAliveIntervalSeconds(), 100);
}

TEST_F(XMPPManagerTest, NetworkSwitchDuringLoginRestartsTheLogin) {
    start();
    TLErrorPtr err;
    ASSERT_TRUE(manager->loginWithJid("alice@localhost", "secret", &err));
    auto c = server.accept();
    ASSERT_TRUE(c);
    // Reading the header first makes sure that the switch hits a login that is already talking to
    // the server, not one that has yet to connect.
    c->readStreamHeader();
    manager->didConnectionChanged(TLConnectionTypeWIFI, TLConnectionTypeWWAN);
    ASSERT_TRUE(c->waitForClose());
    settle();
    EXPECT_EQ(manager->loginState(), XMPPLoginStateLoggingIn);
    // The manager closed this connection itself, so its end must not reach the caller as a failed
    // login.
    EXPECT_EQ(events->count("login:1003"), 0);
    // The same 200 ms pause applies as for a switch in a logged-in session.
    clock->advance(200ms);
    auto c2 = server.accept();
    ASSERT_TRUE(c2);
    ASSERT_TRUE(c2->negotiate());
    ASSERT_TRUE(events->waitFor("login:ok"));
    // The account was never in, so this is still the first login: it ends in login:ok and no
    // reconnection is announced.
    EXPECT_EQ(events->count("willReconnect"), 0);
}

TEST_F(XMPPManagerTest, NetworkBackDuringLoginConnectsAgain) {
    start({{"TALVANE_CHAT_ADDRESS", "chat.invalid"}});
    TLErrorPtr err;
    ASSERT_TRUE(manager->loginWithJid("alice@localhost", "secret", &err));
    ASSERT_TRUE(events->waitFor("login:1003"));
    // Pointing the stream at the real server makes the next attempt able to succeed, so the
    // accepted connection can be put down to the network coming back.
    manager->xmppStream()->setHostName("127.0.0.1");
    // With no network before there is no old connection to wind down, and the clock is not
    // advanced here as it is after a switch.
    manager->didConnectionChanged(TLConnectionTypeWIFI, TLConnectionTypeNone);
    auto c = server.accept();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->negotiate());
    ASSERT_TRUE(events->waitFor("login:ok"));
}

// A connection lost after the stream connected but before the account got in fails the log-in,
// whose caller tries again in its own time: the connection is not brought back besides, which
// would make a second session beside the caller's next attempt.
TEST_F(XMPPManagerTest, AConnectionLostBeforeTheLoginGotInIsNotBroughtBackBesides) {
    start();
    TLErrorPtr err;
    ASSERT_TRUE(manager->loginWithJid("alice@localhost", "secret", &err));
    auto c = server.accept();
    ASSERT_TRUE(c);
    // Stops between the connected stream and the authentication, which is the stretch this case is
    // about.
    c->negotiateUntilConnected();
    c->drop();
    ASSERT_TRUE(events->waitFor("login:1003"));
    settle();
    // Ten steps of 10 s cover 100 s. Checking after each step, instead of after one long jump,
    // also tells when an unwanted connection appeared.
    for (int i = 0; i < 10; ++i) {
        clock->advance(10s);
        EXPECT_FALSE(server.accept(50ms)) << "connected again " << (i + 1) * 10 << " s on";
    }
    EXPECT_EQ(events->count("willReconnect"), 0);
    // Two states are ruled out, and the case leaves open which other one the manager rests in.
    EXPECT_NE(manager->loginState(), XMPPLoginStateReconnecting);
    EXPECT_NE(manager->loginState(), XMPPLoginStateLoggedIn);
}

TEST_F(XMPPManagerTest, TryReconnectOnlyWhenReconnecting) {
    start();
    auto c = login();
    ASSERT_TRUE(c);
    manager->tryReconnect();  // logged in: nothing
    manager->scheduleReconnect();
    ASSERT_TRUE(c->waitForClose());
    settle();
    clock->advance(60s);  // an asked-for disconnect is not undone by the reconnect module
    EXPECT_TRUE(manager->isDisconnected());
    // The state is still Reconnecting although no attempt is pending, and that is when
    // tryReconnect connects, at once and without the clock moving.
    manager->tryReconnect();
    auto c2 = server.accept();
    ASSERT_TRUE(c2);
    ASSERT_TRUE(c2->negotiate());
    ASSERT_TRUE(events->waitFor("didReconnect"));
    EXPECT_EQ(manager->loginState(), XMPPLoginStateLoggedIn);
}

// The server answers a reconnection's authentication with a SASL failure of this condition.
void refuseReconnection(ScriptedConnection& c, const std::string& condition) {
    c.negotiateUntilConnected();
    // The auth element has to be read before the failure is sent, so that the refusal answers a
    // request already made. The condition becomes the name of the child element, such as
    // <not-authorized/>.
    c.readElementNamed("auth");
    c.send("<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><" + condition + "/></failure>");
}

// A server that cannot check the account now refuses for now: the session stays reconnecting
// and tries again later, backed off, until the server accepts it.
TEST_F(XMPPManagerTest, ReconnectionRefusedForNowIsTriedAgainLaterBackedOff) {
    start();
    auto c = login();
    ASSERT_TRUE(c);
    c->drop();
    waitUntilDisconnected();
    // The first attempt after an accidental drop belongs to the reconnect module and comes after
    // its default delay. The refusals below then set the timing.
    clock->advance(platform::xmpp::Reconnect::kDefaultDelay);
    // With a first delay of d, the first refusal is followed by a wait of d and the second by one
    // of 2d.
    auto delay = XMPPManager::kAuthRetryFirstDelay;
    for (int refusal = 0; refusal < 2; ++refusal) {
        SCOPED_TRACE(refusal);
        auto r = server.accept();
        ASSERT_TRUE(r);
        refuseReconnection(*r, "temporary-auth-failure");
        EXPECT_TRUE(r->waitForClose());
        settle();
        EXPECT_EQ(manager->loginState(), XMPPLoginStateReconnecting);
        // Checks the back-off from both sides: nothing connects one millisecond early, and the
        // attempt started by the last millisecond is the one accepted at the top of the next round
        // or after the loop.
        clock->advance(delay - 1ms);
        EXPECT_FALSE(server.accept(500ms));
        clock->advance(1ms);
        delay *= 2;
    }
    auto back = server.accept();
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->negotiate());
    ASSERT_TRUE(events->waitFor("didReconnect"));
    settle();
    EXPECT_EQ(manager->loginState(), XMPPLoginStateLoggedIn);
    // One announcement for each attempt: two that were refused and the one that got in.
    EXPECT_EQ(events->count("willReconnect"), 3);
    EXPECT_EQ(events->count("login:1005"), 0);
    EXPECT_EQ(events->count("lostAuthorization:1005"), 0);
}

// Any other refusal of a reconnection (the password was changed elsewhere, the account was
// disabled) ends the session, and the listeners hear it as such: nobody waits for a login.
TEST_F(XMPPManagerTest, ReconnectionRefusedForGoodEndsTheSession) {
    start();
    // Running total of lost authorizations, since the same event is awaited once per condition.
    int ended = 0;
    for (const std::string condition :
         {"not-authorized", "account-disabled", "credentials-expired"}) {
        SCOPED_TRACE(condition);
        auto c = login();
        ASSERT_TRUE(c);
        c->drop();
        waitUntilDisconnected();
        clock->advance(platform::xmpp::Reconnect::kDefaultDelay);
        auto r = server.accept();
        ASSERT_TRUE(r);
        refuseReconnection(*r, condition);
        ASSERT_TRUE(events->waitFor("lostAuthorization:1005", ++ended));
        EXPECT_TRUE(r->waitForClose());
        settle();
        EXPECT_EQ(manager->loginState(), XMPPLoginStateIdle);
        EXPECT_NE(events->lastError->description().find(condition), std::string::npos);
        // Nothing comes back on its own.
        clock->advance(XMPPManager::kAuthRetryLongestDelay);
        EXPECT_FALSE(server.accept(500ms));
        // The refusal reaches listeners as a lost authorization, never as a failed login, because
        // the login itself had succeeded earlier.
        EXPECT_EQ(events->count("login:1005"), 0);
    }
}

// A log-in made while a log-off waits for its moment keeps its session: the log-off only ends
// the session it was asked for, and its listeners hear of it all the same.
TEST_F(XMPPManagerTest, ALogoffLeavesALoginStartedAfterItAlone) {
    start();
    auto c = login();
    ASSERT_TRUE(c);
    // The log-off is now pending for kLogoffDelay, and the clock stands still while the new login
    // starts, so its delay runs out in the middle of that login.
    manager->logoff();
    TLErrorPtr err;
    ASSERT_TRUE(manager->loginWithJid("alice@localhost", "secret", &err));
    auto again = server.accept();
    ASSERT_TRUE(again);
    clock->advance(XMPPManager::kLogoffDelay);
    ASSERT_TRUE(events->waitFor("logoff"));
    ASSERT_TRUE(again->negotiate());
    // The first login:ok came from login() above, so the new session's is the second.
    ASSERT_TRUE(events->waitFor("login:ok", 2));
    settle();
    EXPECT_EQ(manager->loginState(), XMPPLoginStateLoggedIn);
    // A log-off normally clears the stored password. It has to survive here, because by now it
    // belongs to the newer login.
    EXPECT_EQ(TLSDKInfoCenter::sharedInstance().loginInfo().string("password"), "secret");
    EXPECT_TRUE(manager->isConnected());
}

// A login decided before a log-off (its ticket taken then) is void however late it is asked, and
// one that a log-off voids while it connects sends no credential and reports nothing.
TEST_F(XMPPManagerTest, ALogoffVoidsTheLoginsDecidedBeforeIt) {
    start();
    TLErrorPtr err;
    // The ticket marks when the login was decided. Any later log-off makes it void, so the call
    // below returns false and opens no connection.
    const uint64_t decided = manager->newLoginTicket();
    manager->logoff();
    EXPECT_FALSE(manager->loginWithJid("alice@localhost", "secret", decided, &err));
    EXPECT_FALSE(server.accept(500ms));

    ASSERT_TRUE(
        manager->loginWithJid("alice@localhost", "secret", manager->newLoginTicket(), &err));
    auto c = server.accept();
    ASSERT_TRUE(c);
    // This time the ticket was still good when the login was asked for, and the log-off comes
    // while it connects. The manager therefore has to check again before it authenticates.
    manager->logoff();
    c->negotiateUntilConnected();
    EXPECT_TRUE(c->waitForClose());
    EXPECT_EQ(c->received().find("<auth"), std::string::npos);
    clock->advance(XMPPManager::kLogoffDelay);
    // The clock had not moved since the first log-off, so both log-offs fall due in the same step
    // and each is reported, the first one without any session to end.
    ASSERT_TRUE(events->waitFor("logoff", 2));
    settle();
    EXPECT_EQ(manager->loginState(), XMPPLoginStateIdle);
    EXPECT_EQ(events->count("login:ok"), 0);
    // A login decided after the log-off goes on.
    ASSERT_TRUE(
        manager->loginWithJid("alice@localhost", "secret", manager->newLoginTicket(), &err));
    auto again = server.accept();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->negotiate());
    EXPECT_TRUE(events->waitFor("login:ok"));
}

// The server goes quiet mid-session (a half-open connection), then accepts the first reconnection
// and says nothing: the session notices by itself and is back once the server answers again.
TEST_F(XMPPManagerTest, SilentServerIsDetectedAndTheSessionComesBack) {
    start();
    auto c = login();
    ASSERT_TRUE(c);
    settle();
    // After this long without hearing from the server, the manager sends a ping to find out
    // whether the connection is still alive.
    clock->advance(std::chrono::seconds(manager->livenessIntervalSeconds()));
    auto ping = c->readElementNamed("iq");
    ASSERT_TRUE(ping->child("ping", "urn:xmpp:ping"));
    // The silent server never closes its side: the stream is not done with it until the clock
    // moves on, but the session already counts as coming back once the queues have settled.
    clock->advance(platform::xmpp::Ping::kDefaultTimeout);
    settle();
    EXPECT_EQ(manager->loginState(), XMPPLoginStateReconnecting);

    clock->advance(platform::xmpp::Reconnect::kDefaultDelay);
    auto silent = server.accept();
    ASSERT_TRUE(silent);
    // The server takes the connection and reads the header but never replies. A connected socket
    // is thus not enough, and the connect timeout has to end the attempt.
    silent->readStreamHeader();
    clock->advance(XMPPManager::kLoginConnectTimeout);
    EXPECT_TRUE(silent->waitForClose());

    // The timeout has already used up part of the waiting time. Subtracting it brings the total
    // since the silent attempt began to exactly two reconnect intervals.
    clock->advance(2 * platform::xmpp::Reconnect::kDefaultInterval -
                   XMPPManager::kLoginConnectTimeout);
    auto good = server.accept();
    ASSERT_TRUE(good);
    ASSERT_TRUE(good->negotiate());
    ASSERT_TRUE(events->waitFor("didReconnect"));
    EXPECT_EQ(manager->loginState(), XMPPLoginStateLoggedIn);
    EXPECT_EQ(events->count("login:1003"), 0);
}

TEST_F(XMPPManagerTest, PasswordIsKeptOnlyWhenTheServerAccepts) {
    start();
    auto c = login();
    ASSERT_TRUE(c);
    // A reference to the live login info, so each later read shows what is stored at that moment.
    auto& info = TLSDKInfoCenter::sharedInstance().loginInfo();
    EXPECT_FALSE(manager->changePassword("wrong", "new1"));
    ASSERT_TRUE(events->waitFor("password:ok"));  // told, with no error

    ASSERT_TRUE(manager->changePassword("secret", "new1"));
    auto iq = c->readElementNamed("iq");
    // The request has a fixed id, and the replies below have to carry the same one to be taken as
    // its answer.
    EXPECT_EQ(iq->attributeOr("id"), "keyChangePassword");
    EXPECT_EQ(iq->attributeOr("to"), "localhost");
    EXPECT_EQ(iq->child("query", "jabber:iq:register")->childText("password"), "new1");
    // The new password is on its way but unconfirmed. Storing it now would leave a wrong one
    // behind if the server refused, as it does next.
    EXPECT_EQ(info.string("password"), "secret");
    c->send(
        "<iq type='error' from='localhost' id='keyChangePassword'><error code='406' "
        "type='modify'><not-acceptable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
        "</error></iq>");
    // The number in the event is the code attribute of the server's error element.
    ASSERT_TRUE(events->waitFor("password:406"));
    EXPECT_EQ(info.string("password"), "secret");

    ASSERT_TRUE(manager->changePassword("secret", "new2"));
    c->readElementNamed("iq");
    c->send("<iq type='result' from='localhost' id='keyChangePassword'/>");
    // The second password:ok, because the attempt with the wrong old password has already produced
    // one.
    ASSERT_TRUE(events->waitFor("password:ok", 2));
    EXPECT_EQ(info.string("password"), "new2");
    EXPECT_TRUE(manager->changePassword("x", "new2"));  // already the password
}

TEST_F(XMPPManagerTest, LogoffClearsTheLoginKeysAndTellsListeners) {
    // What a listener finds when it hears of the log-off: a log-in it starts then must not
    // race the log-off's clearing.
    struct AtLogoff : XMPPDelegate {
        XMPPManager* manager = nullptr;
        // Both fields start at values the checks below reject, so a listener that was never called
        // cannot pass. They are atomic because the callback runs on the event queue while the
        // test's thread reads them.
        std::atomic<int> state{-1};
        std::atomic<bool> password{true};
        void xmppDidLogoff() override {
            password = TLSDKInfoCenter::sharedInstance().loginInfo().object("password").has_value();
            state = manager->loginState();
        }
    };
    start();
    auto atLogoff = std::make_shared<AtLogoff>();
    atLogoff->manager = manager.get();
    manager->addDelegate(atLogoff, eventQueue);
    auto c = login();
    ASSERT_TRUE(c);
    auto& info = TLSDKInfoCenter::sharedInstance().loginInfo();
    // Set by hand to show that the log-off removes certain keys, not the whole login info: jid and
    // password go, username stays.
    info.set("username", "alice");
    manager->logoff();
    clock->advance(99ms);
    EXPECT_EQ(events->count("logoff"), 0);
    clock->advance(1ms);
    ASSERT_TRUE(events->waitFor("logoff"));
    settle();
    EXPECT_EQ(atLogoff->state, XMPPLoginStateIdle);
    EXPECT_FALSE(atLogoff->password);
    EXPECT_EQ(manager->loginState(), XMPPLoginStateIdle);
    EXPECT_FALSE(info.object("jid"));
    EXPECT_FALSE(info.object("password"));
    EXPECT_EQ(info.string("username"), "alice");
    EXPECT_TRUE(manager->xmppStream());  // kept until the next login
}

TEST_F(XMPPManagerTest, CoreHelpers) {
    start();
    EXPECT_EQ(XMPPManager::statusText(7), "Online");
    EXPECT_EQ(XMPPManager::statusText(0), "unavailable");
    // The first dot is kept and the later one dropped, so the result reads as a decimal number. A
    // version without dots passes unchanged.
    EXPECT_EQ(XMPPManager::versionText("2.1.4"), "2.14");
    EXPECT_EQ(XMPPManager::versionText("3"), "3");
    EXPECT_EQ(XMPPManager::connectionType2String(2), "WIFI");
    EXPECT_EQ(XMPPManager::connectionType2String(9), "");
    // The type attribute decides: a chat message gives no error even though it carries an error
    // child.
    EXPECT_EQ(XMPPManager::errorWithXMPPMessage(
                  Element::parse("<message type='chat'><error code='1'/></message>")),
              nullptr);
    auto e = XMPPManager::errorWithXMPPMessage(
        Element::parse("<message type='error'><error type='cancel'/></message>"));
    ASSERT_TRUE(e);
    // An error with neither code nor text still yields an object, with code 0 and an empty
    // description, so callers must not read code 0 as success.
    EXPECT_EQ(e->errorCode(), 0u);
    EXPECT_EQ(e->description(), "");
    e = XMPPManager::errorWithXMPPMessage(Element::parse(
        "<message type='error'><error code='403'><text>no</text></error></message>"));
    EXPECT_EQ(e->errorCode(), 403u);
    EXPECT_EQ(e->description(), "no");
    EXPECT_FALSE(manager->hasCallSessions());
    // The old manager is released before start() is called again with the new configuration.
    manager.reset();
    start({{"TALVANE_ENABLE_CALLSERVICE", true}});
    EXPECT_TRUE(manager->hasCallSessions());
    // The whitespace keep-alive, and the quiet time before a ping (a default when none is set).
    for (auto [ping, keepAlive, liveness] :
         {std::tuple{0, -20, 60}, {5, 0, 5}, {30, 100, 30}, {60, 220, 60}}) {
        Json o = {{"TALVANE_PING_INTERVAL_WIFI", ping}};
        manager.reset();
        start(o);
        // In these rows the keep-alive is four times the ping interval less 20: 30 gives 4 * 30 -
        // 20 = 100, and an interval of 0 gives -20, not a default. The liveness interval equals
        // the ping interval, except that 0 falls back to 60.
        EXPECT_EQ(manager->keepAliveIntervalSeconds(), keepAlive);
        EXPECT_EQ(manager->livenessIntervalSeconds(), liveness);
    }
    // Two logins leave one stream with the manager registered once.
    auto c1 = login();
    // Holding on to the first stream keeps it alive past the second login, so it can be compared
    // with its successor and seen to be disconnected.
    auto first = manager->xmppStream();
    auto c2 = login();
    EXPECT_NE(manager->xmppStream(), first);
    EXPECT_TRUE(first->isDisconnected());
}

}  // namespace
