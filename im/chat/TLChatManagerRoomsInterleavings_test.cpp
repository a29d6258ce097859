// The session's rooms under interleavings of their events, over the real session and a scripted
// group service, run by the seeded scheduler (platform/dispatch/testing/Scheduler.h): the threads
// of the chat manager, the rooms' machine and the session take turns in an order the seed decides,
// and each event lands between two steps of the work under way. The server's side is judged idle
// as in the log-in's seeded test (ScriptedSessionServer.h), so a seed takes the same schedule in
// every run; a failure writes it to `rooms-schedule-<seed>.txt` in the temporary folder, which
// HB_ROOMS_SCHEDULE replays (HB_ROOMS_SEED=<seed> replays the seed).
//
// The service: the agent's account is in rooms "a" and "held" (whose joins are answered only when
// an event says so), another account in "theirs", both in "shared"; "pub" is bob's open room,
// whose join makes anyone a member (the presence answering the join still names no affiliation,
// the member list does); a room passes on what an occupant says to the sender too, answers a
// non-occupant's message with an error, takes an occupant's leave of its membership (or its
// owner's end of the room), and refuses the join of an account that is no longer among its
// people (404 when the room is gone, 403 when the account is banned, 407 when it is no member).
// The events: log-ins of the account (with its password, with another
// one: a new session), of the other account and back; the server dropping the live connection;
// "chat_queue", a listed group's own queue, the store's queue or the rooms' machine's queue busy
// for a few seconds, then a drop, an invitation followed at once by a drop, the end of a
// membership, or nothing; the window asking for the account's groups (also as soon as it hears
// that the connection is back, before a busy "chat_queue" does, and again once a list left
// unanswered ran out of time: a newer question beside the older one); the service leaving the
// next list requests or the rooms' member lists unanswered, and answering them late (the older
// first, the newer first, or the oldest alone); the held room answered; the rooms' joins held
// back a few seconds between the machine's event and their going out (the connection or the
// session may change meanwhile); the agent making a group (the window lists the account's groups
// anew once it is made); a member inviting the agent through a room (whose information may be
// refused to those outside it, and whose join may be held; the window may ask for the groups at
// once, its list then naming the room the acceptance is entering), also followed at once by a
// drop; a room ending the account's membership on the live connection (a self-presence of 321,
// 301 or 307, or the room's destruction), alone or right after or before late list answers, or
// followed at once by the other account's log-in; the agent writing in one of its groups; the
// window joining the public room (or the room of the latest invitation, maybe while its
// acceptance runs); the agent applying to a room of bob's, and bob accepting the applications
// (maybe inviting the agent at once too); the agent leaving one of its groups (maybe followed at
// once by a log-in); an invitation into a room that drops the connection right after it let the
// agent in, its acceptance's end maybe held back a few seconds on its way to the rooms' machine
// while time passes (the connection comes back meanwhile, or the session changes); time passing.
//
// Checked whenever all is quiet: on each connection a room is entered at most once (but again
// once the client stopped waiting for the earlier join's answer), never left unasked while it is
// the account's (but one whose creation the agent was told failed), and only
// a room the account is or was among the people of; a group is listed once; no room has an
// agent's message twice, and one told delivered is in its room; a session has the account's
// list only once the service answered one of its requests, and while the newest request on its
// connection is unanswered it owes it still. With the queues free: no room whose end the server
// told the account (its self-presence, or a join refused), and none the agent was told it left
// (and whose room has not taken the account back since), is listed or stored for that account;
// the agent's messages stay stored in a group whose room never ended the account's membership.
// With nothing held besides (a list request, a member list or a join the server keeps, a queue
// busy, the joins held back): the live connection is in every room of the account as the server
// knows it, once (but a room made in vain that the client does not list), and in every room the
// client lists; every room the client knew to be the account's is listed once the session has
// its list (but one whose member lists the server kept past the client's wait, which a list
// passes over, until the client lists it again); the account's stored groups are the ones listed;
// and no message of the session waits for a room that is entered. At the end, with the server
// answering everything, the window listing the groups again (a room whose member lists did not
// answer in time is passed over by a list) and time passing: the live connection of the agent's
// account is in every room of that account, and every message has its outcome.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string_view>
#include <tuple>

#include "im/Utility/IMCommon/XMPPManager/XMPPDelegate.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPMUC.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoomDelegate.h"
#include "im/chat/ChatOverSessionTestSupport.h"
#include "im/chat/ScriptedSessionServer.h"
#include "im/chat/SeededSessionRun.h"
#include "im/chat/TLRoomsMachine.h"
#include "platform/dispatch/testing/Scheduler.h"
#include "platform/dispatch/testing/StoreChecks.h"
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
        std::string password;                      // the one it got in with
        std::map<std::string, int> joins, leaves;  // room -> presences on this connection
        // room -> joins sent again once the client had stopped waiting for an earlier one's
        // answer (a room's join that was held that long)
        std::map<std::string, int> retries;
        std::set<std::string> waitedOut;  // rooms whose join was answered after the wait
        // room -> the newest lists answered (newestAnswered_) when it refused a join after the
        // client had stopped waiting for it: the client hears of it only from a later list
        std::map<std::string, int> refusedUnheard;
        std::set<std::string> inside;              // rooms whose join was answered
        std::map<std::string, std::string> nicks;  // room -> the occupant's nickname
        struct HeldJoin {
            ElementPtr presence;
            platform::dispatch::TimePoint at;  // when it came
        };
        std::vector<HeldJoin> heldJoins;
        std::vector<ElementPtr> heldLists;
        struct HeldMemberList {
            ElementPtr request;
            platform::dispatch::TimePoint at;  // when it came
        };
        std::vector<HeldMemberList> heldMemberLists;
        std::vector<std::string> listsAsked;  // the list requests' ids, in order
        std::set<std::string> applied;        // rooms the account applied to, not accepted
        bool dropSoon = false;  // the server drops the connection once it has answered
        std::vector<std::string> faults;
    };
    struct Said {
        std::string id;
        std::string account;  // "" for a member
    };
    struct Room {
        std::map<std::string, std::string> people;  // address -> affiliation
        std::set<std::string> ever;                 // everyone who was among its people
        std::set<std::string> banned;
        bool infoForbidden = false;  // its information is refused (403) to those outside it
        bool holdJoins = false;      // its joins are answered only when an event says so
        bool gone = false;           // destroyed
        // Anyone may enter, and becomes a member then (after the presence answering the join).
        bool open = false;
        bool dropAfterJoin = false;  // the server drops the connection right after the next join
        std::vector<Said> said;
    };

    void run(uint64_t seed, const std::vector<std::string>& replay) {
        manager->addDelegate(outcomes_, std::nullopt);
        window_->manager = manager;
        session->addDelegate(window_, platform::dispatch::Queue::main());
        rooms_.clear();
        join(roomOf("a"), addressOf("me"), "owner");
        join(roomOf("held"), addressOf("me"), "member");
        rooms_[roomOf("held")].holdJoins = true;
        join(roomOf("theirs"), addressOf("other"), "owner");
        join(roomOf("shared"), addressOf("bob"), "owner");
        join(roomOf("shared"), addressOf("me"), "member");
        join(roomOf("shared"), addressOf("other"), "member");
        join(roomOf("pub"), addressOf("bob"), "owner");
        rooms_[roomOf("pub")].open = true;
        roomOrder_ = {roomOf("a"), roomOf("held"), roomOf("theirs"), roomOf("shared"),
                      roomOf("pub")};
        known_ = {roomOf("a"), roomOf("held"), roomOf("theirs"), roomOf("shared")};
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
                           // A room's join waits there while joins are slow, and a way in's end
                           // while those are.
                           if (point == TLChatManager::kRejoinNextRoomPoint)
                               gate->waitUntil(joinsSlowUntil_.load());
                           if (point == TLChatManager::kWayInEndPoint)
                               gate->waitUntil(waysSlowUntil_.load());
                       }});
        queuesHeld_->release();
        joinsHeld_->release();
        served_.stop();
        session->removeDelegate(window_.get());
    }
    ~RoomsRun() override {
        queuesHeld_->release();
        joinsHeld_->release();
        served_.stop();
    }

  private:
    static constexpr int kEvents = 40;
    // How long the client waits for a room's join to be answered.
    static constexpr auto kJoinWait = std::chrono::seconds(TLGroupInternal::kWaitSeconds);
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
            switch (pick({0,  1,  2,  3,  3,  4,  4,  4,  5,  5,  6,  7,  7,
                          8,  9,  9,  10, 10, 11, 11, 11, 12, 12, 13, 14, 14,
                          14, 15, 16, 17, 18, 18, 19, 20, 21, 21, 22, 23, 24})) {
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
                    what = command({"drop"}) + " drops the live connection";
                    break;
                case 4: {
                    what = holdQueue();
                    switch (pick({0, 1, 2, 3})) {
                        case 0:
                            what += "; " + command({"drop"}) + " drops the live connection";
                            break;
                        case 1:
                            what += "; " + invite(true);
                            break;
                        case 2:
                            what += "; " + endMembership("");
                            break;
                        default:
                            break;
                    }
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
                case 7: {
                    const std::string how =
                        pick<std::string>({"answer lists", "answer lists newest first",
                                           "answer the oldest list", "answer member lists"});
                    what = command({how}) + " " + how.substr(7) + ", late";
                    break;
                }
                case 8:
                    what = command({"answer held"}) + " answers the held joins";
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
                    what = invite(false);
                    if (pick({false, true})) {
                        // The window lists the groups meanwhile: the list names the room too.
                        manager->asyncFetchMyGroupsList(nullptr, std::nullopt);
                        what += "; the window asks for the account's groups";
                    }
                    break;
                case 13:
                    // The machine's joins wait between its event and their going out, as on a
                    // busy computer: the connection or the session may change meanwhile.
                    joinsSlowUntil_ = clock->now() + 3s;
                    what = "the rooms' joins wait 3 s before they go out";
                    break;
                case 14:
                    what = endMembership(
                        pick<std::string>({"", "", "answer lists", "answer member lists"}));
                    break;
                case 15:
                    what = invite(true);
                    break;
                case 16: {
                    // The list's question runs out of time unanswered, and the window asks again:
                    // a newer question, while the older one's answer may still come.
                    {
                        std::lock_guard lock(served_.mutex);
                        holdLists_ = true;
                    }
                    std::weak_ptr<TLChatManager> weak = manager;
                    platform::dispatch::Queue::main().after(
                        TLRoomsMachine::kListTimeout + 1s, [weak] {
                            if (auto m = weak.lock())
                                m->asyncFetchMyGroupsList(nullptr, std::nullopt);
                        });
                    what =
                        "the service leaves the next lists unanswered; the window asks again "
                        "once the list ran out of time; " +
                        chat_testing::letTimePass(*scheduler_, *clock,
                                                  TLRoomsMachine::kListTimeout + 2s);
                    break;
                }
                case 17: {
                    std::lock_guard lock(served_.mutex);
                    holdMemberLists_ = !holdMemberLists_;
                    what = holdMemberLists_ ? "the rooms leave their member lists unanswered"
                                            : "the rooms answer their member lists again";
                    break;
                }
                case 18:
                    what = joinPublic();
                    break;
                case 19:
                    what = apply();
                    break;
                case 20:
                    what = command({pick<std::string>(
                               {"accept applications", "accept applications and invite"})}) +
                           " accepts the agent's applications";
                    break;
                case 21:
                    what = leave();
                    if (pick({false, false, true})) {
                        user_ = user_ == "me" ? "other" : "me";
                        what += "; " + logIn(user_, password_) + " of another account";
                    }
                    break;
                case 22:
                    // A room's end heard while the next session is being asked for, maybe while
                    // the rooms' queue is busy (the next session's log-in may set its list
                    // before the machine hears the end).
                    if (pick({false, true})) {
                        const auto until = clock->now() + 1s;
                        holdUntil(manager->roomsMachine().queue(), queuesHeld_, until);
                        queuesHeldUntil_ = std::max(queuesHeldUntil_, until);
                        what = "the rooms' queue busy 1 s; ";
                    }
                    what += endMembership("");
                    user_ = user_ == "me" ? "other" : "me";
                    what += "; " + logIn(user_, password_) + " of another account";
                    break;
                case 23: {
                    // An acceptance that ends after its connection, maybe late: then after the
                    // reconnection (and the window's list on it), once time passes.
                    const bool late = pick({false, true});
                    if (late) {
                        waysSlowUntil_ = clock->now() + 3s;
                        what = "the ways into rooms end 3 s late; ";
                    }
                    what += invite(false, "open dropjoin");
                    if (late) what += "; " + chat_testing::letTimePass(*scheduler_, *clock, 10s);
                    break;
                }
                default:
                    // A way in's end waits on its way to the rooms' machine, as on a busy
                    // computer: the connection or the session may change meanwhile.
                    waysSlowUntil_ = clock->now() + 3s;
                    what = "the ways into rooms end 3 s late";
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
            if (!answeredAtLogIn_) answeredAtLogIn_ = Answered{listsAnswered_, newestAnswered_};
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

    // A member invites the agent into a room of its own, through the room: one that shows its
    // information to anyone, one that refuses it (403) to those outside, or one that refuses it
    // and whose joins are held. `thenDrop`: the server drops the connection right after.
    std::string invite(bool thenDrop, std::string kind = {}) {
        const std::string r = roomOf("c" + std::to_string(++invitations_));
        if (kind.empty()) kind = pick<std::string>({"open", "closed", "closed held"});
        std::vector<std::string> what = {"invite " + kind + " " + r};
        if (thenDrop) what.push_back("drop");
        return command(what) + " invites the agent into " + r + " (" + kind + ")" +
               (thenDrop ? " and drops the connection" : "");
    }

    // Keeps one of the queues busy for a few seconds, as long work does.
    std::string holdQueue() {
        const auto d = pick<platform::dispatch::Duration>({1s, 3s});
        const auto until = clock->now() + d;
        std::string which;
        switch (pick({0, 1, 2, 3})) {
            case 0:
                holdUntil(manager->chatQueue(), queuesHeld_, until);
                which = "\"chat_queue\"";
                break;
            case 1: {
                const auto groups = manager->groupList();
                if (groups.empty()) return "no group's queue to keep busy";
                const auto& g =
                    groups[std::uniform_int_distribution<size_t>(0, groups.size() - 1)(rng_)];
                holdUntil(g->internal()->group_queue(), queuesHeld_, until);
                which = "the queue of group " + g->groupId();
                break;
            }
            case 2:
                holdUntil(TLDBManager::sharedInstance()->queue(), queuesHeld_, until);
                which = "the store's queue";
                break;
            default:
                holdUntil(manager->roomsMachine().queue(), queuesHeld_, until);
                which = "the rooms' queue";
                break;
        }
        queuesHeldUntil_ = std::max(queuesHeldUntil_, until);
        return which + " busy " + chat_testing::inSeconds(d);
    }

    // A room ends the account's membership on the live connection: one the connection is in or
    // is entering (its join held). `alongside`: a command the server runs on the connection just
    // before ("answer ..."), in the same turn.
    std::string endMembership(const std::string& alongside) {
        std::lock_guard lock(served_.mutex);
        Conn* live = liveLocked();
        if (!live) return "no room's membership to end: no live connection";
        std::vector<std::string> rooms;
        for (const auto& entry : rooms_) {
            const std::string& r = entry.first;
            const bool entering =
                std::any_of(live->heldJoins.begin(), live->heldJoins.end(),
                            [&](const auto& j) { return stanza::to(*j.presence)->bare() == r; });
            if (entry.second.people.count(live->account) && (live->inside.count(r) || entering))
                rooms.push_back(r);
        }
        if (rooms.empty()) return "no room's membership to end: the connection is in none";
        const auto r = rooms[std::uniform_int_distribution<size_t>(0, rooms.size() - 1)(rng_)];
        const std::string how = pick<std::string>({"321", "301", "307", "destroy"});
        std::vector<std::string> what;
        if (!alongside.empty()) what.push_back(alongside);
        what.push_back("end " + how + " " + r);
        live->give(what[0]);
        if (what.size() > 1) live->give(what[1]);
        return "the server on connection " + std::to_string(live->ordinal) + ": " +
               (alongside.empty() ? "" : alongside.substr(7) + ", then ") + r + " ends " +
               live->account + "'s membership (" + how + ")";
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
        // Stored for the account the client names now (a log-in asked since may not be in yet).
        const std::string account = m->from();
        written_.push_back({m->messageId(), roomOf(id), sessions_, account,
                            endsOf_[addressOf(account)][roomOf(id)]});
        return "the agent writes " + m->messageId() + " in " + id;
    }

    // The window joins a public room: bob's open one, or the room of the latest invitation
    // (whose acceptance may still run).
    std::string joinPublic() {
        if (!manager->isLoggedIn() || user_ != "me") return "no public join: not the agent's";
        std::string id = "pub";
        {
            std::lock_guard lock(served_.mutex);
            const std::string latest = "c" + std::to_string(invitations_);
            if (pick({false, true}) && rooms_.count(roomOf(latest))) id = latest;
            // The client may be in another account's session by now (a log-in asked before
            // has got in): that account may ask too, and the room refuses it.
            joinAsked_.insert(roomOf(id));
        }
        manager->asyncJoinPublicGroup(
            id,
            [this, id](const std::shared_ptr<TLGroup>&, const TLErrorPtr& error) {
                std::lock_guard lock(served_.mutex);
                // Told it failed (its connection ended, the group was listed already): the
                // client may hold nothing of it.
                if (error) {
                    madeInVain_.insert(roomOf(id));
                } else {
                    known_.insert(roomOf(id));
                }
            },
            completions_);
        return "the window joins the public group " + id;
    }

    // The agent applies to join a members-only room of bob's.
    std::string apply() {
        if (!manager->isLoggedIn() || user_ != "me") return "no application: not the agent's";
        const std::string id = "club" + std::to_string(++clubs_);
        {
            std::lock_guard lock(served_.mutex);
            join(roomOf(id), addressOf("bob"), "owner");
            roomOrder_.push_back(roomOf(id));
        }
        manager->asyncApplyJoinPublicGroup(
            id, id, "hi", [](const std::shared_ptr<TLGroup>&, const TLErrorPtr&) {}, completions_);
        return "the agent applies to join " + id;
    }

    // The agent leaves one of its groups.
    std::string leave() {
        if (!manager->isLoggedIn() || user_ != "me") return "no leave: not the agent's";
        std::vector<std::string> ids;
        for (const auto& g : manager->groupList())
            if (g) ids.push_back(g->groupId());
        if (ids.empty()) return "no leave: no group listed";
        const auto id = ids[std::uniform_int_distribution<size_t>(0, ids.size() - 1)(rng_)];
        int reasons;
        {
            std::lock_guard lock(served_.mutex);
            reasons = reasons_;
        }
        manager->asyncLeaveGroup(
            id,
            [this, id, reasons](const std::shared_ptr<TLGroup>&, int32_t, const TLErrorPtr& error) {
                if (error) return;
                std::lock_guard lock(served_.mutex);
                left_[addressOf("me")][roomOf(id)] = reasons;
            },
            completions_);
        return "the agent leaves " + id;
    }

    // ---- the server ----

    // The newest live connection, if any. Under the list's lock.
    Conn* liveLocked() const {
        for (auto it = served_.connections.rbegin(); it != served_.connections.rend(); ++it) {
            if (!(*it)->done && (*it)->letIn) return it->get();
        }
        return nullptr;
    }

    // Hands `what` to the newest live connection, to run in that order in one turn.
    std::string command(const std::vector<std::string>& what) {
        std::lock_guard lock(served_.mutex);
        Conn* live = liveLocked();
        if (!live) return "the server (nothing to act on)";
        for (const auto& w : what) live->give(w);
        return "the server on connection " + std::to_string(live->ordinal);
    }

    // `account` joins the room's people as `affiliation`. Under the list's lock (or before the
    // server starts).
    void join(const std::string& r, const std::string& account, const std::string& affiliation) {
        rooms_[r].people[account] = affiliation;
        rooms_[r].ever.insert(account);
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
            conn.password = conn.c->lastPlainPassword();
        }
        conn.letIn = true;
        served_.serveSession(
            conn, [this, &conn](const std::string& what) { return runCommand(conn, what); },
            [this, &conn](const ElementPtr& e) {
                answer(conn, e);
                bool dropNow;
                {
                    std::lock_guard lock(served_.mutex);
                    dropNow = conn.dropSoon;
                }
                return !dropNow || runCommand(conn, "drop");
            });
    }

    // Runs an event's command; false once the connection is ended.
    bool runCommand(Conn& conn, const std::string& what) {
        if (what == "drop") {
            {
                std::lock_guard lock(served_.mutex);
                noteMemberListsWaitedOut(conn);
            }
            // What the server said before goes out first.
            conn.c->flush();
            conn.c->drop();
            return false;
        }
        std::lock_guard lock(served_.mutex);
        if (what == "answer lists") {
            for (const auto& e : std::exchange(conn.heldLists, {})) answerList(conn, *e);
        } else if (what == "answer lists newest first") {
            auto held = std::exchange(conn.heldLists, {});
            for (auto it = held.rbegin(); it != held.rend(); ++it) answerList(conn, **it);
        } else if (what == "answer the oldest list") {
            if (!conn.heldLists.empty()) {
                answerList(conn, *conn.heldLists.front());
                conn.heldLists.erase(conn.heldLists.begin());
            }
        } else if (what == "answer member lists") {
            noteMemberListsWaitedOut(conn);
            for (const auto& m : std::exchange(conn.heldMemberLists, {}))
                answerMemberList(conn, *m.request);
        } else if (what == "answer held") {
            for (const auto& j : std::exchange(conn.heldJoins, {})) {
                // The client waits for a join's answer so long; a refusal after that is heard by
                // no one waiting.
                const bool waitedOut = clock->now() - j.at >= kJoinWait;
                if (waitedOut) conn.waitedOut.insert(stanza::to(*j.presence)->bare());
                enter(conn, *j.presence, false, waitedOut);
            }
        } else if (what.rfind("accept applications", 0) == 0) {
            // Bob makes the applicant a member and tells it; maybe he invites it too.
            for (const auto& r : std::exchange(conn.applied, {})) {
                if (!rooms_.count(r) || rooms_[r].gone) continue;
                join(r, conn.account, "member");
                const std::string id = r.substr(8, r.find('@') - 8);
                conn.c->send("<message from='" + addressOf("bob") + "/pc' to='" + conn.account +
                             "/phone'><x xmlns='" + mucns::kUser + "'><accept to='" + r +
                             "' from='" + addressOf("bob") + "' fromNick='" + id +
                             "'><reason/></accept></x></message>");
                if (what.find(" and invite") != std::string::npos) sendInvitation(conn, r);
            }
        } else if (what.rfind("invite ", 0) == 0 && conn.account == addressOf("me")) {
            // The invitation makes the agent's account a member of the room.
            const std::string r = what.substr(what.rfind(' ') + 1);
            join(r, addressOf("bob"), "owner");
            join(r, conn.account, "member");
            rooms_[r].infoForbidden = what.find(" closed") != std::string::npos;
            rooms_[r].holdJoins = what.find(" held") != std::string::npos;
            rooms_[r].dropAfterJoin = what.find(" dropjoin") != std::string::npos;
            roomOrder_.push_back(r);
            sendInvitation(conn, r);
        } else if (what.rfind("end ", 0) == 0) {
            endMembershipOf(conn, what.substr(what.rfind(' ') + 1),
                            what.substr(4, what.rfind(' ') - 4));
        }
        return true;
    }

    // Bob invites the connection's account into `r`, through the room. Under the list's lock.
    void sendInvitation(Conn& conn, const std::string& r) {
        conn.c->send("<message from='" + r + "' to='" + conn.account +
                     "/phone'><x xmlns='http://jabber.org/protocol/muc#user'><invite from='" +
                     addressOf("bob") + "/pc'><reason>hi</reason></invite></x></message>");
    }

    // The room ends the membership of the connection's account (`how`: a status code, or
    // "destroy"), and tells the connection when it is inside. Under the list's lock.
    void endMembershipOf(Conn& conn, const std::string& r, const std::string& how) {
        auto it = rooms_.find(r);
        if (it == rooms_.end() || !it->second.people.count(conn.account)) return;
        auto& room = it->second;
        std::string item =
            "<item affiliation='none' role='none' jid='" + conn.account + "/phone'/>";
        std::string status = "<status code='110'/>";
        if (how == "301") {
            room.banned.insert(conn.account);
            item = "<item affiliation='outcast' role='none' jid='" + conn.account + "/phone'/>";
        } else if (how == "307") {
            item = "<item affiliation='" + room.people[conn.account] + "' role='none' jid='" +
                   conn.account + "/phone'/>";
        }
        if (how == "destroy") {
            status +=
                "<destroy jid='" + roomOf("elsewhere") + "'><reason>closed</reason></destroy>";
        } else {
            status += "<status code='" + how + "'/>";
        }
        if (leftRoom(conn, r)) {
            conn.c->send("<presence type='unavailable' from='" + r + "/" + conn.nicks[r] +
                         "' to='" + conn.account + "/phone'><x xmlns='" + mucns::kUser + "'>" +
                         item + status + "</x></presence>");
            tellEnded(conn, r);
        }
        if (how == "destroy") {
            destroy(r);
        } else {
            room.people.erase(conn.account);
            ++endsOf_[conn.account][r];
        }
    }

    // The connection is out of `r` (its leave, the room's end): a later join is a new entry.
    // Whether it was inside. Under the list's lock.
    static bool leftRoom(Conn& conn, const std::string& r) {
        conn.joins[r] = 0;
        conn.retries[r] = 0;
        return conn.inside.erase(r) > 0;
    }

    // The room is destroyed: every account among its people is one no longer. Under the list's
    // lock.
    void destroy(const std::string& r) {
        auto& room = rooms_[r];
        for (const auto& [account, affiliation] : room.people) ++endsOf_[account][r];
        room.gone = true;
        room.people.clear();
        std::erase(roomOrder_, r);
    }

    // The server told the connection's account that its membership of `r` ended. Under the
    // list's lock.
    void tellEnded(const Conn& conn, const std::string& r) {
        toldEnded_[conn.account][r] = ofTheCurrentSession(conn) ? reasons_ : -1;
    }

    // A connection of a session that a log-in asked since replaces (another account or password,
    // asked before or after it got in) is being replaced. Under the list's lock.
    bool ofTheCurrentSession(const Conn& conn) const {
        return conn.reasonsAtAccept == reasons_ && conn.account == addressOf(sessionUser_) &&
               conn.password == sessionPassword_;
    }

    // The rooms whose member lists the connection kept past the client's wait: a list the
    // session took meanwhile passed them over, as their membership was not known. Under the
    // list's lock.
    void noteMemberListsWaitedOut(const Conn& conn) {
        for (const auto& m : conn.heldMemberLists) {
            if (clock->now() - m.at >= XMPPMUC::kMembershipRequestTimeout)
                passedOver_[conn.account].insert(stanza::to(*m.request)->bare());
        }
    }

    bool hasRoom(const std::string& account, const std::string& r) const {
        auto it = rooms_.find(r);
        return it != rooms_.end() && !it->second.gone && it->second.people.count(account);
    }

    // The connection's join is answered: its own presence, the room's history, its subject; or
    // refused, when the account is not among the room's people (`waitedOut`: the client had
    // stopped waiting for the answer). Under the list's lock.
    void enter(Conn& conn, const platform::xmpp::Element& presence, bool made = false,
               bool waitedOut = false) {
        const auto to = stanza::to(presence);
        const std::string r = to->bare();
        auto& room = rooms_[r];
        // An open room lets anyone in, and makes it a member once it is inside: the presence
        // answering the join names no affiliation yet.
        bool letInFirst = false;
        if (room.open && !room.gone && !room.banned.count(conn.account) &&
            !hasRoom(conn.account, r)) {
            join(r, conn.account, "member");
            letInFirst = true;
        }
        // Not (or no longer) among its people: refused, as the room's state says why.
        if (!hasRoom(conn.account, r)) {
            const auto [condition, code, type] =
                room.gone ? std::tuple("item-not-found", 404, "cancel")
                : room.banned.count(conn.account)
                    ? std::tuple("forbidden", 403, "auth")
                    : std::tuple("registration-required", 407, "auth");
            conn.c->send("<presence from='" + r + "/" + to->resource() + "' to='" + conn.account +
                         "/phone' type='error'><x xmlns='" + mucns::kMuc + "'/><join xmlns='" +
                         mucns::kMuc + "'/><error type='" + type + "' code='" +
                         std::to_string(code) + "'><" + condition +
                         " xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></presence>");
            if (waitedOut) {
                conn.refusedUnheard[r] = newestAnswered_;
            } else {
                tellEnded(conn, r);
            }
            // A refused join entered nothing: the window may ask again.
            leftRoom(conn, r);
            return;
        }
        conn.nicks[r] = to->resource();
        std::string reply =
            "<presence from='" + r + "/" + to->resource() + "' to='" + conn.account +
            "/phone'><x xmlns='" + mucns::kUser + "'><item affiliation='" +
            (letInFirst ? std::string("none") : room.people[conn.account]) + "' jid='" +
            conn.account + "/phone' role='participant'/>" + (made ? "<status code='201'/>" : "") +
            "<status code='110'/></x></presence>";
        for (const auto& s : room.said) reply += said(r, conn, s, true);
        conn.c->send(reply + "<message type='groupchat' from='" + r + "' to='" + conn.account +
                     "/phone'><subject/></message>");
        conn.inside.insert(r);
        // The line drops right after the room let the account in, the first time.
        if (std::exchange(room.dropAfterJoin, false)) conn.dropSoon = true;
    }

    std::string said(const std::string& r, const Conn& conn, const Said& s, bool history) const {
        const std::string nick =
            s.account.empty() ? "bob" : s.account.substr(8, s.account.find('@') - 8);
        const std::string body =
            R"({"from":")" + nick + R"(","bodies":[{"type":"txt","msg":")" + s.id + R"("}]})";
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
        if (conn.listsAsked.back() == request.attributeOr("id")) ++newestAnswered_;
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
        const std::string who =
            "connection " + std::to_string(conn.ordinal) + " (" + conn.account + "): ";
        if (stanza::isPresence(*e)) {
            if (!toRoom) return;
            if (stanza::type(*e) == "unavailable") {
                ++conn.leaves[r];
                leftRoom(conn, r);
                // A session leaves a room of its account only as something asked it to end (a
                // log-in that replaces it, though asked before this connection got in), or a room
                // its creation got into though the agent was told it failed.
                if (ofTheCurrentSession(conn) && !madeInVain_.count(r) && hasRoom(conn.account, r))
                    conn.faults.push_back(who + r + " left");
                return;
            }
            if (!e->child("x", mucns::kMuc)) return;
            const int n = ++conn.joins[r];
            const bool exists = rooms_.count(r) > 0;
            if (!exists && e->child("create", mucns::kMuc)) {
                // The agent makes a group: the room is its own from now on.
                join(r, conn.account, "owner");
                roomOrder_.push_back(r);
                enter(conn, *e, true);
                return;
            }
            if (!exists ||
                (!rooms_[r].ever.count(conn.account) && !rooms_[r].open && !joinAsked_.count(r))) {
                conn.faults.push_back(who + r + " of another account entered");
                return;
            }
            // Sent again once the client stopped waiting for the earlier join's answer: a retry.
            const bool retry =
                conn.waitedOut.count(r) ||
                std::any_of(conn.heldJoins.begin(), conn.heldJoins.end(), [&](const auto& j) {
                    return stanza::to(*j.presence)->bare() == r && clock->now() - j.at >= kJoinWait;
                });
            if (n > 1 && retry) ++conn.retries[r];
            if (n > 1 && !retry)
                conn.faults.push_back(who + r + " entered " + std::to_string(n) + " times");
            if (rooms_[r].holdJoins) {
                conn.heldJoins.push_back({e, clock->now()});
                return;
            }
            enter(conn, *e);
            return;
        }
        if (stanza::isMessage(*e) && !toRoom) {
            // An application to a room's owner.
            auto x = e->child("x", mucns::kUser);
            auto apply = x ? x->child("apply") : nullptr;
            if (apply && rooms_.count(apply->attributeOr("to")))
                conn.applied.insert(apply->attributeOr("to"));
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
            if (!toRoom) return;
            auto room = rooms_.find(r);
            if (auto admin = e->child("query", mucns::kAdmin); admin && room != rooms_.end()) {
                // An account giving up its own membership.
                for (const auto& item : admin->children("item")) {
                    auto jid = platform::xmpp::Jid::parse(item->attributeOr("jid"));
                    if (item->attributeOr("affiliation") == "none" && jid &&
                        jid->bare() == conn.account && room->second.people.erase(conn.account))
                        ++endsOf_[conn.account][r];
                }
            }
            auto owner = e->child("query", mucns::kOwner);
            const auto owns = [&] {
                auto p = room->second.people.find(conn.account);
                return p != room->second.people.end() && p->second == "owner";
            };
            if (owner && owner->child("destroy") && room != rooms_.end() && owns()) {
                conn.c->send(head + "</iq>");
                // The occupants on every connection hear it.
                for (auto& other : served_.connections) {
                    if (other->done || !leftRoom(*other, r)) continue;
                    other->c->send("<presence type='unavailable' from='" + r + "/" +
                                   other->nicks[r] + "' to='" + other->account +
                                   "/phone'><x xmlns='" + mucns::kUser +
                                   "'><item affiliation='none' role='none'/><status code='110'/>"
                                   "<destroy/></x></presence>");
                    tellEnded(*other, r);
                }
                destroy(r);
                return;
            }
            conn.c->send(head + "</iq>");
            return;
        }
        if (stanza::type(*e) != "get") return;
        if (e->child("ping", "urn:xmpp:ping")) {
            conn.c->send(head + "</iq>");
        } else if (auto q = e->child("query", "http://jabber.org/protocol/disco#items");
                   q && r == kGroupDomain && q->attributeOr("node").empty()) {
            conn.listsAsked.push_back(e->attributeOr("id"));
            if (holdLists_) {
                conn.heldLists.push_back(e);
                return;
            }
            answerList(conn, *e);
        } else if (e->child("query", "http://jabber.org/protocol/disco#info") && toRoom) {
            auto room = rooms_.find(r);
            if (room == rooms_.end() || room->second.gone) {
                conn.c->send(errorOf(conn, *e, "item-not-found", "cancel"));
            } else if (room->second.infoForbidden && !conn.inside.count(r)) {
                conn.c->send(errorOf(conn, *e, "forbidden", "auth"));
            } else {
                conn.c->send(head +
                             "<query xmlns='http://jabber.org/protocol/disco#info'><identity "
                             "category='conference' type='text' name='" +
                             to->user() + "'/></query></iq>");
            }
        } else if (e->child("query", mucns::kOwner) && toRoom) {
            conn.c->send(head + "<query xmlns='" + mucns::kOwner +
                         "'><x xmlns='jabber:x:data' type='form'/></query></iq>");
        } else if (e->child("query", mucns::kAdmin) && toRoom) {
            if (holdMemberLists_) {
                conn.heldMemberLists.push_back({e, clock->now()});
                return;
            }
            answerMemberList(conn, *e);
        }
    }

    // An error answer to the request `e`.
    static std::string errorOf(const Conn& conn, const platform::xmpp::Element& e,
                               const std::string& condition, const std::string& type) {
        return "<iq from='" + e.attributeOr("to") + "' to='" + conn.account + "/phone' id='" +
               e.attributeOr("id") + "' type='error'><error type='" + type + "'><" + condition +
               " xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>";
    }

    // The room's people of the affiliation `e` asks for, as they are now. Under the list's lock.
    void answerMemberList(Conn& conn, const platform::xmpp::Element& e) {
        const std::string r = stanza::to(e)->bare();
        auto room = rooms_.find(r);
        if (room == rooms_.end() || room->second.gone) {
            conn.c->send(errorOf(conn, e, "item-not-found", "cancel"));
            return;
        }
        auto item = e.child("query", mucns::kAdmin)->child("item");
        const std::string asked = item ? item->attributeOr("affiliation") : std::string();
        std::string items;
        for (const auto& [address, affiliation] : room->second.people) {
            if (affiliation == asked)
                items += "<item affiliation='" + affiliation + "' jid='" + address + "'/>";
        }
        conn.c->send("<iq from='" + r + "' to='" + conn.account + "/phone' id='" +
                     e.attributeOr("id") + "' type='result'><query xmlns='" + mucns::kAdmin + "'>" +
                     items + "</query></iq>");
    }

    // ---- the invariants ----

    void check(const std::string& when, bool atTheEnd) {
        SCOPED_TRACE(when);
        // What the client lists now, for the account it is logged in as: each group once.
        std::set<std::string> listed;
        for (const auto& g : manager->groupList()) {
            if (g && !listed.insert(roomOf(g->groupId())).second)
                ADD_FAILURE() << "group " << g->groupId() << " is listed twice";
        }
        const bool heldBack = clock->now() < queuesHeldUntil_ ||
                              clock->now() < joinsSlowUntil_.load() ||
                              clock->now() < waysSlowUntil_.load();
        const std::string user = TLChatManager::accountName();
        // What the store keeps for each account, once its queue is free (all it was asked is
        // done then).
        std::map<std::string, std::set<std::string>> stored;
        if (!heldBack) {
            auto store = TLDBManager::sharedInstance();
            for (const std::string account : {"me", "other"}) {
                auto& rooms = stored[addressOf(account)];
                if (auto groups =
                        platform::dispatch::testing::allowedOnMain(store)->loadGroupsForAccount(
                            account)) {
                    for (const auto& g : *groups)
                        if (g) rooms.insert(roomOf(g->groupId()));
                }
            }
        }
        std::lock_guard lock(served_.mutex);
        // A room passed over is the client's again once it lists it.
        for (const auto& r : listed) passedOver_[addressOf(user)].erase(r);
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
            return std::any_of(said.begin(), said.end(),
                               [&](const Said& s) { return s.id == w.id && !s.account.empty(); });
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
        if (rooms.begun && !rooms.owed && answeredAtSession_) {
            if (answeredAtSession_->all == listsAnswered_) {
                ADD_FAILURE() << "session " << rooms.ticket
                              << " has its list, though the service answered none since it began";
            } else if (answeredAtSession_->newest == newestAnswered_) {
                // Only older requests were answered: the newer one is still owed.
                ADD_FAILURE() << "session " << rooms.ticket << " has its list, though the service "
                              << "answered no request that was the newest of its connection "
                              << "since it began";
            }
        }
        // No group whose membership ended, as the server told the account, is listed or stored
        // for it. A session being replaced hears nothing more (its stream's words are dropped
        // from the replacing log-in on): an end told then, or heard too late, stands once the
        // account's next session has its list.
        if (!heldBack) {
            const bool hasList = manager->isLoggedIn() && rooms.begun && !rooms.owed;
            // (An open room's later join makes the account a member again.)
            const auto ended = [&](const std::string& account, const std::string& r) {
                auto it = toldEnded_[account].find(r);
                return it != toldEnded_[account].end() && !hasRoom(account, r) &&
                       (it->second == reasons_ || (hasList && account == addressOf(user)));
            };
            for (const auto& [account, rooms] : stored) {
                for (const auto& r : rooms)
                    if (ended(account, r))
                        ADD_FAILURE() << r << " is stored for " << account
                                      << ", though the server told it its membership ended";
            }
            if (manager->isLoggedIn()) {
                for (const auto& r : listed)
                    if (ended(addressOf(user), r))
                        ADD_FAILURE() << r << " is listed for " << user
                                      << ", though the server told it its membership ended";
            }
            // Nor one the agent was told it left, while the room does not count the account (one
            // whose session was being replaced meanwhile: once the account's next session has
            // its list).
            for (const auto& [account, rooms] : left_) {
                for (const auto& [r, reasons] : rooms) {
                    if (hasRoom(account, r) ||
                        (reasons != reasons_ && !(hasList && account == addressOf(user))))
                        continue;
                    if (stored[account].count(r))
                        ADD_FAILURE()
                            << r << " is stored for " << account << ", though the agent left it";
                    if (manager->isLoggedIn() && account == addressOf(user) && listed.count(r))
                        ADD_FAILURE()
                            << r << " is listed for " << user << ", though the agent left it";
                }
            }
            // The agent's messages stay stored in a group whose room has counted the account
            // among its people ever since they were written.
            for (const auto& w : written_) {
                const auto account = addressOf(w.account);
                if (w.account.empty() || endsOf_[account][w.room] != w.ends ||
                    !hasRoom(account, w.room))
                    continue;
                if (!platform::dispatch::testing::allowedOnMain(TLDBManager::sharedInstance())
                         ->loadMessage(w.id, w.account))
                    ADD_FAILURE() << w.id << " in " << w.room
                                  << " is no longer stored, though the account is still among "
                                     "the room's people";
            }
        }
        // The client's account, as its live connection got in as.
        if (!live || live->account != addressOf(user)) return;
        const bool held = !live->heldLists.empty() || !live->heldJoins.empty() ||
                          !live->heldMemberLists.empty() || heldBack;
        if (held && !atTheEnd) return;
        // A room whose member lists the server kept past the client's wait may be passed over
        // by the session's list, and by the connections after it, until a list whose member
        // lists answered in time names it (not at the end, where the window lists the groups
        // again).
        const auto passedOver = [&](const std::string& r) {
            return !atTheEnd && passedOver_[live->account].count(r) > 0;
        };
        // The live connection is in every room the client lists, once; and once the session has
        // its list (and at the end), every room of the account the client knew of is listed:
        // listed by the service, or made as it was told.
        if (atTheEnd || (rooms.begun && !rooms.owed)) {
            for (const auto& r : known_) {
                if (hasRoom(live->account, r) && !passedOver(r)) {
                    EXPECT_TRUE(listed.count(r))
                        << r << " is not listed; the rooms' machine: session " << rooms.ticket
                        << (rooms.begun ? ", begun" : "") << (rooms.owed ? ", list owed" : "")
                        << ", list step " << int(rooms.list) << ", connection " << rooms.connection
                        << (rooms.connectionOpen ? " (open)" : " (gone)") << "; connection "
                        << live->ordinal << " kept " << live->heldLists.size() << " lists";
                }
            }
        }
        // The live connection is in every room of the account as the server knows it (but one
        // made in vain, or one passed over, that the client does not list), and in every room
        // the client lists, once: but one no longer the account's that refused the connection's
        // join after the client had stopped waiting, until a list answered since tells the client
        // so.
        std::set<std::string> mine;
        for (const auto& r : listed) {
            auto late = live->refusedUnheard.find(r);
            if (hasRoom(live->account, r) || late == live->refusedUnheard.end() ||
                late->second != newestAnswered_)
                mine.insert(r);
        }
        for (const auto& [r, room] : rooms_) {
            if (hasRoom(live->account, r) &&
                ((!madeInVain_.count(r) && !passedOver(r)) || listed.count(r)))
                mine.insert(r);
        }
        for (const auto& r : mine) {
            EXPECT_EQ(live->joins[r] - live->retries[r], 1)
                << "connection " << live->ordinal << ": " << r
                << (listed.count(r) ? " (listed)" : " (not listed)");
            EXPECT_TRUE(live->inside.count(r))
                << "connection " << live->ordinal << " is not in " << r
                << (listed.count(r) ? " (listed)" : " (not listed)");
        }
        // The store keeps the groups listed.
        if (!heldBack && rooms.begun && !rooms.owed) {
            EXPECT_EQ(stored[live->account], listed) << "the groups stored for " << user;
        }
        // Nothing of the session waits for a room that is entered.
        for (const auto& w : written_) {
            if (w.session != sessions_ || !outcomes_->told[w.id].empty()) continue;
            EXPECT_FALSE(live->inside.count(w.room))
                << w.id << " waits, though connection " << live->ordinal << " is in " << w.room;
        }
    }

    // The server answers everything from now on, the agent is logged in, the window lists its
    // groups, and time passes.
    void finish() {
        auto& scheduler = *scheduler_;
        {
            std::lock_guard lock(served_.mutex);
            holdLists_ = false;
            holdMemberLists_ = false;
            for (auto& [r, room] : rooms_) room.holdJoins = false;
        }
        queuesHeld_->release();
        joinsHeld_->release();
        if (user_ != "me" || !manager->isLoggedIn()) {
            user_ = "me";
            history_.push_back("at the end: " + logIn("me", password_));
        }
        for (int i = 0; i < 6; ++i) {
            command({"answer lists", "answer member lists", "answer held"});
            // The window lists the groups again: a room whose member lists did not answer in
            // time was passed over by the session's list.
            if (manager->isLoggedIn() && TLChatManager::accountName() == "me")
                manager->asyncFetchMyGroupsList(nullptr, std::nullopt);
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
        int session = 0;      // the client's session it was written in
        std::string account;  // the one its row is stored for
        int ends = 0;         // the ends of that account's membership of the room by then
    };

    std::string user_ = "me";
    std::string password_ = "secret";
    int invitations_ = 0;
    int clubs_ = 0;  // bob's rooms the agent applied to
    // Work that keeps a queue busy until a time of the clock, or until released.
    std::shared_ptr<ClockGate> queuesHeld_ = std::make_shared<ClockGate>();
    platform::dispatch::TimePoint queuesHeldUntil_{};
    // Where the rooms' joins wait (at the session's point before a join goes out) until a time
    // of the clock, or until released.
    std::shared_ptr<ClockGate> joinsHeld_ = std::make_shared<ClockGate>();
    std::atomic<platform::dispatch::TimePoint> joinsSlowUntil_{};
    // Until when a way in's end waits on its way to the rooms' machine (at joinsHeld_ too).
    std::atomic<platform::dispatch::TimePoint> waysSlowUntil_{};
    std::shared_ptr<chattest::SendOutcomes> outcomes_ = std::make_shared<chattest::SendOutcomes>();
    std::shared_ptr<Window> window_ = std::make_shared<Window>();
    platform::dispatch::Queue completions_ = platform::dispatch::Queue::serial("test.completions");

    chat_testing::ScriptedSessionServer<Conn> served_{server};
    // Under served_.mutex:
    std::map<std::string, Room> rooms_;
    std::vector<std::string> roomOrder_;  // as the service lists them
    // The rooms the client was told are its account's: the service's first, and those it made.
    std::set<std::string> known_;
    // The rooms of groups the agent was told were not made (or not joined).
    std::set<std::string> madeInVain_;
    // The rooms the window asked to join.
    std::set<std::string> joinAsked_;
    // By account: the rooms whose member lists a connection kept past the client's wait, until
    // the client lists them.
    std::map<std::string, std::set<std::string>> passedOver_;
    // By account: the rooms whose end of its membership the server told it (its self-presence,
    // or a join refused), with the replacing log-ins asked by then (-1: the connection's session
    // was being replaced already).
    std::map<std::string, std::map<std::string, int>> toldEnded_;
    // By account: the rooms the agent was told it left, with the replacing log-ins asked when
    // it asked.
    std::map<std::string, std::map<std::string, int>> left_;
    // By account and room: the ends of the account's membership (the room's, a leave, the
    // room's destruction), told or not.
    std::map<std::string, std::map<std::string, int>> endsOf_;
    bool holdLists_ = false;
    bool holdMemberLists_ = false;
    int listsAnswered_ = 0;
    // The lists answered that were the newest asked on their connection then.
    int newestAnswered_ = 0;
    // The lists answered (all, and the newest of their connection) when the first log-in since
    // the last check was asked, and when the session the rooms' machine is on (as the last check
    // saw it) began, as far as it is known.
    struct Answered {
        int all = 0;
        int newest = 0;
    };
    std::optional<Answered> answeredAtLogIn_, answeredAtSession_;
    uint64_t sessionTicket_ = 0;
    int reasons_ = 0;   // log-ins that replace the session
    int sessions_ = 0;  // the client's sessions (a new one at every replacing log-in)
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
    5984813889773209540u,   // the test counted a list answered before its last check as the one
    18387989106371686452u,  // that ended the session's debt (its member lists were held)
    14094281987338934186u,
    7722468661236070422u,   // the scheduler let a socket's end reach the stream before the bytes
    17591359979269206891u,  // read ahead of it: a room's end said just before a drop was lost
    12515125178372075216u,  // a join refused after the client had stopped waiting for it
    8255328915094280668u,   // a room's join sent again once the first one's wait ran out
    1262964698595017470u,   // a room's end said to a session being replaced is not heard: the
    1038004515563876257u,   // next session lists the stored group until it has its list
    9729778930137625178u,   // a group made while another account's log-in came was stored for
                            // that account, whose next session entered the room
    3215040278197618659u,   // rooms whose member lists did not answer in time were passed over
    15190239347303698870u,  // by the session's list, and nothing listed them again at the end
    6569230240345482653u,
    4109566893838359790u,   // a join's refusal followed by a drop: the machine took the refusal
                            // only while the connection was open, and kept the group
    14079517046544995967u,  // an acceptance whose room ended the membership while it ran
    2068345629692842849u,   // listed the group anyway, and the room was entered again
    4187951937491651769u,
    167979169222330372u,    // the test took an end told to a session that a log-in with another
                            // password was replacing for one the next session must keep
    9790391227064921326u,   // the test wanted the connection in a room the client listed, whose
    8731828679148440549u,   // held join was refused (an end meanwhile) after the client's wait
    16420086296080516769u,  // the test expected a room whose member lists it had kept past the
    12434109565973442823u,  // client's wait listed and entered once it answered them late
    8195948597413483642u,   // the rejoin "kept" the room the agent had made on its connection
    14157718515357422512u,  // by a join that went out after the room ended the membership
    16689507451664598049u,
    7277402873098029270u,   // the test took a leave by a session being replaced for the next
                            // session's, the replacing log-in asked before its connection got in
    15025069223685794018u,  // a leave that could not learn the room's people (its member lists
                            // held) left on a guess: told done, the membership stayed, and the
                            // group's messages went with it
    9755016795405103284u,   // a member list unanswered after a join let in without membership:
                            // the room was left, though its service had made the account a member
    17963550551088235675u,  // a rejoin while the agent was leaving (the record answering to no
                            // one) counted as entered; the leave failed, and nothing entered the
                            // room again
    12831236103904929147u,  // the test took the window's join of a room after its end for a
                            // second entry on the connection
    7409658711799511733u,   // the test took a join the window asked in another account's session
                            // for an entry into a room of another account
    7115192527677714331u,   // the test took the end of an open room's membership as standing
                            // after a later join made the account a member again
    17541571422946393505u,  // the test's service, asked to destroy a room by an account it had
                            // banned, counted that account among the room's people again
    4644781983795435227u,   // the test counted the window's second join of a room that had
                            // refused the first (the account banned) as a second entry
    3281007042281102242u,   // a room's end for an account whose session another account's
                            // log-in replaced took the group's chat, with its messages, from
                            // the new account's chats
    15295112518197727858u,  // a way in whose room's information ran out of time started its join
                            // on the clock's thread, the main one, which read from the store
    1805368795668746534u,   // an invitation's acceptance whose end came after the next
                            // connection was up was taken as that connection's: the room was lost
    4098425004791149694u,   // the agent's leave began while a join was held; the room refused
    16776774303494393149u,  // the join for good, heard by no one, and the failed leave kept it
};
constexpr int kFreshRoomsSeeds = 4;

TEST(RoomsInterleavingsTest, TheLiveConnectionIsInEveryRoomOnceAndEachPostGoesOutOnce) {
    chat_testing::runSeededHarnesses<RoomsRun>(kFailedRoomsSeeds, kFreshRoomsSeeds, "HB_ROOMS_SEED",
                                               "HB_ROOMS_SEQUENCES", "HB_ROOMS_SCHEDULE", "rooms");
}

}  // namespace
