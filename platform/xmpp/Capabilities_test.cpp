#include "platform/xmpp/Capabilities.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/dispatch/Clock.h"
#include "platform/xmpp/Stanza.h"
#include "platform/xmpp/StreamTestSupport.h"
#include "tests/support/xmpp/ScriptedXmppServer.h"

namespace platform::xmpp {
namespace {

using testing::Recorder;
using testsupport::ScriptedConnection;
using testsupport::ScriptedXmppServer;
using testsupport::XmlEquals;
using namespace std::chrono_literals;

// The two worked examples of the capabilities protocol.
constexpr const char* kSimple =
    "<query xmlns='http://jabber.org/protocol/disco#info'>"
    "<identity category='client' name='Exodus 0.9.1' type='pc'/>"
    "<feature var='http://jabber.org/protocol/caps'/>"
    "<feature var='http://jabber.org/protocol/disco#info'/>"
    "<feature var='http://jabber.org/protocol/disco#items'/>"
    "<feature var='http://jabber.org/protocol/muc'/></query>";
constexpr const char* kSimpleVer = "QgayPKawpkPSDYmwT/WM94uAlu0=";

constexpr const char* kComplexBody =
    "<identity xml:lang='en' category='client' name='Psi 0.11' type='pc'/>"
    "<identity xml:lang='el' category='client' name='\xCE\xA8 0.11' type='pc'/>"
    "<feature var='http://jabber.org/protocol/caps'/>"
    "<feature var='http://jabber.org/protocol/disco#info'/>"
    "<feature var='http://jabber.org/protocol/disco#items'/>"
    "<feature var='http://jabber.org/protocol/muc'/>"
    "<x xmlns='jabber:x:data' type='result'>"
    "<field var='FORM_TYPE' type='hidden'><value>urn:xmpp:dataforms:softwareinfo</value></field>"
    "<field var='ip_version'><value>ipv6</value><value>ipv4</value></field>"
    "<field var='os'><value>Mac</value></field>"
    "<field var='os_version'><value>10.5.1</value></field>"
    "<field var='software'><value>Psi</value></field>"
    "<field var='software_version'><value>0.11</value></field></x>";
constexpr const char* kComplexVer = "q07IKJEyjvHSyhy//CH0CxmKi8w=";

std::string infoQuery(const std::string& inner) {
    return "<query xmlns='http://jabber.org/protocol/disco#info'>" + inner + "</query>";
}

TEST(CapabilitiesHash, ExampleVectorsAndIllFormedQueries) {
    const std::string feature = "<feature var='f'/>";
    const std::string form =
        "<x xmlns='jabber:x:data' type='result'>"
        "<field var='FORM_TYPE' type='hidden'><value>urn:t</value></field>"
        "<field var='a'><value>1</value></field></x>";
    struct Case {
        const char* name;
        std::string query;
        std::optional<std::string> ver;
    } cases[] = {
        {"simple", kSimple, kSimpleVer},
        {"complex, elements in any order", infoQuery(kComplexBody), kComplexVer},
        {"duplicate feature", infoQuery(feature + feature), std::nullopt},
        {"duplicate identity",
         infoQuery("<identity category='c' type='t'/><identity category='c' type='t'/>"),
         std::nullopt},
        {"two forms of one type", infoQuery(form + form), std::nullopt},
        {"form type with two values",
         infoQuery("<x xmlns='jabber:x:data'><field var='FORM_TYPE' type='hidden'>"
                   "<value>a</value><value>b</value></field></x>"),
         std::nullopt},
    };
    for (auto& c : cases) {
        auto q = Element::parse(c.query);
        ASSERT_TRUE(q) << c.name;
        EXPECT_EQ(Capabilities::hashCapabilities(*q, "sha-1"), c.ver) << c.name;
    }

    // A form whose FORM_TYPE is not hidden does not count; nor does one without FORM_TYPE.
    auto plain = Element::parse(infoQuery(feature));
    auto visible =
        Element::parse(infoQuery(
            feature + "<x xmlns='jabber:x:data'><field var='FORM_TYPE'><value>urn:t</value></field>"
                      "</x><x xmlns='jabber:x:data'><field var='a'><value>1</value></field></x>"));
    EXPECT_EQ(Capabilities::hashCapabilities(*visible, "sha-1"),
              Capabilities::hashCapabilities(*plain, "sha-1"));
    EXPECT_EQ(Capabilities::verificationString(*plain), "f<");
    EXPECT_EQ(Capabilities::hashCapabilities(*plain, "sha-256")->size(), 44u);
    EXPECT_EQ(Capabilities::hashCapabilities(*plain, "crc-32"), std::nullopt);
}

class Discoveries : public CapabilitiesDelegate {
  public:
    void collectingMyCapabilities(Capabilities&, Element& query) override {
        query.addChild("feature")->setAttribute("var", "http://jabber.org/protocol/muc");
    }
    void didDiscoverCapabilities(Capabilities&, const ElementPtr& query, const Jid& jid) override {
        {
            std::lock_guard l(m);
            found.emplace_back(jid.full(), query);
        }
        cv.notify_all();
    }
    bool waitFor(std::size_t n) {
        std::unique_lock l(m);
        return cv.wait_for(l, 10s, [&] { return found.size() >= n; });
    }
    std::size_t count() {
        std::lock_guard l(m);
        return found.size();
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::string, ElementPtr>> found;
};

std::filesystem::path tempDir() {
    auto d =
        std::filesystem::temp_directory_path() / ("xmpp-caps-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
}

class CapabilitiesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        stream = testing::streamToLocalServer(server.port(), server.caCert());
        stream->addDelegate(recorder, queue);
        recorder->onConnect = [](Stream& s) { s.authenticate("secret"); };
        caps->addDelegate(discoveries, queue);
        ASSERT_TRUE(caps->activate(stream));
    }
    void TearDown() override {
        caps->deactivate();
        stream->disconnect();
        recorder->waitFor("disconnect", 1, 2s);
    }
    void login() {
        ASSERT_TRUE(stream->connectWithoutTimeout());
        c = server.accept();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->negotiate());
        ASSERT_TRUE(recorder->waitFor("authenticated"));
    }
    void presenceFrom(const std::string& jid, const std::string& ver) {
        c->send("<presence from='" + jid +
                "'><c xmlns='http://jabber.org/protocol/caps' "
                "hash='sha-1' node='urn:peer' ver='" +
                ver + "'/></presence>");
    }
    // The client's next element must be a disco#info query to `jid` for the peer's node.
    ElementPtr expectQueryTo(const std::string& jid, const std::string& ver) {
        auto iq = c->readElement();
        EXPECT_EQ(iq->attributeOr("to"), jid) << iq->compactString();
        auto q = iq->child("query", ns::kDiscoInfo);
        EXPECT_TRUE(q && q->attributeOr("node") == "urn:peer#" + ver) << iq->compactString();
        return iq;
    }
    void answer(const ElementPtr& iq, const std::string& query) {
        c->send("<iq type='result' id='" + iq->attributeOr("id") + "' from='" +
                iq->attributeOr("to") + "'>" + query + "</iq>");
    }
    // Proves that the client sent nothing else before: a marker goes out and is read next.
    void expectNothingSent() {
        stream->send(stanza::makeMessage("chat", "marker@localhost"));
        EXPECT_EQ(c->readElement()->localName(), "message");
    }

    ScriptedXmppServer server{tempDir()};
    platform::dispatch::Queue queue = platform::dispatch::Queue::serial("test.caps");
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<Discoveries> discoveries = std::make_shared<Discoveries>();
    std::shared_ptr<MemoryCapabilitiesStorage> storage =
        std::make_shared<MemoryCapabilitiesStorage>();
    std::shared_ptr<Stream> stream;
    std::shared_ptr<Capabilities> caps = std::make_shared<Capabilities>(storage);
    std::unique_ptr<ScriptedConnection> c;
};

TEST_F(CapabilitiesTest, AnnouncesOwnCapabilitiesAndAnswersQueriesForThem) {
    caps->setNode("urn:me");
    login();
    auto expected =
        Element::parse(infoQuery("<identity category='client' type='phone'/>"
                                 "<feature var='http://jabber.org/protocol/disco#info'/>"
                                 "<feature var='http://jabber.org/protocol/caps'/>"
                                 "<feature var='http://jabber.org/protocol/muc'/>"));
    auto ver = *Capabilities::hashCapabilities(*expected, "sha-1");

    stream->send(stanza::makePresence());
    EXPECT_TRUE(XmlEquals(*c->readElement(),
                          "<presence xmlns='jabber:client'><c xmlns='http://jabber.org/protocol/"
                          "caps' hash='sha-1' node='urn:me' ver='" +
                              ver + "'/></presence>"));
    stream->send(stanza::makePresence("unavailable"));
    EXPECT_FALSE(c->readElement()->hasChild("c"));

    c->send("<iq type='get' id='q1' from='bob@localhost/x'><query xmlns='" +
            std::string(ns::kDiscoInfo) + "' node='urn:me#" + ver + "'/></iq>");
    auto result = c->readElement();
    EXPECT_EQ(stanza::type(*result), "result");
    EXPECT_EQ(result->attributeOr("to"), "bob@localhost/x");
    auto q = result->child("query", ns::kDiscoInfo);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->attributeOr("node"), "urn:me#" + ver);
    EXPECT_EQ(Capabilities::hashCapabilities(*q, "sha-1"), ver);

    // A node that is not ours is left to others (here: nobody, so the stream refuses it).
    c->send("<iq type='get' id='q2' from='bob@localhost/x'><query xmlns='" +
            std::string(ns::kDiscoInfo) + "' node='urn:me#other'/></iq>");
    EXPECT_EQ(stanza::type(*c->readElement()), "error");
}

TEST_F(CapabilitiesTest, FetchesAnUnknownHashOnceAndCachesItByHash) {
    login();
    presenceFrom("bob@localhost/a", kSimpleVer);
    presenceFrom("carol@localhost/b", kSimpleVer);
    auto iq = expectQueryTo("bob@localhost/a", kSimpleVer);
    // Carol announced the same hash: she is not asked; Bob's answer counts for both.
    answer(iq, kSimple);
    ASSERT_TRUE(discoveries->waitFor(2));
    EXPECT_EQ(discoveries->found[0].first, "bob@localhost/a");
    EXPECT_EQ(discoveries->found[1].first, "carol@localhost/b");
    EXPECT_TRUE(XmlEquals(*discoveries->found[1].second, kSimple));
    ASSERT_TRUE(storage->capabilitiesForHash(kSimpleVer, "sha-1"));

    // Known now: a third peer is answered from the storage without a query.
    presenceFrom("dave@localhost/c", kSimpleVer);
    ASSERT_TRUE(discoveries->waitFor(3));
    expectNothingSent();
    EXPECT_TRUE(storage->areCapabilitiesKnown(*Jid::parse("dave@localhost/c"), stream.get()));
    c->send("<presence from='dave@localhost/c' type='unavailable'/>");
    presenceFrom("erin@localhost/d", "nothing-we-know");  // orders the check after the above
    expectQueryTo("erin@localhost/d", "nothing-we-know");
    EXPECT_FALSE(storage->areCapabilitiesKnown(*Jid::parse("dave@localhost/c"), stream.get()));
}

TEST_F(CapabilitiesTest, AWrongOrMissingAnswerIsNotCachedAndTheNextPeerIsAsked) {
    platform::dispatch::ScopedVirtualClock clock;
    login();
    presenceFrom("bob@localhost/a", kSimpleVer);
    presenceFrom("carol@localhost/b", kSimpleVer);
    presenceFrom("dave@localhost/c", kSimpleVer);
    // Bob answers something else than he announced.
    answer(expectQueryTo("bob@localhost/a", kSimpleVer),
           infoQuery("<feature var='http://jabber.org/protocol/caps'/>"));
    // Carol never answers.
    auto toCarol = expectQueryTo("carol@localhost/b", kSimpleVer);
    clock->advance(30s);
    auto toDave = expectQueryTo("dave@localhost/c", kSimpleVer);
    // A reply from someone else than the addressee does not count.
    c->send("<iq type='result' id='" + toDave->attributeOr("id") + "' from='mallory@localhost/m'>" +
            std::string(kSimple) + "</iq>");
    answer(toDave, kSimple);
    ASSERT_TRUE(discoveries->waitFor(1));
    clock->settle();
    ASSERT_EQ(discoveries->count(), 1u);
    EXPECT_EQ(discoveries->found[0].first, "dave@localhost/c");
    EXPECT_TRUE(storage->capabilitiesForHash(kSimpleVer, "sha-1"));
    (void)toCarol;
}

TEST_F(CapabilitiesTest, LegacyAnnouncementsAreFetchedOnlyWhenAskedFor) {
    login();
    c->send(
        "<presence from='bob@localhost/a'><c xmlns='http://jabber.org/protocol/caps' "
        "node='urn:old' ver='1.0'/></presence>");
    expectNothingSent();

    caps->setAutoFetchNonHashedCapabilities(true);
    c->send(
        "<presence from='bob@localhost/a'><c xmlns='http://jabber.org/protocol/caps' "
        "node='urn:old' ver='1.0'/></presence>");
    auto iq = c->readElement();
    EXPECT_EQ(iq->child("query", ns::kDiscoInfo)->attributeOr("node"), "urn:old#1.0");
    answer(iq, infoQuery("<feature var='x'/>"));
    ASSERT_TRUE(discoveries->waitFor(1));
    // Kept for Bob only, never under a hash.
    EXPECT_TRUE(storage->areCapabilitiesKnown(*Jid::parse("bob@localhost/a"), stream.get()));
    EXPECT_FALSE(storage->capabilitiesForHash("1.0", ""));
}

}  // namespace
}  // namespace platform::xmpp
