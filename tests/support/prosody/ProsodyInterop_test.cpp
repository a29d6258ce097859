// The XMPP library against a real server: registration, TLS with SCRAM, binding, messages
// between two accounts and the roster.
#include <gtest/gtest.h>

#include "platform/xmpp/Stanza.h"
#include "platform/xmpp/Stream.h"
#include "platform/xmpp/StreamTestSupport.h"
#include "tests/support/prosody/ProsodyServer.h"

namespace {

using namespace platform::xmpp;
using platform::xmpp::testing::Recorder;
using testsupport::ProsodyServer;

// One test user: a client stream and the recorder that is its delegate. The recorder's callbacks
// run on the serial queue while the test runs on its own thread, so its lists are read under its
// mutex.
struct Account {
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<Stream> stream = Stream::create();
    platform::dispatch::Queue queue = platform::dispatch::Queue::serial("interop");

    // The stream connects to loopback whatever the domain is, and trusts the CA file of this one
    // server. The resource "test" is part of the full address that a test compares later.
    Account(const ProsodyServer& server, const std::string& user) {
        stream->setMyJid(*Jid::make(user, server.domain(), "test"));
        stream->setHostName("127.0.0.1");
        stream->setHostPort(server.port());
        TlsSettings tls;
        tls.caFile = server.caCert().string();
        stream->setTlsSettings(tls);
        stream->addDelegate(recorder, queue);
    }
    ~Account() { stream->disconnect(); }

    // Registers in-band on a fresh connection, then logs in on the same stream.
    void registerAndLogIn(const std::string& password) {
        // Set before connect(), because registration has to start as soon as the stream is up. The
        // password is captured by value since the callback runs later, on the queue.
        recorder->onConnect = [password](Stream& s) {
            Error err;
            EXPECT_TRUE(s.registerWithPassword(password, &err)) << err.description;
        };
        ASSERT_TRUE(stream->connect(std::chrono::seconds(20)));
        ASSERT_TRUE(recorder->waitFor("registered")) << "registration failed";
        Error err;
        // Login waits for the "registered" event: until then the account need not exist on the
        // server.
        ASSERT_TRUE(stream->authenticate(password, &err)) << err.description;
        ASSERT_TRUE(recorder->waitFor("authenticated"));
    }

    // Sends `iq` and returns the reply that carries the same id, or null when the recorder's wait
    // gives up. The count is taken before sending, so a reply that comes at once is not missed.
    // With 2 iqs recorded before, it waits for the third; if no recorded id matches, it waits for
    // the fourth, and so on.
    ElementPtr request(const ElementPtr& iq) {
        int before = recorder->count("iq");
        auto id = iq->attributeOr("id");
        stream->send(iq);
        for (int n = before + 1; recorder->waitFor("iq", n); ++n) {
            std::lock_guard l(recorder->m);
            for (auto& r : recorder->iqs) {
                if (r->attributeOr("id") == id) return r;
            }
        }
        return nullptr;
    }
};

TEST(ProsodyInterop, RegisterLogInExchangeMessagesAndReadTheRoster) {
    if (!ProsodyServer::available()) GTEST_SKIP() << "prosody is not installed";
    ProsodyServer server;
    Account alice(server, "alice");
    Account bob(server, "bob");
    alice.registerAndLogIn("alice-pw");
    bob.registerAndLogIn("bob-pw");
    EXPECT_TRUE(alice.stream->isSecure());
    EXPECT_EQ(alice.stream->myJid().full(), "alice@" + server.domain() + "/test");

    bob.stream->send(stanza::makePresence());
    // The server answers presence with bob's own presence: wait until it is online there.
    auto ping = stanza::makeIq("get", server.domain(), Stream::generateUuid());
    // The server handles the stanzas of one stream in order, so a reply to this ping shows that
    // the presence before it was dealt with. Without presence, a message to bob's bare address
    // would have no online resource to go to.
    ping->addChild("ping", "urn:xmpp:ping");
    ASSERT_TRUE(bob.request(ping));

    auto m = stanza::makeMessage("chat", "bob@" + server.domain(), Stream::generateUuid());
    // Quotes and two three-byte UTF-8 characters, so that escaping and encoding are both tested on
    // the way through the server.
    m->addChild("body", {}, "{\"hello\":\"\xE4\xBD\xA0\xE5\xA5\xBD\"}");
    alice.stream->send(m);
    ASSERT_TRUE(bob.recorder->waitFor("message")) << server.log();
    {
        std::lock_guard l(bob.recorder->m);
        auto& got = bob.recorder->messages.front();
        EXPECT_EQ(stanza::from(*got)->bare(), "alice@" + server.domain());
        EXPECT_EQ(stanza::body(*got), "{\"hello\":\"\xE4\xBD\xA0\xE5\xA5\xBD\"}");
    }

    // No recipient: a roster request goes to the sender's own account.
    auto set = stanza::makeIq("set", {}, Stream::generateUuid());
    auto item = set->addChild("query", ns::kRoster)->addChild("item");
    item->setAttribute("jid", "bob@" + server.domain());
    item->addChild("group", {}, "friends");
    auto setReply = alice.request(set);
    ASSERT_TRUE(setReply);
    EXPECT_EQ(stanza::type(*setReply), "result");

    auto get = stanza::makeIq("get", {}, Stream::generateUuid());
    get->addChild("query", ns::kRoster);
    auto roster = alice.request(get);
    ASSERT_TRUE(roster);
    auto items = roster->child("query", ns::kRoster)->children("item");
    // Exactly one, since the server's data folder and the account are new in this test.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->attributeOr("jid"), "bob@" + server.domain());
    EXPECT_EQ(items[0]->childText("group"), "friends");
}

TEST(ProsodyInterop, WrongPasswordIsRefused) {
    if (!ProsodyServer::available()) GTEST_SKIP() << "prosody is not installed";
    ProsodyServer server;
    Account carol(server, "carol");
    carol.registerAndLogIn("right");
    carol.stream->disconnect();
    ASSERT_TRUE(carol.recorder->waitFor("disconnect"));
    // Replaced after the disconnect was seen, so that the next connection does not run the
    // registering callback again. The account exists by now with the password "right", which
    // leaves the password as the reason for the refusal.
    carol.recorder->onConnect = [](Stream& s) { s.authenticate("wrong"); };
    ASSERT_TRUE(carol.stream->connectWithoutTimeout());
    ASSERT_TRUE(carol.recorder->waitFor("notAuthenticated"));
    EXPECT_TRUE(carol.recorder->authError->hasChild("not-authorized"));
}

}  // namespace
