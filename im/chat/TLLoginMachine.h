#pragma once
// The messaging log-in as one state machine, owned by the chat manager: idle, attempting, waiting
// to retry, logged in, logging off. Each state entered takes a new id, and every event names the
// state it belongs to (an attempt's steps and its session's answer, a retry's timer, a log-off's
// end): an event of any other changes nothing. The machine keeps only the state, under one lock;
// the chat manager does what a transition asks for (an attempt's steps, a retry's timer, the
// session's log-off), and an attempt's writes to the session's state run as its steps: each
// begins only while its attempt is current, and a log-off clears only once they have ended.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "im/core/TLError.h"
#include "platform/dispatch/Clock.h"

class TLLoginMachine {
  public:
    enum class State { Idle, Attempting, WaitingToRetry, LoggedIn, LoggingOff };
    struct Credentials {
        std::string username;
        std::string password;
    };
    // An attempt that failed for now is tried again after a pause that doubles from kFirstDelay up
    // to kLongestDelay; with automatic login on, after 10n + 5 seconds for the n-th retry, and the
    // failure after the kAutoLoginRetries-th retry gives up.
    static constexpr std::chrono::seconds kFirstDelay{2};
    static constexpr std::chrono::seconds kLongestDelay{60};
    static constexpr uint32_t kAutoLoginRetries = 16;

    // A log-in asked; its place among the events is taken here, whatever thread runs it after.
    // From Idle, WaitingToRetry or LoggedIn an attempt starts (`id` is its id); from Attempting
    // none does (one is under way); from LoggingOff it is queued under `id` and starts as the
    // log-off ends (awaitQueuedLogin), unless a later log-in, log-off or end drops it.
    enum class Ask { Started, Busy, Queued };
    Ask askLogin(const Credentials& credentials, uint64_t* id);
    // Blocks (on the dispatch clock, up to `deadline`) while the log-in queued as `id` waits for
    // the log-off; true when it has started.
    bool awaitQueuedLogin(uint64_t id, platform::dispatch::TimePoint deadline);
    // A retry's turn: the timer armed in the wait `wait`, or (none) an ask to try now (the network
    // came back, the agent pulled the list down). Only WaitingToRetry, that wait's for a timer,
    // starts an attempt, with the wait's credentials.
    std::optional<uint64_t> retry(std::optional<uint64_t> wait, Credentials* credentials);

    // The session's ticket of the attempt's log-in; false when the attempt is over.
    bool bindTicket(uint64_t id, uint64_t ticket);
    // The attempt that asked the session with `ticket`, while it is current and unanswered.
    std::optional<uint64_t> attemptOfTicket(uint64_t ticket) const;
    // The session's answer to the log-in with `ticket` (null: it got in); false when that is not
    // the current attempt's.
    bool answer(uint64_t ticket, const TLErrorPtr& error);
    // Blocks (on the dispatch clock, up to `deadline`) until the attempt is answered or over.
    enum class Wait { Answered, TimedOut, Ended };
    Wait awaitAnswer(uint64_t id, platform::dispatch::TimePoint deadline, TLErrorPtr* error);
    // The attempt is current and its session has not answered.
    bool isUnanswered(uint64_t id) const;

    // The attempt got in: logged in, under the same id and with its session's ticket.
    bool succeeded(uint64_t id);
    struct Retry {
        uint64_t wait;  // the id of the wait the retry's timer belongs to
        std::chrono::seconds delay;
    };
    struct Failure {
        std::optional<Retry> retry;
        bool gaveUp = false;  // automatic login ran out of retries
    };
    // The attempt failed: for now it waits to be tried again; for good (or out of retries) idle.
    // Nothing when the attempt is no longer current.
    Failure failed(uint64_t id, bool forNow, bool autoLogin);

    // A log-off asked: from every state but LoggingOff, where it only drops a log-in queued
    // behind the log-off under way (and answers none). An attempt under way ends.
    std::optional<uint64_t> askLogoff();
    // The log-off ended: a log-in queued behind it starts; else idle, or (`done` false) back to
    // logged in when it was.
    void logoffEnded(uint64_t id, bool done);
    // The session ended without a log-off (the application ends, the server ended it, the memory
    // is cleared): idle, and an attempt under way or a retry pending ends. A log-off under way
    // ends by itself; a log-in queued behind it is dropped.
    void end();

    // One step of an attempt (or of its success, once logged in): held while it writes.
    class Step {
      public:
        Step() = default;
        Step(Step&& other) noexcept : machine_(other.machine_) { other.machine_ = nullptr; }
        Step& operator=(Step&&) = delete;
        ~Step();
        explicit operator bool() const { return machine_ != nullptr; }

      private:
        friend class TLLoginMachine;
        explicit Step(TLLoginMachine* machine) : machine_(machine) {}
        TLLoginMachine* machine_ = nullptr;
    };
    // A step of `id`, or an empty one when that attempt (or session) is no longer current.
    Step step(uint64_t id);
    bool awaitNoSteps(platform::dispatch::TimePoint deadline);

    State state() const;
    // Logged in, or logging off from there.
    bool isLoggedIn() const;
    bool isRetryPending() const;
    // Logged in on the session of `ticket`.
    bool isCurrentSession(uint64_t ticket) const;
    // Failed attempts since the last that got in, a log-off or an end.
    uint32_t failures() const;

  private:
    // Under mutex_.
    void enter(State state);
    bool isCurrentAttempt(uint64_t id) const { return state_ == State::Attempting && id_ == id; }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Idle;
    uint64_t id_ = 0;
    uint64_t lastId_ = 0;
    State beforeLogoff_ = State::Idle;
    std::optional<Credentials> credentials_;  // the attempt's or the wait's
    struct Queued {
        uint64_t id;
        Credentials credentials;
    };
    std::optional<Queued> queued_;      // a log-in behind the log-off under way
    uint64_t ticket_ = 0;               // the session's, of the attempt or the session
    std::optional<TLErrorPtr> answer_;  // the session's answer to the attempt
    uint32_t failures_ = 0;
    int steps_ = 0;
};
