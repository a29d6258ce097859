#include "im/chat/TLRoomsMachine.h"

#include <algorithm>

#include "im/core/TLErrorCodes.h"
#include "im/core/TLGroupErrors.h"
#include "im/groups/TLGroupInternal.h"

std::shared_ptr<TLRoomsMachine> TLRoomsMachine::create(Effects effects) {
    return std::make_shared<TLRoomsMachine>(Key{}, std::move(effects));
}

TLRoomsMachine::TLRoomsMachine(Key, Effects effects)
    : effects_(std::move(effects)), queue_(platform::dispatch::Queue::serial("rooms_queue")) {}

void TLRoomsMachine::post(std::function<void(TLRoomsMachine&)> event) const {
    std::weak_ptr<TLRoomsMachine> weak = std::const_pointer_cast<TLRoomsMachine>(
        shared_from_this());
    queue_.async([weak, event = std::move(event)] {
        auto self = weak.lock();
        if (!self) return;
        event(*self);
        self->publish();
    });
}

// ---- events ----

void TLRoomsMachine::beginSession(uint64_t ticket) {
    post([ticket](TLRoomsMachine& m) {
        m.reset();
        m.ticket_ = ticket;
    });
}

void TLRoomsMachine::connectionUp(uint64_t ticket, const std::optional<XMPPSessionScope>& work) {
    post([ticket, work](TLRoomsMachine& m) {
        if (work) return m.onConnectionUp(ticket, *work);
        if (ticket != m.ticket_ || m.conn_) return;
        if (!m.ownScope_) m.ownScope_ = platform::dispatch::Scope::open();
        m.onConnectionUp(ticket, XMPPSessionScope{ticket, {}, 0, m.ownScope_});
    });
}

void TLRoomsMachine::beginRooms(uint64_t ticket, Fetched done) {
    post([ticket, done = std::move(done)](TLRoomsMachine& m) {
        if (ticket != m.ticket_) {
            done(TLGroupErrors::connectionLost());
            return;
        }
        m.begun_ = true;
        if (!m.connectionIsOpen()) {
            // The connection it got in on is gone: the next one of the session fetches the list.
            done(TLGroupErrors::connectionLost());
            return;
        }
        m.fetches_.push_back(done);
        if (m.list_ == ListStep::Idle) m.askList();
    });
}

void TLRoomsMachine::fetch(const std::optional<XMPPSessionScope>& work, Fetched done) {
    post([work, done = std::move(done)](TLRoomsMachine& m) {
        // Asked on a connection whose own event has not come yet: that connection's pass
        // starts now, and this fetch is its list's.
        if (work && work->ticket == m.ticket_ && m.isNewer(*work))
            m.onConnectionUp(m.ticket_, *work);
        if (!m.begun_ || !m.connectionIsOpen()) {
            done(TLGroupErrors::connectionLost());
            return;
        }
        m.fetches_.push_back(done);
        if (m.list_ == ListStep::Idle) m.askList();
    });
}

void TLRoomsMachine::listAnswered(const std::optional<XMPPSessionScope>& work, GroupInfos list) {
    post([work, list = std::move(list)](TLRoomsMachine& m) mutable {
        if (!m.cameOnConnection(work)) return;
        // One that ran out of time is still owed: its late answer is taken.
        const bool late = m.list_ == ListStep::Idle && m.begun_ && m.asked_ && m.owed_ &&
                          m.connectionIsOpen();
        if (m.list_ == ListStep::Asking || late) m.check(std::move(list));
    });
}

void TLRoomsMachine::membershipsAnswered(const std::optional<XMPPSessionScope>& work,
                                         Memberships said) {
    post([work, said = std::move(said)](TLRoomsMachine& m) {
        if (m.cameOnConnection(work) && m.list_ == ListStep::Checking) m.take(said);
    });
}

void TLRoomsMachine::endSession() {
    post([](TLRoomsMachine& m) {
        m.reset();
        m.ticket_ = 0;
    });
}

void TLRoomsMachine::afterEventsSoFar(std::function<void()> then) const {
    queue_.async(std::move(then));
}

// ---- transitions (on the queue) ----

bool TLRoomsMachine::isNewer(const XMPPSessionScope& work) const {
    if (!conn_) return true;
    return work.scope != conn_->work.scope && work.connection > conn_->work.connection;
}

void TLRoomsMachine::onConnectionUp(uint64_t ticket, const XMPPSessionScope& work) {
    // Another session's, a connection gone already (the next one's event comes), or one heard
    // of already (a repeat, or an earlier connection's event come late): nothing.
    if (ticket != ticket_ || !work.isOpen() || !isNewer(work)) return;
    // What the earlier connection had under way is over with it.
    endConnectionsSteps();
    entered_.clear();
    std::weak_ptr<TLRoomsMachine> weak = shared_from_this();
    auto scope = work.scope;
    conn_ = Connection{ticket, work, nullptr};
    // Registered last: on a scope that closed meanwhile it runs at once, and its event follows.
    conn_->ending = std::make_shared<platform::dispatch::Scope::Ending>(
        scope->token(), std::function<void()>([weak, ticket, scope] {
            if (auto self = weak.lock()) {
                self->post([ticket, scope](TLRoomsMachine& m) { m.onConnectionLost(ticket, scope); });
            }
        }));
    if (begun_) startPass();
}

void TLRoomsMachine::onConnectionLost(uint64_t ticket,
                                      const std::shared_ptr<platform::dispatch::Scope>& scope) {
    if (ticket != ticket_ || !conn_ || conn_->work.scope != scope) return;
    // The step under way ends with its connection; the record stays, so that nothing older is
    // taken for newer.
    endConnectionsSteps();
}

void TLRoomsMachine::endConnectionsSteps() {
    if (list_ != ListStep::Idle) {
        list_ = ListStep::Idle;
        listed_.clear();
        endFetches(TLGroupErrors::connectionLost());
    }
    toEnter_.clear();
    entering_.reset();
}

void TLRoomsMachine::startPass() {
    if (owed_) {
        askList();
    } else {
        enterAll();
    }
}

void TLRoomsMachine::askList() {
    if (!connectionIsOpen()) return;
    list_ = ListStep::Asking;
    const uint64_t step = ++step_;
    mark_ = effects_.listMark();
    asked_ = true;
    effects_.askList(conn_->work);
    timeOut(kListTimeout, step, &TLRoomsMachine::onListTimedOut);
}

void TLRoomsMachine::timeOut(std::chrono::seconds after, uint64_t step,
                             void (TLRoomsMachine::*onTimedOut)(uint64_t)) {
    std::weak_ptr<TLRoomsMachine> weak = shared_from_this();
    queue_.after(after, [weak, step, onTimedOut] {
        if (auto self = weak.lock()) {
            ((*self).*onTimedOut)(step);
            self->publish();
        }
    });
}

void TLRoomsMachine::onListTimedOut(uint64_t step) {
    if (list_ != ListStep::Asking || step != step_) return;
    // Not answered in time: the groups known are entered meanwhile, and the list stays owed.
    list_ = ListStep::Idle;
    endFetches(TLErrors::serverTimeout());
    enterAll();
}

void TLRoomsMachine::check(GroupInfos list) {
    list_ = ListStep::Checking;
    const uint64_t step = ++step_;
    listed_ = std::move(list);
    std::vector<std::string> rooms;
    for (const auto& info : listed_) {
        if (info && !info->groupJid.empty()) rooms.push_back(info->groupJid);
    }
    if (rooms.empty() || !connectionIsOpen()) {
        take({});
        return;
    }
    effects_.askMemberships(conn_->work, rooms);
    timeOut(kMembershipsTimeout, step, &TLRoomsMachine::onMembershipsTimedOut);
}

void TLRoomsMachine::onMembershipsTimedOut(uint64_t step) {
    if (list_ == ListStep::Checking && step == step_) take({});
}

void TLRoomsMachine::take(const Memberships& said) {
    effects_.takeList(listed_, said, mark_);
    owed_ = false;
    list_ = ListStep::Idle;
    listed_.clear();
    endFetches(nullptr);
    enterAll();
}

void TLRoomsMachine::enterAll() {
    if (!connectionIsOpen()) return;
    for (const auto& id : effects_.groups()) {
        if (entered_.count(id) || entering_ == id ||
            std::find(toEnter_.begin(), toEnter_.end(), id) != toEnter_.end())
            continue;
        toEnter_.push_back(id);
    }
    enterNext();
}

void TLRoomsMachine::enterNext() {
    if (entering_ || !connectionIsOpen()) return;
    const auto groups = effects_.groups();
    while (!toEnter_.empty()) {
        auto id = std::move(toEnter_.front());
        toEnter_.pop_front();
        // A group gone since the pass began is not entered.
        if (std::find(groups.begin(), groups.end(), id) == groups.end()) continue;
        entering_ = id;
        std::weak_ptr<TLRoomsMachine> weak = shared_from_this();
        effects_.enter(id, conn_->work,
                       [weak, ticket = ticket_, scope = conn_->work.scope, id](const TLErrorPtr& e) {
                           if (auto self = weak.lock()) {
                               self->post([ticket, scope, id, e](TLRoomsMachine& m) {
                                   m.onJoined(ticket, scope, id, e);
                               });
                           }
                       });
        return;
    }
    effects_.tried(conn_->work);
}

void TLRoomsMachine::onJoined(uint64_t ticket,
                              const std::shared_ptr<platform::dispatch::Scope>& scope,
                              const std::string& groupId, const TLErrorPtr& error) {
    // A join of a connection or session that is gone, or one the pass no longer waits for.
    if (ticket != ticket_ || !conn_ || conn_->work.scope != scope || entering_ != groupId) return;
    entering_.reset();
    if (!error) {
        entered_.insert(groupId);
        effects_.entered(conn_->work, groupId);
    } else if (TLGroupInternal::isPermanentJoinError(error) && conn_->isOpen()) {
        // Refused for good (the room is gone, the account is no member): the group goes, here
        // and in the store, so that no later login brings it back. A time-out may pass.
        effects_.forget(groupId);
    }
    enterNext();
}

void TLRoomsMachine::endFetches(const TLErrorPtr& error) {
    auto ended = std::move(fetches_);
    fetches_.clear();
    for (const auto& done : ended) done(error);
}

void TLRoomsMachine::reset() {
    endFetches(TLGroupErrors::connectionLost());
    begun_ = false;
    owed_ = true;
    asked_ = false;
    conn_.reset();
    if (auto own = std::exchange(ownScope_, nullptr)) own->close();
    list_ = ListStep::Idle;
    listed_.clear();
    toEnter_.clear();
    entering_.reset();
    entered_.clear();
}

void TLRoomsMachine::publish() {
    Snapshot s;
    s.ticket = ticket_;
    s.connection = conn_ ? conn_->work.connection : 0;
    s.connectionOpen = connectionIsOpen();
    s.begun = begun_;
    s.owed = owed_;
    s.list = list_;
    s.entering = entering_.value_or("");
    s.waitingToEnter = toEnter_.size();
    s.entered = entered_;
    std::lock_guard l(snapshotLock_);
    snapshot_ = std::move(s);
}

TLRoomsMachine::Snapshot TLRoomsMachine::snapshot() const {
    std::lock_guard l(snapshotLock_);
    return snapshot_;
}
