// The outbox (chats handed over and not yet acknowledged, and their stored rows) under
// interleavings of everything that changes it, over the real session and a scripted server, run
// by the seeded scheduler (platform/dispatch/testing/Scheduler.h): the session's threads, the
// store's queue and the log-in's thread take turns in an order the seed decides, and each event
// lands between two steps of the work under way.
//
// The events: the agent hands over a chat (to a peer or to the room), again one it handed over,
// or gives one up; the server acknowledges a chat it got, the room passes on a group chat it got
// from the agent (which tells it got there), the server drops the connection (the session comes
// back by itself); a log-in (a new session, which reloads the stored rows on the log-in's thread
// while the others go on); a log-off; the agent enters the room; the store's queue busy for a
// few seconds; time passing.
//
// Checked after every few events, everything settled: no chat that left the outbox (acknowledged,
// given up, passed on by its room) is in it or among its rows again; none is held twice; every
// chat handed over that did not leave is held (a log-off lets go of those that have no row, and
// holds none until the next log-in); the rows are those of the chats kept for later, and each is
// held. At the end the session is up and every chat held went out on its connection.
//
// Each run takes the seeds that ever failed and kFreshSeeds fresh ones; HB_OUTBOX_SEED=<seed>
// runs one alone, HB_OUTBOX_SEQUENCES=<n> draws n fresh ones, and HB_OUTBOX_SCHEDULE=<file>
// replays the schedule a failure wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "im/Utility/IMCommon/XMPPManager/XMPPManagerTestSupport.h"
#include "im/chat/ScriptedSessionServer.h"
#include "im/chat/SeededSessionRun.h"
#include "im/store/TLMessageId.h"
#include "platform/dispatch/testing/ClockGate.h"
#include "platform/xmpp/Stanza.h"

// Named: the test program builds its files in batches, where an unnamed namespace is shared.
namespace outbox_interleavings {

using namespace std::chrono_literals;
using namespace xmppmanager_testing;
using platform::dispatch::testing::ClockGate;
using platform::xmpp::ElementPtr;
namespace stanza = platform::xmpp::stanza;
using Result = XMPPManager::SendResult;

constexpr const char* kMe = "alice@localhost";
constexpr const char* kRoom = "team@conference.localhost";

class OutboxRun : public XMPPManagerTest, public chat_testing::SeededEvents {
  public:
    void TestBody() override {}

    void SetUp() override {
        XMPPManagerTest::SetUp();
        start({{"TALVANE_GROUP_DOMAIN", "conference.localhost"}});
    }
    void TearDown() override {
        storeHeld_->release();
        served_.stop();
        loginThread_.sync([] {});
        XMPPManagerTest::TearDown();
        manager.reset();
        db.reset();
    }

    void run(uint64_t seed, const std::vector<std::string>& replay) {
        runEvents(*clock, seed, replay, served_,
                  [this] { served_.start([](Conn&) {}, [this](Conn& conn) { serve(conn); }); },
                  {.events = kEvents,
                   .between = kEventsBetweenChecks,
                   .act = [this] { act(); },
                   .check = [this](const std::string& when) { check(when); },
                   .finish = [this] { finish(); }});
        storeHeld_->release();
        served_.stop();
    }

  private:
    static constexpr int kEvents = 40;
    static constexpr int kEventsBetweenChecks = 4;

    // A chat the agent handed over, as the test knows it.
    struct Handed {
        bool kept = false;       // kept for later: its row was asked for
        bool givenUp = false;    // cancelled
        int loginsAtGiveUp = 0;  // log-ins done on the log-in's thread when it was
        int logoffsHeard = 0;    // at its latest hand-over
    };

    // One connection as the server plays it: the chats it got, and those it answered.
    struct Conn : chat_testing::ServedConnection {
        std::vector<std::string> got;  // under the mutex
        std::set<std::string> answered;
    };

    // ---- the events ----

    void act() {
        served_.awaitSettled();
        std::string what;
        if (event_ == 1) {
            what = logIn();
        } else {
            switch (pick({0, 0, 0, 0, 1, 2, 2, 2, 3, 3, 3, 4, 5, 6, 6, 6, 7, 8, 9, 9, 10})) {
                case 0:
                    what = handOver();
                    break;
                case 1:
                    what = handOverAgain();
                    break;
                case 2:
                    what = giveUp();
                    break;
                case 3:
                    what = answer("ack", false);
                    break;
                case 4:
                    what = answer("echo", true);
                    break;
                case 5:
                    what = command("drop") + " drops the connection";
                    break;
                case 6:
                    what = logIn();
                    break;
                case 7:
                    what = logOff();
                    break;
                case 8:
                    what = enterRoom();
                    break;
                case 9: {
                    const auto d = pick<platform::dispatch::Duration>({1s, 3s});
                    platform::dispatch::testing::holdUntil(db->queue(), storeHeld_,
                                                           clock->now() + d);
                    what = "the store's queue busy " + chat_testing::inSeconds(d);
                    break;
                }
                default: {
                    const auto d = pick<platform::dispatch::Duration>({1s, 3s, 10s, 61s});
                    what = chat_testing::letTimePass(*scheduler_, *clock, d);
                    break;
                }
            }
        }
        noteEvent(what);
    }

    std::string handOver() {
        const bool group = pick({false, true});
        auto chat = std::make_shared<XMPPChatdata>();
        chat->setChatId(TLMakeMessageId(platform::dispatch::wallNowMilliseconds()));
        chat->setToJid(group ? kRoom : "bob@localhost");
        chat->setIsGroup(group);
        chat->setRawMessage("{\"t\":\"" + std::to_string(event_) + "\"}");
        const auto result = manager->submitMessage(chat);
        if (result == Result::Refused) return "a hand-over refused (no account yet)";
        sent_[chat->chatId()] = chat;
        noteHandOver(chat->chatId(), result);
        return "hand-over of " + chat->chatId() + (group ? " to the room" : "") + ": " +
               resultText(result);
    }

    // A resend of a chat the outbox holds (as after a restart): it stays held once, as it was.
    std::string handOverAgain() {
        const auto held = manager->pendingChats();
        if (held.empty()) return handOver();
        const auto id = held[draw(held.size())]->chatId();
        const auto result = manager->submitMessage(sent_.at(id));
        return "hand-over again of " + id + ": " + resultText(result);
    }

    std::string giveUp() {
        std::vector<std::string> open;
        const auto gone = left();
        for (const auto& [id, h] : handed_)
            if (!gone.contains(id)) open.push_back(id);
        if (open.empty()) return handOver();
        const auto id = open[draw(open.size())];
        handed_[id].givenUp = true;
        handed_[id].loginsAtGiveUp = loginsDone_;
        manager->cancelMessages({id});
        return "the agent gives up " + id;
    }

    // The server acknowledges one chat the live connection got, or the room passes one on.
    std::string answer(const std::string& how, bool groupOnly) {
        std::lock_guard lock(served_.mutex);
        for (auto it = served_.connections.rbegin(); it != served_.connections.rend(); ++it) {
            auto& conn = **it;
            if (conn.done) continue;
            std::vector<std::string> open;
            {
                std::lock_guard l(conn.mutex);
                for (const auto& id : conn.got)
                    if (!conn.answered.contains(id) && (!groupOnly || sent_.at(id)->isGroup()))
                        open.push_back(id);
            }
            if (open.empty()) return "the server has nothing to " + how;
            const auto id = open[draw(open.size())];
            {
                std::lock_guard l(conn.mutex);
                conn.answered.insert(id);
            }
            conn.give(how + " " + id);
            return "the server: " + how + " " + id;
        }
        return "the server has no connection to " + how + " on";
    }

    // Hands `what` to the newest connection that is still open.
    std::string command(const std::string& what) {
        std::lock_guard lock(served_.mutex);
        for (auto it = served_.connections.rbegin(); it != served_.connections.rend(); ++it) {
            if ((*it)->done) continue;
            (*it)->give(what);
            return "the server: " + what;
        }
        return "the server has no connection for: " + what;
    }

    // A new session of the same account, on the log-in's own thread, which the log-offs share and
    // which waits for the end of a log-off before it logs in, as the chat manager does.
    std::string logIn() {
        loggedOff_ = false;
        loginThread_.async([this, m = manager.get(), events = events] {
            std::unique_lock l(events->m);
            platform::dispatch::clock().waitUntil(
                l, events->cv, platform::dispatch::deadlineAfter(41s),
                [&] { return events->counts["logoff"] >= logoffsCalled_; });
            l.unlock();
            TLErrorPtr error;
            m->loginWithJid(kMe, "secret", &error);
            inSession_ = true;
            ++loginsDone_;
        });
        return "log-in";
    }

    std::string logOff() {
        loggedOff_ = true;
        ++logoffsAsked_;
        loginThread_.async([this, m = manager.get()] {
            inSession_ = false;
            ++logoffsCalled_;
            m->logoff();
        });
        return "log-off";
    }

    // The room names the agent's occupant "me" from the join on.
    std::string enterRoom() {
        auto stream = manager->xmppStream();
        if (!stream || !manager->isConnected()) return "no connection to enter the room on";
        auto presence = platform::xmpp::Element::make("presence");
        presence->setAttribute("to", std::string(kRoom) + "/me");
        presence->addChild("x", "http://jabber.org/protocol/muc");
        stream->send(presence);
        return "the agent enters the room";
    }

    void noteHandOver(const std::string& id, Result result) {
        auto& h = handed_[id];
        h.kept = h.kept || result == Result::Queued;
        h.logoffsHeard = events->count("logoff");
    }
    static const char* resultText(Result r) {
        switch (r) {
            case Result::Sent:
                return "sent";
            case Result::Queued:
                return "kept for later";
            case Result::Delivered:
                return "passed on already";
            default:
                return "refused";
        }
    }
    size_t draw(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

    // ---- the server ----

    void serve(Conn& conn) {
        try {
            if (!conn.c->negotiate({})) return;
        } catch (const testsupport::ScriptError&) {
            return;
        }
        served_.serveSession(
            conn, [this, &conn](const std::string& what) { return runCommand(conn, what); },
            [&conn](const ElementPtr& e) {
                if (stanza::isMessage(*e) && stanza::hasBody(*e)) {
                    std::lock_guard l(conn.mutex);
                    conn.got.push_back(e->attributeOr("id"));
                } else if (stanza::isIq(*e) && stanza::type(*e) == "get" &&
                           e->child("ping", "urn:xmpp:ping")) {
                    conn.c->send("<iq type='result' from='localhost' id='" + e->attributeOr("id") +
                                 "'/>");
                }
                return true;
            });
    }

    bool runCommand(Conn& conn, const std::string& what) {
        if (what == "drop") {
            conn.c->drop();
            return false;
        }
        const auto space = what.find(' ');
        const auto id = what.substr(space + 1);
        if (what.starts_with("ack ")) {
            conn.c->send("<message from='localhost' to='alice@localhost/phone' id='a-" + id +
                         "'><received xmlns='urn:xmpp:receipts'>" + id + "</received><body>" + id +
                         "</body></message>");
        } else {
            conn.c->send("<message type='groupchat' from='" + std::string(kRoom) +
                         "/me' to='alice@localhost/phone' id='" + id +
                         "'><body>{}</body></message>");
        }
        return true;
    }

    // ---- the checks ----

    // The chats that left the outbox: given up, or acknowledged or passed on as the session
    // heard it.
    std::set<std::string> left() {
        std::set<std::string> gone;
        for (const auto& [id, h] : handed_)
            if (h.givenUp) gone.insert(id);
        std::lock_guard l(events->m);
        for (const auto& r : events->receipts) gone.insert(r->chatId());
        const std::string passedOn = "passedOn:" + std::string(kRoom) + ":";
        for (const auto& e : events->order_)
            if (e.starts_with(passedOn)) gone.insert(e.substr(passedOn.size()));
        return gone;
    }

    void check(const std::string& when) {
        SCOPED_TRACE(when);
        // Before the rows are read: a log-in may go on while the read waits for the store.
        const int loginsDone = loginsDone_;
        // The rows once every change asked so far is in.
        std::set<std::string> rows;
        if (auto stored = db->loadXMPPChatdatasForAccount(kMe))
            for (const auto& c : *stored) rows.insert(c->chatId());
        std::set<std::string> held;
        for (const auto& c : manager->pendingChats())
            if (!held.insert(c->chatId()).second) ADD_FAILURE() << c->chatId() << " held twice";
        const auto gone = left();
        for (const auto& id : held) {
            if (gone.contains(id)) ADD_FAILURE() << id << " left the outbox and is back in it";
            if (!handed_.contains(id)) ADD_FAILURE() << id << " held, never handed over";
        }
        for (const auto& id : rows) {
            // Given up while no account named its row (logged off, or a log-in between streams):
            // the next log-in removes it.
            const auto h = handed_.find(id);
            const bool rowMayWait =
                h != handed_.end() && h->second.givenUp && h->second.loginsAtGiveUp == loginsDone;
            if (gone.contains(id) && !rowMayWait)
                ADD_FAILURE() << id << " left the outbox and has a row";
            else if (gone.contains(id))
                continue;
            else if (!handed_.contains(id) || !handed_[id].kept)
                ADD_FAILURE() << id << " has a row, though it was never kept for later";
        }
        const int logoffs = logoffsAsked_;
        for (const auto& [id, h] : handed_) {
            if (gone.contains(id)) continue;
            if (h.kept && !rows.contains(id)) ADD_FAILURE() << id << " lost its row";
            // A log-off lets go of what has no row; what has one comes back with the log-in.
            const bool mayBeLetGo = loggedOff_ || (h.kept ? !inSession_ : logoffs > h.logoffsHeard);
            if (!held.contains(id) && !mayBeLetGo) ADD_FAILURE() << id << " is lost";
        }
    }

    // The session is up again and time passes: every chat held went out on its connection. A
    // log-in whose connection dropped before it got in is asked again, as its caller does.
    void finish() {
        if (loggedOff_ || manager->loginState() == XMPPLoginStateLoggingIn)
            history_.push_back("at the end: " + logIn());
        for (int i = 0; i < 4; ++i) {
            scheduler_->letTimePassUntil(clock->now() + 61s);
            if (!scheduler_->run(0, [](int) {})) return;
        }
        check("at the end");
        ASSERT_TRUE(manager->isLoggedIn()) << "the session did not come back";
        std::lock_guard lock(served_.mutex);
        Conn* live = nullptr;
        for (const auto& c : served_.connections)
            if (!c->done) live = c.get();
        ASSERT_TRUE(live) << "no live connection";
        std::lock_guard l(live->mutex);
        for (const auto& c : manager->pendingChats())
            EXPECT_NE(std::find(live->got.begin(), live->got.end(), c->chatId()), live->got.end())
                << c->chatId() << " is held and never went out on the live connection";
    }

    std::map<std::string, Handed> handed_;
    std::map<std::string, std::shared_ptr<XMPPChatdata>> sent_;  // every chat handed over
    bool loggedOff_ = true;  // no log-in asked since the latest log-off (or ever)
    int logoffsAsked_ = 0;
    // The log-in's thread's: whether its latest step was a log-in, and the log-offs it called.
    std::atomic<bool> inSession_{false};
    int logoffsCalled_ = 0;
    std::atomic<int> loginsDone_{0};
    platform::dispatch::Queue loginThread_ = platform::dispatch::Queue::serial("test.login");
    std::shared_ptr<ClockGate> storeHeld_ = std::make_shared<ClockGate>();
    chat_testing::ScriptedSessionServer<Conn> served_{server};
};

// Every seed that ever failed, run first each time, and what it found.
const std::vector<uint64_t> kFailedSeeds = {
    // a chat given up while a log-in read the rows came back from the rows read
    1254106862051611041ull,
    // a chat given up while no account named its row (logged off, the next log-in between its
    // streams) kept its row, and the log-in brought it back
    282773565296441305ull,
};
constexpr int kFreshSeeds = 8;

TEST(OutboxInterleavingsTest, NothingLeftComesBackNothingHeldIsLostAndTheRowsFollow) {
    chat_testing::runSeededHarnesses<OutboxRun>(kFailedSeeds, kFreshSeeds, "HB_OUTBOX_SEED",
                                                "HB_OUTBOX_SEQUENCES", "HB_OUTBOX_SCHEDULE",
                                                "outbox");
}

}  // namespace outbox_interleavings
