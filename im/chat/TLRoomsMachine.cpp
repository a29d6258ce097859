#include "im/chat/TLRoomsMachine.h"

#include <algorithm>

#include "im/core/TLErrorCodes.h"
#include "im/core/TLGroupErrors.h"
#include "im/groups/TLGroupInternal.h"

namespace {
// The acceptance's connection (or session) ended before it did.
bool cutShort(const TLErrorPtr& error) {
    return error && error->signedErrorCode() == TLGroupErrors::connectionLost()->signedErrorCode();
}
}  // namespace

std::shared_ptr<TLRoomsMachine> TLRoomsMachine::create(Effects effects) {
    return std::make_shared<TLRoomsMachine>(Key{}, std::move(effects));
}

TLRoomsMachine::TLRoomsMachine(Key, Effects effects)
    : effects_(std::move(effects)), queue_(platform::dispatch::Queue::serial("rooms_queue")) {}

void TLRoomsMachine::post(std::function<void(TLRoomsMachine&)> event) const {
    std::weak_ptr<TLRoomsMachine> weak =
        std::const_pointer_cast<TLRoomsMachine>(shared_from_this());
    queue_.async([weak, event = std::move(event)] {
        auto self = weak.lock();
        if (!self) return;
        event(*self);
        self->publish();
    });
}

void TLRoomsMachine::hear(std::function<void(TLRoomsMachine&)> word) const {
    // Heard by the session's listener, a block of the queue of its own: the word takes its place
    // in the sequence there, not behind the events posted since it was delivered.
    if (!queue_.isCurrent()) return post(std::move(word));
    auto self = std::const_pointer_cast<TLRoomsMachine>(shared_from_this());
    word(*self);
    self->publish();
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
    post([ticket, done = std::move(done)](TLRoomsMachine& m) mutable {
        if (ticket != m.ticket_) return done(TLGroupErrors::connectionLost());
        m.begun_ = true;
        // The connection it got in on is gone: the next one of the session fetches the list.
        if (!m.connectionIsOpen()) return done(TLGroupErrors::connectionLost());
        m.startAcceptances();
        m.waitForList(std::move(done));
    });
}

void TLRoomsMachine::fetch(const std::optional<XMPPSessionScope>& work, Fetched done) {
    post([work, done = std::move(done)](TLRoomsMachine& m) mutable {
        // Asked on a connection whose own event has not come yet: that connection's pass
        // starts now, and this fetch is its list's.
        if (work && work->ticket == m.ticket_ && m.isNewer(*work))
            m.onConnectionUp(m.ticket_, *work);
        if (!m.begun_ || !m.connectionIsOpen()) return done(TLGroupErrors::connectionLost());
        m.waitForList(std::move(done));
    });
}

void TLRoomsMachine::listAnswered(uint64_t request, GroupInfos list) {
    hear([request, list = std::move(list)](TLRoomsMachine& m) mutable {
        // Only a question of this connection is answered (its ids are never reused): an answer
        // that came on an earlier connection, or to a question whose answer, or a newer one's,
        // was taken already, changes nothing.
        if (!m.questions_.count(request)) return;
        // A newer question's answer is being checked: it says more than this one.
        if (m.check_ && m.check_->question > request) return;
        if (m.asking_ == request) m.asking_.reset();
        m.check(request, std::move(list));
    });
}

void TLRoomsMachine::membershipSaid(uint64_t request, const std::string& room,
                                    XMPPRoomMembership membership) {
    hear([request, room, membership](TLRoomsMachine& m) {
        if (!m.check_ || m.check_->question != request) return;
        const auto id = m.effects_.groupIdOf(room);
        if (!id.empty()) m.check_->said[id] = membership;
    });
}

void TLRoomsMachine::membershipsAnswered(uint64_t request, Memberships said) {
    hear([request, said = std::move(said)](TLRoomsMachine& m) mutable {
        if (!m.check_ || m.check_->question != request) return;
        m.check_->answered = std::move(said);
        m.take();
    });
}

void TLRoomsMachine::roomEnded(const std::optional<XMPPSessionScope>& work,
                               const std::string& groupId, int32_t reason) {
    hear([work, groupId, reason](TLRoomsMachine& m) {
        // Another session's word: that session's list is gone already. One of an earlier
        // connection of this session is still true.
        if (!m.ticket_ || groupId.empty() || (work && work->ticket != m.ticket_)) return;
        m.noteEnded(groupId, reason, true);
    });
}

void TLRoomsMachine::leaving(uint64_t ticket, const std::string& groupId) {
    post([ticket, groupId](TLRoomsMachine& m) {
        if (!m.ticket_ || ticket != m.ticket_ || groupId.empty()) return;
        m.leaving_.insert(groupId);
        // Out until the leave says otherwise: a join under way for it no longer counts.
        m.entered_.erase(groupId);
        std::erase(m.toEnter_, groupId);
        if (m.entering_ && m.entering_->groupId == groupId) {
            m.leftJoins_[m.entering_->id] = groupId;
            m.entering_.reset();
            m.enterNext();
        }
    });
}

void TLRoomsMachine::stayed(uint64_t ticket, const std::string& groupId) {
    post([ticket, groupId](TLRoomsMachine& m) {
        if (!m.ticket_ || ticket != m.ticket_ || !m.leaving_.erase(groupId)) return;
        // Still a member: the group's room is entered again.
        m.enterIfListed(groupId);
    });
}

void TLRoomsMachine::leave(uint64_t ticket, const std::string& groupId,
                           std::function<void(bool)> done) {
    post([ticket, groupId, done = std::move(done)](TLRoomsMachine& m) {
        // A leave of a session that is over changes nothing of the next one's.
        if (!m.ticket_ || ticket != m.ticket_ || groupId.empty()) return done(false);
        m.leaving_.erase(groupId);
        m.noteEnded(groupId, 0, false);
        done(m.effects_.unlist(ticket, groupId));
    });
}

void TLRoomsMachine::accept(const std::optional<XMPPSessionScope>& event,
                            const std::string& groupId, bool automatic, Accepted done) {
    comeIn(event, groupId, WayIn::Invitation, std::nullopt, automatic, std::move(done));
}

void TLRoomsMachine::joinPublic(const std::optional<XMPPSessionScope>& work,
                                const std::string& groupId,
                                const std::optional<std::string>& nickname, Accepted done) {
    comeIn(work, groupId, WayIn::PublicJoin, nickname, false, std::move(done));
}

void TLRoomsMachine::applicationAccepted(const std::optional<XMPPSessionScope>& event,
                                         const std::string& groupId, Accepted done) {
    comeIn(event, groupId, WayIn::Application, std::nullopt, true, std::move(done));
}

void TLRoomsMachine::comeIn(const std::optional<XMPPSessionScope>& event,
                            const std::string& groupId, WayIn way,
                            const std::optional<std::string>& nickname, bool automatic,
                            Accepted done) {
    post([event, groupId, way, nickname, automatic,
          done = std::move(done)](TLRoomsMachine& m) mutable {
        // The scope of a session set up without a log-in's ticket names none.
        const bool named = event && event->ticket != 0;
        const bool sessions = named && event->ticket == m.ticket_;
        // Heard or asked in a session replaced since: nothing of it is done. The window's asked
        // with no connection names no session, and ends at once.
        if (!m.ticket_ || (named && !sessions) || (!event && !automatic)) {
            if (!automatic) done(nullptr, TLGroupErrors::connectionLost());
            return;
        }
        // Heard on a connection whose own event has not come yet: its pass starts now.
        if (sessions && m.isNewer(*event)) m.onConnectionUp(m.ticket_, *event);
        // The window's is the connection of now's, or none's.
        if (!automatic && !m.connectionIsOpen())
            return done(nullptr, TLGroupErrors::connectionLost());
        auto [it, made] = m.accepting_.try_emplace(groupId);
        auto& acceptance = it->second;
        acceptance.waiting.push_back(std::move(done));
        acceptance.automatic = acceptance.automatic || automatic;
        // One way in runs for a group at a time: this one hears its end.
        if (!made) return;
        acceptance.way = way;
        acceptance.nickname = nickname;
        // Else it waits for the log-in to set the list, or for the session's next connection.
        if (m.begun_ && m.connectionIsOpen()) m.startAcceptance(groupId, acceptance);
    });
}

void TLRoomsMachine::endSession(uint64_t through) {
    post([through](TLRoomsMachine& m) {
        // A session that began since is not this end's.
        if (m.ticket_ > through) return;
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
    std::weak_ptr<TLRoomsMachine> weak = shared_from_this();
    auto scope = work.scope;
    conn_ = Connection{ticket, work, nullptr};
    // Registered last: on a scope that closed meanwhile it runs at once, and its event follows.
    conn_->ending = std::make_shared<platform::dispatch::Scope::Ending>(
        scope->token(), std::function<void()>([weak, ticket, scope] {
            if (auto self = weak.lock()) {
                self->post(
                    [ticket, scope](TLRoomsMachine& m) { m.onConnectionLost(ticket, scope); });
            }
        }));
    if (begun_) startPass();
}

void TLRoomsMachine::onConnectionLost(uint64_t ticket,
                                      const std::shared_ptr<platform::dispatch::Scope>& scope) {
    if (ticket != ticket_ || !conn_ || conn_->work.scope != scope) return;
    // The steps under way end with their connection; the record stays, so that nothing older is
    // taken for newer.
    endConnectionsSteps();
}

void TLRoomsMachine::endConnectionsSteps() {
    // Its questions can be answered only on it.
    questions_.clear();
    asking_.reset();
    check_.reset();
    endFetches(TLGroupErrors::connectionLost());
    toEnter_.clear();
    entering_.reset();
    leftJoins_.clear();
    // No room is entered on a connection that is gone.
    entered_.clear();
    passing_ = false;
}

void TLRoomsMachine::startPass() {
    startAcceptances();
    if (owed_) {
        askList();
    } else {
        enterAll();
    }
}

void TLRoomsMachine::askList() {
    if (!connectionIsOpen()) return;
    const uint64_t id = ++ids_;
    questions_[id] = Question{effects_.listMark(), ++words_};
    newest_ = id;
    asking_ = id;
    effects_.askList(conn_->work, id);
    timeOut(kListTimeout, id, &TLRoomsMachine::onListTimedOut);
}

void TLRoomsMachine::waitForList(Fetched done) {
    if (!asking_ && !check_) askList();
    // The question under way answers it: the one asked, else the one being checked.
    const uint64_t question = asking_ ? *asking_ : check_ ? check_->question : newest_;
    fetches_.push_back({question, std::move(done)});
}

void TLRoomsMachine::timeOut(std::chrono::seconds after, uint64_t id,
                             void (TLRoomsMachine::*onTimedOut)(uint64_t)) {
    std::weak_ptr<TLRoomsMachine> weak = shared_from_this();
    queue_.after(after, [weak, id, onTimedOut] {
        if (auto self = weak.lock()) {
            ((*self).*onTimedOut)(id);
            self->publish();
        }
    });
}

void TLRoomsMachine::onListTimedOut(uint64_t question) {
    if (asking_ != question) return;
    // Not answered in time: the groups known are entered meanwhile, and the list stays owed. The
    // question stays: its answer, should it come on this connection, is still taken.
    asking_.reset();
    endFetches(TLErrors::serverTimeout(), question);
    enterAll();
}

void TLRoomsMachine::check(uint64_t question, GroupInfos list) {
    check_ = Check{question, std::move(list), {}, {}};
    std::vector<std::string> rooms;
    for (const auto& info : check_->listed) {
        if (info && !info->groupJid.empty()) rooms.push_back(info->groupJid);
    }
    if (rooms.empty()) return take();
    effects_.askMemberships(conn_->work, question, rooms);
    timeOut(kMembershipsTimeout, question, &TLRoomsMachine::onMembershipsTimedOut);
}

void TLRoomsMachine::onMembershipsTimedOut(uint64_t question) {
    if (check_ && check_->question == question) take();
}

void TLRoomsMachine::take() {
    auto checked = std::move(*check_);
    check_.reset();
    const auto question = questions_.at(checked.question);
    // Each listed room as the server last said: its own word or its end since the answer, else
    // the whole answer; an end heard after the question was asked stands against an answer with
    // nothing newer to say.
    Memberships said;
    for (const auto& info : checked.listed) {
        if (!info || info->groupJid.empty()) continue;
        const auto& room = info->groupJid;
        const auto id = effects_.groupIdOf(room);
        if (auto own = checked.said.find(id); own != checked.said.end()) {
            said[room] = own->second;
        } else if (auto end = ended_.find(id);
                   end != ended_.end() && end->second > question.askedAt) {
            said[room] = XMPPRoomMembership::NotAffiliated;
        } else if (auto whole = checked.answered.find(room); whole != checked.answered.end()) {
            said[room] = whole->second;
        }
    }
    const auto dropped = effects_.takeList(ticket_, checked.listed, said, question.mark);
    // A group the list dropped is no longer the account's: its record leaves the room, which
    // is not entered any more, so that a later list naming it enters it again.
    for (const auto& id : dropped) {
        entered_.erase(id);
        std::erase(toEnter_, id);
        if (entering_ && entering_->groupId == id) entering_.reset();
        if (connectionIsOpen()) effects_.leaveRoom(ticket_, id, conn_->work);
    }
    // The list is had once the newest question is answered; an older answer keeps it owed.
    if (checked.question == newest_) owed_ = false;
    std::erase_if(questions_, [&](const auto& q) { return q.first <= checked.question; });
    endFetches(nullptr, checked.question);
    enterAll();
}

void TLRoomsMachine::noteEnded(const std::string& groupId, int32_t reason, bool byServer) {
    ended_[groupId] = ++words_;
    // A join a leave stopped waiting for has nothing more to say of a group that ended.
    std::erase_if(leftJoins_, [&](const auto& j) { return j.second == groupId; });
    // Said during a check: it is the room's latest word there.
    if (check_) check_->said[groupId] = XMPPRoomMembership::NotAffiliated;
    entered_.erase(groupId);
    std::erase(toEnter_, groupId);
    // An acceptance under way lists nothing of it; one waiting for a connection is over: the
    // invitation came before the end.
    if (auto a = accepting_.find(groupId); a != accepting_.end()) {
        if (a->second.run) {
            a->second.ended = true;
        } else {
            effects_.acceptanceEnded(ticket_, groupId, nullptr, std::nullopt);
            endAcceptance(groupId, nullptr, TLGroupErrors::refusedByGroup());
        }
    }
    if (byServer) effects_.end(ticket_, groupId, reason);
    // A join under way for it is void; the pass goes on.
    if (entering_ && entering_->groupId == groupId) {
        entering_.reset();
        enterNext();
    }
}

void TLRoomsMachine::enterAll() {
    if (!connectionIsOpen()) return;
    passing_ = true;
    for (const auto& id : effects_.groups(ticket_)) {
        if (entered_.count(id) || accepting_.count(id) || leaving_.count(id) ||
            (entering_ && entering_->groupId == id) ||
            std::find(toEnter_.begin(), toEnter_.end(), id) != toEnter_.end())
            continue;
        toEnter_.push_back(id);
    }
    enterNext();
}

void TLRoomsMachine::enterNext() {
    if (entering_ || !connectionIsOpen()) return;
    const auto groups = effects_.groups(ticket_);
    while (!toEnter_.empty()) {
        auto id = std::move(toEnter_.front());
        toEnter_.pop_front();
        // A group gone since the pass began is not entered, nor one a way in enters or the
        // agent is leaving.
        if (std::find(groups.begin(), groups.end(), id) == groups.end() || accepting_.count(id) ||
            leaving_.count(id) || entered_.count(id))
            continue;
        entering_ = Join{id, ++ids_};
        std::weak_ptr<TLRoomsMachine> weak = shared_from_this();
        effects_.enter(
            id, conn_->work, [weak, ticket = ticket_, join = entering_->id](const TLErrorPtr& e) {
                if (auto self = weak.lock()) {
                    self->post(
                        [ticket, join, e](TLRoomsMachine& m) { m.onJoined(ticket, join, e); });
                }
            });
        return;
    }
    effects_.tried(conn_->work);
}

void TLRoomsMachine::enterIfListed(const std::string& groupId) {
    if (!passing_ || !connectionIsOpen() || entered_.count(groupId) || accepting_.count(groupId) ||
        leaving_.count(groupId) || (entering_ && entering_->groupId == groupId) ||
        std::find(toEnter_.begin(), toEnter_.end(), groupId) != toEnter_.end())
        return;
    const auto groups = effects_.groups(ticket_);
    if (std::find(groups.begin(), groups.end(), groupId) == groups.end()) return;
    toEnter_.push_back(groupId);
    enterNext();
}

void TLRoomsMachine::onJoined(uint64_t ticket, uint64_t join, const TLErrorPtr& error) {
    if (ticket != ticket_) return;
    if (auto left = leftJoins_.find(join); left != leftJoins_.end()) {
        const auto groupId = std::move(left->second);
        leftJoins_.erase(left);
        // The agent's leave stopped the pass waiting for this join, but a refusal for good is
        // still the room's word that the account is none of its people, whatever the leave ends
        // as: the group goes.
        if (TLGroupInternal::isPermanentJoinError(error)) {
            noteEnded(groupId, 0, false);
            effects_.forget(ticket_, groupId);
        }
        return;
    }
    // A join of a connection that is gone, or one the pass no longer waits for.
    if (!entering_ || entering_->id != join) return;
    const auto groupId = std::move(entering_->groupId);
    entering_.reset();
    if (!error) {
        entered_.insert(groupId);
        effects_.entered(conn_->work, groupId);
    } else if (TLGroupInternal::isPermanentJoinError(error)) {
        // Refused for good (the room is gone, the account is no member): the group goes, here
        // and in the store, so that no later login brings it back; also when the connection
        // closed since, its end being heard after the refusal. A time-out may pass.
        noteEnded(groupId, 0, false);
        effects_.forget(ticket_, groupId);
    }
    enterNext();
}

void TLRoomsMachine::startAcceptances() {
    if (!begun_ || !connectionIsOpen()) return;
    for (auto& [groupId, acceptance] : accepting_) {
        if (!acceptance.run) startAcceptance(groupId, acceptance);
    }
}

void TLRoomsMachine::startAcceptance(const std::string& groupId, Acceptance& acceptance) {
    acceptance.run = ++ids_;
    acceptance.on = conn_->work;
    acceptance.ended = false;
    std::weak_ptr<TLRoomsMachine> weak = shared_from_this();
    effects_.comeIn(ticket_, groupId, conn_->work, acceptance.way, acceptance.nickname,
                    [weak, ticket = ticket_, groupId, run = acceptance.run](
                        const std::shared_ptr<TLGroup>& group, const TLErrorPtr& error, bool keep,
                        bool entered) {
                        if (auto self = weak.lock()) {
                            self->post([=](TLRoomsMachine& m) {
                                m.onAccepted(ticket, groupId, run, group, error, keep, entered);
                            });
                        }
                    });
}

void TLRoomsMachine::onAccepted(uint64_t ticket, const std::string& groupId, uint64_t run,
                                const std::shared_ptr<TLGroup>& group, const TLErrorPtr& error,
                                bool keep, bool entered) {
    auto it = accepting_.find(groupId);
    if (ticket != ticket_ || it == accepting_.end() || it->second.run != run) return;
    auto& acceptance = it->second;
    // The room ended the membership after the invitation: what the server said later stands.
    if (acceptance.ended) {
        effects_.acceptanceEnded(ticket_, groupId, group, std::nullopt);
        return endAcceptance(groupId, nullptr, error ? error : TLGroupErrors::refusedByGroup());
    }
    const bool onConnection =
        conn_ && acceptance.on && conn_->work.scope == acceptance.on->scope && conn_->isOpen();
    // An invitation's acceptance that its connection's end cut short (or that ended after it) is
    // the session's next connection's: at once when one is open, else when it comes.
    if (acceptance.automatic && (cutShort(error) || (keep && !onConnection))) {
        acceptance.run = 0;
        acceptance.on.reset();
        if (begun_ && connectionIsOpen()) startAcceptance(groupId, acceptance);
        return;
    }
    const bool listed = effects_.acceptanceEnded(
        ticket_, groupId, group, keep && onConnection ? acceptance.on : std::nullopt);
    if (listed && entered) {
        entered_.insert(groupId);
        std::erase(toEnter_, groupId);
        effects_.entered(conn_->work, groupId);
    }
    // What happened: the group kept and no error (made the account's here, or listed already),
    // or an error and no group.
    TLErrorPtr outcome = error;
    if (!outcome && keep && !listed) outcome = TLGroupErrors::connectionLost();
    endAcceptance(groupId, outcome ? nullptr : group, outcome);
    // Listed, and not entered on this connection (the group was listed already, or its join
    // timed out): the pass enters it.
    enterIfListed(groupId);
}

void TLRoomsMachine::endAcceptance(const std::string& groupId,
                                   const std::shared_ptr<TLGroup>& group, const TLErrorPtr& error) {
    auto node = accepting_.extract(groupId);
    if (node.empty()) return;
    for (auto& done : node.mapped().waiting) done(group, error);
}

void TLRoomsMachine::endFetches(const TLErrorPtr& error, std::optional<uint64_t> through) {
    std::vector<Waiting> ended;
    std::erase_if(fetches_, [&](Waiting& w) {
        if (through && w.question > *through) return false;
        ended.push_back(std::move(w));
        return true;
    });
    for (const auto& w : ended) w.done(error);
}

void TLRoomsMachine::reset() {
    endFetches(TLGroupErrors::connectionLost());
    // Acceptances under way end with the session; what they would list is not listed.
    while (!accepting_.empty()) {
        const auto groupId = accepting_.begin()->first;
        effects_.acceptanceEnded(ticket_, groupId, nullptr, std::nullopt);
        endAcceptance(groupId, nullptr, TLGroupErrors::connectionLost());
    }
    begun_ = false;
    owed_ = true;
    conn_.reset();
    if (auto own = std::exchange(ownScope_, nullptr)) own->close();
    questions_.clear();
    newest_ = 0;
    asking_.reset();
    check_.reset();
    ended_.clear();
    toEnter_.clear();
    entering_.reset();
    leftJoins_.clear();
    entered_.clear();
    leaving_.clear();
    passing_ = false;
}

void TLRoomsMachine::publish() {
    Snapshot s;
    s.ticket = ticket_;
    s.connection = conn_ ? conn_->work.connection : 0;
    s.connectionOpen = connectionIsOpen();
    s.begun = begun_;
    s.owed = owed_;
    s.list = check_ ? ListStep::Checking : asking_ ? ListStep::Asking : ListStep::Idle;
    s.entering = entering_ ? entering_->groupId : "";
    s.waitingToEnter = toEnter_.size();
    s.entered = entered_;
    for (const auto& [id, acceptance] : accepting_) {
        s.accepting.insert(id);
        s.wayInCallers[id] = acceptance.waiting.size();
    }
    std::lock_guard l(snapshotLock_);
    snapshot_ = std::move(s);
}

TLRoomsMachine::Snapshot TLRoomsMachine::snapshot() const {
    std::lock_guard l(snapshotLock_);
    return snapshot_;
}
