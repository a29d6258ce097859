/*
 * Drives a Privacy module through a real stream against a scripted local server. The test thread
 * plays the server: it reads the IQ the client sent, answers it by hand, then takes the resulting
 * callback from a log of short texts. Callbacks run on another queue, so taking an event is also
 * how a test waits before it looks at the module's state. Settings that govern what happens at
 * authentication have to be changed before login(), because authentication itself starts the
 * automatic fetch.
 */
#include "platform/xmpp/Privacy.h"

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

// Records the module's callbacks as short texts.
class PrivacyLog : public PrivacyDelegate {
  public:
    // Names are joined in the order received, so {"special", "gone"} is logged as "names special
    // gone" and no names at all as plain "names".
    void didReceiveListNames(Privacy&, const std::vector<std::string>& names) override {
        std::string s = "names";
        for (auto& n : names) s += " " + n;
        add(s);
    }
    void didNotReceiveListNames(Privacy&, const ElementPtr& e) override {
        add("!names " + code(e));
    }
    // Logs just the "order" of the items, which is enough to show the sorting: orders 2, 3 and 7
    // give "list special 2 3 7".
    void didReceiveListWithName(Privacy&, const std::string& name,
                                const std::vector<ElementPtr>& items) override {
        std::string s = "list " + name;
        for (auto& i : items) s += " " + i->attributeOr("order");
        add(s);
    }
    void didNotReceiveListWithName(Privacy&, const std::string& name,
                                   const ElementPtr& e) override {
        // A leading "!" marks a failure, and the error code closes the text, as in "!list gone
        // 404".
        add("!list " + name + " " + code(e));
    }
    void didReceivePushWithListName(Privacy&, const std::string& name) override {
        add("push " + name);
    }
    // An empty name leaves the trailing space in place, so a declined active list is logged as
    // "active ".
    void didSetActiveListName(Privacy&, const std::string& name) override { add("active " + name); }
    void didNotSetActiveListName(Privacy&, const std::string& n, const ElementPtr& e) override {
        add("!active " + n + " " + code(e));
    }
    void didSetDefaultListName(Privacy&, const std::string& name) override {
        add("default " + name);
    }
    void didNotSetDefaultListName(Privacy&, const std::string& n, const ElementPtr& e) override {
        add("!default " + n + " " + code(e));
    }
    void didSetListWithName(Privacy&, const std::string& name) override { add("set " + name); }
    void didNotSetListWithName(Privacy&, const std::string& n, const ElementPtr& e) override {
        add("!set " + n + " " + code(e));
    }

    // Waits (bounded on the real clock) for the next event.
    std::string next() {
        std::unique_lock l(m_);
        // The predicate is checked under the lock before sleeping, so an event added earlier is
        // not missed. On time-out the text "(none)" makes the caller's comparison fail instead of
        // hanging the run.
        if (!cv_.wait_for(l, 10s, [&] { return !events_.empty(); })) return "(none)";
        auto e = events_.front();
        events_.erase(events_.begin());
        return e;
    }
    // Looks at the log as it is now, without waiting, so a callback still on its way is not
    // counted.
    bool empty() {
        std::lock_guard l(m_);
        return events_.empty();
    }

  private:
    // Keeps the two kinds of failure apart: "none" when no answer came (null), the numeric code
    // when the error can be read, and "?" when there was a reply but no readable error in it.
    static std::string code(const ElementPtr& e) {
        if (!e) return "none";
        auto err = stanza::readError(*e);
        return err ? std::to_string(err->code) : "?";
    }
    void add(std::string s) {
        {
            std::lock_guard l(m_);
            events_.push_back(std::move(s));
        }
        // Notified after the lock's scope has ended, so the woken thread can take the mutex at
        // once.
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    // Used as a queue: add() appends at the back and next() removes from the front, which keeps
    // the order of the callbacks.
    std::vector<std::string> events_;
};

std::filesystem::path tempDir() {
    auto d = std::filesystem::temp_directory_path() /
             ("xmpp-privacy-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
}

// Members are destroyed in reverse order of declaration, so the server outlives the stream, the
// module and the accepted connection.
class PrivacyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        stream = testing::streamToLocalServer(server.port(), server.caCert());
        stream->addDelegate(recorder, queue);
        // Authentication is started from the connect callback; without it login() would wait in
        // vain for "authenticated".
        recorder->onConnect = [](Stream& s) { s.authenticate("secret"); };
        // The log listens before the module is activated, so events of the automatic fetch after
        // login are recorded too.
        privacy->addDelegate(log, queue);
        ASSERT_TRUE(privacy->activate(stream));
    }
    void TearDown() override {
        privacy->deactivate();
        stream->disconnect();
        // Gives the disconnect up to two seconds to finish before the members go. The result is
        // left unchecked.
        recorder->waitFor("disconnect", 1, 2s);
    }
    void login() {
        // Has to return before the session is up, since this same thread then accepts and
        // negotiates as the server.
        ASSERT_TRUE(stream->connectWithoutTimeout());
        c = server.accept();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->negotiate());
        ASSERT_TRUE(recorder->waitFor("authenticated"));
    }
    // Reads the client's next privacy IQ and checks its payload.
    ElementPtr expectIq(const std::string& type, const std::string& query) {
        // Requests are read in the order they were sent, so one the test did not expect shows up
        // as a mismatch at the next call. The IQ is returned because a reply needs its id.
        auto iq = c->readElement();
        EXPECT_TRUE(iq && stanza::isIq(*iq) && stanza::type(*iq) == type) << iq->compactString();
        EXPECT_TRUE(XmlEquals(*iq->child("query"), query));
        return iq;
    }
    // Echoes the request's id, which ties the answer to it. With no inner text this is a bare
    // result, enough to accept a "set".
    void reply(const ElementPtr& iq, const std::string& inner = {}) {
        c->send("<iq type='result' id='" + iq->attributeOr("id") + "'>" + inner + "</iq>");
    }
    void replyError(const ElementPtr& iq, const std::string& condition, int code) {
        c->send("<iq type='error' id='" + iq->attributeOr("id") + "'><error type='cancel' code='" +
                std::to_string(code) + "'><" + condition +
                " xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
    }

    ScriptedXmppServer server{tempDir()};
    platform::dispatch::Queue queue = platform::dispatch::Queue::serial("test.privacy");
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<PrivacyLog> log = std::make_shared<PrivacyLog>();
    std::shared_ptr<Stream> stream;
    // Owned by a shared_ptr because the module calls shared_from_this() on itself.
    std::shared_ptr<Privacy> privacy = std::make_shared<Privacy>();
    std::unique_ptr<ScriptedConnection> c;
};

// Left open on purpose: tests append "/>" for an empty query or ">...</query>" for one with
// content.
constexpr const char* kQuery = "<query xmlns='jabber:iq:privacy'";

TEST_F(PrivacyTest, FetchesNamesThenEveryListSortedByOrder) {
    login();
    // Nothing was asked for here; both automatic settings are on by default, so logging in sends
    // this request.
    auto names = expectIq("get", std::string(kQuery) + "/>");
    reply(names, std::string(kQuery) +
                     "><active name='special'/><default name='public'/>"
                     "<list name='special'/><list name='gone'/></query>");
    EXPECT_EQ(log->next(), "names special gone");

    // Both lists are requested before either is answered, in the order of the names.
    auto special = expectIq("get", std::string(kQuery) + "><list name='special'/></query>");
    auto gone = expectIq("get", std::string(kQuery) + "><list name='gone'/></query>");
    // The items go out with orders 7, 2 and 3, so the expected 2, 3, 7 proves that the module
    // sorts them.
    reply(special,
          std::string(kQuery) +
              "><list name='special'>"
              "<item type='jid' value='c@localhost' action='deny' order='7'/>"
              "<item type='jid' value='a@localhost' action='deny' order='2'><message/></item>"
              "<item action='allow' order='3'/></list></query>");
    EXPECT_EQ(log->next(), "list special 2 3 7");
    replyError(gone, "item-not-found", 404);
    EXPECT_EQ(log->next(), "!list gone 404");

    EXPECT_EQ(privacy->activeListName(), "special");
    EXPECT_EQ(privacy->defaultListName(), "public");
    // The name answered with item-not-found has been dropped, although the names event still
    // included it.
    EXPECT_EQ(privacy->listNames(), std::vector<std::string>{"special"});
    auto items = privacy->listWithName("special");
    ASSERT_EQ(items.size(), 3u);
    EXPECT_TRUE(XmlEquals(*items[0],
                          "<item xmlns='jabber:iq:privacy' type='jid' value='a@localhost' "
                          "action='deny' order='2'><message/></item>"));
    // Callers get copies: changing one leaves the module's list alone.
    items[0]->setAttribute("order", "99");
    EXPECT_EQ(privacy->listWithName("special")[0]->attributeOr("order"), "2");
    EXPECT_TRUE(privacy->listWithName("gone").empty());
}

TEST_F(PrivacyTest, SetsListsActiveAndDefaultAndReportsErrors) {
    privacy->setAutoRetrievePrivacyListNames(false);
    login();

    auto blocked = Privacy::makeItem("deny", 2, "jid", "bob@localhost");
    blocked->addChild("message");
    // The caller hears of its own request's answer, after the listeners.
    auto answers = std::make_shared<PrivacyLog>();
    // Reuses the log's "set" text for the reply's type, giving "set result" or "set error". The
    // raw pointer is enough because the fixture keeps the module alive.
    auto answered = [answers, p = privacy.get()](const ElementPtr& reply) {
        answers->didSetListWithName(*p, reply ? stanza::type(*reply) : "none");
    };
    // Order 3 is passed before order 2. The IQ keeps the caller's sequence, while the list stored
    // after acceptance is sorted.
    privacy->setListWithName("special", {Privacy::makeItem("allow", 3), blocked}, answered);
    auto set = expectIq("set", std::string(kQuery) +
                                   "><list name='special'>"
                                   "<item action='allow' order='3'/>"
                                   "<item type='jid' value='bob@localhost' action='deny' "
                                   "order='2'><message/></item></list></query>");
    reply(set);
    EXPECT_EQ(log->next(), "set special");
    EXPECT_EQ(answers->next(), "set result");
    // The list the server took is the one known, in its order.
    auto known = privacy->listWithName("special");
    ASSERT_EQ(known.size(), 2u);
    EXPECT_EQ(known[0]->attributeOr("order"), "2");

    privacy->setListWithName("special", {}, answered);  // removes the list
    reply(expectIq("set", std::string(kQuery) + "><list name='special'/></query>"));
    EXPECT_EQ(log->next(), "set special");
    EXPECT_EQ(answers->next(), "set result");
    EXPECT_TRUE(privacy->listWithName("special").empty());

    privacy->setListWithName("other", {Privacy::makeItem("allow", 1)}, answered);
    replyError(
        expectIq("set", std::string(kQuery) +
                            "><list name='other'><item action='allow' order='1'/></list></query>"),
        "bad-request", 400);
    EXPECT_EQ(log->next(), "!set other 400");
    EXPECT_EQ(answers->next(), "set error");
    // A refused list is not stored: the module takes over what was sent once the server accepts
    // it.
    EXPECT_TRUE(privacy->listWithName("other").empty());

    // The list was removed above, yet the request still goes out: the name is not checked against
    // the known lists.
    privacy->setActiveListName("special");
    reply(expectIq("set", std::string(kQuery) + "><active name='special'/></query>"));
    EXPECT_EQ(log->next(), "active special");
    EXPECT_EQ(privacy->activeListName(), "special");

    privacy->setDefaultListName("special");
    replyError(expectIq("set", std::string(kQuery) + "><default name='special'/></query>"),
               "conflict", 409);
    EXPECT_EQ(log->next(), "!default special 409");
    // The refusal leaves the default as it was, here still empty.
    EXPECT_EQ(privacy->defaultListName(), "");

    privacy->clearDefaultList();
    reply(expectIq("set", std::string(kQuery) + "><default/></query>"));
    EXPECT_EQ(log->next(), "default ");
    privacy->declineActiveList();
    reply(expectIq("set", std::string(kQuery) + "><active/></query>"));
    EXPECT_EQ(log->next(), "active ");
    EXPECT_EQ(privacy->activeListName(), "");
}

// Asking again for the active or default list that a request still waits on sends nothing; a
// different choice in between, or an answer, lets the same one go out again.
TEST_F(PrivacyTest, AChoiceStillUnansweredIsNotSentTwice) {
    privacy->setAutoRetrievePrivacyListNames(false);
    login();

    // Four calls, two IQs: the repeats are held back. Active and default choices are tracked
    // apart, so the shared name does not make one suppress the other.
    privacy->setDefaultListName("special");
    privacy->setActiveListName("special");
    privacy->setDefaultListName("special");
    privacy->setActiveListName("special");
    auto def = expectIq("set", std::string(kQuery) + "><default name='special'/></query>");
    auto active = expectIq("set", std::string(kQuery) + "><active name='special'/></query>");
    // Clearing is a choice with an empty name. It replaces "special" as the last unanswered
    // default, so the next call for "special" is sent again.
    privacy->clearDefaultList();
    auto clear = expectIq("set", std::string(kQuery) + "><default/></query>");
    privacy->setDefaultListName("special");
    auto again = expectIq("set", std::string(kQuery) + "><default name='special'/></query>");
    for (const auto& iq : {def, active, clear, again}) reply(iq);
    EXPECT_EQ(log->next(), "default special");
    EXPECT_EQ(log->next(), "active special");
    EXPECT_EQ(log->next(), "default ");
    EXPECT_EQ(log->next(), "default special");

    // The earlier request has been answered, so the same name is sent once more even though it is
    // already active.
    privacy->setActiveListName("special");
    reply(expectIq("set", std::string(kQuery) + "><active name='special'/></query>"));
    EXPECT_EQ(log->next(), "active special");
    EXPECT_TRUE(log->empty());
}

TEST_F(PrivacyTest, PushesFromTheServerAreAcknowledgedAndRefetched) {
    privacy->setAutoRetrievePrivacyListNames(false);
    login();

    // A stranger cannot pose as our server: the stream refuses the IQ, the module ignores it.
    c->send("<iq type='set' id='evil' from='mallory@localhost/x'>" + std::string(kQuery) +
            "><list name='special'/></query></iq>");
    auto refused = c->readElement();
    EXPECT_EQ(stanza::type(*refused), "error");
    EXPECT_EQ(refused->attributeOr("id"), "evil");

    c->send("<iq type='set' id='push1'>" + std::string(kQuery) +
            "><list name='special'/></query></iq>");
    // The acknowledgement is read first, then the fetch; both travel on the same connection, so
    // their order matters here.
    auto ack = c->readElement();
    EXPECT_EQ(stanza::type(*ack), "result");
    EXPECT_EQ(ack->attributeOr("id"), "push1");
    EXPECT_EQ(log->next(), "push special");
    // The fetch follows although automatic names are off, because re-fetching a pushed list
    // depends on the items setting, which is still on.
    auto fetch = expectIq("get", std::string(kQuery) + "><list name='special'/></query>");
    reply(fetch, std::string(kQuery) +
                     "><list name='special'><item type='jid' value='bob@localhost' "
                     "action='deny' order='2'/></list></query>");
    EXPECT_EQ(log->next(), "list special 2");
    EXPECT_TRUE(log->empty());
}

TEST_F(PrivacyTest, UnansweredRequestsFailWithoutAnErrorOnTimeoutAndDisconnect) {
    // Installed before login and the requests, so that their time-outs run on virtual time.
    platform::dispatch::ScopedVirtualClock clock;
    privacy->setAutoRetrievePrivacyListNames(false);
    login();

    privacy->retrieveListWithName("special");
    // Reading the IQ first makes sure the request is out before time is moved.
    expectIq("get", std::string(kQuery) + "><list name='special'/></query>");
    // One second short of the 30 second default, so nothing may have failed yet; the next second
    // reaches it exactly.
    clock->advance(29s);
    EXPECT_TRUE(log->empty());
    clock->advance(1s);
    EXPECT_EQ(log->next(), "!list special none");

    // A late answer is not taken for the request.
    privacy->retrieveListNames();
    expectIq("get", std::string(kQuery) + "/>");
    c->drop();
    EXPECT_EQ(log->next(), "!names none");

    // Asked while disconnected: fails at once rather than after the time-out.
    ASSERT_TRUE(recorder->waitFor("disconnect"));
    privacy->setActiveListName("special");
    // Virtual time has not moved since the request, so this failure cannot come from the time-out.
    EXPECT_EQ(log->next(), "!active special none");
}

}  // namespace
}  // namespace platform::xmpp
