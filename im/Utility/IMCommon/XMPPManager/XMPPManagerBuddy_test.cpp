// The session's contacts against the scripted server: friend requests as sent, subscription
// requests as received, the roster's population, and the block list as the privacy list
// "special".
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "im/Utility/IMCommon/XMPPManager/XMPPManagerTestSupport.h"

namespace {

using namespace xmppmanager_testing;
using platform::xmpp::ElementPtr;

class BuddyEvents : public Events {
  public:
    void xmppDidReceiveBuddyRequest(XMPPManager&, const std::string& user,
                                    const std::optional<std::string>& message) override {
        record("request|" + user + "|" + message.value_or("(none)"));
    }
    void xmppDidAcceptedByBuddy(XMPPManager&, const std::string& user) override {
        record("accepted|" + user);
    }
    void xmppDidUpdateBuddyList(XMPPManager&, const Buddies& list, const Buddies& changed,
                                bool isAdd) override {
        record("list|" + std::to_string(list.size()) + "|" + std::to_string(changed.size()) + "|" +
               (isAdd ? "add" : "remove"));
    }
    void xmppDidUpdateGroupList(XMPPManager&, const BuddyGroups& groups) override {
        std::string s = "groups";
        for (const auto& g : groups)
            s += "|" + g->groupName + ":" + std::to_string(g->members.size());
        record(s);
    }
    void xmppDidFetchedBuddyList(XMPPManager&, const Buddies& list) override {
        record("fetched|" + std::to_string(list.size()));
    }
    void xmppDidNotFetchBuddyList(XMPPManager&, const TLErrorPtr& e) override {
        record("notFetched|" + std::to_string(e->signedErrorCode()));
    }
    void xmppDidFetchBlockedListSucceed(XMPPManager&,
                                        const std::vector<std::string>& jids) override {
        record("blocked|" + std::to_string(jids.size()));
    }
    void xmppDidFetchBlockedListFailure(XMPPManager&, const TLErrorPtr& e) override {
        record("blockedFailed|" + (e ? std::to_string(e->signedErrorCode()) : std::string("none")));
    }
    std::vector<std::string> take() {
        std::lock_guard l(m);
        auto out = std::move(buddy);
        buddy.clear();
        counts["buddy"] = 0;
        return out;
    }
    std::vector<std::string> buddy;

  private:
    void record(const std::string& s) {
        {
            std::lock_guard l(m);
            buddy.push_back(s);
            ++counts["buddy"];
        }
        cv.notify_all();
    }
};

const std::string kBob = "bob@localhost";

class XMPPManagerBuddyTest : public XMPPManagerTest {
  public:
    void SetUp() override {
        XMPPManagerTest::SetUp();
        events = buddyEvents;
        start();
        c = login();
    }
    // The next stanza of this kind in the given namespace (others are passed over).
    ElementPtr next(const std::string& name, const std::string& xmlns = {}) {
        for (int i = 0; i < 20; ++i) {
            auto e = c->readElementNamed(name);
            if (!e) return nullptr;
            if (xmlns.empty() ||
                (!e->children().empty() && e->children().front()->xmlns() == xmlns)) {
                return e;
            }
        }
        return nullptr;
    }
    // The next privacy request of this type whose query holds `child` (any when empty); the
    // module's own request for the list names is passed over.
    ElementPtr nextPrivacy(const std::string& type, const std::string& child = {}) {
        for (int i = 0; i < 30; ++i) {
            auto e = c->readElementNamed("iq");
            if (!e) return nullptr;
            auto query = e->child("query", "jabber:iq:privacy");
            if (!query || e->attributeOr("type") != type || query->children().empty()) {
                if (query && !query->children().empty()) passedOver.push_back(e);
                continue;
            }
            if (child.empty() || query->children().front()->localName() == child) return e;
            passedOver.push_back(e);
        }
        return nullptr;
    }
    // Answers the requests that make the block list the default and the active one, those passed
    // over before and those still to come, up to the one for the active list.
    void answerActivation() {
        auto isActive = [](const ElementPtr& iq) {
            return iq->child("query", "jabber:iq:privacy")->children().front()->localName() ==
                   "active";
        };
        bool answered = false;
        for (const auto& e : passedOver) {
            if (e->attributeOr("type") != "set") continue;
            reply(e);
            answered = answered || isActive(e);
        }
        passedOver.clear();
        while (!answered) {
            auto e = nextPrivacy("set");
            ASSERT_TRUE(e);
            reply(e);
            answered = isActive(e);
        }
    }
    std::vector<ElementPtr> passedOver;  // privacy requests nextPrivacy read and did not return
    void reply(const ElementPtr& request, const std::string& inner = {}) {
        c->send("<iq type='result' id='" + request->attributeOr("id") + "'>" + inner + "</iq>");
    }
    std::vector<std::string> eventsAfter(int n) {
        EXPECT_TRUE(buddyEvents->waitFor("buddy", n));
        settle();
        return buddyEvents->take();
    }
    static std::string privacyList(const std::vector<std::pair<std::string, int>>& items) {
        std::string out = "<query xmlns='jabber:iq:privacy'><list name='special'>";
        for (const auto& [jid, order] : items) {
            out += "<item type='jid' value='" + jid + "' action='deny' order='" +
                   std::to_string(order) + "'/>";
        }
        return out + "</list></query>";
    }

    std::shared_ptr<BuddyEvents> buddyEvents = std::make_shared<BuddyEvents>();
    std::unique_ptr<ScriptedConnection> c;
};

TEST_F(XMPPManagerBuddyTest, ARequestAndAnAcceptanceAsSent) {
    ASSERT_TRUE(manager->addBuddy(kBob, "hello", {"work"}));
    auto set = next("iq", "jabber:iq:roster");
    ASSERT_TRUE(set);
    EXPECT_FALSE(set->attributeOr("id").empty());
    EXPECT_TRUE(XmlEquals(*set, "<iq xmlns='jabber:client' type='set' id='" +
                                    set->attributeOr("id") +
                                    "'><query xmlns='jabber:iq:roster'><item jid='" + kBob +
                                    "'><group>work</group></item></query></iq>"));
    EXPECT_TRUE(
        XmlEquals(*next("presence"), "<presence xmlns='jabber:client' type='subscribe' to='" +
                                         kBob + "'><status>hello</status></presence>"));

    ASSERT_TRUE(manager->acceptBuddyRequest(kBob, true));
    EXPECT_EQ(next("presence")->attributeOr("type"), "subscribed");
    set = next("iq", "jabber:iq:roster");
    EXPECT_FALSE(set->child("query", "jabber:iq:roster")->child("item")->hasAttribute("name"));
    EXPECT_TRUE(
        XmlEquals(*next("presence"), "<presence xmlns='jabber:client' type='subscribe' to='" +
                                         kBob + "'><status>[resp:true]</status></presence>"));

    manager->disconnect();
    waitUntilDisconnected();
    EXPECT_FALSE(manager->acceptBuddyRequest(kBob, true));
}

// A request marked as an answer is approved at once only when this account asked first.
TEST_F(XMPPManagerBuddyTest, IncomingRequestsAndTheirApproval) {
    const std::string carol = "carol@localhost";
    c->send("<presence from='" + carol +
            "/p' type='subscribe'><status>[resp:true]</status></presence>");
    c->send("<presence from='" + carol + "/p' type='subscribe'><status>hi</status></presence>");
    c->send("<presence from='" + carol + "/p' type='subscribe'><status/></presence>");
    EXPECT_EQ(eventsAfter(3), (std::vector<std::string>{"request|" + carol + "/p|[resp:true]",
                                                        "request|" + carol + "/p|hi",
                                                        "request|" + carol + "/p|(none)"}));

    ASSERT_TRUE(manager->addBuddy(kBob, "hello"));
    next("presence");  // my request
    c->send("<presence from='" + kBob +
            "/p' type='subscribe'><status>[resp:true]</status></presence>");
    EXPECT_EQ(eventsAfter(1), std::vector<std::string>{"accepted|" + kBob});
    EXPECT_TRUE(XmlEquals(*next("presence"),
                          "<presence xmlns='jabber:client' type='subscribed' to='" + kBob + "'/>"));
}

// A marked request approves itself only when it comes from the party this account asked, in
// any of its resources; every other sender form is an ordinary request for the user.
TEST_F(XMPPManagerBuddyTest, AnApprovalOnlyFromThePartyAskedInEveryForm) {
    struct Form {
        std::string from;
        bool asked;
    };
    const Form forms[] = {
        {kBob + "/p", true},
        {kBob, true},
        {kBob + "/other", true},
        {"eve@localhost/p", false},
        {"bob@other.example/p", false},
        {"localhost", false},
        {"alice@localhost/pc", false},
    };
    for (const auto& f : forms) {
        ASSERT_TRUE(manager->addBuddy(kBob, "hello"));
        next("presence");  // my request
        c->send("<presence from='" + f.from +
                "' type='subscribe'><status>[resp:true]</status></presence>");
        const auto events = eventsAfter(1);
        if (f.asked) {
            EXPECT_EQ(events, std::vector<std::string>{"accepted|" + kBob}) << f.from;
            auto answer = next("presence");
            ASSERT_TRUE(answer) << f.from;
            EXPECT_EQ(answer->attributeOr("type"), "subscribed") << f.from;
        } else {
            EXPECT_EQ(events, std::vector<std::string>{"request|" + f.from + "|[resp:true]"})
                << f.from;
        }
    }
}

TEST_F(XMPPManagerBuddyTest, TheRosterIsFetchedOnceAndAFailureKeepsTheList) {
    EXPECT_FALSE(manager->fetchBuddyList());
    auto get = next("iq", "jabber:iq:roster");
    c->send("<iq type='error' id='" + get->attributeOr("id") +
            "'><error code='503' type='cancel'/></iq>");
    EXPECT_EQ(eventsAfter(1), std::vector<std::string>{"notFetched|503"});

    EXPECT_FALSE(manager->fetchBuddyList());  // a failed request may be made again
    get = next("iq", "jabber:iq:roster");
    reply(get, "<query xmlns='jabber:iq:roster'><item jid='" + kBob +
                   "' subscription='both'/>"
                   "<item jid='carol@localhost' subscription='to'><group>work</group></item>"
                   "<item jid='admin@localhost' subscription='both'/>"
                   "<item jid='dave@localhost'><group>default</group></item></query>");
    EXPECT_EQ(eventsAfter(3),
              (std::vector<std::string>{"list|3|3|add", "groups|work:1|default:1", "fetched|3"}));
    auto list = manager->buddyList();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->subscriptionState, 3);
    EXPECT_EQ(manager->fetchBuddyList()->errorCode(), 1035u);
}

// Each block appends one item after the largest order; the list is read first when unknown.
TEST_F(XMPPManagerBuddyTest, BlockingAppendsAfterTheLastOrder) {
    struct Case {
        const char* name;
        std::string list;  // the server's answer to the list request; empty: it has none
        std::string relationship;
        int order;
        bool messageOnly;
        const char* code = "";  // the legacy code of "no list", when the server gives one
    };
    const Case cases[] = {
        {"no list yet", "", "both", 2, false, " code='404'"},
        {"no list yet, told as the standard does", "", "both", 2, false},
        {"orders 2, 3 and 7",
         privacyList({{"a@localhost", 2}, {"b@localhost", 7}, {"c@localhost", 3}}), "from", 8,
         true},
        {"to", privacyList({{"a@localhost", 4}}), "to", 5, false},
    };
    for (const auto& cs : cases) {
        passedOver.clear();
        auto f = std::async(std::launch::async,
                            [&] { return manager->blockBuddy(kBob, cs.relationship); });
        auto get = nextPrivacy("get", "list");
        ASSERT_TRUE(get) << cs.name;
        if (cs.list.empty()) {
            c->send("<iq type='error' id='" + get->attributeOr("id") + "'><error" + cs.code +
                    " type='cancel'><item-not-found "
                    "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
        } else {
            reply(get, cs.list);
        }
        auto set = nextPrivacy("set", "list");
        ASSERT_TRUE(set) << cs.name;
        reply(set);
        answerActivation();
        EXPECT_FALSE(f.get()) << cs.name;
        auto items = set->child("query", "jabber:iq:privacy")->child("list")->children("item");
        ASSERT_FALSE(items.empty()) << cs.name;
        auto added = items.back();
        EXPECT_EQ(added->attributeOr("value"), kBob) << cs.name;
        EXPECT_EQ(added->attributeInt("order"), cs.order) << cs.name;
        EXPECT_EQ(added->hasChild("message"), cs.messageOnly) << cs.name;
        // A new connection knows no list.
        manager->disconnect();
        waitUntilDisconnected();
        c = login();
    }
}

TEST_F(XMPPManagerBuddyTest, UnblockingTheLastEntryReleasesTheListFirstAndFailuresAreErrors) {
    manager->fetchBlockedJids();
    reply(nextPrivacy("get", "list"), privacyList({{kBob, 2}}));
    // The received list becomes the default and the active one.
    reply(nextPrivacy("set", "default"));
    reply(nextPrivacy("set", "active"));
    EXPECT_EQ(eventsAfter(1), std::vector<std::string>{"blocked|1"});

    // It stops being the active and the default list before it is removed, and the unblock ends
    // with the server's answer.
    auto f = std::async(std::launch::async, [&] { return manager->unblockBuddy(kBob); });
    for (const char* expected :
         {"<query xmlns='jabber:iq:privacy'><active/></query>",
          "<query xmlns='jabber:iq:privacy'><default/></query>",
          "<query xmlns='jabber:iq:privacy'><list name='special'/></query>"}) {
        auto set = nextPrivacy("set");
        ASSERT_TRUE(set);
        EXPECT_TRUE(XmlEquals(*set->child("query"), expected));
        reply(set);
    }
    EXPECT_FALSE(f.get());

    // Any refusal is reported as an error, and the list stays as last received.
    manager->fetchBlockedJids();
    auto get = nextPrivacy("get", "list");
    c->send("<iq type='error' id='" + get->attributeOr("id") +
            "'><error code='503' type='cancel'/></iq>");
    EXPECT_EQ(eventsAfter(1), std::vector<std::string>{"blockedFailed|503"});
    EXPECT_EQ(manager->blockedBuddyJIDs(), std::vector<std::string>{kBob});

    // "No such list" without a legacy code is the list's absence all the same.
    manager->fetchBlockedJids();
    get = nextPrivacy("get", "list");
    c->send("<iq type='error' id='" + get->attributeOr("id") +
            "'><error type='cancel'><item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
            "</error></iq>");
    EXPECT_EQ(eventsAfter(1), std::vector<std::string>{"blockedFailed|404"});
    EXPECT_FALSE(manager->blockedBuddyJIDs());

    // With no list on the server there is nothing to unblock, and nothing is sent.
    EXPECT_FALSE(manager->unblockBuddy(kBob));
}

// The privacy side of a server that refuses to remove a list in use (this session's active
// list, or the account's default) with a conflict, as some do; `refuseRemoval` refuses every
// removal so.
struct StrictPrivacyServer {
    std::map<std::string, ElementPtr> lists;
    std::string active, def;
    bool refuseRemoval = false;
};

// Answers the client's privacy requests (the request for the names is passed over) until the
// answered one satisfies `until`; answers that one.
ElementPtr serve(XMPPManagerBuddyTest& t, StrictPrivacyServer& s,
                 const std::function<bool(const Element& request)>& until) {
    auto& c = *t.c;
    for (int i = 0; i < 30; ++i) {
        auto iq = c.readElementNamed("iq");
        if (!iq) return nullptr;
        auto query = iq->child("query", "jabber:iq:privacy");
        if (!query || query->children().empty()) continue;
        auto what = query->children().front();
        auto name = what->attributeOr("name");
        auto id = iq->attributeOr("id");
        auto refuse = [&](const std::string& condition, const std::string& text) {
            c.send("<iq type='error' id='" + id + "'><error type='cancel'><" + condition +
                   " xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/><text "
                   "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>" +
                   text + "</text></error></iq>");
        };
        if (iq->attributeOr("type") == "get") {
            if (s.lists.count(name)) {
                t.reply(iq, "<query xmlns='jabber:iq:privacy'>" + s.lists[name]->compactString() +
                                "</query>");
            } else {
                refuse("item-not-found", "");
            }
        } else if (what->localName() == "active") {
            s.active = name;
            t.reply(iq);
        } else if (what->localName() == "default") {
            s.def = name;
            t.reply(iq);
        } else if (!what->children("item").empty()) {
            s.lists[name] = what;
            t.reply(iq);
        } else if (s.refuseRemoval || name == s.active || name == s.def) {
            refuse("conflict", "Cannot remove active list");
        } else {
            s.lists.erase(name);
            t.reply(iq);
        }
        if (until(*iq)) return iq;
    }
    return nullptr;
}

bool setsList(const Element& iq) {
    return iq.attributeOr("type") == "set" && iq.child("query")->hasChild("list");
}

// Unblocking the last entry removes the list, which such a server allows only once the list is
// neither active nor the default; a refusal reaches the caller, and the list stays enforced.
TEST_F(XMPPManagerBuddyTest, UnblockingTheLastEntryOnAServerThatGuardsListsInUse) {
    struct Case {
        const char* name;
        bool refuseRemoval;
    };
    for (const Case cs :
         {Case{"removal allowed once released", false}, Case{"removal refused anyway", true}}) {
        SCOPED_TRACE(cs.name);
        StrictPrivacyServer server;
        server.refuseRemoval = cs.refuseRemoval;
        server.lists["special"] = Element::parse("<list name='special'><item type='jid' value='" +
                                                 kBob + "' action='deny' order='2'/></list>");
        manager->fetchBlockedJids();
        // The received list becomes the default and the active one.
        ASSERT_TRUE(serve(*this, server,
                          [](const Element& iq) { return iq.child("query")->hasChild("active"); }));
        ASSERT_EQ(server.active, "special");
        ASSERT_EQ(server.def, "special");

        auto f = std::async(std::launch::async, [&] { return manager->unblockBuddy(kBob); });
        ASSERT_TRUE(serve(*this, server, setsList));
        auto error = f.get();
        if (!cs.refuseRemoval) {
            EXPECT_FALSE(error);
            EXPECT_FALSE(server.lists.count("special"));
            EXPECT_EQ(server.active, "");
            EXPECT_EQ(server.def, "");
        } else {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->errorCode(), 409u);
            EXPECT_EQ(error->description(), "Cannot remove active list");
            // The list is still there: it is made the default and the active one again.
            ASSERT_TRUE(serve(*this, server, [](const Element& iq) {
                return iq.child("query")->hasChild("active");
            }));
            EXPECT_TRUE(server.lists.count("special"));
            EXPECT_EQ(server.active, "special");
            EXPECT_EQ(server.def, "special");
        }
        manager->disconnect();
        waitUntilDisconnected();
        c = login();
    }
}

// A block answers once its list is in force and builds on the one before, whose list the server
// took but has not sent back yet; a refused list is the caller's error.
TEST_F(XMPPManagerBuddyTest, BlocksInARowKeepEachOtherAndARefusalIsAnError) {
    StrictPrivacyServer server;
    auto first = std::async(std::launch::async, [&] { return manager->blockBuddy(kBob, "both"); });
    ASSERT_TRUE(serve(*this, server, setsList));
    // Stored is not yet enforced: the block answers once its list is the active one.
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    ASSERT_TRUE(serve(*this, server,
                      [](const Element& iq) { return iq.child("query")->hasChild("active"); }));
    EXPECT_FALSE(first.get());
    EXPECT_EQ(server.active, "special");

    const std::string carol = "carol@localhost";
    auto second =
        std::async(std::launch::async, [&] { return manager->blockBuddy(carol, "from"); });
    auto set = serve(*this, server, setsList);
    ASSERT_TRUE(set);
    EXPECT_FALSE(second.get());
    auto items = set->child("query")->child("list")->children("item");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->attributeOr("value"), kBob);
    EXPECT_EQ(items[1]->attributeOr("value"), carol);
    EXPECT_EQ(items[1]->attributeInt("order"), 3);

    auto refused = std::async(std::launch::async,
                              [&] { return manager->blockBuddy("dave@localhost", "both"); });
    set = nextPrivacy("set", "list");
    ASSERT_TRUE(set);
    c->send("<iq type='error' id='" + set->attributeOr("id") +
            "'><error type='modify'><not-acceptable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
            "</error></iq>");
    auto error = refused.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCode(), 406u);
    EXPECT_EQ(error->description(), "not-acceptable");
}

// A change asked while another waits for the server takes its turn holding nothing: its caller
// waits on the clock as the first one's does (a wait the clock and the checks see, not a lock),
// it goes out once the first has ended, and it is made from the list the first left.
TEST_F(XMPPManagerBuddyTest, AChangeAskedWhileAnotherWaitsTakesItsTurnHoldingNoLock) {
    StrictPrivacyServer server;
    auto first = std::async(std::launch::async, [&] { return manager->blockBuddy(kBob, "both"); });
    // The list is stored; its activation is left unanswered for now.
    ASSERT_TRUE(serve(*this, server, setsList));
    auto second = std::async(std::launch::async, [&] { return manager->unblockBuddy(kBob); });
    ASSERT_TRUE(clock->awaitBlockedWaiters(2)) << "the second change's caller waits unseen";
    ASSERT_TRUE(serve(*this, server,
                      [](const Element& iq) { return iq.child("query")->hasChild("active"); }));
    EXPECT_FALSE(first.get());
    // The unblock removes the only entry the block left: the list is released, then removed.
    auto removal = serve(*this, server, [](const Element& iq) {
        auto list = iq.child("query")->child("list");
        return iq.attributeOr("type") == "set" && list && list->children("item").empty();
    });
    ASSERT_TRUE(removal);
    EXPECT_FALSE(second.get());
    EXPECT_FALSE(server.lists.count("special"));
}

// A block waiting for the server when the connection drops ends at once as the connection lost
// (1003, not a time-out): its waits are the connection's work, and end with it.
TEST_F(XMPPManagerBuddyTest, ABlockWaitingWhenItsConnectionDropsEndsAtOnceAsTheConnectionLost) {
    StrictPrivacyServer server;
    auto block = std::async(std::launch::async, [&] { return manager->blockBuddy(kBob, "both"); });
    // The list is stored; the requests that would put it in force are left unanswered.
    ASSERT_TRUE(serve(*this, server, setsList));
    c->drop();
    // Without moving the clock: only the connection's end can end the wait.
    ASSERT_EQ(block.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the block still waits for the dropped connection";
    auto error = block.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCode(), 1003u);
}

}  // namespace
