#pragma once
// The group service as the scripted XMPP server plays it for the chat manager over the real
// session: the account's list of rooms, each room's affiliation lists and its answer to a join
// and to a leave, and what the client said to each room (a room refuses a post from a connection
// that is not inside it).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "im/Utility/IMCommon/XMPPManager/XMPPMUC.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoomDelegate.h"
#include "im/chat/ChatOverSessionTestSupport.h"
#include "im/groups/TLGroup.h"
#include "platform/dispatch/Point.h"
#include "platform/dispatch/testing/ClockGate.h"
#include "platform/dispatch/testing/QueueHeld.h"
#include "platform/xmpp/Reconnect.h"
#include "platform/xmpp/Stanza.h"

namespace chattest {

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
        // The answer to a request for the room's information (disco#info): what follows the
        // reply's type, or nothing (as without a function) for no answer.
        std::function<std::string()> info;
    };
    static constexpr const char* kMe = "org#app_me@localhost";
    static std::string room(const std::string& id) {
        return "org#app_" + id + "@conference.localhost";
    }
    static std::string result(const std::string& items) {
        return "result'><query xmlns='http://jabber.org/protocol/muc#admin'>" + items + "</query>";
    }
    static std::string refused(const std::string& condition, const std::string& type = "cancel") {
        return "error'><error type='" + type + "'><" + condition +
               " xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>";
    }
    // The room's information as a room answers it to those it lets see it.
    static std::string information(const std::string& name) {
        return "result'><query xmlns='http://jabber.org/protocol/disco#info'><identity "
               "category='conference' type='text' name='" +
               name + "'/></query>";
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
        ++stanzas;
        ++stanzasTo[to];
        const Room* r = nullptr;
        for (const auto& candidate : rooms) {
            if (room(candidate.id) == to) r = &candidate;
        }
        if (platform::xmpp::stanza::isPresence(*e)) {
            ++presences[to];
            if (e->attributeOr("type") == "unavailable") {
                ++leaves[to];
                // The room lets the occupant go and tells it so.
                if (inside[&c].erase(to)) {
                    c.send("<presence type='unavailable' from='" + to + "/me' to='" + kMe +
                           "/phone'><x xmlns='http://jabber.org/protocol/muc#user'><item "
                           "affiliation='none' role='none'/><status code='110'/></x></presence>");
                }
                return;
            }
            if (!r || !r->answersJoin) return;
            answerJoin(c, *r);
            return;
        }
        if (platform::xmpp::stanza::isMessage(*e) && e->attributeOr("type") == "groupchat") {
            ++posts[to];
            if (!inside[&c].count(to)) {
                ++refusedPosts[to];
                c.send("<message type='error' from='" + to + "' to='" + kMe + "/phone' id='" +
                       e->attributeOr("id") +
                       "'><error type='modify'><not-acceptable "
                       "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></message>");
            }
            return;
        }
        if (platform::xmpp::stanza::isIq(*e) && e->attributeOr("id") == "flush") ++flushes;
        const std::string head =
            "<iq from='" + to + "' to='" + kMe + "/phone' id='" + e->attributeOr("id") + "' type='";
        if (platform::xmpp::stanza::isIq(*e) && r) ++roomRequests;
        // A room's owner may change it as it asks (its end included).
        if (platform::xmpp::stanza::isIq(*e) && e->attributeOr("type") == "set" && r) {
            c.send(head + "result'/>");
            return;
        }
        if (!platform::xmpp::stanza::isIq(*e) || e->attributeOr("type") != "get") return;
        if (auto q = e->child("query", "http://jabber.org/protocol/disco#items");
            q && to == "conference.localhost" && q->attributeOr("node").empty()) {
            if (holdLists) {
                heldLists.push_back(e);
                return;
            }
            answerList(c, *e);
        } else if (e->child("query", mucns::kAdmin) && r) {
            ++listRequests;
            if (holdRoomLists) {
                heldRoomLists.push_back(e);
                return;
            }
            answerRoomList(c, *e);
        } else if (e->child("query", "http://jabber.org/protocol/disco#info") && r && r->info) {
            if (auto answer = r->info(); !answer.empty()) c.send(head + answer + "</iq>");
        }
    }

    // The room's answer to a join: the account's own presence there, then the room's subject,
    // which ends the history a join brings.
    void answerJoin(ScriptedConnection& c, const Room& r) {
        const std::string from = room(r.id);
        inside[&c].insert(from);
        const bool made = r.entered == "made";
        c.send("<presence from='" + from + "/me' to='" + kMe +
               "/phone'><x xmlns='http://jabber.org/protocol/muc#user'><item affiliation='" +
               (made ? "owner" : r.entered) + "' role='participant'/>" +
               (made ? "<status code='201'/>" : "") +
               "<status code='110'/></x></presence><message type='groupchat' from='" + from +
               "' to='" + kMe + "/phone'><subject/></message>");
    }
    // The room's answer to a request for one of its affiliation lists.
    void answerRoomList(ScriptedConnection& c, const platform::xmpp::Element& request) {
        const std::string to = platform::xmpp::Jid::parse(request.attributeOr("to"))->bare();
        for (const auto& r : rooms) {
            if (room(r.id) != to) continue;
            auto item = request.child("query", mucns::kAdmin)->child("item");
            auto answer = r.lists(item ? item->attributeOr("affiliation") : std::string());
            if (answer.empty()) return;
            c.send("<iq from='" + to + "' to='" + kMe + "/phone' id='" + request.attributeOr("id") +
                   "' type='" + answer + "</iq>");
        }
    }

    // The account's rooms as the service lists them, in answer to `request`: `ids`, or else all
    // the rooms it plays.
    void answerList(ScriptedConnection& c, const platform::xmpp::Element& request,
                    std::optional<std::vector<std::string>> ids = std::nullopt) {
        if (!ids) {
            ids.emplace();
            for (const auto& listed : rooms) ids->push_back(listed.id);
        }
        std::string items;
        for (const auto& id : *ids) {
            items += "<item jid='" + room(id) + "' name='" + id + "'/>";
        }
        c.send("<iq from='conference.localhost' to='" + std::string(kMe) + "/phone' id='" +
               request.attributeOr("id") +
               "' type='result'><query xmlns='http://jabber.org/protocol/disco#items'>" + items +
               "</query></iq>");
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

    // The session comes back twice while "chat_queue" is busy: the second connection is gone
    // before the queue hears that it came. Returns the third, let in.
    std::unique_ptr<ScriptedConnection> backTwiceWhileChatQueueIsBusy(ScriptedConnection& first) {
        // A lost connection comes back at once: nothing here moves the clock.
        session->xmppReconnect()->setReconnectDelay(platform::dispatch::Duration::zero());
        std::optional<platform::dispatch::testing::QueueHeld> busy;
        busy.emplace(manager->chatQueue());
        first.drop();
        auto second = acceptLetIn("secret");
        if (!second) return nullptr;
        second->drop();
        // The session is on its way back, and has heard the second connection go.
        auto third = server.accept();
        if (!third) return nullptr;
        session->xmppQueue().sync([] {});
        busy->release();
        clock->settle();
        presences.clear();
        NegotiationOptions o;
        o.user = "org#app_me";
        if (!third->negotiate(o)) return nullptr;
        return third;
    }

    // Serves `c` until the client, settled, has nothing more to say without the clock moving: two
    // rounds of serving (a flush each) in a row bring nothing but the rounds' own answers. (What
    // the client says in answer to a round's last reply may come after the round's ping; by the
    // next round's end it has come. So every stanza counts, the service's list request too: a
    // round that brought only that request is not quiet, though its answer leads to the rooms.)
    bool serveUntilQuiet(ScriptedConnection& c) {
        const auto said = [&] { return stanzas - flushes; };
        for (int quiet = 0; quiet < 2;) {
            const int before = said();
            if (!flush(c)) return false;
            quiet = said() == before ? quiet + 1 : 0;
        }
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

    // Logs in where the service lists no room of the account; returns once that list is had.
    std::unique_ptr<ScriptedConnection> loginWithNoGroups() {
        auto c = login();
        if (!c || !serveUntilQuiet(*c)) return nullptr;
        if (!platform::dispatch::runMainQueueUntil([&] { return manager->hasFetchedGroupList(); }))
            return nullptr;
        return c;
    }

    // Bob invites the account through the room of `id` (the room passes the invitation on).
    static void invite(ScriptedConnection& c, const std::string& id) {
        c.send("<message from='" + room(id) + "' to='" + kMe +
               "/phone'><x xmlns='http://jabber.org/protocol/muc#user'><invite "
               "from='org#app_bob@localhost/pc'><reason>hi</reason></invite></x></message>");
    }
    // The room of `id` tells the account it is no longer among its members (its affiliation was
    // taken away), and so no longer among its occupants.
    static void removedFrom(ScriptedConnection& c, const std::string& id) {
        c.send("<presence type='unavailable' from='" + room(id) + "/me' to='" + kMe +
               "/phone'><x xmlns='http://jabber.org/protocol/muc#user'><item affiliation='none' "
               "role='none'/><status code='321'/><status code='110'/></x></presence>");
    }
    // The joins (presences other than a leave) the client sent the room of `id`.
    int joins(const std::string& id) { return presences[room(id)] - leaves[room(id)]; }

    // Holds the first thread that passes the named point (platform/dispatch/Point.h) until
    // released; those after it pass.
    struct FirstPassHeld {
        explicit FirstPassHeld(std::string_view point) {
            name = std::string(point);
            passes = 0;
            gate = std::make_shared<platform::dispatch::testing::ClockGate>();
            platform::dispatch::setPointHandler(&at);
        }
        ~FirstPassHeld() {
            release();
            platform::dispatch::setPointHandler(nullptr);
        }
        void release() { gate->release(); }
        static void at(std::string_view point) {
            if (point == name && passes++ == 0)
                gate->waitUntil(platform::dispatch::TimePoint::max());
        }
        static inline std::string name;
        static inline std::atomic<int> passes{0};
        static inline std::shared_ptr<platform::dispatch::testing::ClockGate> gate;
    };

    // Keeps "chat_queue" busy (as while it stores what the server hands over) until released.
    // Its block waits on the dispatch clock, so that the rest of the process can settle.
    struct ChatQueueBusy {
        explicit ChatQueueBusy(const platform::dispatch::Queue& queue) {
            platform::dispatch::testing::holdUntil(queue, gate,
                                                   platform::dispatch::TimePoint::max());
        }
        ~ChatQueueBusy() { gate->release(); }
        std::shared_ptr<platform::dispatch::testing::ClockGate> gate =
            std::make_shared<platform::dispatch::testing::ClockGate>();
    };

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

    // Logs in where the service lists rooms of the account, "held" (whose join is not answered)
    // first, then "open" and `more`; returns once the rejoin waits for the held room's answer.
    std::unique_ptr<ScriptedConnection> loginWhileARoomsJoinIsHeld(
        const std::vector<std::string>& more = {}) {
        rooms = {
            {"held", naming(kMe, "owner"), "owner", false},
            {"open", naming(kMe, "owner"), "owner"},
        };
        for (const auto& id : more) rooms.push_back({id, naming(kMe, "owner"), "owner"});
        presences.clear();
        leaves.clear();
        auto c = login();
        if (!c || !serveUntil(*c, [&] { return presences[room("held")] == 1; }) || !flush(*c))
            return nullptr;
        return c;
    }

    // "me" logs in, the list of rooms not answered yet, and is invited, with invitations
    // accepted at once; then the next connection: "me"'s after a drop, or another account's
    // log-in (`user`). Returns what that connection sent the invited room once quiet.
    int invitedThenNextConnection(const std::string& user) {
        holdLists = true;
        auto first = login();
        EXPECT_TRUE(first);
        if (!first) return -1;
        manager->setIsAutoAcceptGroupInvitation(true);
        invite(*first, "invited");
        EXPECT_TRUE(flush(*first));
        EXPECT_EQ(manager->groupInvitationBuffer().size(), 1u) << "not held for the list";
        std::unique_ptr<ScriptedConnection> next;
        if (user == "me") {
            session->xmppReconnect()->setReconnectDelay(platform::dispatch::Duration::zero());
            first->drop();
            next = acceptLetIn("secret");
        } else {
            auto& replacing = loginAsked(user, "secret");
            NegotiationOptions o;
            o.user = "org#app_" + user;
            next = server.accept();
            if (next && !next->negotiate(o)) next.reset();
            EXPECT_TRUE(replacing.await());
        }
        EXPECT_TRUE(next);
        if (!next) return -1;
        stanzasTo.clear();
        holdLists = false;
        EXPECT_TRUE(serveUntilQuiet(*next));
        return stanzasTo[room("invited")];
    }

    std::vector<Room> rooms;
    // While set, the requests for the account's rooms are kept here unanswered.
    bool holdLists = false;
    std::vector<ElementPtr> heldLists;
    // While set, the requests for a room's affiliation lists are kept here unanswered.
    bool holdRoomLists = false;
    std::vector<ElementPtr> heldRoomLists;
    std::map<std::string, int> posts;         // room -> group messages the client sent it
    std::map<std::string, int> refusedPosts;  // room -> those it refused (sent from outside)
    // The rooms each connection is in: its joins answered, its leaves not yet.
    std::map<const ScriptedConnection*, std::set<std::string>> inside;
    std::map<std::string, int> presences;  // room -> presences the client sent it
    std::map<std::string, int> leaves;     // room -> unavailable presences among them
    std::map<std::string, int> stanzasTo;  // bare address -> stanzas of any kind the client sent it
    int stanzas = 0;                       // of any kind the client sent
    int listRequests = 0;
    int roomRequests = 0;  // requests of any kind to a listed room
    int flushes = 0;
};

}  // namespace chattest
