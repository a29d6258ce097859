#include "im/core/TLRequestTurns.h"

#include <gtest/gtest.h>

#include <future>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "im/core/TLErrorCodes.h"
#include "platform/dispatch/NetworkChecks.h"
#include "platform/dispatch/Scheduling.h"
#include "platform/dispatch/testing/Scheduler.h"

namespace {

using namespace std::chrono_literals;
namespace dispatch = platform::dispatch;

TLResponsePtr answerWith(int64_t code) {
    auto r = std::make_shared<TLResponseDictionary>();
    if (code) (*r)[kTLResponseErrorKey] = TLError::errorWithCode(code, std::string("refused"));
    return r;
}

int64_t codeOf(const TLErrorPtr& error) {
    return error ? error->signedErrorCode() : 0;
}

// Requests on one table, what each sent and how each ended.
class RequestTurnsTest : public ::testing::Test {
  public:
    struct Ended {
        int calls = 0;
        TLErrorPtr error;
        TLResponsePtr response;
        std::string queue;  // where it continued
    };
    // Submits request `name` of kind `key`; `needed` false: it asks for nothing when its turn
    // comes.
    void submit(const std::string& name, const std::string& key,
                std::shared_ptr<dispatch::Scope> scope = nullptr, bool needed = true) {
        TLRequestTurns::Request r;
        r.key = key;
        r.send = [this, name, needed] {
            std::lock_guard l(mutex);
            if (needed) sent.push_back(name);
            return needed;
        };
        r.scope = std::move(scope);
        r.ended = answerWith(1003);
        r.then = [this, name](const TLErrorPtr& error, const TLResponsePtr& response) {
            auto current = dispatch::Queue::current();
            std::lock_guard l(mutex);
            auto& e = ended[name];
            ++e.calls;
            e.error = error;
            e.response = response;
            e.queue = current ? current->label() : "";
        };
        r.queue = continuing;
        requests->submit(std::move(r));
        clock->settle();
    }
    std::vector<std::string> sentNow() {
        clock->settle();
        std::lock_guard l(mutex);
        return sent;
    }
    Ended endOf(const std::string& name) {
        clock->settle();
        std::lock_guard l(mutex);
        return ended[name];
    }

    dispatch::ScopedVirtualClock clock;
    dispatch::Queue continuing = dispatch::Queue::serial("test.continuing");
    std::shared_ptr<TLRequestTurns> requests =
        TLRequestTurns::create(dispatch::Queue::serial("test.turns"));
    std::mutex mutex;
    std::vector<std::string> sent;
    std::map<std::string, Ended> ended;
};

// Whatever ends a request, it continues once, on its queue, with how it ended; nothing ends it
// again, and an answer that comes after is no one's.
TEST_F(RequestTurnsTest, EachRequestEndsOnceByItsAnswerItsTimeOrTheEndOfItsWork) {
    struct Case {
        const char* name;
        std::function<void(RequestTurnsTest&, dispatch::Scope&)> end;
        bool closedBefore;  // its work ended before it was asked
        bool needed;
        std::vector<std::string> sent;
        int64_t code;
        bool answered;  // continued with the answer
    };
    const Case cases[] = {
        {"answered", [](auto& t, auto&) { EXPECT_TRUE(t.requests->answer("info", answerWith(0))); },
         false, true, {"answered"}, 0, true},
        {"refused",
         [](auto& t, auto&) { EXPECT_TRUE(t.requests->answer("info", answerWith(403))); }, false,
         true, {"refused"}, 403, true},
        {"its time ran out",
         [](auto& t, auto&) {
             t.clock->advance(39s);
             EXPECT_EQ(t.endOf("its time ran out").calls, 0);
             t.clock->advance(1s);
         },
         false, true, {"its time ran out"}, 1004, false},
        {"its work ended", [](auto&, auto& scope) { scope.close(); }, false, true,
         {"its work ended"}, 1003, true},
        {"its work had ended", [](auto&, auto&) {}, true, true, {}, 1003, true},
        {"nothing to ask", [](auto&, auto&) {}, false, false, {}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        auto scope = dispatch::Scope::open();
        if (c.closedBefore) scope->close();
        submit(c.name, "info", scope, c.needed);
        c.end(*this, *scope);
        EXPECT_EQ(sentNow(), c.sent);
        auto e = endOf(c.name);
        EXPECT_EQ(e.calls, 1);
        EXPECT_EQ(codeOf(e.error), c.code);
        EXPECT_EQ(e.response != nullptr, c.answered);
        EXPECT_EQ(e.queue, "test.continuing");
        EXPECT_FALSE(requests->isUnderWay("info"));
        // Nothing ends it again.
        EXPECT_FALSE(requests->answer("info", answerWith(0)));
        scope->close();
        clock->advance(100s);
        EXPECT_EQ(endOf(c.name).calls, 1);
    }
}

// One request of a kind goes out at a time, in the order asked; one of another kind waits for
// nothing of it. A request waiting its turn ends with its work or its time without going out,
// and the next one still gets its turn.
TEST_F(RequestTurnsTest, OneOfAKindAtATimeInTheOrderAsked) {
    auto dropped = dispatch::Scope::open();
    submit("join", "join");
    submit("info 1", "info");
    submit("info 2", "info", dropped);
    submit("info 3", "info");
    EXPECT_EQ(sentNow(), (std::vector<std::string>{"join", "info 1"}));
    EXPECT_TRUE(requests->isUnderWay("info"));

    dropped->close();
    EXPECT_EQ(codeOf(endOf("info 2").error), 1003);
    EXPECT_TRUE(requests->answer("info", answerWith(0)));
    EXPECT_EQ(sentNow(), (std::vector<std::string>{"join", "info 1", "info 3"}));
    EXPECT_EQ(endOf("join").calls, 0);

    // Waiting its turn behind unanswered requests: its own time runs out, unsent.
    clock->advance(10s);
    submit("info 4", "info");
    clock->advance(10s);
    submit("info 5", "info");
    clock->advance(20s);
    EXPECT_EQ(codeOf(endOf("info 3").error), 1004);
    EXPECT_EQ(codeOf(endOf("join").error), 1004);
    EXPECT_EQ(sentNow(), (std::vector<std::string>{"join", "info 1", "info 3", "info 4"}));
    clock->advance(20s);
    EXPECT_EQ(codeOf(endOf("info 5").error), 1004);
    EXPECT_EQ(endOf("info 4").calls, 0);
    clock->advance(20s);
    EXPECT_EQ(codeOf(endOf("info 4").error), 1004);
    EXPECT_EQ(sentNow(), (std::vector<std::string>{"join", "info 1", "info 3", "info 4"}));
}

// An answer, or the end of the work, that comes while the request is being sent continues it
// only once the send has returned (what the send uses lives until then).
TEST_F(RequestTurnsTest, WhatEndsARequestDuringItsSendContinuesItAfterTheSend) {
    for (const bool byTheEnd : {false, true}) {
        SCOPED_TRACE(byTheEnd ? "its work ended" : "answered");
        std::vector<std::string> order;
        auto scope = dispatch::Scope::open();
        TLRequestTurns::Request r;
        r.key = "join";
        r.scope = scope;
        r.ended = answerWith(1003);
        r.send = [&] {
            if (byTheEnd) {
                scope->close();
            } else {
                EXPECT_TRUE(requests->answer("join", answerWith(0)));
            }
            order.push_back("sent");
            return true;
        };
        r.then = [&](const TLErrorPtr& error, const TLResponsePtr&) {
            order.push_back("continued " + std::to_string(codeOf(error)));
        };
        requests->submit(std::move(r));
        clock->settle();
        EXPECT_EQ(order, (std::vector<std::string>{
                             "sent", std::string("continued ") + (byTheEnd ? "1003" : "0")}));
    }
}

// A blocking caller waits for the same continuation, blocked on the dispatch clock.
TEST_F(RequestTurnsTest, ABlockingCallerWaitsForTheContinuation) {
    auto waited = std::async(std::launch::async, [this] {
        return TLRequestTurns::waitFor("info", [this](TLRequestTurns::Then then) {
            TLRequestTurns::Request r;
            r.key = "info";
            r.send = [] { return true; };
            r.then = std::move(then);
            requests->submit(std::move(r));
        });
    });
    ASSERT_TRUE(clock->awaitBlockedWaiters(1));
    EXPECT_TRUE(requests->answer("info", answerWith(404)));
    EXPECT_EQ(codeOf(waited.get().first), 404);
}

// The network's check sees a main-thread wait for an answer however soon another thread brings
// it (here before the caller looks), and none when the request's start itself ends it (refused,
// nothing to ask).
TEST_F(RequestTurnsTest, TheNetworksCheckSeesAMainThreadWaitHoweverSoonItIsAnswered) {
    static std::vector<std::string> reports;
    reports.clear();
    dispatch::netcheck::install([](const char* what, const char*) { reports.push_back(what); });
    struct Uninstall {
        ~Uninstall() { dispatch::netcheck::install(nullptr); }
    } uninstall;
    ASSERT_TRUE(dispatch::isMainThread());
    for (const bool byAnotherThread : {true, false}) {
        SCOPED_TRACE(byAnotherThread ? "answered by another thread" : "ended by its start");
        reports.clear();
        TLRequestTurns::waitFor("info", [&](TLRequestTurns::Then then) {
            if (!byAnotherThread) return then(nullptr, nullptr);
            std::thread([then] { then(nullptr, nullptr); }).join();
        });
        EXPECT_EQ(reports, byAnotherThread ? std::vector<std::string>{dispatch::netcheck::describe(
                                                 dispatch::netcheck::Wait::Answer)}
                                           : std::vector<std::string>{});
    }
}

// Every seed that ever failed, run first each time.
const std::vector<uint64_t> kFailedSeeds = {};
constexpr int kFreshSeeds = 12;
constexpr int kEvents = 40;

// Random orders, on the seeded scheduler, of what meets the requests: requests of two kinds asked
// from the test's thread and from a queue of their own, answers from another queue (as a room's
// events come), the ends of the works they belong to, and time passing. Checked as they happen
// and at the end: at most one request of a kind out waiting for its answer, and each asker's
// requests sent in the order it asked them; none sent after its work ended or after it
// continued; each continues once, never during its send, with the answer it got, the end of its
// work or its time-out. HB_TURNS_SEED=<seed> replays one, HB_TURNS_SEQUENCES=<n> draws n.
class RequestTurnsInterleavings : public ::testing::Test {
  protected:
    struct Record {
        std::string key;
        int asker = 0;
        bool sending = false;
        bool sent = false;
        int continued = 0;
        int64_t code = -1;
        bool answered = false;
    };

    void run(uint64_t seed) {
        std::mt19937_64 random(seed);
        auto requests = TLRequestTurns::create(dispatch::Queue::serial("test.turns"));
        auto asking = dispatch::Queue::serial("test.asking");
        auto answering = dispatch::Queue::serial("test.answering");
        std::shared_ptr<dispatch::Scope> works[] = {dispatch::Scope::open(),
                                                    dispatch::Scope::open()};
        const std::string keys[] = {"join", "info"};
        std::vector<std::string> faults;
        std::map<std::string, std::vector<int>> sentInOrder;  // by kind
        std::map<int, Record> records;
        std::mutex m;

        // Asked by `asker` (0 the test's thread, 1 the queue): each continues where it ends.
        const auto ask = [&](int id, const std::string& key, int asker,
                             const std::shared_ptr<dispatch::Scope>& work) {
            {
                std::lock_guard l(m);
                records[id] = Record{key, asker};
            }
            TLRequestTurns::Request r;
            r.key = key;
            r.scope = work;
            r.ended = answerWith(1003);
            r.send = [&, id, key, work] {
                {
                    std::lock_guard l(m);
                    auto& rec = records[id];
                    const auto name = "request " + std::to_string(id);
                    if (rec.continued) faults.push_back(name + " sent after it continued");
                    if (!work->isOpen()) faults.push_back(name + " sent after its work ended");
                    for (const auto& [other, o] : records) {
                        if (o.key == key && o.sent && !o.sending && !o.continued)
                            faults.push_back(name + " sent while " + std::to_string(other) +
                                             " waits for its answer");
                    }
                    rec.sending = rec.sent = true;
                    sentInOrder[key].push_back(id);
                }
                // Others may run while it is sent.
                dispatch::schedulingPoint("test.sending");
                std::lock_guard l(m);
                records[id].sending = false;
                return true;
            };
            r.then = [&, id](const TLErrorPtr& error, const TLResponsePtr& response) {
                std::lock_guard l(m);
                auto& rec = records[id];
                if (rec.sending)
                    faults.push_back("request " + std::to_string(id) + " continued in its send");
                ++rec.continued;
                rec.code = codeOf(error);
                rec.answered = response != nullptr;
            };
            requests->submit(std::move(r));
        };

        int next = 0;
        {
            dispatch::testing::Scheduler scheduler(*clock,
                                                   {.seed = seed, .mainThreadMayWait = true});
            scheduler.letTimePassUntil(clock->now());
            const bool ran = scheduler.run(kEvents, [&](int) {
                const auto kind = random() % 20;
                const std::string key = keys[random() % 2];
                const size_t w = random() % 2;
                if (kind < 6) {
                    const int id = next++;
                    ask(id, key, 0, works[w]);
                    scheduler.note("ask " + std::to_string(id) + " " + key);
                } else if (kind < 9) {
                    const int id = next++;
                    asking.async([&ask, id, key, work = works[w]] { ask(id, key, 1, work); });
                    scheduler.note("ask on a queue " + std::to_string(id) + " " + key);
                } else if (kind < 15) {
                    const int64_t code = random() % 3 == 0 ? 404 : 0;
                    answering.async(
                        [requests, key, code] { requests->answer(key, answerWith(code)); });
                    scheduler.note("answer " + key);
                } else if (kind < 17) {
                    works[w]->close();
                    works[w] = dispatch::Scope::open();
                    scheduler.note("work " + std::to_string(w) + " ends");
                } else {
                    scheduler.letTimePassUntil(clock->now() +
                                               std::chrono::seconds(random() % 45));
                    scheduler.note("time passes");
                }
            });
            // Whatever is left runs out.
            scheduler.letTimePassUntil(clock->now() + 200s);
            EXPECT_TRUE(ran && scheduler.run(0, [](int) {}));
            std::lock_guard l(m);
            if (HasFailure() || !faults.empty()) std::cout << scheduler.report() << std::endl;
        }
        clock->settle();
        std::lock_guard l(m);
        for (const auto& f : faults) ADD_FAILURE() << f;
        for (const auto& [id, rec] : records) {
            SCOPED_TRACE("request " + std::to_string(id));
            EXPECT_EQ(rec.continued, 1);
            // A time-out brings no answer; the room's answer or the end of the work does.
            EXPECT_EQ(rec.answered, rec.code != 1004);
            if (!rec.sent) {
                EXPECT_TRUE(rec.code == 1003 || rec.code == 1004) << rec.code;
            }
        }
        for (const auto& [key, ids] : sentInOrder) {
            std::map<int, int> last;  // by asker
            for (int id : ids) {
                const int asker = records[id].asker;
                EXPECT_TRUE(!last.count(asker) || last[asker] < id)
                    << key << ": " << id << " sent after " << last[asker] << " or twice";
                last[asker] = id;
            }
        }
    }

    dispatch::ScopedVirtualClock clock;
};

TEST_F(RequestTurnsInterleavings, RandomOrdersKeepOneOfAKindOutAndEndEachOnce) {
    const auto seeds = dispatch::testing::runSeeds(kFailedSeeds, kFreshSeeds, "HB_TURNS_SEED",
                                                   "HB_TURNS_SEQUENCES");
    for (const uint64_t seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " (replay: HB_TURNS_SEED=" +
                     std::to_string(seed) + ")");
        run(seed);
        if (HasFailure()) break;
    }
}

}  // namespace
