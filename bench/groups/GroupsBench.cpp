// Joining rooms after login through the room modules, against raw join presences written on one
// stream and answered (the floor). Starts its own Prosody from the devstack's script on loopback.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "im/Utility/IMCommon/XMPPManager/ProsodyStack.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoom.h"
#include "im/core/TLSDKInfoCenter.h"
#include "im/store/TLDBManager.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"
#include "platform/xmpp/Stanza.h"
#include "platform/dispatch/ProcessThreads.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::xmpp::Element;
using platform::xmpp::ElementPtr;

namespace {

constexpr const char* kPassword = "907382";

// Counts events and wakes a waiter.
class Count {
  public:
    // The lock covers only the increment. It is released before the notify, so a woken waiter does
    // not run straight into a mutex still held here.
    void bump() {
        {
            std::lock_guard l(m_);
            ++n_;
        }
        cv_.notify_all();
    }
    // Returns true once the total reaches n, or false when the guard time runs out first. The
    // predicate is tested under the lock before sleeping, so events that came before the call
    // count too. The total is never reset: a second wait on the same object must ask for the sum
    // of both rounds.
    bool waitFor(int n, std::chrono::seconds guard) {
        std::unique_lock l(m_);
        return cv_.wait_for(l, guard, [&] { return n_ >= n; });
    }
    int value() {
        std::lock_guard l(m_);
        return n_;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    int n_ = 0;
};

// Only a login without an error is counted, so a refused one shows up as the waiter's timeout.
class LoginListener : public XMPPDelegate {
  public:
    void xmppDidLoginWithInfo(XMPPManager&, const nlohmann::ordered_json&, const TLErrorPtr& e) override {
        if (!e) done.bump();
    }
    Count done;
};

class JoinCounter : public XMPPRoomDelegate {
  public:
    void xmppRoomDidSucceedToJoin(XMPPRoom&) override { joined.bump(); }
    Count joined;
};

// Counts, on a stream, the IQ results and the rooms' self-presences (status 110).
class RawListener : public platform::xmpp::StreamDelegate {
  public:
    bool didReceiveIq(platform::xmpp::Stream&, const ElementPtr& iq) override {
        // rfind with position 0 is a prefix test: it matches ids such as "setup-17", which main
        // gives to its configuration requests. Other IQs return false, which leaves them unclaimed
        // by this listener.
        if (iq->attributeOr("type") == "result" && iq->attributeOr("id").rfind("setup-", 0) == 0) {
            results.bump();
            return true;
        }
        return false;
    }
    void didReceivePresence(platform::xmpp::Stream&, const ElementPtr& p) override {
        auto x = p->child("x", mucns::kUser);
        if (!x) return;
        // A room marks the occupant's own presence with 110, while presences of other occupants
        // lack it and are passed over. Returning at the first match counts a presence once at
        // most. The type is not looked at, so the answer to leaving a room counts as well as the
        // answer to joining.
        for (auto& s : x->children("status")) {
            if (s->attributeOr("code") == "110") {
                selfPresences.bump();
                return;
            }
        }
    }
    Count results, selfPresences;
};

ElementPtr joinPresence(const std::string& room, const std::string& nick, bool create) {
    auto p = Element::make("presence");
    p->setAttribute("to", room + "/" + nick);
    p->addChild("x", mucns::kMuc);
    p->addChild(create ? "create" : "join", mucns::kMuc);
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    // The worker pool and the I/O thread end with this, before main returns.
    platform::dispatch::ProcessThreads threads;
    int n = argc > 1 ? std::atoi(argv[1]) : 200;
    // Declared before the server stack and the database that keep files under it, so it is
    // destroyed after them.
    platform::foundation::ScopedTemporaryHome home;
    xmppmanager_testing::ProsodyStack prosody(PROSODY_STACK_SCRIPT, home.path() / "prosody");
    if (!prosody.start()) {
        std::fprintf(stderr, "bench_groups: prosody did not start\n");
        return 1;
    }
    auto config = prosody.clientConfig(home.path(), "bench");
    auto db = TLDBManager::openAt(home.path() / "outbox.sqlite");
    auto queue = platform::dispatch::Queue::serial("bench.groups");

    // Blocks until the account is logged in, so callers can use the stream at once. A refused
    // start or 30 seconds without a successful login ends the whole process with status 1.
    auto login = [&](const std::string& user) {
        auto listener = std::make_shared<LoginListener>();
        auto m = XMPPManager::createIsolated(config);
        m->setStreamSecurity({prosody.caFile(), false});
        m->setDBManager(db);
        // Registered before the login starts, so the result cannot arrive unheard.
        m->addDelegate(listener, queue);
        TLErrorPtr err;
        if (!m->loginWithJid(user + "@" + prosody.domain(), kPassword, &err) ||
            !listener->done.waitFor(1, std::chrono::seconds(30))) {
            std::fprintf(stderr, "bench_groups: login of %s failed\n", user.c_str());
            std::exit(1);
        }
        return m;
    };
    std::vector<std::string> rooms;
    for (int i = 0; i < n; ++i) {
        rooms.push_back("pelor#ducat_bench" + std::to_string(i) + "@" + prosody.groupDomain());
    }

    // The owner opens every room (instant configuration: public, open to anyone) and stays.
    auto owner = login("100231");
    auto ownerRaw = std::make_shared<RawListener>();
    owner->xmppStream()->addDelegate(ownerRaw, queue);
    for (int i = 0; i < n; ++i) owner->xmppStream()->send(joinPresence(rooms[i], "owner", true));
    // The owner has to be an occupant of a room before submitting its configuration, hence the
    // wait between the two loops.
    ownerRaw->selfPresences.waitFor(n, std::chrono::seconds(120));
    for (int i = 0; i < n; ++i) {
        auto iq = platform::xmpp::stanza::makeIq("set", rooms[i], "setup-" + std::to_string(i));
        // A submitted form without fields accepts the default configuration. Until then a newly
        // created room stays locked to other users.
        auto x = iq->addChild("query", mucns::kOwner)->addChild("x", platform::xmpp::ns::kDataForms);
        x->setAttribute("type", "submit");
        owner->xmppStream()->send(iq);
    }
    if (!ownerRaw->results.waitFor(n, std::chrono::seconds(120))) {
        std::fprintf(stderr, "bench_groups: only %d of %d rooms opened\n", ownerRaw->results.value(), n);
        return 1;
    }

    // The floor: the same joins written by hand on one stream, each answered by the room.
    auto raw = login("100233");
    auto rawListener = std::make_shared<RawListener>();
    // Attached before the first join is sent, so no answer is missed, and before the clock starts,
    // so setup stays out of the floor.
    raw->xmppStream()->addDelegate(rawListener, queue);
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) raw->xmppStream()->send(joinPresence(rooms[i], "100233", false));
    if (!rawListener->selfPresences.waitFor(n, std::chrono::seconds(120))) {
        std::fprintf(stderr, "bench_groups: only %d of %d raw joins answered\n",
                     rawListener->selfPresences.value(), n);
        return 1;
    }
    double floor = std::chrono::duration<double>(Clock::now() - start).count();

    // The floor's account leaves again, so that both runs meet rooms holding the owner only.
    for (int i = 0; i < n; ++i) {
        auto p = Element::make("presence");
        p->setAttribute("to", rooms[i] + "/100233");
        p->setAttribute("type", "unavailable");
        raw->xmppStream()->send(p);
    }
    // The count still holds the n joins, so the leaves bring it to 2 * n: with 200 rooms it goes
    // from 200 to 400.
    rawListener->selfPresences.waitFor(2 * n, std::chrono::seconds(120));

    // The client: one room module per room on the session's stream, every join reported back.
    auto client = login("100232");
    TLSDKInfoCenter::sharedInstance().loginInfo().set(kTLLoginInfoUsername, "100232");
    auto counter = std::make_shared<JoinCounter>();
    // Holds a reference to each room until it is deactivated at the end, after the last join has
    // been reported.
    std::vector<std::shared_ptr<XMPPRoom>> modules;
    // The group layer runs all rooms on one queue of its own.
    auto roomQueue = platform::dispatch::Queue::serial("bench.rooms");
    // The timed span includes creating and activating each module, not just sending its join.
    start = Clock::now();
    for (int i = 0; i < n; ++i) {
        auto room = XMPPRoom::create(std::make_shared<platform::xmpp::MemoryRoomStorage>(),
                                     *platform::xmpp::Jid::parse(rooms[i]),
                                     roomQueue);
        room->activate(client->xmppStream());
        // Added before the join so that its success is reported to the counter. Reports arrive on
        // the listeners' queue, apart from the queue the rooms work on.
        room->addDelegate(counter, queue);
        room->joinRoomUsingNickname("100232", nullptr, false);
        modules.push_back(room);
    }
    if (!counter->joined.waitFor(n, std::chrono::seconds(120))) {
        std::fprintf(stderr, "bench_groups: only %d of %d joins reported\n", counter->joined.value(), n);
        return 1;
    }
    double session = std::chrono::duration<double>(Clock::now() - start).count();

    std::printf("%-48s %9.0f joins/s\n", "room modules: joined and reported", n / session);
    std::printf("%-48s %9.0f joins/s\n", "raw: join presences on one stream, answered", n / floor);
    // n cancels out, leaving floor / session. With 200 rooms, a floor of 0.10 s and a session of
    // 0.125 s give 2000 and 1600 joins/s, a ratio of 0.80, which meets the goal.
    double ratio = (n / session) / (n / floor);
    std::printf("%-48s %9.2f (goal 0.70: %s)\n", "ratio modules / raw", ratio,
                ratio >= 0.7 ? "met" : "missed");
    // Modules and raw listeners are detached while their streams still exist, then the streams are
    // torn down, and the server stops last.
    for (auto& m : modules) m->deactivate();
    owner->xmppStream()->removeDelegate(ownerRaw.get());
    raw->xmppStream()->removeDelegate(rawListener.get());
    owner->teardownStream();
    client->teardownStream();
    raw->teardownStream();
    prosody.stop();
    return 0;
}
