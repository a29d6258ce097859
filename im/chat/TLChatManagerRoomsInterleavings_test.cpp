// The session's rooms under interleavings of their events, over the real session and a scripted
// group service, run by the seeded scheduler (platform/dispatch/testing/Scheduler.h): the threads
// of the chat manager, the rooms' machine and the session take turns in an order the seed decides,
// and each event lands between two steps of the work under way. The server's side is judged idle
// as in the log-in's seeded test (ScriptedSessionServer.h), so a seed takes the same schedule in
// every run; a failure writes it to `rooms-schedule-<seed>.txt` in the temporary folder, which
// HB_ROOMS_SCHEDULE replays (HB_ROOMS_SEED=<seed> replays the seed).
//
// The service: the agent's account is in rooms "a" and "held" (whose joins are answered only when
// an event says so), another account in "theirs"; a room passes on what an occupant says to the
// sender too, and answers a non-occupant's message with an error. The events: log-ins of the
// account (with its password, with another one: a new session), of the other account and back;
// the server dropping the live connection, also while "chat_queue" is busy for a few seconds; the
// window asking for the account's groups (also as soon as it hears that the connection is back,
// before a busy "chat_queue" does); the service leaving the next list requests unanswered,
// and answering them late; the held room answered; the rooms' joins held back a few seconds
// between the machine's event and their going out (the connection or the session may change
// meanwhile); the agent making a group (the window lists the account's groups anew once it is
// made); a member inviting the agent into a room; the agent writing in one of its groups; time
// passing.
//
// Checked whenever all is quiet: on each connection a room is entered at most once, never left
// unasked (but one whose creation the agent was told failed), and only a room of the account that
// connection got in as; no room has an agent's message twice, and one told delivered is in its
// room; a session has the account's list only once the service answered one of its requests;
// and, with nothing held (a list request or a join the server keeps, "chat_queue" busy, the
// joins held back), the live connection is in every room of the groups the client lists, once,
// every room the client knew to be the account's is listed once the session has its list, and
// no message of the session waits for a room that is entered. At the end, with the server
// answering everything and time passing: the live connection of the agent's account is in every
// room of that account, and every message has its outcome.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string_view>

#include "im/Utility/IMCommon/XMPPManager/XMPPDelegate.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoomDelegate.h"
#include "im/chat/ChatOverSessionTestSupport.h"
#include "im/chat/TLRoomsMachine.h"
#include "im/chat/ScriptedSessionServer.h"
#include "im/chat/SeededSessionRun.h"
#include "platform/dispatch/testing/Scheduler.h"
#include "platform/xmpp/Stanza.h"

namespace {

using namespace chattest;
using namespace std::chrono_literals;
using platform::xmpp::ElementPtr;
namespace stanza = platform::xmpp::stanza;

constexpr const char* kGroupDomain = "conference.localhost";

std::string roomOf(const std::string& id) {
    return "org#app_" + id + "@" + kGroupDomain;
}
std::string addressOf(const std::string& user) {
    return "org#app_" + user + "@localhost";
}

class RoomsRun : public ChatOverSessionTest, public chat_testing::SeededEvents {
  public:
    void TestBody() override {}

    // One connection as the server plays it.
    struct Conn : chat_testing::ServedConnection {
        int ordinal = 0;
        std::atomic<bool> letIn{false};
        int reasonsAtAccept = 0;  // what the client was asked that may end its sessions
        // under the mutex:
        std::string account;
        std::map<std::string, int> joins, leaves;  // room -> presences on this connection
        std::set<std::string> inside;              // rooms whose join was answered
        std::vector<ElementPtr> heldJoins, heldLists;
        std::vector<std::string> faults;
    };
    struct Said {
        std::string id;
        std::string account;  // "" for a member
    };
    struct Room {
        std::map<std::string, std::string> people;  // address -> affiliation
        std::vector<Said> said;
    };

    void run(uint64_t seed, const std::vector<std::string>& replay) {
        manager->addDelegate(outcomes_, std::nullopt);
        window_->manager = manager;
        session->addDelegate(window_, platform::dispatch::Queue::main());
        rooms_.clear();
        rooms_[roomOf("a")].people[addressOf("me")] = "owner";
        rooms_[roomOf("held")].people[addressOf("me")] = "member";
        rooms_[roomOf("theirs")].people[addressOf("other")] = "owner";
        roomOrder_ = {roomOf("a"), roomOf("held"), roomOf("theirs")};
        known_ = {roomOf("a"), roomOf("held"), roomOf("theirs")};
        runEvents(*clock, seed, replay, served_,
                  [this] {
                      served_.start([this](Conn& conn) { accepted(conn); },
                                    [this](Conn& conn) { serve(conn); });
                  },
                  {.events = kEvents,
                   .between = kEventsBetweenChecks,
                   .act = [this] { act(); },
                   .check = [this](const std::string& when) { check(when, false); },
                   .finish = [this] { finish(); },
                   .atPoint =
                       [this, gate = joinsHeld_](std::string_view point) {
                           // A room's join waits there while joins are slow.
                           if (point == TLChatManager::kRejoinNextRoomPoint)
                               gate->waitUntil(joinsSlowUntil_.load());
                       }});
        chatQueueHeld_->release();
        joinsHeld_->release();
        served_.stop();
        session->removeDelegate(window_.get());
    }
    ~RoomsRun() override {
        chatQueueHeld_->release();
        joinsHeld_->release();
        served_.stop();
    }

  private:
    static constexpr int kEvents = 40;
    static constexpr int kEventsBetweenChecks = 4;

    // The window asks for the account's groups as soon as it hears that the connection is back,
    // which may be before "chat_queue" hears it (busy, as while it stores a hand-over).
    struct Window : XMPPDelegate {
        std::weak_ptr<TLChatManager> manager;
        void xmppDidReconnect() override {
            if (auto m = manager.lock()) m->asyncFetchMyGroupsList(nullptr, std::nullopt);
        }
    };

    // ---- the events ----

    void act() {
        served_.awaitSettled();
        std::string what;
        if (event_ == 1) {
            // The first log-in has nothing stored: what it enters comes from the service's list,
            // which may be left unanswered.
            const bool hold = pick({false, true});
            {
                std::lock_guard lock(served_.mutex);
                holdLists_ = hold;
            }
            what = logIn("me", "secret") +
                   (hold ? "; the service leaves the next lists unanswered" : "");
        } else {
            switch (pick({0, 1, 2, 3, 3, 4, 5, 5, 6, 7, 8, 9, 9, 10, 10, 11, 11, 11, 12, 12, 13})) {
                case 0:
                    what = logIn(user_, password_);
                    break;
                case 1:
                    password_ = password_ == "secret" ? "changed" : "secret";
                    what = logIn(user_, password_) + " with another password";
                    break;
                case 2:
                    user_ = user_ == "me" ? "other" : "me";
                    what = logIn(user_, password_) + " of another account";
                    break;
                case 3:
                    what = command("drop") + " drops the live connection";
                    break;
                case 4: {
                    const auto d = pick<platform::dispatch::Duration>({1s, 3s});
                    const auto until = clock->now() + d;
                    chatQueueHeldUntil_ = std::max(chatQueueHeldUntil_, until);
                    holdUntil(manager->chatQueue(), chatQueueHeld_, until);
                    what = "\"chat_queue\" busy " + chat_testing::inSeconds(d) + "; " +
                           command("drop") + " drops the live connection";
                    break;
                }
                case 5:
                    manager->asyncFetchMyGroupsList(nullptr, std::nullopt);
                    what = "the window asks for the account's groups";
                    break;
                case 6: {
                    std::lock_guard lock(served_.mutex);
                    holdLists_ = !holdLists_;
                    what = holdLists_ ? "the service leaves the next lists unanswered"
                                      : "the service answers lists again";
                    break;
                }
                case 7:
                    what = command("answer lists") + " answers the lists it kept, late";
                    break;
                case 8:
                    what = command("answer held") + " answers the held room";
                    break;
                case 9:
                    what = create();
                    break;
                case 10:
                    what = write();
                    break;
                case 11: {
                    const auto d = pick<platform::dispatch::Duration>({1s, 10s, 41s, 61s});
                    what = chat_testing::letTimePass(*scheduler_, *clock, d);
                    break;
                }
                case 12:
                    what = invite();
                    break;
                default:
                    // The machine's joins wait between its event and their going out, as on a
                    // busy computer: the connection or the session may change meanwhile.
                    joinsSlowUntil_ = clock->now() + 3s;
                    what = "the rooms' joins wait 3 s before they go out";
                    break;
            }
        }
        noteEvent(what);
    }

    std::string logIn(const std::string& user, const std::string& password) {
        {
            std::lock_guard lock(served_.mutex);
            // A session of another account or password is replaced: it may leave its rooms.
            if (user != sessionUser_ || password != sessionPassword_) {
                ++reasons_;
                ++sessions_;
            }
            sessionUser_ = user;
            sessionPassword_ = password;
            if (!answeredAtLogIn_) answeredAtLogIn_ = listsAnswered_;
        }
        manager->asyncLoginWithUsername(
            user, password, [](const std::optional<Json>&, const TLErrorPtr&) {}, completions_);
        return "log-in of " + user;
    }

    // The agent makes a group, as the window asks it.
    std::string create() {
        if (!manager->isLoggedIn() || user_ != "me") return "no group made: not the agent's";
        manager->asyncCreatePublicGroupWithSubject(
            "东区", "", {}, "",
            [this](const std::shared_ptr<TLGroup>& group, const TLErrorPtr& error) {
                if (!group) return;
                {
                    std::lock_guard lock(served_.mutex);
                    if (error) {
                        // Not made, as the agent was told (its session ended meanwhile, say):
                        // the client may leave a room the creation got into.
                        madeInVain_.insert(roomOf(group->groupId()));
                        return;
                    }
                    // Made, as the agent was told: the account's from now on.
                    known_.insert(roomOf(group->groupId()));
                }
                // The window lists the account's groups anew, the one just made among them.
                manager->asyncFetchMyGroupsList(nullptr, std::nullopt);
            },
            completions_);
        return "the agent makes a group";
    }

    // A member invites the agent into a room of its own, through the room.
    std::string invite() {
        const std::string r = roomOf("c" + std::to_string(++invitations_));
        return command("invite " + r) + " invites the agent into " + r;
    }

    std::string write() {
        if (!manager->isLoggedIn() || user_ != "me") return "nothing written: not the agent's";
        std::vector<std::string> ids;
        for (const auto& g : manager->groupList())
            if (g) ids.push_back(g->groupId());
        if (ids.empty()) return "nothing written: no group listed";
        const auto id = ids[std::uniform_int_distribution<size_t>(0, ids.size() - 1)(rng_)];
        auto m = ChatManagerTest::textTo(id, "text " + std::to_string(event_));
        m->setIsGroup(true);
        manager->asyncSendMessage(m, nullptr);
        std::lock_guard lock(served_.mutex);
        written_.push_back({m->messageId(), roomOf(id), sessions_});
        return "the agent writes " + m->messageId() + " in " + id;
    }

    // ---- the server ----

    // Hands `what` to the newest live connection.
    std::string command(const std::string& what) {
        std::lock_guard lock(served_.mutex);
        for (auto it = served_.connections.rbegin(); it != served_.connections.rend(); ++it) {
            auto& c = **it;
            if (c.done || !c.letIn) continue;
            c.give(what);
            return "the server on connection " + std::to_string(c.ordinal);
        }
        return "the server (nothing to act on)";
    }

    // Under the list's lock, before its thread starts.
    void accepted(Conn& conn) {
        conn.ordinal = static_cast<int>(served_.connections.size()) + 1;
        conn.reasonsAtAccept = reasons_;
    }

    void serve(Conn& conn) {
        NegotiationOptions o;
        // Either account and password: the log-in that replaced another is the one that connects.
        o.user.clear();
        o.password.clear();
        o.mechanisms = {"PLAIN"};
        try {
            if (!conn.c->negotiate(o)) {
                served_.awaitClientClose(conn, false);
                return;
            }
        } catch (const testsupport::ScriptError&) {
            conn.c->drop();
            return;
        }
        {
            std::lock_guard l(served_.mutex);
            conn.account = conn.c->lastPlainUser() + "@localhost";
        }
        conn.letIn = true;
        served_.serveSession(
            conn, [this, &conn](const std::string& what) { return runCommand(conn, what); },
            [this, &conn](const ElementPtr& e) {
                answer(conn, e);
                return true;
            });
    }

    // Runs an event's command; false once the connection is ended.
    bool runCommand(Conn& conn, const std::string& what) {
        if (what == "drop") {
            conn.c->drop();
            return false;
        }
        std::lock_guard lock(served_.mutex);
        if (what == "answer lists") {
            for (const auto& e : std::exchange(conn.heldLists, {})) answerList(conn, *e);
        } else if (what == "answer held") {
            for (const auto& e : std::exchange(conn.heldJoins, {})) enter(conn, *e);
        } else if (what.rfind("invite ", 0) == 0 && conn.account == addressOf("me")) {
            // The invitation makes the agent's account a member of the room.
            const std::string r = what.substr(7);
            rooms_[r].people[addressOf("bob")] = "owner";
            rooms_[r].people[conn.account] = "member";
            roomOrder_.push_back(r);
            conn.c->send("<message from='" + r + "' to='" + conn.account +
                         "/phone'><x xmlns='http://jabber.org/protocol/muc#user'><invite from='" +
                         addressOf("bob") + "/pc'><reason>hi</reason></invite></x></message>");
        }
        return true;
    }

    bool hasRoom(const std::string& account, const std::string& r) const {
        auto it = rooms_.find(r);
        return it != rooms_.end() && it->second.people.count(account);
    }

    // The connection's join is answered: its own presence, the room's history, its subject.
    // Under the list's lock.
    void enter(Conn& conn, const platform::xmpp::Element& presence, bool made = false) {
        const auto to = stanza::to(presence);
        const std::string r = to->bare();
        auto& room = rooms_[r];
        std::string reply = "<presence from='" + r + "/" + to->resource() + "' to='" +
                            conn.account + "/phone'><x xmlns='" + mucns::kUser +
                            "'><item affiliation='" + room.people[conn.account] + "' jid='" +
                            conn.account + "/phone' role='participant'/>" +
                            (made ? "<status code='201'/>" : "") +
                            "<status code='110'/></x></presence>";
        for (const auto& s : room.said) reply += said(r, conn, s, true);
        conn.c->send(reply + "<message type='groupchat' from='" + r + "' to='" + conn.account +
                     "/phone'><subject/></message>");
        conn.inside.insert(r);
    }

    std::string said(const std::string& r, const Conn& conn, const Said& s, bool history) const {
        const std::string nick = s.account.empty() ? "bob" : s.account.substr(8, s.account.find('@') - 8);
        const std::string body = R"({"from":")" + nick + R"(","bodies":[{"type":"txt","msg":")" +
                                 s.id + R"("}]})";
        return "<message type='groupchat' from='" + r + "/" + nick + "' to='" + conn.account +
               "/phone' id='" + s.id + "'><body>" + body + "</body>" +
               (history ? "<delay xmlns='urn:xmpp:delay' from='" + r +
                              "' stamp='2026-01-01T00:00:00Z'/>"
                        : std::string()) +
               "</message>";
    }

    // Under the list's lock.
    void answerList(Conn& conn, const platform::xmpp::Element& request) {
        ++listsAnswered_;
        std::string items;
        for (const auto& r : roomOrder_) {
            if (hasRoom(conn.account, r))
                items += "<item jid='" + r + "' name='" + r.substr(0, r.find('@')) + "'/>";
        }
        conn.c->send("<iq from='" + std::string(kGroupDomain) + "' to='" + conn.account +
                     "/phone' id='" + request.attributeOr("id") +
                     "' type='result'><query xmlns='http://jabber.org/protocol/disco#items'>" +
                     items + "</query></iq>");
    }

    void answer(Conn& conn, const ElementPtr& e) {
        const auto to = stanza::to(*e);
        const std::string r = to ? to->bare() : std::string();
        const bool toRoom = to && to->domain() == kGroupDomain && !to->user().empty();
        std::lock_guard lock(served_.mutex);
        const std::string who = "connection " + std::to_string(conn.ordinal) + " (" +
                                conn.account + "): ";
        if (stanza::isPresence(*e)) {
            if (!toRoom) return;
            if (stanza::type(*e) == "unavailable") {
                ++conn.leaves[r];
                conn.inside.erase(r);
                // A session leaves its rooms only as something asked it to end, or a room its
                // creation got into though the agent was told it failed.
                if (conn.reasonsAtAccept == reasons_ && !madeInVain_.count(r))
                    conn.faults.push_back(who + r + " left");
                return;
            }
            if (!e->child("x", mucns::kMuc)) return;
            const int n = ++conn.joins[r];
            const bool exists = rooms_.count(r) > 0;
            if (!exists && e->child("create", mucns::kMuc)) {
                // The agent makes a group: the room is its own from now on.
                rooms_[r].people[conn.account] = "owner";
                roomOrder_.push_back(r);
                enter(conn, *e, true);
                return;
            }
            if (!hasRoom(conn.account, r)) {
                conn.faults.push_back(who + r + " of another account entered");
                return;
            }
            if (n > 1) conn.faults.push_back(who + r + " entered " + std::to_string(n) + " times");
            if (r == roomOf("held")) {
                conn.heldJoins.push_back(e);
                return;
            }
            enter(conn, *e);
            return;
        }
        if (stanza::isMessage(*e) && stanza::type(*e) == "groupchat" && toRoom) {
            if (!conn.inside.count(r)) {
                conn.c->send("<message type='error' from='" + r + "' to='" + conn.account +
                             "/phone' id='" + e->attributeOr("id") +
                             "'><error type='modify'><not-acceptable "
                             "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></message>");
                return;
            }
            const Said s{e->attributeOr("id"), conn.account};
            rooms_[r].said.push_back(s);
            conn.c->send(said(r, conn, s, false));
            return;
        }
        if (!stanza::isIq(*e)) return;
        const std::string head = "<iq from='" + (r.empty() ? std::string("localhost") : r) +
                                 "' to='" + conn.account + "/phone' id='" + e->attributeOr("id") +
                                 "' type='result'>";
        if (stanza::type(*e) == "set") {
            if (toRoom) conn.c->send(head + "</iq>");
            return;
        }
        if (stanza::type(*e) != "get") return;
        if (e->child("ping", "urn:xmpp:ping")) {
            conn.c->send(head + "</iq>");
        } else if (auto q = e->child("query", "http://jabber.org/protocol/disco#items");
                   q && r == kGroupDomain && q->attributeOr("node").empty()) {
            if (holdLists_) {
                conn.heldLists.push_back(e);
                return;
            }
            answerList(conn, *e);
        } else if (e->child("query", "http://jabber.org/protocol/disco#info") && toRoom) {
            conn.c->send(head +
                         "<query xmlns='http://jabber.org/protocol/disco#info'><identity "
                         "category='conference' type='text' name='" +
                         to->user() + "'/></query></iq>");
        } else if (e->child("query", mucns::kOwner) && toRoom) {
            conn.c->send(head + "<query xmlns='" + mucns::kOwner +
                         "'><x xmlns='jabber:x:data' type='form'/></query></iq>");
        } else if (auto admin = e->child("query", mucns::kAdmin); admin && toRoom) {
            auto item = admin->child("item");
            const std::string asked = item ? item->attributeOr("affiliation") : std::string();
            std::string items;
            for (const auto& [address, affiliation] : rooms_[r].people) {
                if (affiliation == asked)
                    items += "<item affiliation='" + affiliation + "' jid='" + address + "'/>";
            }
            conn.c->send(head + "<query xmlns='" + mucns::kAdmin + "'>" + items + "</query></iq>");
        }
    }

    // ---- the invariants ----

    void check(const std::string& when, bool atTheEnd) {
        SCOPED_TRACE(when);
        // What the client lists now, for the account it is logged in as.
        std::set<std::string> listed;
        for (const auto& g : manager->groupList())
            if (g) listed.insert(roomOf(g->groupId()));
        const bool heldBack =
            clock->now() < chatQueueHeldUntil_ || clock->now() < joinsSlowUntil_.load();
        std::lock_guard lock(served_.mutex);
        Conn* live = nullptr;
        for (const auto& c : served_.connections) {
            for (const auto& f : c->faults) ADD_FAILURE() << f;
            c->faults.clear();
            if (c->letIn && !c->done) live = c.get();
        }
        // No room has an agent's message twice; one told delivered is in its room.
        std::lock_guard told(outcomes_->mutex);
        for (const auto& [r, room] : rooms_) {
            std::map<std::string, int> times;
            for (const auto& s : room.said)
                if (!s.account.empty() && ++times[s.id] == 2)
                    ADD_FAILURE() << s.id << " reached " << r << " twice";
        }
        const auto inRoom = [&](const Written& w) {
            const auto& said = rooms_[w.room].said;
            return std::any_of(said.begin(), said.end(), [&](const Said& s) {
                return s.id == w.id && !s.account.empty();
            });
        };
        for (const auto& w : written_) {
            const auto& outcome = outcomes_->told[w.id];
            if (std::find(outcome.begin(), outcome.end(), true) != outcome.end() && !inRoom(w))
                ADD_FAILURE() << w.id << " is delivered, though " << w.room << " does not have it";
            if (atTheEnd) {
                EXPECT_FALSE(outcome.empty()) << w.id << " has no outcome";
            }
        }
        // The session has its list only once the service answered one: a session begun since
        // the last check began at one of the log-ins asked since.
        const auto rooms = manager->roomsMachine().snapshot();
        if (rooms.ticket != sessionTicket_) {
            sessionTicket_ = rooms.ticket;
            answeredAtSession_ = answeredAtLogIn_;
        }
        answeredAtLogIn_.reset();
        if (rooms.begun && !rooms.owed && answeredAtSession_ &&
            *answeredAtSession_ == listsAnswered_) {
            ADD_FAILURE() << "session " << rooms.ticket
                          << " has its list, though the service answered none since it began";
        }
        // The client's account, as its live connection got in as.
        if (!live || live->account != addressOf(TLChatManager::accountName())) return;
        const bool held = !live->heldLists.empty() || !live->heldJoins.empty() || heldBack;
        if (held && !atTheEnd) return;
        // The live connection is in every room the client lists, once; and once the session has
        // its list (and at the end), every room of the account the client knew of is listed:
        // listed by the service, or made as it was told.
        if (atTheEnd || (rooms.begun && !rooms.owed)) {
            for (const auto& r : known_) {
                if (hasRoom(live->account, r)) {
                    EXPECT_TRUE(listed.count(r))
                        << r << " is not listed; the rooms' machine: session " << rooms.ticket
                        << (rooms.begun ? ", begun" : "") << (rooms.owed ? ", list owed" : "")
                        << ", list step " << int(rooms.list) << ", connection " << rooms.connection
                        << (rooms.connectionOpen ? " (open)" : " (gone)") << "; connection "
                        << live->ordinal << " kept " << live->heldLists.size() << " lists";
                }
            }
        }
        for (const auto& r : listed) {
            EXPECT_EQ(live->joins[r], 1) << "connection " << live->ordinal << ": " << r;
            EXPECT_TRUE(live->inside.count(r))
                << "connection " << live->ordinal << " is not in " << r;
        }
        // Nothing of the session waits for a room that is entered.
        for (const auto& w : written_) {
            if (w.session != sessions_ || !outcomes_->told[w.id].empty()) continue;
            EXPECT_FALSE(live->inside.count(w.room))
                << w.id << " waits, though connection " << live->ordinal << " is in " << w.room;
        }
    }

    // The server answers everything from now on, the agent is logged in, and time passes.
    void finish() {
        auto& scheduler = *scheduler_;
        {
            std::lock_guard lock(served_.mutex);
            holdLists_ = false;
        }
        chatQueueHeld_->release();
        joinsHeld_->release();
        if (user_ != "me" || !manager->isLoggedIn()) {
            user_ = "me";
            history_.push_back("at the end: " + logIn("me", password_));
        }
        for (int i = 0; i < 6; ++i) {
            command("answer lists");
            command("answer held");
            scheduler.letTimePassUntil(clock->now() + 61s);
            if (!scheduler.run(0, [](int) {})) return;
            // A log-in refused while another was under way: the agent's again.
            if (i < 5 && TLChatManager::accountName() != "me") {
                history_.push_back("at the end: " + logIn("me", password_));
            }
        }
        ASSERT_TRUE(manager->isLoggedIn()) << "the agent is not logged in";
        check("at the end", true);
    }

    struct Written {
        std::string id;
        std::string room;
        int session = 0;  // the client's session it was written in
    };

    std::string user_ = "me";
    std::string password_ = "secret";
    int invitations_ = 0;
    // Work that keeps "chat_queue" busy until a time of the clock, or until released.
    std::shared_ptr<ClockGate> chatQueueHeld_ = std::make_shared<ClockGate>();
    platform::dispatch::TimePoint chatQueueHeldUntil_{};
    // Where the rooms' joins wait (at the session's point before a join goes out) until a time
    // of the clock, or until released.
    std::shared_ptr<ClockGate> joinsHeld_ = std::make_shared<ClockGate>();
    std::atomic<platform::dispatch::TimePoint> joinsSlowUntil_{};
    std::shared_ptr<chattest::SendOutcomes> outcomes_ = std::make_shared<chattest::SendOutcomes>();
    std::shared_ptr<Window> window_ = std::make_shared<Window>();
    platform::dispatch::Queue completions_ = platform::dispatch::Queue::serial("test.completions");

    chat_testing::ScriptedSessionServer<Conn> served_{server};
    // Under served_.mutex:
    std::map<std::string, Room> rooms_;
    std::vector<std::string> roomOrder_;  // as the service lists them
    // The rooms the client was told are its account's: the service's first, and those it made.
    std::set<std::string> known_;
    // The rooms of groups the agent was told were not made.
    std::set<std::string> madeInVain_;
    bool holdLists_ = false;
    int listsAnswered_ = 0;
    // The lists answered when the first log-in since the last check was asked, and when the
    // session the rooms' machine is on (as the last check saw it) began, as far as it is known.
    std::optional<int> answeredAtLogIn_, answeredAtSession_;
    uint64_t sessionTicket_ = 0;
    int reasons_ = 0;    // log-ins that replace the session
    int sessions_ = 0;   // the client's sessions (a new one at every replacing log-in)
    std::string sessionUser_, sessionPassword_;
    std::vector<Written> written_;
};

// Every seed that ever failed, run first each time.
const std::vector<uint64_t> kFailedRoomsSeeds = {
    15952613509309446128u,  // three groups made in one millisecond shared one id
    2925403224405255354u,   // a send held the outbox's lock while it waited for the store
    17735045915510236366u,  // a list request left unanswered was taken as answered
    3669152962002949419u,   // a group made as another account in the same millisecond as the
                            // first account's asked for that account's room
    830990667784676619u,    // a window's fetch took the reconnection's rejoin: no room entered
    1251019364176443458u,   // a join held back took the connection of now, not its event's
    13512867144062845894u,  // the rejoin after a fetch left the room of a group just made
};
constexpr int kFreshRoomsSeeds = 4;

TEST(RoomsInterleavingsTest, TheLiveConnectionIsInEveryRoomOnceAndEachPostGoesOutOnce) {
    chat_testing::runSeededHarnesses<RoomsRun>(kFailedRoomsSeeds, kFreshRoomsSeeds, "HB_ROOMS_SEED",
                                               "HB_ROOMS_SEQUENCES", "HB_ROOMS_SCHEDULE", "rooms");
}

}  // namespace
