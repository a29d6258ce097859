// The agent's group messages over the real session and a scripted group service that sends no
// acknowledgement of its own (as a standard server): a room passes each message on to every
// occupant, the sender too, live and in the history a join brings, and that is all that tells a
// message got there. Run by the seeded scheduler (platform/dispatch/testing/Scheduler.h): the
// threads of the chat manager and the session take turns in an order the seed decides, and each
// event lands between two steps of the work under way.
//
// The events: the agent writes in one of its two rooms; the line drops right after the room took
// the next message, before its copy comes back; the server drops the connection (the session comes
// back by itself and enters its rooms again, whose history holds all they were told); time passes
// (time-outs among it); a member says something under the id of one of the agent's messages, or,
// under the agent's own nickname (taken while the agent was away, where a room lets anyone take a
// free one), under as much of that id as its time tells, with or without a guess for the rest.
//
// Checked after every few events, everything settled: no room gets a message of the agent's twice;
// a message stored as delivered is one its room has from the agent; none is told failed after it
// was told delivered. At the end the line drops once more, the session comes back, and time passes:
// a message is delivered exactly when its room has it, and failed otherwise.
#include <gtest/gtest.h>

#include <random>

#include "im/Utility/IMCommon/XMPPManager/XMPPManagerTestSupport.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoomDelegate.h"
#include "im/chat/ScriptedSessionServer.h"
#include "im/chat/SeededSessionRun.h"
#include "im/chat/TLChatManagerTestSupport.h"
#include "im/groups/TLGroupContext.h"
#include "platform/dispatch/testing/Scheduler.h"
#include "platform/xmpp/Stanza.h"

namespace {

using namespace std::chrono_literals;
using namespace xmppmanager_testing;
using platform::xmpp::ElementPtr;
namespace stanza = platform::xmpp::stanza;

class RoomPostsRun : public xmppmanager_testing::XMPPManagerTest,
                     public chat_testing::SeededEvents {
  public:
    void TestBody() override {}
    static constexpr const char* kMe = "org#app_me@localhost";
    static constexpr const char* kGroupDomain = "conference.localhost";
    static std::string room(const std::string& group) {
        return "org#app_" + group + "@" + kGroupDomain;
    }

    void SetUp() override {
        platform::dispatch::storecheck::AllowedOnMain fixture;
        XMPPManagerTest::SetUp();
        start({{"TALVANE_GROUP_DOMAIN", kGroupDomain}});
        config->setAppkey(std::string("org#app"));
        TLSDKInfoCenter::sharedInstance().setConfigInfoForTesting(config);
        chattest::forgetChatManagerState();
        TLGroupContext::setXMPPManager(manager.get());
        TLChatManager::Environment env;
        env.session = std::make_shared<TLXMPPManagerSession>(*manager);
        env.network = std::make_shared<chattest::FakeNetwork>();
        env.push = std::make_shared<chattest::FakePush>();
        env.updateToken = [](std::stop_token, TLErrorPtr*) {
            return std::optional<Json>(Json{{"access_token", "t"}});
        };
        env.addMessageToDownloadQueue = [](const std::shared_ptr<TLMessage>&) {};
        chat = TLChatManager::create(std::move(env));
        chat->addDelegate(outcomes, std::nullopt);
    }
    void TearDown() override {
        platform::dispatch::storecheck::AllowedOnMain fixture;
        stopServer();
        manager->teardownStream();
        clock->settle();
        // The chat manager's work (a rejoin waiting for a join) ends before the session goes.
        std::weak_ptr<TLChatManager> ended = chat;
        chat.reset();
        for (int i = 0; i < 12 && !ended.expired(); ++i) clock->advance(40s);
        EXPECT_TRUE(ended.expired()) << "the chat manager's work outlives its session";
        TLGroupContext::setXMPPManager(nullptr);
        chattest::forgetChatManagerState();
        XMPPManagerTest::TearDown();
        // The session's outbox is a store of its own.
        manager.reset();
        db.reset();
    }

    void run(uint64_t seed, const std::vector<std::string>& replay) {
        // Drawn apart, so that a seed draws the same events as before the member could take the
        // agent's nickname.
        borrowRng_.seed(seed ^ 0x6e69636b6e616d65ull);
        runEvents(*clock, seed, replay, served_, [this] { startServer(); },
                  {.events = kEvents,
                   .between = kEventsBetweenChecks,
                   .act = [this] { act(); },
                   .check = [this](const std::string& when) { check(when, false); },
                   .finish = [this] { finish(); }});
        stopServer();
    }

  private:
    static constexpr int kEvents = 32;
    static constexpr int kEventsBetweenChecks = 4;

    // ---- the events ----

    void act() {
        settleServer();
        std::string what;
        if (event_ == 1) {
            chat->asyncLoginWithUsername("me", "secret");
            what = "log-in";
        } else {
            switch (pick({0, 0, 0, 0, 1, 2, 3, 3, 4})) {
                case 0:
                    what = write();
                    break;
                case 1: {
                    std::lock_guard lock(mutex_);
                    dropAfterNextMessage_ = true;
                    what = "the line will drop once the room took the next message";
                    break;
                }
                case 2:
                    what = command("drop");
                    break;
                case 3: {
                    const auto d = pick<platform::dispatch::Duration>({1s, 10s, 61s, 301s});
                    what = chat_testing::letTimePass(*scheduler_, *clock, d);
                    break;
                }
                default:
                    what = memberBorrowsAnId();
                    break;
            }
        }
        noteEvent(what);
    }

    std::string write() {
        const std::string group = pick<std::string>({"a", "b"});
        auto m = chattest::ChatManagerTest::textTo(group, "text " + std::to_string(event_));
        m->setIsGroup(true);
        chat->asyncSendMessage(m, nullptr);
        std::lock_guard lock(mutex_);
        written_.emplace_back(m->messageId(), room(group));
        return "the agent writes " + m->messageId() + " in " + group;
    }

    // A member says something in a room under the id of a message the agent wrote there that the
    // room does not have (yet); or, under the agent's nickname, under the part of that id its time
    // tells, alone or with a guess for the random part, which nobody knows before the room has it.
    std::string memberBorrowsAnId() {
        std::vector<std::pair<std::string, std::string>> lacking;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [id, r] : written_)
                if (!roomHasFromMe(r, id)) lacking.emplace_back(id, r);
        }
        if (lacking.empty()) return "a member has no id to borrow";
        const auto [id, r] =
            lacking[std::uniform_int_distribution<size_t>(0, lacking.size() - 1)(rng_)];
        const auto how = std::uniform_int_distribution<int>(0, 2)(borrowRng_);
        if (how == 0) {
            return command("say " + r + " " + id + " bob") + ": a member says something under " +
                   id;
        }
        std::string guessed = id.substr(0, id.rfind('-'));
        if (how == 2) guessed += "-" + std::string(16, id.back() == '0' ? '1' : '0');
        return command("say " + r + " " + guessed + " me") +
               ": a member says something under the agent's nickname and " + guessed;
    }

    // ---- the server ----

    struct Said {
        std::string id;
        std::string nick;
        bool byAgent = false;
    };
    using Conn = chat_testing::ServedConnection;

    void startServer() {
        served_.start([](Conn&) {}, [this](Conn& conn) { serve(conn); });
    }
    void stopServer() { served_.stop(); }

    // Before an event: what the client set off has reached the server and the server is idle.
    void settleServer() const { served_.awaitSettled(); }

    // Hands `what` to the newest connection that is still open.
    std::string command(const std::string& what) {
        std::lock_guard lock(served_.mutex);
        for (auto it = served_.connections.rbegin(); it != served_.connections.rend(); ++it) {
            auto& conn = **it;
            if (conn.done) continue;
            conn.give(what);
            return "the server: " + what;
        }
        return "the server has no connection for: " + what;
    }

    void serve(Conn& conn) {
        NegotiationOptions o;
        o.user = "org#app_me";
        o.password.clear();
        o.mechanisms = {"PLAIN"};
        try {
            if (!conn.c->negotiate(o)) return;
        } catch (const testsupport::ScriptError&) {
            return;
        }
        served_.serveSession(
            conn, [this, &conn](const std::string& what) { return runCommand(conn, what); },
            [this, &conn](const ElementPtr& e) { return answer(conn, e); });
    }

    // Runs an event's command; false once the connection is ended.
    bool runCommand(Conn& conn, const std::string& what) {
        if (what == "drop") {
            conn.c->drop();
            return false;
        }
        // "say <room> <id> <nick>": a member says something.
        std::istringstream words(what.substr(4));
        std::string r, id, nick;
        words >> r >> id >> nick;
        {
            std::lock_guard lock(mutex_);
            rooms_[r].push_back({id, nick});
        }
        conn.c->send(said(r, {id, nick}, false));
        return true;
    }

    static std::string said(const std::string& r, const Said& s, bool history) {
        const std::string body =
            R"({"from":")" + s.nick + R"(","bodies":[{"type":"txt","msg":")" + s.id + R"("}]})";
        return "<message type='groupchat' from='" + r + "/" + s.nick + "' to='" + kMe +
               "/phone' id='" + s.id + "'><body>" + body + "</body>" +
               (history ? "<delay xmlns='urn:xmpp:delay' from='" + r +
                              "' stamp='2026-01-01T00:00:00Z'/>"
                        : std::string()) +
               "</message>";
    }

    // Answers as the group service does; false once the connection is ended.
    bool answer(Conn& conn, const ElementPtr& e) {
        auto to = stanza::to(*e);
        const std::string r = to ? to->bare() : std::string();
        const bool toRoom = to && to->domain() == kGroupDomain && !to->user().empty();
        if (stanza::isPresence(*e)) {
            if (!toRoom || stanza::type(*e) == "unavailable" || !e->child("x", mucns::kMuc))
                return true;
            // Entered: the occupant's own presence, the room's history, then its subject.
            std::string reply = "<presence from='" + r + "/me' to='" + kMe +
                                "/phone'><x xmlns='http://jabber.org/protocol/muc#user'><item "
                                "affiliation='owner' role='participant'/><status code='110'/>"
                                "</x></presence>";
            {
                std::lock_guard lock(mutex_);
                for (const auto& s : rooms_[r]) reply += said(r, s, true);
            }
            conn.c->send(reply + "<message type='groupchat' from='" + r + "' to='" + kMe +
                         "/phone'><subject/></message>");
            return true;
        }
        if (stanza::isMessage(*e) && stanza::type(*e) == "groupchat" && toRoom) {
            const Said s{e->attributeOr("id"), "me", true};
            bool drop = false;
            {
                std::lock_guard lock(mutex_);
                rooms_[r].push_back(s);
                drop = std::exchange(dropAfterNextMessage_, false);
            }
            if (drop) {
                conn.c->drop();
                return false;
            }
            conn.c->send(said(r, s, false));
            return true;
        }
        if (!stanza::isIq(*e) || stanza::type(*e) != "get") return true;
        const std::string head = "<iq from='" + (r.empty() ? std::string("localhost") : r) +
                                 "' to='" + kMe + "/phone' id='" + e->attributeOr("id") +
                                 "' type='result'>";
        if (e->child("ping", "urn:xmpp:ping")) {
            conn.c->send(head + "</iq>");
        } else if (e->child("query", "http://jabber.org/protocol/disco#items") &&
                   r == kGroupDomain) {
            conn.c->send(
                head + "<query xmlns='http://jabber.org/protocol/disco#items'><item jid='" +
                room("a") + "' name='a'/><item jid='" + room("b") + "' name='b'/></query></iq>");
        } else if (auto admin = e->child("query", mucns::kAdmin)) {
            auto item = admin->child("item");
            const bool owner = item && item->attributeOr("affiliation") == "owner";
            conn.c->send(head + "<query xmlns='" + mucns::kAdmin + "'>" +
                         (owner ? "<item affiliation='owner' jid='" + std::string(kMe) + "'/>"
                                : std::string()) +
                         "</query></iq>");
        }
        return true;
    }

    // ---- the invariants ----

    bool roomHasFromMe(const std::string& r, const std::string& id) const {
        auto it = rooms_.find(r);
        if (it == rooms_.end()) return false;
        return std::any_of(it->second.begin(), it->second.end(),
                           [&](const Said& s) { return s.id == id && s.byAgent; });
    }

    void check(const std::string& when, bool atTheEnd) {
        SCOPED_TRACE(when);
        std::lock_guard lock(mutex_);
        for (const auto& [r, messages] : rooms_) {
            std::map<std::string, int> times;
            for (const auto& s : messages)
                if (s.byAgent && ++times[s.id] == 2)
                    ADD_FAILURE() << s.id << " reached " << r << " twice";
        }
        auto store = chattest::ownStore();
        for (const auto& [id, r] : written_) {
            // The agent's row, not a member's under the same id.
            int state = -1;
            for (const auto& row : store->loadMessages({id}, "me"))
                if (row.from == "me")
                    state = row.deliveryState.value_or(TLMessageDeliveryStateDelivering);
            const bool has = roomHasFromMe(r, id);
            if (state == TLMessageDeliveryStateDelivered && !has)
                ADD_FAILURE() << id << " is delivered, though " << r << " does not have it";
            if (!atTheEnd) continue;
            EXPECT_EQ(state == TLMessageDeliveryStateDelivered, has)
                << id << " in " << r << " ends in state " << state;
            EXPECT_NE(state, TLMessageDeliveryStateDelivering) << id << " is still being sent";
        }
        std::lock_guard told(outcomes->mutex);
        for (const auto& [id, outcomes] : outcomes->told) {
            auto delivered = std::find(outcomes.begin(), outcomes.end(), true);
            if (std::find(delivered, outcomes.end(), false) != outcomes.end())
                ADD_FAILURE() << id << " was told failed after it was told delivered";
        }
    }

    // The line drops once more, the session comes back and enters its rooms again, and time
    // passes: every message has its outcome.
    void finish() {
        auto& scheduler = *scheduler_;
        {
            std::lock_guard lock(mutex_);
            dropAfterNextMessage_ = false;
        }
        history_.push_back("at the end: " + command("drop"));
        for (int i = 0; i < 6; ++i) {
            scheduler.letTimePassUntil(clock->now() + 61s);
            if (!scheduler.run(0, [](int) {})) return;
        }
        ASSERT_TRUE(chat->isLoggedIn()) << "the session did not come back";
        check("at the end", true);
    }

    std::mt19937_64 borrowRng_;
    std::shared_ptr<TLChatManager> chat;
    std::shared_ptr<chattest::SendOutcomes> outcomes = std::make_shared<chattest::SendOutcomes>();

    std::mutex mutex_;                                          // what follows
    std::map<std::string, std::vector<Said>> rooms_;            // room -> what it passed on
    std::vector<std::pair<std::string, std::string>> written_;  // (id, room) the agent wrote
    bool dropAfterNextMessage_ = false;

    chat_testing::ScriptedSessionServer<Conn> served_{server};
};

// Every seed that ever failed, run first each time.
const std::vector<uint64_t> kFailedPostSeeds = {18285893670771761020ull};
constexpr int kFreshPostSeeds = 4;

TEST(RoomPostsInterleavingsTest, AGroupMessageReachesItsRoomOnceAndIsDeliveredExactlyWhenItDid) {
    chat_testing::runSeededHarnesses<RoomPostsRun>(kFailedPostSeeds, kFreshPostSeeds,
                                                   "HB_POSTS_SEED", "HB_POSTS_SEQUENCES",
                                                   "HB_POSTS_SCHEDULE", "posts");
}

TEST(RoomPostsInterleavingsTest, ASeedTakesTheSameScheduleInEveryRun) {
    EXPECT_TRUE(chat_testing::takesTheSameScheduleTwice<RoomPostsRun>(kFailedPostSeeds.front()));
}

}  // namespace
