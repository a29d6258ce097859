#pragma once
// The log-in under interleavings of its events, over the real session and the scripted server,
// run by the seeded scheduler (platform/dispatch/testing/Scheduler.h): the threads of the chat
// manager and the session take turns in an order the seed decides, and each event lands between
// two steps of the work under way. The stream's deliveries come from the socket's I/O thread and
// the server plays on threads of the test, which the scheduler does not gate; what the I/O thread
// delivers arrives at the stream's queue when the schedule says, the server writes each of its
// turns in one piece, and every event waits for the server to be idle, so that the events meet
// the same server whatever the threads' timing. Each run records its schedule of choices, a
// failure writes it to a file, and HB_LOGIN_SEED=<seed> with HB_LOGIN_SCHEDULE=<file> replays that
// order (where the server's own timing takes another turn, the replay says at which step). Each
// seed runs on a clock, a home, a server and a session of its own, as when it runs alone.
//
// The events: log-ins of the session's own account (as the chat list asks at every network
// change), with a changed password and of another account (each a new session); a log-off; the
// network back; the list pulled down; quitting; time passing; the server going down and coming
// back; the server dropping the live session (it reconnects by itself and rejoins its rooms), also
// while "chat_queue" is busy for a few seconds (as it is storing what the server hands over after
// a reconnection); ending an earlier connection late, answering the held room, and answering late
// on an earlier connection. The server lets each new connection in (either account, either
// password), holds it, refuses it for now or drops it, by the seed. The first account has two
// rooms: the server answers the join of one ("open") at once and of the other ("held") only when
// an event says so, so that rejoins wait; the other account has a room of its own.
//
// After each few events, everything settled:
//   - nothing of an earlier connection or session reaches a later stream: on each connection a
//     room is entered at most once and never left, and every room presence is for a room of the
//     account that connection got in as (the server counts per connection);
//   - a connection that ended has ended the session's work on it (its scope is closed);
//   - every log-in is answered by its deadline; one answered with a failure of the network had a
//     connection of its own that the server ended (not the end of an earlier one);
//   - the client closes a session the server let in only after something asked it to (a log-off,
//     quitting, another log-in), never by a log-in answered wrongly and retried;
//   - attempts (connections) in any minute stay within the back-off;
//   - at most one session; none after a log-off or quitting; quitting takes at most 0.5 s;
//   - nothing stalled or deadlocked.
// At the end the server answers everything and time passes: a wanted log-in gets in, a customer's
// message reaches the agent, and the live connection is in every room of its account.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoomDelegate.h"
#include "im/chat/ChatOverSessionTestSupport.h"
#include "im/chat/ScriptedSessionServer.h"
#include "im/chat/SeededSessionRun.h"
#include "platform/dispatch/Point.h"
#include "platform/dispatch/Scheduling.h"
#include "platform/dispatch/testing/Scheduler.h"
#include "platform/xmpp/Stanza.h"

namespace chattest {

using namespace std::chrono_literals;

class LoginInterleavingsRun : public ChatOverSessionTest, public chat_testing::SeededEvents {
  public:
    void TestBody() override {}
    using TimePoint = platform::dispatch::TimePoint;
    using ElementPtr = platform::xmpp::ElementPtr;
    static std::string room(const std::string& id) {
        return "org#app_" + id + "@conference.localhost";
    }
    // The accounts' addresses and their rooms as the service lists them: the first account's
    // "held" room answers a join only when told, the others at once.
    static std::string address(const std::string& user) { return "org#app_" + user + "@localhost"; }
    static std::vector<std::string> roomsOf(const std::string& address) {
        if (address == LoginInterleavingsRun::address("me")) return {"held", "open"};
        return {"theirs"};
    }

    // One connection as the server plays it, on a thread of its own.
    struct Conn : chat_testing::ServedConnection {
        enum class Policy { LetIn, Hold, RefuseForNow, Drop };
        int ordinal = 0;
        Policy policy = Policy::LetIn;
        TimePoint acceptedAt{};
        int reasonsAtAccept = 0;  // client-side endings asked before the previous one came
        std::atomic<bool> letIn{false};
        std::atomic<bool> closedByClient{false};
        std::atomic<bool> endedByServer{false};  // dropped, refused or held to the end
        // under the mutex:
        std::map<std::string, int> joins, leaves;  // room -> presences on this connection
        bool heldRoomAnswers = false;
        std::vector<std::string> faults;
        std::string account;   // the address the client proved, once let in
        std::string password;  // and the password
        bool owns(const std::string& r) const {
            const auto ids = roomsOf(account);
            return std::any_of(ids.begin(), ids.end(), [&](auto& id) { return room(id) == r; });
        }
    };

    // A log-in asked, and its answer.
    struct Asked {
        int event = 0;
        TimePoint at{};
        std::atomic<bool> answered{false};
        TLErrorPtr error;  // set before answered
        TimePoint answeredAt{};
        int connectionsAtAsk = 0;
        std::set<int> openAtAsk;  // connections neither let in nor ended when asked
        bool checked = false;     // its answer looked at
    };

    void run(uint64_t seed, const std::vector<std::string>& replay) {
        connections_.clear();
        connectionScopes_.clear();
        start_ = clock->now();
        rng_.seed(seed);
        policyRng_.seed(seed * 0x2545F4914F6CDD1Dull + 1);
        event_ = callersElse_ = 0;
        history_.clear();
        asks_.clear();
        want_ = Want::Nothing;
        user_ = "me";
        password_ = "secret";
        chatQueueHeld_ = std::make_shared<ClockGate>();
        reasonsToClose_ = reasonsAtLastAccept_ = 0;
        answerAll_ = serverDown_ = false;
        recentAttempts_.clear();
        logoffsUnderWay_ = std::make_shared<std::atomic<int>>(0);
        {
            Scheduler scheduler(*clock, chat_testing::seededSessionOptions(
                                            seed, replay, [this] { return served_.busy(); }));
            scheduler_ = &scheduler;
            chat_testing::takeNamedPointsAsTurns();
            startServer();
            const auto event = [this](int i) {
                event_ = i + 1;  // as the trace counts them
                act();
            };
            for (int from = 0; from < kEvents && !HasFatalFailure(); from += kEventsBetweenChecks) {
                scheduler.letTimePassUntil(clock->now());
                scheduler.run(kEventsBetweenChecks, event);
                check("after event " + std::to_string(event_));
                if (scheduler.failed()) break;
            }
            if (!scheduler.failed() && !HasFailure()) finish(scheduler);
            // The application ends with a reconnection's rejoin and a log-in in flight.
            if (!scheduler.failed() && !HasFailure()) {
                const int first = event_;
                scheduler.run(3, [this, first](int i) {
                    event_ = i + 1;
                    settleServer();
                    history_.push_back(i == first ? command(Target::Live, "drop") +
                                                        " drops the live session"
                                       : i == first + 1 ? logIn(user_, password_)
                                                        : quit());
                    scheduler_->note(history_.back());
                });
                check("after quitting");
            }
            schedule_ = scheduler.schedule();
            report_ = scheduler.report();
            if (scheduler.failed()) report_ += "\nthe server's side: " + served_.whyBusy();
            EXPECT_FALSE(scheduler.failed()) << report_.substr(0, report_.find("\ntrace"));
            scheduler_ = nullptr;
            platform::dispatch::setPointHandler(nullptr);
        }
        chatQueueHeld_->release();
        stopServer();
    }
    ~LoginInterleavingsRun() override {
        chatQueueHeld_->release();
        stopServer();
    }

    std::string report() const {
        std::string text = SeededEvents::report();
        text += "\nconnections (ordinal, policy, accepted at, how it went):";
        for (const auto& c : connections_) {
            static const char* const kPolicies[] = {"let in", "hold", "refuse for now", "drop"};
            text += "\n  " + std::to_string(c->ordinal) + " " + kPolicies[int(c->policy)] + " " +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       c->acceptedAt - start_)
                                       .count()) +
                    " ms" + (c->letIn ? ", in" : "") +
                    (c->closedByClient ? ", closed by the client" : "") +
                    (c->endedByServer ? ", ended by the server" : "");
        }
        return text;
    }
    const std::vector<std::string>& schedule() const { return schedule_; }

  private:
    static constexpr int kEvents = 40;
    static constexpr int kEventsBetweenChecks = 4;
    // A caller's asking may start an attempt each; besides, the back-off allows this many in a
    // minute (2, 4, 8, 16, 32 s pauses, and the session's own reconnection).
    static constexpr int kAttemptsAMinuteByThemselves = 8;
    static constexpr size_t kAttemptsAMinuteAtMost = 100;

    // ---- the events ----

    void act() {
        settleServer();
        noteLiveConnectionsScope();
        std::string what;
        switch (pick({0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 6, 6, 7, 7, 8, 9, 9, 10, 11, 11, 12, 12})) {
            case 0:
                what = logIn(user_, password_);
                break;
            case 1:
                password_ = password_ == "secret" ? "changed" : "secret";
                reasonsToClose_.fetch_add(1);
                what = logIn(user_, password_) + " with another password";
                break;
            case 5:
                user_ = user_ == "me" ? "other" : "me";
                reasonsToClose_.fetch_add(1);
                what = logIn(user_, password_) + " of another account";
                break;
            case 2:
                want_ = Want::Out;
                reasonsToClose_.fetch_add(1);
                manager->asyncLogoffWithCompletion(
                    [n = logoffsUnderWay_](const std::optional<Json>&, const TLErrorPtr&) { --*n; },
                    completions_);
                ++*logoffsUnderWay_;
                what = "log-off";
                break;
            case 3:
                ++callersElse_;
                manager->didConnectionChanged(TLConnectionTypeWIFI, TLConnectionTypeNone);
                what = "network back";
                break;
            case 4:
                ++callersElse_;
                manager->retryLoginNow();
                what = "list pulled down";
                break;
            case 6: {
                const auto d = pick<platform::dispatch::Duration>({1s, 3s, 10s, 41s, 61s, 181s});
                what = chat_testing::letTimePass(*scheduler_, *clock, d);
                break;
            }
            case 7:
                what = command(Target::Live, "drop") + " drops the live session";
                break;
            case 8:
                what = command(Target::Earlier, "drop") + " ends an earlier connection";
                break;
            case 9:
                what = command(Target::Live, "answer held room") + " answers the held room";
                break;
            case 10:
                what = command(Target::Earlier, "answer held room") + " answers late";
                break;
            case 12: {
                // As while it stores what the server hands over after a reconnection: seconds
                // (a log-in behind a log-off waits 41 s for its end at most).
                const auto d = pick<platform::dispatch::Duration>({1s, 3s});
                holdUntil(manager->chatQueue(), chatQueueHeld_, clock->now() + d);
                what = "\"chat_queue\" busy " + chat_testing::inSeconds(d) + "; " +
                       command(Target::Live, "drop") + " drops the live session";
                break;
            }
            default: {
                std::lock_guard lock(connectionsMutex_);
                serverDown_ = !serverDown_;
                what = serverDown_ ? "the server goes down" : "the server is back";
                break;
            }
        }
        noteEvent(what);
    }

    std::string logIn(const std::string& user, const std::string& password) {
        auto asked = std::make_shared<Asked>();
        asked->event = event_;
        asked->at = clock->now();
        {
            std::lock_guard lock(connectionsMutex_);
            asked->connectionsAtAsk = static_cast<int>(connections_.size());
            for (const auto& c : connections_) {
                if (!c->letIn && !c->endedByServer && !c->done) asked->openAtAsk.insert(c->ordinal);
                // A session up of another account or password than this log-in's is replaced by
                // it (one that a retry brought in may have an earlier log-in's).
                std::lock_guard l(c->mutex);
                if (c->letIn && !c->done &&
                    (c->account != address(user) || c->password != password))
                    reasonsToClose_.fetch_add(1);
            }
        }
        want_ = Want::In;
        asks_.push_back(asked);
        manager->asyncLoginWithUsername(
            user, password,
            [this, asked](const std::optional<Json>&, const TLErrorPtr& error) {
                asked->error = error;
                asked->answeredAt = clock->now();
                asked->answered = true;
            },
            completions_);
        return "log-in";
    }

    // What the application does at its end; it must take at most half a second, whatever is in
    // flight (a room's join, a log-in's negotiation).
    std::string quit() {
        want_ = Want::Out;
        reasonsToClose_.fetch_add(1);
        // What "chat_queue" was doing ends in its own time, not the clock's.
        chatQueueHeld_->release();
        const auto start = clock->now();
        const auto real = std::chrono::steady_clock::now();
        allowedOnMain(manager)->_clearMemoryInfo();
        session->closeSession();
        const auto took = clock->now() - start;
        EXPECT_LE(took, 500ms)
            << "quitting waited "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms of the clock at event " << event_;
        const auto realMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - real)
                                .count();
        return "quit (" + std::to_string(realMs) + " ms real)";
    }

    enum class Target { Live, Earlier };
    // Hands `what` to a connection's server thread: the newest live one, or the newest open one
    // before it.
    std::string command(Target target, const std::string& what) {
        std::lock_guard lock(connectionsMutex_);
        Conn* chosen = nullptr;
        for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
            auto& c = **it;
            if (c.done) continue;
            if (target == Target::Live && !c.letIn) continue;
            if (target == Target::Earlier && !chosen) {
                chosen = &c;  // the newest: passed over
                continue;
            }
            chosen = &c;
            break;
        }
        if (!chosen) return "the server (nothing to act on)";
        chosen->give(what);
        return "the server on connection " + std::to_string(chosen->ordinal);
    }

    // ---- the server ----

    void startServer() {
        served_.start([this](Conn& conn) { accepted(conn); }, [this](Conn& conn) { serve(conn); });
    }
    // Under the list's lock, before its thread starts.
    void accepted(Conn& conn) {
        conn.acceptedAt = clock->now();
        // Retries without a pause never let the run end: it fails at once.
        if (std::erase_if(recentAttempts_, [&](TimePoint t) { return t + 60s <= conn.acceptedAt; }),
            recentAttempts_.push_back(conn.acceptedAt);
            recentAttempts_.size() > kAttemptsAMinuteAtMost)
            scheduler_->giveUp(std::to_string(recentAttempts_.size()) +
                               " attempts within a minute of the clock");
        conn.ordinal = static_cast<int>(connections_.size()) + 1;
        // An attempt may start before the previous connection came: what was asked since then
        // may end this one.
        conn.reasonsAtAccept = reasonsAtLastAccept_;
        reasonsAtLastAccept_ = reasonsToClose_.load();
        const int p = std::uniform_int_distribution<int>(0, 19)(policyRng_);
        conn.policy = answerAll_    ? Conn::Policy::LetIn
                      : serverDown_ ? Conn::Policy::Drop
                      : p < 12      ? Conn::Policy::LetIn
                      : p < 15      ? Conn::Policy::Hold
                      : p < 17      ? Conn::Policy::RefuseForNow
                                    : Conn::Policy::Drop;
    }
    void stopServer() { served_.stop(); }

    // Before an event looks at the server's connections: what the client set off has reached the
    // server (a connection is accepted, what it sent is answered) and the server is idle, so that
    // the events meet the same server whatever the threads' timing and a schedule replays.
    void settleServer() const { served_.awaitSettled(); }

    // The server's side of one connection, as its policy says; then it serves the session.
    void serve(Conn& conn) {
        auto& c = *conn.c;
        NegotiationOptions o;
        // Either account and password: the log-in that replaced another is the one that connects.
        o.user.clear();
        o.password.clear();
        o.mechanisms = {"PLAIN"};
        const auto ended = [&](bool byServer) {
            (byServer ? conn.endedByServer : conn.closedByClient) = true;
        };
        try {
            switch (conn.policy) {
                case Conn::Policy::Drop:
                    c.readStreamHeader();
                    c.drop();
                    return ended(true);
                case Conn::Policy::RefuseForNow:
                    c.negotiateUntilConnected(o);
                    c.readElementNamed("auth");
                    c.send(
                        "<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                        "<temporary-auth-failure/></failure>");
                    // The client ends the connection in its own time.
                    served_.awaitClientClose(conn, false);
                    return ended(true);
                case Conn::Policy::Hold:
                    // A held connection answers nothing; the client gives up on it, or the end
                    // drops it.
                    c.readStreamHeader();
                    if (served_.awaitClientClose(conn, true)) return ended(false);
                    return ended(true);
                case Conn::Policy::LetIn:
                    if (!c.negotiate(o)) {
                        served_.awaitClientClose(conn, false);
                        return ended(true);
                    }
                    break;
            }
        } catch (const testsupport::ScriptError&) {
            c.drop();
            if (!served_.stopping()) ended(false);  // the client gave it up
            return;
        }
        {
            std::lock_guard l(conn.mutex);
            conn.account = c.lastPlainUser() + "@localhost";
            conn.password = c.lastPlainPassword();
        }
        conn.letIn = true;
        using Served = chat_testing::ScriptedSessionServer<Conn>::Served;
        const auto how = served_.serveSession(
            conn, [this, &conn](const std::string& what) { return runCommand(conn, what); },
            [this, &conn](const ElementPtr& e) {
                answer(conn, e);
                return true;
            });
        if (how == Served::ClientLeft) conn.closedByClient = true;
    }

    // Runs a command an event gave; false once the connection is ended.
    bool runCommand(Conn& conn, const std::string& what) {
        if (what == "drop") {
            conn.c->drop();
            conn.endedByServer = true;
            return false;
        }
        if (what == "customer writes") {
            conn.c->send(customerWrites(conn.account));
            return true;
        }
        {
            std::lock_guard l(conn.mutex);
            conn.heldRoomAnswers = true;
            if (!conn.owns(room("held"))) return true;
        }
        conn.c->send(joined(room("held"), conn.account));
        return true;
    }

    // A chat from bob to the account at `to`.
    static std::string customerWrites(const std::string& to) {
        const std::string user = to.substr(8, to.find('@') - 8);  // after "org#app_"
        return "<message from='org#app_bob@localhost/pc' to='" + to + "/phone' type='chat' id='" +
               kCustomerMessage + "'><body>{\"from\":\"bob\",\"to\":\"" + user +
               "\",\"bodies\":[{\"type\":\"txt\",\"msg\":\"hi\"}]}</body></message>";
    }

    static std::string joined(const std::string& r, const std::string& to) {
        return "<presence from='" + r + "/me' to='" + to +
               "/phone'><x xmlns='http://jabber.org/protocol/muc#user'><item affiliation='owner' "
               "role='participant'/><status code='110'/></x></presence>";
    }

    // Answers the session as the service does: the rooms of the connection's account listed and
    // naming it as owner, entered at once but "held", which answers once an event lets it; pings
    // answered. A room presence on a connection speaks for that connection's account: one to a
    // room of another account's comes from work of another session.
    void answer(Conn& conn, const ElementPtr& e) {
        auto addressed = platform::xmpp::Jid::parse(e->attributeOr("to"));
        const std::string to = addressed ? addressed->bare() : std::string();
        if (platform::xmpp::stanza::isPresence(*e)) {
            if (to.find("@conference.") == std::string::npos) return;
            bool answerNow = to != room("held");
            {
                std::lock_guard l(conn.mutex);
                const bool leave = e->attributeOr("type") == "unavailable";
                const int n = ++(leave ? conn.leaves : conn.joins)[to];
                if (!conn.owns(to)) {
                    conn.faults.push_back("connection " + std::to_string(conn.ordinal) + " (" +
                                          conn.account + "): " + to + " of another account " +
                                          (leave ? "left" : "entered"));
                    return;
                }
                // A session leaves its rooms at its own end, which something asked for.
                if (leave && conn.reasonsAtAccept == reasonsToClose_.load()) {
                    conn.faults.push_back("connection " + std::to_string(conn.ordinal) + ": " + to +
                                          " left");
                    return;
                }
                if (leave) return;
                if (n > 1)
                    conn.faults.push_back("connection " + std::to_string(conn.ordinal) + ": " + to +
                                          " entered " + std::to_string(n) + " times");
                answerNow = answerNow || conn.heldRoomAnswers;
            }
            if (answerNow) conn.c->send(joined(to, conn.account));
            return;
        }
        if (!platform::xmpp::stanza::isIq(*e) || e->attributeOr("type") != "get") return;
        const std::string head = "<iq from='" + (to.empty() ? std::string("localhost") : to) +
                                 "' to='" + conn.account + "/phone' id='" + e->attributeOr("id") +
                                 "' type='result'>";
        if (e->child("ping", "urn:xmpp:ping")) {
            conn.c->send(head + "</iq>");
        } else if (e->child("query", "http://jabber.org/protocol/disco#items") &&
                   to == "conference.localhost") {
            std::string items;
            for (const auto& id : roomsOf(conn.account))
                items += "<item jid='" + room(id) + "' name='" + id + "'/>";
            conn.c->send(head + "<query xmlns='http://jabber.org/protocol/disco#items'>" + items +
                         "</query></iq>");
        } else if (auto admin = e->child("query", mucns::kAdmin)) {
            auto item = admin->child("item");
            const bool owner = item && item->attributeOr("affiliation") == "owner" && conn.owns(to);
            conn.c->send(
                head + "<query xmlns='" + mucns::kAdmin + "'>" +
                (owner ? "<item affiliation='owner' jid='" + conn.account + "'/>" : std::string()) +
                "</query></iq>");
        }
    }

    // ---- the invariants ----

    bool isOut() const {
        return want_ != Want::In && *logoffsUnderWay_ == 0;
    }

    // The scope of the session's work on each connection the client got in on, taken while
    // that connection was the one live on both sides: once the connection has ended, and the
    // client's stream has seen it end, its work has ended too, whatever comes after it.
    void noteLiveConnectionsScope() {
        auto work = session->workScope();
        if (!work || work->connection == 0 || !session->isConnected()) return;
        std::lock_guard lock(connectionsMutex_);
        std::vector<Conn*> live;
        for (auto& c : connections_)
            if (c->letIn && !c->done) live.push_back(c.get());
        if (live.size() == 1) connectionScopes_.emplace(live.front()->ordinal, *work);
    }
    std::map<int, XMPPSessionScope> connectionScopes_;

    // The client's close reaches the server's socket in real time. Once out, with the client's
    // stream closed (the schedule has run everything it set off, its socket's close included),
    // the server is waited for until it has seen every session end; a session the client still
    // holds is judged at once.
    void awaitClosesSeen() {
        if (!isOut()) return;
        const auto clientLeft = [this] {
            auto stream = session->xmppStream();
            return !stream || stream->isDisconnected();
        };
        const auto serverSawAll = [this] {
            std::lock_guard lock(connectionsMutex_);
            return std::none_of(connections_.begin(), connections_.end(),
                                [](const auto& c) { return c->letIn && !c->done; });
        };
        served_.awaitEnds(serverSawAll, clientLeft);
    }

    void check(const std::string& when) {
        SCOPED_TRACE(when);
        noteLiveConnectionsScope();
        awaitClosesSeen();
        std::lock_guard lock(connectionsMutex_);
        std::erase_if(connectionScopes_, [&](const auto& entry) {
            // The server's end of a connection reaches the client's socket in real time: until
            // the stream has left that connection, its end is judged at a later check.
            const auto& work = entry.second;
            auto stream = work.stream.lock();
            const bool seen = !stream || stream->connection() != work.connection;
            if (!connections_.at(entry.first - 1)->done || !seen || !work.isOpen()) return false;
            ADD_FAILURE() << "connection " << entry.first << " ended, and its work did not";
            return true;  // told once
        });
        int live = 0;
        std::map<TimePoint, int> accepted;
        for (const auto& c : connections_) {
            std::lock_guard l(c->mutex);
            for (const auto& f : c->faults) ADD_FAILURE() << "of an earlier session: " << f;
            c->faults.clear();
            live += c->letIn && !c->done;
            ++accepted[c->acceptedAt];
            if (c->letIn && c->closedByClient && c->reasonsAtAccept == reasonsToClose_.load()) {
                ADD_FAILURE() << "the client closed session " << c->ordinal
                              << " with nothing asking it to";
                c->reasonsAtAccept = -1;  // told once
            }
        }
        EXPECT_LE(live, 1) << "two sessions at once";
        if (isOut()) {
            EXPECT_EQ(live, 0) << "a session after a log-off or quitting";
            EXPECT_FALSE(manager->isLoggedIn());
            EXPECT_FALSE(manager->isLoginRetryPending());
        }
        // Attempts in any minute: those a caller asked for, and the back-off's.
        for (auto from = accepted.begin(); from != accepted.end(); ++from) {
            int attempts = 0;
            for (auto it = from; it != accepted.end() && it->first < from->first + 60s; ++it)
                attempts += it->second;
            const int asked =
                static_cast<int>(std::count_if(asks_.begin(), asks_.end(), [&](auto& a) {
                    return a->at >= from->first - 60s && a->at < from->first + 60s;
                }));
            EXPECT_LE(attempts, kAttemptsAMinuteByThemselves + 2 * (asked + callersElse_))
                << "attempts in the minute from connection at "
                << std::chrono::duration_cast<std::chrono::seconds>(from->first.time_since_epoch())
                       .count()
                << " s";
        }
        const auto now = clock->now();
        for (const auto& a : asks_) {
            if (!a->answered) {
                EXPECT_LE(now - a->at, std::chrono::seconds(TLChatManager::kLoginTimeoutSeconds))
                    << "the log-in of event " << a->event << " is not answered by its deadline";
                continue;
            }
            if (a->checked) continue;
            a->checked = true;
            if (!a->error) continue;
            const auto code = a->error->errorCode();
            if (code != TLErrorCode::kServerNotReachable && code != TLErrorCode::kTimeout) continue;
            // A failure of the network: a connection of this log-in's was ended by the server
            // (or held past the deadline).
            bool own = a->answeredAt - a->at >=
                       std::chrono::seconds(TLChatManager::kLoginTimeoutSeconds) - 1s;
            for (const auto& c : connections_)
                own = own ||
                      ((c->endedByServer || c->policy == Conn::Policy::Hold) &&
                       (c->ordinal > a->connectionsAtAsk || a->openAtAsk.contains(c->ordinal)));
            EXPECT_TRUE(own) << "the log-in of event " << a->event << " was answered "
                             << a->error->description() << " by the end of an earlier stream";
        }
    }

    // The server answers everything from now on and time passes: a wanted log-in gets in.
    void finish(Scheduler& scheduler) {
        {
            std::lock_guard lock(connectionsMutex_);
            answerAll_ = true;
            for (auto& c : connections_) {
                if (c->policy != Conn::Policy::Hold || c->done) continue;
                std::lock_guard l(c->mutex);
                c->commands.push_back("drop");
            }
        }
        for (int i = 0; i < 8; ++i) {
            scheduler.letTimePassUntil(clock->now() + 61s);
            if (!scheduler.run(0, [](int) {})) return;
            check("at the end, " + std::to_string(i * 61) + " s on");
            if (want_ != Want::In || manager->isLoggedIn()) break;
        }
        if (want_ != Want::In) return;
        ASSERT_TRUE(manager->isLoggedIn()) << "a wanted log-in did not get in";
        // The session works: a customer's message reaches the agent.
        command(Target::Live, "customer writes");
        const bool arrived = scheduler.runUntil(
            [this] {
                std::lock_guard l(recorder->mutex);
                const auto isIt = [](const auto& m) { return m->messageId() == kCustomerMessage; };
                if (std::any_of(recorder->received.begin(), recorder->received.end(), isIt))
                    return true;
                return std::any_of(recorder->offlineBatches.begin(), recorder->offlineBatches.end(),
                                   [&](const auto& batch) {
                                       return std::any_of(batch.begin(), batch.end(), isIt);
                                   });
            },
            10s);
        EXPECT_TRUE(arrived) << "the customer's message did not arrive";
        // And its connection is in every room of its account (the held one once the server
        // answers it), whatever became of the connections before it.
        command(Target::Live, "answer held room");
        scheduler.letTimePassUntil(clock->now() + 61s);
        Conn* live = nullptr;
        {
            std::lock_guard lock(connectionsMutex_);
            for (auto& c : connections_)
                if (c->letIn && !c->done) live = c.get();
        }
        ASSERT_TRUE(live) << "no live connection";
        const bool entered = scheduler.runUntil(
            [&] {
                std::lock_guard l(live->mutex);
                const auto ids = roomsOf(live->account);
                return std::all_of(ids.begin(), ids.end(),
                                   [&](const auto& id) { return live->joins[room(id)] > 0; });
            },
            10s);
        EXPECT_TRUE(entered) << "connection " << live->ordinal << " did not enter its rooms";
    }
    static constexpr const char* kCustomerMessage = "customer-1";

    enum class Want { Nothing, In, Out };
    std::mt19937_64 policyRng_;
    Want want_ = Want::Nothing;
    std::string user_ = "me";
    std::string password_ = "secret";
    // Work that keeps "chat_queue" busy until a time of the clock, or until released (the
    // application's end).
    std::shared_ptr<ClockGate> chatQueueHeld_ = std::make_shared<ClockGate>();
    std::atomic<int> reasonsToClose_{0};
    int callersElse_ = 0;
    std::vector<std::shared_ptr<Asked>> asks_;
    std::shared_ptr<std::atomic<int>> logoffsUnderWay_ = std::make_shared<std::atomic<int>>(0);
    platform::dispatch::Queue completions_ = platform::dispatch::Queue::serial("test.completions");

    TimePoint start_{};
    chat_testing::ScriptedSessionServer<Conn> served_{server};
    std::mutex& connectionsMutex_ = served_.mutex;  // the list, and what follows
    std::vector<std::unique_ptr<Conn>>& connections_ = served_.connections;
    bool answerAll_ = false;
    bool serverDown_ = false;               // it drops every connection
    std::deque<TimePoint> recentAttempts_;  // the acceptor's
    int reasonsAtLastAccept_ = 0;
};

}  // namespace chattest
