#pragma once
// The messaging log-in as one state machine, owned by the chat manager: idle, attempting, waiting
// to retry, logged in, logging off. Each state entered takes a new id, and every event names the
// state it belongs to (an attempt's steps and its session's answer, a retry's timer, a log-off's
// end): an event of any other changes nothing. The machine keeps only the state, under one lock;
// the chat manager does what a transition asks for (an attempt's steps, a retry's timer, the
// session's log-off), and an attempt's writes to the session's state run as its steps: each
// begins only while its attempt is current, and a log-off clears only once they have ended.
// There is one session per log-in: a log-in of the session's own account keeps it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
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
    // From Idle or WaitingToRetry an attempt starts (`id` is its id); from LoggedIn too, unless
    // it names the session's own account (in any letter case) and password: that session stays
    // and answers it (InSession, `id` is the session's); from Attempting none starts (one is
    // under way); from LoggingOff it is queued under `id` and starts as the log-off ends
    // (awaitQueuedLogin), unless a later log-in, log-off or end drops it.
    enum class Ask { Started, Busy, Queued, InSession };
    Ask askLogin(const Credentials& credentials, uint64_t* id);
    // Blocks (on the dispatch clock, up to `deadline`) while the log-in queued as `id` waits for
    // the log-off. One that stops waiting is dropped from the machine: the log-off's end starts
    // nothing for it.
    // Answered: it has started; TimedOut: its caller stopped waiting; Ended: a later log-in, a
    // log-off or the end dropped it.
    enum class Wait { Answered, TimedOut, Ended };
    Wait awaitQueuedLogin(uint64_t id, platform::dispatch::TimePoint deadline);
    // A retry's turn: the timer armed in the wait `wait`. Only WaitingToRetry, that wait's,
    // starts an attempt, with the wait's credentials.
    std::optional<uint64_t> retry(uint64_t wait, Credentials* credentials);
    // An ask to try now (the agent pulled the list down, the network came back). It starts an
    // attempt only where none is under way, never ends one and never counts toward the back-off,
    // which counts only what the servers answered:
    //   Started: a retry was waiting; an attempt starts at once (`id`, with the wait's
    //     credentials), and the wait's timer is void.
    //   ConnectAgain: the attempt under way waits for its session (`ticket`), which makes a
    //     connection the server has not answered anew and lets one it answered go on.
    //   Nothing: otherwise; an attempt before its session (its token request) goes on as it is.
    struct Now {
        enum class Kind { Nothing, Started, ConnectAgain };
        Kind kind = Kind::Nothing;
        uint64_t id = 0;
        uint64_t ticket = 0;
        Credentials credentials;
    };
    Now askNow();

    // The session's ticket of the attempt's log-in; false when the attempt is over.
    bool bindTicket(uint64_t id, uint64_t ticket);
    // The attempt that asked the session with `ticket`, while it is current and unanswered.
    std::optional<uint64_t> attemptOfTicket(uint64_t ticket) const;
    // The session's answer to the log-in with `ticket` (null: it got in; `forNow`: refused for
    // now, to be tried again); false when that is not the current attempt's.
    bool answer(uint64_t ticket, const TLErrorPtr& error, bool forNow = false);
    // Blocks (on the dispatch clock, up to `deadline`) until the attempt is answered or over.
    Wait awaitAnswer(uint64_t id, platform::dispatch::TimePoint deadline, TLErrorPtr* error,
                     bool* forNow = nullptr);
    // What a request of attempt `id` that may take long (the token request) stops on: stopped as
    // the attempt ends (a log-off, the application's end), and at once for one that is over.
    // Functions registered on it run under the machine's lock: they only note the stop.
    std::stop_token stopToken(uint64_t id) const;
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
    // is cleared; `why`: the server's refusal): idle, and an attempt under way or a retry pending
    // ends. A log-off under way ends by itself; a log-in queued behind it is dropped.
    void end(const TLErrorPtr& why = nullptr);

    // A log-in answered by the session that is up (Ask::InSession): the session's ticket while
    // `id` is the current session.
    std::optional<uint64_t> sessionTicket(uint64_t id) const;
    // The session of `ticket` came back by itself; and how often the current one has.
    void reconnected(uint64_t ticket);
    uint64_t reconnections() const;
    // Blocks (on the dispatch clock, up to `deadline`) until the session `id` has come back after
    // the `seen` reconnections (Answered), or ended (Ended, with `why` the refusal that ended it
    // or null), or the deadline passes.
    Wait awaitReconnection(uint64_t id, uint64_t seen, platform::dispatch::TimePoint deadline,
                           TLErrorPtr* why);
    // The session `id` is over in the session manager although nothing here ended it yet: an
    // attempt with its credentials replaces it. None when `id` is not the session any more.
    std::optional<uint64_t> replaceSession(uint64_t id);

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
    // The session of `ticket` is the one being logged in or logged in.
    bool ownsTicket(uint64_t ticket) const;
    // Failed attempts since the last that got in, a log-off or an end.
    uint32_t failures() const;

  private:
    // Under mutex_. A new id unless `id` names the one taken (a queued log-in's).
    void enter(State state, std::optional<uint64_t> id = std::nullopt);
    // From WaitingToRetry: the attempt that takes the wait's place.
    std::optional<uint64_t> startRetry(Credentials* credentials);
    bool isCurrentAttempt(uint64_t id) const { return state_ == State::Attempting && id_ == id; }
    bool isCurrentSessionId(uint64_t id) const { return state_ == State::LoggedIn && id_ == id; }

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
    struct Answer {
        TLErrorPtr error;
        bool forNow = false;
    };
    std::optional<Answer> answer_;  // the session's answer to the attempt
    uint32_t failures_ = 0;
    int steps_ = 0;
    uint64_t reconnections_ = 0;    // of the current session
    TLErrorPtr endedBy_;            // the refusal that ended the last session, if one did
    std::stop_source attemptStop_;  // the current attempt's; stopped when it ends
};
