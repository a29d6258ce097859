/*
 * Decides which log-in, session or log-off is current, and ignores events whose id or ticket
 * belongs to an earlier one. An attempt runs from askLogin through bindTicket to answer, which
 * only stores the result and wakes awaitAnswer; succeeded or failed then moves the state. All
 * waits share one condition variable, so a change that could end a wait notifies everyone and each
 * waiter checks its own condition again. Entering a state clears what belonged to the one before,
 * while ticket, credentials and failure count are left to each transition.
 */
#include "im/chat/TLLoginMachine.h"

#include <algorithm>
#include <optional>

#include "platform/dispatch/NetworkChecks.h"
#include "platform/foundation/Ascii.h"

namespace dispatch = platform::dispatch;

namespace {

// The same account (its name in any letter case, as the session lower-cases it) and password.
bool sameAccount(const TLLoginMachine::Credentials& a, const TLLoginMachine::Credentials& b) {
    return platform::foundation::asciiLower(a.username) ==
               platform::foundation::asciiLower(b.username) &&
           a.password == b.password;
}

}  // namespace

// Leaves ticket_ alone because its callers differ: a new attempt must clear it, but a log-off
// keeps it so that logoffEnded can return to the same session.
void TLLoginMachine::enter(State state, std::optional<uint64_t> id) {
    state_ = state;
    // A queued log-in took its number from lastId_ when it was queued, so reusing it lets the
    // waiting caller recognise its attempt.
    id_ = id ? *id : ++lastId_;
    answer_.reset();
    reconnections_ = 0;
    endedBy_.reset();
    // What the attempt left asked of the network stops with it.
    attemptStop_.request_stop();
    // A stop source stays stopped once asked, so the next state needs a fresh one.
    attemptStop_ = std::stop_source();
    changed_.notify_all();
}

TLLoginMachine::Ask TLLoginMachine::askLogin(const Credentials& credentials, uint64_t* id) {
    std::lock_guard lock(mutex_);
    // The session of this very log-in answers it: no second session.
    if (state_ == State::LoggedIn && credentials_ && sameAccount(*credentials_, credentials)) {
        *id = id_;
        return Ask::InSession;
    }
    if (state_ == State::LoggingOff) {
        // The latest wins: one queued before it is dropped.
        queued_ = Queued{++lastId_, credentials};
        *id = queued_->id;
        // Wakes the caller of a replaced log-in: its id no longer matches queued_, so its wait
        // returns Ended.
        changed_.notify_all();
        return Ask::Queued;
    }
    if (state_ == State::Attempting) return Ask::Busy;
    enter(State::Attempting);
    credentials_ = credentials;
    // With the old session's ticket left here, a late answer to that session would count for this
    // attempt.
    ticket_ = 0;
    *id = id_;
    return Ask::Started;
}

TLLoginMachine::Wait TLLoginMachine::awaitQueuedLogin(uint64_t id, dispatch::TimePoint deadline) {
    std::unique_lock lock(mutex_);
    // Turns false when the log-in starts, is replaced or is dropped; the return below tells these
    // apart by whether the id became the current attempt.
    auto queued = [&] { return state_ == State::LoggingOff && queued_ && queued_->id == id; };
    // The log-off ahead waits for the server's answer.
    std::optional<dispatch::netcheck::AnswerWait> answerWait;
    if (queued()) answerWait.emplace("a log-off ahead of the log-in");
    dispatch::clock().waitUntil(lock, changed_, deadline, [&] { return !queued(); });
    if (queued()) {
        // Its caller stops waiting: nobody would run the attempt the log-off's end started.
        queued_.reset();
        changed_.notify_all();
        return Wait::TimedOut;
    }
    return isCurrentAttempt(id) ? Wait::Answered : Wait::Ended;
}

std::optional<uint64_t> TLLoginMachine::retry(uint64_t wait, Credentials* credentials) {
    std::lock_guard lock(mutex_);
    // If wait 5 was already turned into attempt 6 by askNow, the timer of wait 5 finds another
    // state and id and starts nothing.
    if (state_ != State::WaitingToRetry || wait != id_) return std::nullopt;
    return startRetry(credentials);
}

TLLoginMachine::Now TLLoginMachine::askNow() {
    std::lock_guard lock(mutex_);
    Now now;
    if (state_ == State::WaitingToRetry) {
        if (auto id = startRetry(&now.credentials)) {
            now.kind = Now::Kind::Started;
            now.id = *id;
        }
    } else if (state_ == State::Attempting && ticket_ != 0 && !answer_) {
        now.kind = Now::Kind::ConnectAgain;
        now.id = id_;
        now.ticket = ticket_;
    }
    return now;
}

std::optional<uint64_t> TLLoginMachine::startRetry(Credentials* credentials) {
    if (!credentials_) return std::nullopt;
    enter(State::Attempting);
    ticket_ = 0;
    *credentials = *credentials_;
    return id_;
}

bool TLLoginMachine::bindTicket(uint64_t id, uint64_t ticket) {
    std::lock_guard lock(mutex_);
    if (!isCurrentAttempt(id)) return false;
    ticket_ = ticket;
    return true;
}

std::optional<uint64_t> TLLoginMachine::attemptOfTicket(uint64_t ticket) const {
    std::lock_guard lock(mutex_);
    // Zero means no ticket is bound yet, so it must never match an attempt that still has ticket_
    // at 0.
    if (state_ != State::Attempting || ticket == 0 || ticket_ != ticket || answer_) {
        return std::nullopt;
    }
    return id_;
}

bool TLLoginMachine::answer(uint64_t ticket, const TLErrorPtr& error, bool forNow) {
    std::lock_guard lock(mutex_);
    // The first answer stands: a second one for the same ticket is refused until a new state
    // clears answer_.
    if (state_ != State::Attempting || ticket == 0 || ticket_ != ticket || answer_) return false;
    answer_ = Answer{error, forNow};
    changed_.notify_all();
    return true;
}

TLLoginMachine::Wait TLLoginMachine::awaitAnswer(uint64_t id, dispatch::TimePoint deadline,
                                                 TLErrorPtr* error, bool* forNow) {
    std::unique_lock lock(mutex_);
    const auto answered = [&] { return !isCurrentAttempt(id) || answer_.has_value(); };
    std::optional<dispatch::netcheck::AnswerWait> answerWait;
    if (!answered()) answerWait.emplace("the log-in's answer");
    dispatch::clock().waitUntil(lock, changed_, deadline, answered);
    // Checked before the answer, since an attempt that ended while this thread was waking has lost
    // its result; error is written only for Answered.
    if (!isCurrentAttempt(id)) return Wait::Ended;
    if (!answer_) return Wait::TimedOut;
    *error = answer_->error;
    if (forNow) *forNow = answer_->forNow;
    return Wait::Answered;
}

std::stop_token TLLoginMachine::stopToken(uint64_t id) const {
    std::lock_guard lock(mutex_);
    if (isCurrentAttempt(id)) return attemptStop_.get_token();
    // One source, stopped at creation, serves every call for a finished attempt, so a request
    // started late stops at once.
    static const std::stop_source over = [] {
        std::stop_source stopped;
        stopped.request_stop();
        return stopped;
    }();
    return over.get_token();
}

bool TLLoginMachine::isUnanswered(uint64_t id) const {
    std::lock_guard lock(mutex_);
    return isCurrentAttempt(id) && !answer_;
}

// Sets the state without enter, which would take a new id and stop the attempt's token; steps
// already begun under this id stay valid, and ticket and credentials carry over to the session.
bool TLLoginMachine::succeeded(uint64_t id) {
    std::lock_guard lock(mutex_);
    if (!isCurrentAttempt(id)) return false;
    // The same id: the attempt's steps go on as the session's.
    state_ = State::LoggedIn;
    failures_ = 0;
    changed_.notify_all();
    return true;
}

TLLoginMachine::Failure TLLoginMachine::failed(uint64_t id, bool forNow, bool autoLogin) {
    std::lock_guard lock(mutex_);
    Failure failure;
    if (!isCurrentAttempt(id)) return failure;
    // With automatic login, failures 1 to 16 each arrange a retry and the 17th in a row gives up.
    // gaveUp stays false for a refusal for good.
    if (!forNow || (autoLogin && failures_ >= kAutoLoginRetries)) {
        failure.gaveUp = forNow;
        enter(State::Idle);
        credentials_.reset();
        ticket_ = 0;
        failures_ = 0;
        return failure;
    }
    std::chrono::seconds delay = kFirstDelay;
    if (autoLogin) {
        // failures_ still excludes this failure, so the pauses run 5, 15, 25 seconds and reach 155
        // at the 16th; the cap of 600 is not met within those retries.
        delay = std::chrono::seconds(std::min<int64_t>(10 * int64_t{failures_} + 5, 600));
    } else {
        // Gives 2, 4, 8, 16, 32 and then 64, cut to 60 below. Stopping at the limit also keeps the
        // doubling from overflowing however many failures there were.
        for (uint32_t i = 0; i < failures_ && delay < kLongestDelay; ++i) delay *= 2;
        delay = std::min(delay, kLongestDelay);
    }
    ++failures_;
    enter(State::WaitingToRetry);
    ticket_ = 0;
    // Read after enter, so the timer is tied to the new wait and not to the attempt that failed.
    failure.retry = Retry{id_, delay};
    return failure;
}

std::optional<uint64_t> TLLoginMachine::askLogoff() {
    std::lock_guard lock(mutex_);
    if (state_ == State::LoggingOff) {
        if (queued_) {
            queued_.reset();
            changed_.notify_all();
        }
        return std::nullopt;
    }
    // Saved before enter overwrites state_; isLoggedIn and logoffEnded need to know whether a
    // session was up.
    beforeLogoff_ = state_;
    enter(State::LoggingOff);
    credentials_.reset();
    failures_ = 0;
    return id_;
}

void TLLoginMachine::logoffEnded(uint64_t id, bool done) {
    std::lock_guard lock(mutex_);
    if (state_ != State::LoggingOff || id_ != id) return;
    // The queued log-in goes first even when done is false, so the old session is not restored in
    // front of it.
    if (queued_) {
        credentials_ = std::move(queued_->credentials);
        const uint64_t queued = queued_->id;
        queued_.reset();
        enter(State::Attempting, queued);
        ticket_ = 0;
        return;
    }
    // A log-off that did not end leaves a session that was up as it was.
    if (!done && beforeLogoff_ == State::LoggedIn) {
        // The session returns under a new id but with its ticket, so isCurrentSession and
        // reconnected match it again.
        enter(State::LoggedIn);
        return;
    }
    enter(State::Idle);
    ticket_ = 0;
}

void TLLoginMachine::end(const TLErrorPtr& why) {
    std::lock_guard lock(mutex_);
    if (state_ == State::LoggingOff) {
        if (queued_) {
            queued_.reset();
            changed_.notify_all();
        }
        return;
    }
    enter(State::Idle);
    // Set after enter, which clears it; the lock is held throughout, so a thread in
    // awaitReconnection sees the ended session and its reason together.
    endedBy_ = why;
    credentials_.reset();
    ticket_ = 0;
    failures_ = 0;
}

std::optional<uint64_t> TLLoginMachine::sessionTicket(uint64_t id) const {
    std::lock_guard lock(mutex_);
    if (!isCurrentSessionId(id)) return std::nullopt;
    return ticket_;
}

void TLLoginMachine::reconnected(uint64_t ticket) {
    std::lock_guard lock(mutex_);
    if (state_ != State::LoggedIn || ticket == 0 || ticket_ != ticket) return;
    ++reconnections_;
    changed_.notify_all();
}

uint64_t TLLoginMachine::reconnections() const {
    std::lock_guard lock(mutex_);
    return reconnections_;
}

// The caller reads reconnections() first and passes it as seen. A return that happens between that
// read and this call already makes the counts differ, so it is not missed.
TLLoginMachine::Wait TLLoginMachine::awaitReconnection(uint64_t id, uint64_t seen,
                                                       dispatch::TimePoint deadline,
                                                       TLErrorPtr* why) {
    std::unique_lock lock(mutex_);
    auto inSession = [&] { return isCurrentSessionId(id); };
    const auto answered = [&] { return !inSession() || reconnections_ != seen; };
    std::optional<dispatch::netcheck::AnswerWait> answerWait;
    if (!answered()) answerWait.emplace("the session's reconnection");
    dispatch::clock().waitUntil(lock, changed_, deadline, answered);
    if (!inSession()) {
        if (why) *why = endedBy_;
        return Wait::Ended;
    }
    return reconnections_ != seen ? Wait::Answered : Wait::TimedOut;
}

// Keeps credentials_, so that the new attempt, if it fails for now, can be retried with them.
std::optional<uint64_t> TLLoginMachine::replaceSession(uint64_t id) {
    std::lock_guard lock(mutex_);
    if (!isCurrentSessionId(id)) return std::nullopt;
    enter(State::Attempting);
    ticket_ = 0;
    return id_;
}

TLLoginMachine::Step::~Step() {
    // An empty or moved-from step holds no machine and must not lower the count a second time.
    if (!machine_) return;
    std::lock_guard lock(machine_->mutex_);
    --machine_->steps_;
    machine_->changed_.notify_all();
}

TLLoginMachine::Step TLLoginMachine::step(uint64_t id) {
    std::lock_guard lock(mutex_);
    // LoggedIn counts too, because succeeded keeps the attempt's id and its remaining steps go on
    // in the session.
    if (id_ != id || (state_ != State::Attempting && state_ != State::LoggedIn)) return Step();
    ++steps_;
    return Step(this);
}

// Counts steps of ended attempts as well. After askLogoff no step can begin while the log-off
// lasts, so the count can only fall.
bool TLLoginMachine::awaitNoSteps(dispatch::TimePoint deadline) {
    std::unique_lock lock(mutex_);
    return dispatch::clock().waitUntil(lock, changed_, deadline, [&] { return steps_ == 0; });
}

TLLoginMachine::State TLLoginMachine::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

bool TLLoginMachine::isLoggedIn() const {
    std::lock_guard lock(mutex_);
    return state_ == State::LoggedIn ||
           (state_ == State::LoggingOff && beforeLogoff_ == State::LoggedIn);
}

bool TLLoginMachine::isRetryPending() const {
    std::lock_guard lock(mutex_);
    return state_ == State::WaitingToRetry;
}

bool TLLoginMachine::isCurrentSession(uint64_t ticket) const {
    std::lock_guard lock(mutex_);
    return state_ == State::LoggedIn && ticket != 0 && ticket_ == ticket;
}

// Unlike isCurrentSession, this also accepts the ticket of an attempt that has not got in yet.
bool TLLoginMachine::ownsTicket(uint64_t ticket) const {
    std::lock_guard lock(mutex_);
    return (state_ == State::LoggedIn || state_ == State::Attempting) && ticket != 0 &&
           ticket_ == ticket;
}

uint32_t TLLoginMachine::failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
}
