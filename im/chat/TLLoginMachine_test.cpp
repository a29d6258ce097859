#include "im/chat/TLLoginMachine.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <thread>
#include <tuple>

#include "im/core/TLErrorCodes.h"

namespace {

using namespace std::chrono_literals;
using S = TLLoginMachine::State;
using Ask = TLLoginMachine::Ask;
constexpr std::array<S, 5> kStates = {S::Idle, S::Attempting, S::WaitingToRetry, S::LoggedIn,
                                      S::LoggingOff};
constexpr uint64_t kTicket = 7;

std::string nameOf(S s) {
    switch (s) {
        case S::Idle:
            return "idle";
        case S::Attempting:
            return "attempting";
        case S::WaitingToRetry:
            return "waiting to retry";
        case S::LoggedIn:
            return "logged in";
        case S::LoggingOff:
            return "logging off";
    }
    return "?";
}

// The id of the state the machine is in (0 for idle, which no event names), and one of a state
// it has left.
struct Ids {
    uint64_t current = 0;
    uint64_t stale = 0;
};

// Takes a fresh machine into `s` as the chat manager does, through an attempt that is over.
Ids enter(TLLoginMachine& m, S s) {
    Ids ids;
    EXPECT_EQ(m.askLogin({"me", "pw"}, &ids.stale), Ask::Started);
    switch (s) {
        case S::Idle:
            m.end();
            break;
        case S::Attempting:
        case S::LoggedIn:
            m.end();
            EXPECT_EQ(m.askLogin({"me", "pw"}, &ids.current), Ask::Started);
            EXPECT_TRUE(m.bindTicket(ids.current, kTicket));
            if (s == S::LoggedIn) {
                EXPECT_TRUE(m.succeeded(ids.current));
            }
            break;
        case S::WaitingToRetry: {
            auto failure = m.failed(ids.stale, true, false);
            EXPECT_TRUE(failure.retry);
            if (failure.retry) ids.current = failure.retry->wait;
            break;
        }
        case S::LoggingOff: {
            EXPECT_TRUE(m.bindTicket(ids.stale, kTicket));
            EXPECT_TRUE(m.succeeded(ids.stale));
            auto id = m.askLogoff();
            EXPECT_TRUE(id);
            ids.current = id.value_or(0);
            break;
        }
    }
    EXPECT_EQ(m.state(), s);
    return ids;
}

struct Row {
    const char* event;
    std::function<void(TLLoginMachine&, const Ids&)> apply;
    // The state after the event, from each of kStates in order.
    std::array<S, 5> after;
};

// Every event from every state: only the state named by the event's id moves, and only along
// its own transitions.
TEST(TLLoginMachineTest, EachEventFromEachState) {
    auto credentials = [] { return TLLoginMachine::Credentials{"me", "pw"}; };
    const std::vector<Row> rows = {
        {"log-in of the session's account asked",
         [&](TLLoginMachine& m, const Ids&) {
             uint64_t id = 0;
             m.askLogin({"ME", "pw"}, &id);
         },
         {S::Attempting, S::Attempting, S::Attempting, S::LoggedIn, S::LoggingOff}},
        {"log-in of another account asked",
         [&](TLLoginMachine& m, const Ids&) {
             uint64_t id = 0;
             m.askLogin({"you", "pw"}, &id);
         },
         {S::Attempting, S::Attempting, S::Attempting, S::Attempting, S::LoggingOff}},
        {"log-in with another password asked",
         [&](TLLoginMachine& m, const Ids&) {
             uint64_t id = 0;
             m.askLogin({"me", "other"}, &id);
         },
         {S::Attempting, S::Attempting, S::Attempting, S::Attempting, S::LoggingOff}},
        {"session over in the session manager",
         [](TLLoginMachine& m, const Ids& ids) { m.replaceSession(ids.current); },
         {S::Idle, S::Attempting, S::WaitingToRetry, S::Attempting, S::LoggingOff}},
        {"stale session over in the session manager",
         [](TLLoginMachine& m, const Ids& ids) { m.replaceSession(ids.stale); },
         {S::Idle, S::Attempting, S::WaitingToRetry, S::LoggedIn, S::LoggingOff}},
        {"retry's timer",
         [&](TLLoginMachine& m, const Ids& ids) {
             TLLoginMachine::Credentials c;
             m.retry(ids.current, &c);
         },
         {S::Idle, S::Attempting, S::Attempting, S::LoggedIn, S::LoggingOff}},
        {"stale retry's timer",
         [&](TLLoginMachine& m, const Ids& ids) {
             TLLoginMachine::Credentials c;
             m.retry(ids.stale, &c);
         },
         {S::Idle, S::Attempting, S::WaitingToRetry, S::LoggedIn, S::LoggingOff}},
        {"network back or list pulled",
         [&](TLLoginMachine& m, const Ids&) { m.askNow(); },
         {S::Idle, S::Attempting, S::Attempting, S::LoggedIn, S::LoggingOff}},
        {"attempt got in",
         [](TLLoginMachine& m, const Ids& ids) { m.succeeded(ids.current); },
         {S::Idle, S::LoggedIn, S::WaitingToRetry, S::LoggedIn, S::LoggingOff}},
        {"stale attempt got in",
         [](TLLoginMachine& m, const Ids& ids) { m.succeeded(ids.stale); },
         {S::Idle, S::Attempting, S::WaitingToRetry, S::LoggedIn, S::LoggingOff}},
        {"attempt failed for now",
         [](TLLoginMachine& m, const Ids& ids) { m.failed(ids.current, true, false); },
         {S::Idle, S::WaitingToRetry, S::WaitingToRetry, S::LoggedIn, S::LoggingOff}},
        {"attempt failed for good",
         [](TLLoginMachine& m, const Ids& ids) { m.failed(ids.current, false, false); },
         {S::Idle, S::Idle, S::WaitingToRetry, S::LoggedIn, S::LoggingOff}},
        {"stale attempt failed",
         [](TLLoginMachine& m, const Ids& ids) { m.failed(ids.stale, false, false); },
         {S::Idle, S::Attempting, S::WaitingToRetry, S::LoggedIn, S::LoggingOff}},
        {"log-off asked",
         [](TLLoginMachine& m, const Ids&) { m.askLogoff(); },
         {S::LoggingOff, S::LoggingOff, S::LoggingOff, S::LoggingOff, S::LoggingOff}},
        {"log-off done",
         [](TLLoginMachine& m, const Ids& ids) { m.logoffEnded(ids.current, true); },
         {S::Idle, S::Attempting, S::WaitingToRetry, S::LoggedIn, S::Idle}},
        {"log-off timed out",
         [](TLLoginMachine& m, const Ids& ids) { m.logoffEnded(ids.current, false); },
         {S::Idle, S::Attempting, S::WaitingToRetry, S::LoggedIn, S::LoggedIn}},
        {"log-off done with a log-in asked meanwhile",
         [&](TLLoginMachine& m, const Ids& ids) {
             uint64_t id = 0;
             m.askLogin(credentials(), &id);
             m.logoffEnded(ids.current, true);
         },
         {S::Attempting, S::Attempting, S::Attempting, S::LoggedIn, S::Attempting}},
        {"log-in asked, then log-off asked, during a log-off",
         [&](TLLoginMachine& m, const Ids& ids) {
             uint64_t id = 0;
             m.askLogin(credentials(), &id);
             m.askLogoff();
             m.logoffEnded(ids.current, true);
         },
         {S::LoggingOff, S::LoggingOff, S::LoggingOff, S::LoggingOff, S::Idle}},
        {"stale log-off done",
         [](TLLoginMachine& m, const Ids& ids) { m.logoffEnded(ids.stale, true); },
         {S::Idle, S::Attempting, S::WaitingToRetry, S::LoggedIn, S::LoggingOff}},
        {"application ends or server ends the session",
         [](TLLoginMachine& m, const Ids&) { m.end(); },
         {S::Idle, S::Idle, S::Idle, S::Idle, S::LoggingOff}},
    };
    for (const auto& row : rows) {
        for (size_t i = 0; i < kStates.size(); ++i) {
            SCOPED_TRACE(std::string(row.event) + " from " + nameOf(kStates[i]));
            TLLoginMachine m;
            const Ids ids = enter(m, kStates[i]);
            row.apply(m, ids);
            EXPECT_EQ(nameOf(m.state()), nameOf(row.after[i]));
        }
    }
}

// What each state answers: a second log-in, a second log-off, the session's answer by ticket,
// a step of the current attempt or session, and the logged-in flag.
TEST(TLLoginMachineTest, WhatEachStateAnswers) {
    struct Expect {
        Ask login;
        bool logoff;
        bool answerTaken;
        bool step;
        bool loggedIn;
        bool currentSession;
    };
    const std::array<Expect, 5> expected = {{
        {Ask::Started, true, false, false, false, false},  // idle
        {Ask::Busy, true, true, true, false, false},       // attempting
        {Ask::Started, true, false, false, false, false},  // waiting to retry
        {Ask::InSession, true, false, true, true, true},   // logged in
        {Ask::Queued, false, false, false, true, false},   // logging off (from logged in)
    }};
    for (size_t i = 0; i < kStates.size(); ++i) {
        SCOPED_TRACE(nameOf(kStates[i]));
        const auto& e = expected[i];
        auto probe = [&](const std::function<void(TLLoginMachine&, const Ids&)>& check) {
            TLLoginMachine m;
            check(m, enter(m, kStates[i]));
        };
        probe([&](TLLoginMachine& m, const Ids&) {
            uint64_t id = 0;
            EXPECT_EQ(m.askLogin({"me", "pw"}, &id), e.login);
        });
        probe(
            [&](TLLoginMachine& m, const Ids&) { EXPECT_EQ(m.askLogoff().has_value(), e.logoff); });
        probe([&](TLLoginMachine& m, const Ids&) {
            // An older ticket's answer is never taken; the attempt's only once.
            EXPECT_FALSE(m.answer(kTicket - 1, nullptr));
            EXPECT_EQ(m.answer(kTicket, nullptr), e.answerTaken);
            EXPECT_FALSE(m.answer(kTicket, nullptr));
        });
        probe([&](TLLoginMachine& m, const Ids& ids) {
            EXPECT_EQ(static_cast<bool>(m.step(ids.current)), e.step);
            EXPECT_FALSE(m.step(ids.stale));
        });
        probe([&](TLLoginMachine& m, const Ids&) {
            EXPECT_EQ(m.isLoggedIn(), e.loggedIn);
            EXPECT_EQ(m.isCurrentSession(kTicket), e.currentSession);
            EXPECT_FALSE(m.isCurrentSession(kTicket - 1));
        });
    }
}

// An ask to try now (the list pulled down, the network back) from each state: it starts an
// attempt only where a retry waits, asks the session to connect anew only while an attempt waits
// for its session's answer, and never ends an attempt nor counts toward the back-off: the pause
// after the next failure is the one the failures before the ask make.
TEST(TLLoginMachineTest, AnAskToTryNowEndsNothingAndCountsForNothing) {
    using K = TLLoginMachine::Now::Kind;
    const std::array<K, 5> expected = {K::Nothing, K::ConnectAgain, K::Started, K::Nothing,
                                       K::Nothing};
    for (size_t i = 0; i < kStates.size(); ++i) {
        SCOPED_TRACE(nameOf(kStates[i]));
        TLLoginMachine m;
        const Ids ids = enter(m, kStates[i]);
        const uint32_t failures = m.failures();
        for (int ask = 0; ask < 5; ++ask) {
            SCOPED_TRACE("ask " + std::to_string(ask));
            const auto now = m.askNow();
            // The first ask from a wait starts the attempt; the asks after find it under way,
            // before its session.
            EXPECT_EQ(now.kind, ask == 0 ? expected[i] : expected[i] == K::Started ? K::Nothing
                                                                                    : expected[i]);
            if (now.kind == K::Started) {
                EXPECT_NE(now.id, ids.current);
                EXPECT_EQ(now.credentials.username, "me");
                EXPECT_EQ(now.credentials.password, "pw");
                // The wait's timer is void now.
                TLLoginMachine::Credentials c;
                EXPECT_FALSE(m.retry(ids.current, &c));
            }
            if (now.kind == K::ConnectAgain) {
                EXPECT_EQ(now.id, ids.current);
                EXPECT_EQ(now.ticket, kTicket);
                EXPECT_TRUE(m.isUnanswered(ids.current)) << "the ask ended the attempt";
            }
            EXPECT_EQ(m.failures(), failures);
        }
    }

    // An attempt whose token request is under way (before its session) and one its session
    // answered are left to go on.
    TLLoginMachine m;
    uint64_t id = 0;
    ASSERT_EQ(m.askLogin({"me", "pw"}, &id), Ask::Started);
    EXPECT_EQ(m.askNow().kind, K::Nothing);
    EXPECT_FALSE(m.stopToken(id).stop_requested());
    ASSERT_TRUE(m.bindTicket(id, kTicket));
    ASSERT_TRUE(m.answer(kTicket, TLErrors::serverNotReachable()));
    EXPECT_EQ(m.askNow().kind, K::Nothing);

    // The back-off counts the failures alone: asked five times after each of two, the third
    // pause is 8 s.
    for (int failure = 0; failure < 2; ++failure) {
        ASSERT_TRUE(m.failed(id, true, false).retry);
        const auto now = m.askNow();
        ASSERT_EQ(now.kind, K::Started);
        id = now.id;
        for (int ask = 0; ask < 4; ++ask) m.askNow();
    }
    auto third = m.failed(id, true, false).retry;
    ASSERT_TRUE(third);
    EXPECT_EQ(third->delay, 4 * TLLoginMachine::kFirstDelay);
}

// A log-in that gets in starts the back-off over: after three failures and a success, the next
// failure pauses as the first did, in either mode, whether the session is replaced or another
// log-in is asked from it.
TEST(TLLoginMachineTest, ALoginThatGetsInStartsTheBackOffOver) {
    const std::vector<std::pair<
        const char*, std::function<std::optional<uint64_t>(TLLoginMachine&, uint64_t session)>>>
        nextAttempts = {
            {"session over in the session manager",
             [](TLLoginMachine& m, uint64_t session) { return m.replaceSession(session); }},
            {"log-in with another password",
             [](TLLoginMachine& m, uint64_t) -> std::optional<uint64_t> {
                 uint64_t id = 0;
                 if (m.askLogin({"me", "other"}, &id) != Ask::Started) return std::nullopt;
                 return id;
             }},
        };
    for (const bool autoLogin : {false, true}) {
        const std::array<std::chrono::seconds, 3> pauses =
            autoLogin ? std::array{5s, 15s, 25s}
                      : std::array{TLLoginMachine::kFirstDelay, 2 * TLLoginMachine::kFirstDelay,
                                   4 * TLLoginMachine::kFirstDelay};
        for (const auto& [name, nextAttempt] : nextAttempts) {
            SCOPED_TRACE(std::string(name) + (autoLogin ? ", automatic login" : ""));
            TLLoginMachine m;
            uint64_t id = 0;
            ASSERT_EQ(m.askLogin({"me", "pw"}, &id), Ask::Started);
            for (const auto pause : pauses) {
                const auto retry = m.failed(id, true, autoLogin).retry;
                ASSERT_TRUE(retry);
                EXPECT_EQ(retry->delay, pause);
                TLLoginMachine::Credentials credentials;
                const auto next = m.retry(retry->wait, &credentials);
                ASSERT_TRUE(next);
                id = *next;
            }
            ASSERT_TRUE(m.bindTicket(id, kTicket));
            ASSERT_TRUE(m.succeeded(id));
            const auto attempt = nextAttempt(m, id);
            ASSERT_TRUE(attempt);
            const auto retry = m.failed(*attempt, true, autoLogin).retry;
            ASSERT_TRUE(retry);
            EXPECT_EQ(retry->delay, pauses.front());
        }
    }
}

// The attempt's wait for the session ends with its answer, with the attempt (a log-off, the
// application's end), or at its deadline; and a log-off's clearing waits for the steps the
// ended attempt was in.
TEST(TLLoginMachineTest, TheAttemptsWaitAndTheStepsALogoffWaitsFor) {
    platform::dispatch::ScopedVirtualClock clock;
    using W = TLLoginMachine::Wait;
    const std::vector<std::pair<const char*, std::function<W(TLLoginMachine&, uint64_t)>>> ends = {
        {"answered",
         [](TLLoginMachine& m, uint64_t) {
             EXPECT_TRUE(m.answer(kTicket, TLErrors::serverNotReachable()));
             return W::Answered;
         }},
        {"logged off",
         [](TLLoginMachine& m, uint64_t) {
             m.askLogoff();
             return W::Ended;
         }},
        {"application ends",
         [](TLLoginMachine& m, uint64_t) {
             m.end();
             return W::Ended;
         }},
        {"a stale answer, then the deadline",
         [&](TLLoginMachine& m, uint64_t) {
             EXPECT_FALSE(m.answer(kTicket + 1, nullptr));
             clock->advance(180s);
             return W::TimedOut;
         }},
    };
    for (const auto& [name, end] : ends) {
        SCOPED_TRACE(name);
        TLLoginMachine m;
        uint64_t id = 0;
        ASSERT_EQ(m.askLogin({"me", "pw"}, &id), Ask::Started);
        ASSERT_TRUE(m.bindTicket(id, kTicket));
        std::optional<W> waited;
        TLErrorPtr error;
        std::thread t(
            [&] { waited = m.awaitAnswer(id, clock->now() + std::chrono::seconds(180), &error); });
        ASSERT_TRUE(clock->awaitBlockedWaiters(1));
        const W expected = end(m, id);
        t.join();
        EXPECT_EQ(waited, expected);
        EXPECT_EQ(error != nullptr, expected == W::Answered);
    }

    // A log-in asked during a log-off waits for its end, unless the application ends first.
    for (bool ends : {false, true}) {
        SCOPED_TRACE(ends ? "the application ends" : "the log-off ends");
        TLLoginMachine m;
        auto off = m.askLogoff();
        ASSERT_TRUE(off);
        uint64_t id = 0;
        ASSERT_EQ(m.askLogin({"me", "pw"}, &id), Ask::Queued);
        std::optional<W> started;
        std::thread t([&] { started = m.awaitQueuedLogin(id, clock->now() + 60s); });
        ASSERT_TRUE(clock->awaitBlockedWaiters(1));
        if (ends) {
            m.end();
        } else {
            m.logoffEnded(*off, true);
        }
        t.join();
        EXPECT_EQ(started, ends ? W::Ended : W::Answered);
    }

    TLLoginMachine m;
    uint64_t id = 0;
    ASSERT_EQ(m.askLogin({"me", "pw"}, &id), Ask::Started);
    auto step = m.step(id);
    ASSERT_TRUE(step);
    ASSERT_TRUE(m.askLogoff());
    EXPECT_FALSE(m.step(id)) << "a step began after the log-off";
    bool cleared = false;
    std::thread logoff([&] {
        m.awaitNoSteps(clock->now() + 20s);
        cleared = true;
    });
    ASSERT_TRUE(clock->awaitBlockedWaiters(1));
    EXPECT_FALSE(cleared);
    { auto done = std::move(step); }
    logoff.join();
    EXPECT_TRUE(cleared);
}

// A log-in queued behind a log-off whose caller stops waiting is gone: the log-off's end starts
// nothing for it, and a later log-in is not refused as one under way.
TEST(TLLoginMachineTest, AQueuedLoginGivenUpIsGoneWhenTheLogoffEnds) {
    platform::dispatch::ScopedVirtualClock clock;
    TLLoginMachine m;
    auto off = m.askLogoff();
    ASSERT_TRUE(off);
    uint64_t id = 0;
    ASSERT_EQ(m.askLogin({"me", "pw"}, &id), Ask::Queued);
    std::optional<TLLoginMachine::Wait> waited;
    std::thread t([&] { waited = m.awaitQueuedLogin(id, clock->now() + 41s); });
    ASSERT_TRUE(clock->awaitBlockedWaiters(1));
    clock->advance(41s);
    t.join();
    EXPECT_EQ(waited, TLLoginMachine::Wait::TimedOut);
    m.logoffEnded(*off, true);
    EXPECT_EQ(nameOf(m.state()), nameOf(S::Idle));
    uint64_t next = 0;
    EXPECT_EQ(m.askLogin({"me", "pw"}, &next), Ask::Started);
}

// A log-in of the session's own account while the session comes back by itself takes the
// reconnection's outcome: the session's return, or its end (with the refusal that ended it),
// or its deadline; another session's return is no answer.
TEST(TLLoginMachineTest, ALoginInTheSessionIsAnsweredByItsReconnection) {
    platform::dispatch::ScopedVirtualClock clock;
    using W = TLLoginMachine::Wait;
    auto refusal = TLError::errorWithCode(uint64_t{1005}, std::string("<failure/>"));
    const std::vector<std::tuple<const char*, std::function<void(TLLoginMachine&)>, W, TLErrorPtr>>
        outcomes = {
            {"came back", [](TLLoginMachine& m) { m.reconnected(kTicket); }, W::Answered, nullptr},
            {"refused for good", [&](TLLoginMachine& m) { m.end(refusal); }, W::Ended, refusal},
            {"logged off", [](TLLoginMachine& m) { m.askLogoff(); }, W::Ended, nullptr},
            {"another session came back, then the deadline",
             [&](TLLoginMachine& m) {
                 m.reconnected(kTicket + 1);
                 clock->advance(180s);
             },
             W::TimedOut, nullptr},
        };
    for (const auto& [name, event, expected, why] : outcomes) {
        SCOPED_TRACE(name);
        TLLoginMachine m;
        enter(m, S::LoggedIn);
        uint64_t id = 0;
        ASSERT_EQ(m.askLogin({"Me", "pw"}, &id), Ask::InSession);
        EXPECT_EQ(m.sessionTicket(id), kTicket);
        const uint64_t seen = m.reconnections();
        std::optional<W> waited;
        TLErrorPtr ended;
        std::thread t([&] { waited = m.awaitReconnection(id, seen, clock->now() + 180s, &ended); });
        ASSERT_TRUE(clock->awaitBlockedWaiters(1));
        event(m);
        t.join();
        EXPECT_EQ(waited, expected);
        EXPECT_EQ(ended, why);
    }
}

// What an attempt's long request (the token request) stops on: the attempt's end, whichever
// ends it; an attempt over already stops it before it starts.
TEST(TLLoginMachineTest, AnAttemptsRequestStopsWithTheAttempt) {
    const std::vector<std::pair<const char*, std::function<void(TLLoginMachine&, uint64_t)>>> ends =
        {
            {"log-off", [](TLLoginMachine& m, uint64_t) { m.askLogoff(); }},
            {"application's end", [](TLLoginMachine& m, uint64_t) { m.end(); }},
            {"failed", [](TLLoginMachine& m, uint64_t id) { m.failed(id, true, false); }},
        };
    for (const auto& [name, end] : ends) {
        SCOPED_TRACE(name);
        TLLoginMachine m;
        uint64_t id = 0;
        ASSERT_EQ(m.askLogin({"me", "pw"}, &id), Ask::Started);
        auto token = m.stopToken(id);
        EXPECT_FALSE(token.stop_requested());
        end(m, id);
        EXPECT_TRUE(token.stop_requested());
        EXPECT_TRUE(m.stopToken(id).stop_requested());
    }
}

}  // namespace
