#pragma once
// A session's rooms as one state machine, owned by the chat manager: the account's list, owed
// until one of the session's connections got the service's answer; each room's join on the
// session's newest connection; the rooms entered there, each of which lets the group chats held
// for it go; the end of the pass over the rooms, which lets the rest go; and a room whose refusal
// ends its group. Its one sequence is a serial queue of its own: every event (a log-in asking the
// session, a connection that got in or came back, the log-in setting the list, a caller's fetch,
// an answer, a join's outcome, a time-out, a connection or a session that ended) takes its place
// there and names the session (its log-in's ticket) and the connection (its scope) it belongs
// to; an event of a session or a connection that is gone changes nothing. The queue never waits:
// what a step asks of the network goes out, and its answer, its time-out or the end of its
// connection comes back as an event.
//
// A connection is named by its scope (XMPPSessionScope): the newest of the session is the one
// whose connection number is higher, or any open one while the machine knows of none. An event
// naming a newer connection (a caller's fetch may, before the connection's own event is heard)
// moves the machine to it: that connection's pass starts then, and its own event later is a
// repeat that changes nothing.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "im/Utility/IMCommon/XMPPManager/XMPPDelegate.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoomRoughInfo.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPSessionScope.h"
#include "im/core/TLError.h"
#include "platform/dispatch/Queue.h"

class TLRoomsMachine : public std::enable_shared_from_this<TLRoomsMachine> {
  public:
    using GroupInfos = std::vector<std::shared_ptr<XMPPGroupRoughInfo>>;
    using Memberships = XMPPDelegateGroup::GroupMemberships;  // by room address
    // The service's list asked and not answered within this is given up for now: the known
    // groups are entered, and the list stays owed (an answer that comes later is still taken).
    static constexpr std::chrono::seconds kListTimeout{60};
    // The rooms' own word on the account, asked of each listed room: the session gives up on a
    // room's lists within a minute, so this is only a bound should no answer come at all.
    static constexpr std::chrono::seconds kMembershipsTimeout{65};

    // A fetch has ended: no error when the service's list was taken; 1003 when its connection or
    // session ended first, or there was no connection; 1004 when the service did not answer in
    // time. Called on the machine's queue: it must hand its work on and return.
    using Fetched = std::function<void(const TLErrorPtr& error)>;

    // What the steps ask of the owner. Each is called on the machine's queue and returns at once.
    struct Effects {
        // Asks the service for the account's rooms; the answer comes as listAnswered.
        std::function<void(const XMPPSessionScope& work)> askList;
        // Asks each room (by address) whether the account is among its people; the answer comes
        // as membershipsAnswered.
        std::function<void(const XMPPSessionScope& work, const std::vector<std::string>& rooms)>
            askMemberships;
        // The owner's mark of its group list's additions: a group the agent adds (creates,
        // joins) later carries a higher one.
        std::function<uint64_t()> listMark;
        // Makes the service's list, as the rooms' word says, the account's groups; a group the
        // agent added after `mark` stays whatever the list says (the list was asked before it).
        std::function<void(const GroupInfos& list, const Memberships& said, uint64_t mark)>
            takeList;
        // The account's groups now, in their order, by id.
        std::function<std::vector<std::string>()> groups;
        // Enters the group's room on the connection of `work`; `done` runs once with the join's
        // outcome, on any thread.
        std::function<void(const std::string& groupId, const XMPPSessionScope& work,
                            std::function<void(const TLErrorPtr&)> done)>
            enter;
        // The group's room refused the account for good (gone, not a member): the group goes.
        std::function<void(const std::string& groupId)> forget;
        // The room of `groupId` is entered on the connection of `work`: its held chats may go.
        std::function<void(const XMPPSessionScope& work, const std::string& groupId)> entered;
        // Every room of the pass was tried on the connection of `work`: the rest of its held
        // chats go.
        std::function<void(const XMPPSessionScope& work)> tried;
    };

    static std::shared_ptr<TLRoomsMachine> create(Effects effects);
    TLRoomsMachine(const TLRoomsMachine&) = delete;
    TLRoomsMachine& operator=(const TLRoomsMachine&) = delete;

    // ---- events: each takes its place in the sequence at the call, from any thread ----
    // A log-in asks the session under `ticket`: the session before it, and all its work, is over;
    // the new one owes the list.
    void beginSession(uint64_t ticket);
    // A connection of session `ticket` got in (the log-in's answer) or came back (a
    // reconnection), with the scope its work belongs to. None: a session that has no scopes to
    // give (its work is bound to nothing): the session is taken as one connection, which ends
    // with it.
    void connectionUp(uint64_t ticket, const std::optional<XMPPSessionScope>& work);
    // The log-in of `ticket` has set the account's groups: the rooms' work may start. `done`
    // hears the end of the session's first fetch (or at once, with 1003, when no connection of
    // the session is open: the next one fetches the list).
    void beginRooms(uint64_t ticket, Fetched done);
    // A caller asks for the account's list, in the scope of `work` (the session's now): the
    // fetch under way on the connection, or a new one there. With no open connection it ends
    // at once with 1003.
    void fetch(const std::optional<XMPPSessionScope>& work, Fetched done);
    // The session's answers, with the connection they came on (none: a session without scopes).
    // They answer the request under way on that connection (or, for the list, one there that ran
    // out of time); an answer that came on another connection changes nothing.
    void listAnswered(const std::optional<XMPPSessionScope>& work, GroupInfos list);
    void membershipsAnswered(const std::optional<XMPPSessionScope>& work, Memberships said);
    // The session's memory is cleared (a log-off, the application's end, the server's).
    void endSession();

    // Where the machine stands, for a test's checks (any thread).
    enum class ListStep { Idle, Asking, Checking };
    struct Snapshot {
        uint64_t ticket = 0;
        uint64_t connection = 0;  // the newest connection's number (0: none known)
        bool connectionOpen = false;
        bool begun = false;
        bool owed = true;
        ListStep list = ListStep::Idle;
        std::string entering;  // the room being entered ("" when none)
        size_t waitingToEnter = 0;
        std::set<std::string> entered;
    };
    Snapshot snapshot() const;
    // Runs `then` on the machine's queue once the events taken so far have been (for a test).
    void afterEventsSoFar(std::function<void()> then) const;

  private:
    struct Key {};

  public:
    TLRoomsMachine(Key, Effects effects);

  private:
    struct Connection {
        uint64_t ticket = 0;
        XMPPSessionScope work;
        // Tells the machine when the connection's scope closes; dropped with the record.
        std::shared_ptr<platform::dispatch::Scope::Ending> ending;
        bool isOpen() const { return work.isOpen(); }
    };

    // Each runs on the queue.
    void post(std::function<void(TLRoomsMachine&)> event) const;
    void onConnectionUp(uint64_t ticket, const XMPPSessionScope& work);
    bool isNewer(const XMPPSessionScope& work) const;
    void onConnectionLost(uint64_t ticket, const std::shared_ptr<platform::dispatch::Scope>& scope);
    // The connection's list step (its fetches end with 1003) and its joins are over.
    void endConnectionsSteps();
    // Runs `onTimedOut(step)` on the queue `after` from now.
    void timeOut(std::chrono::seconds after, uint64_t step,
                 void (TLRoomsMachine::*onTimedOut)(uint64_t));
    void onListTimedOut(uint64_t step);
    void onMembershipsTimedOut(uint64_t step);
    void onJoined(uint64_t ticket, const std::shared_ptr<platform::dispatch::Scope>& scope,
                  const std::string& groupId, const TLErrorPtr& error);
    void startPass();
    void askList();
    void check(GroupInfos list);
    void take(const Memberships& said);
    void enterAll();
    void enterNext();
    void endFetches(const TLErrorPtr& error);
    void reset();
    bool connectionIsOpen() const { return conn_ && conn_->isOpen(); }
    bool cameOnConnection(const std::optional<XMPPSessionScope>& work) const {
        return !work || (conn_ && conn_->work.scope == work->scope);
    }
    void publish();

    Effects effects_;
    platform::dispatch::Queue queue_;

    // The state, changed on the queue only.
    uint64_t ticket_ = 0;  // the session's (0: none)
    bool begun_ = false;   // the log-in has set the list
    bool owed_ = true;     // no connection of the session has had the service's answer
    bool asked_ = false;   // a connection of the session has asked for the list
    std::optional<Connection> conn_;
    // The scope of a session that has none of its own, closed as it ends.
    std::shared_ptr<platform::dispatch::Scope> ownScope_;
    ListStep list_ = ListStep::Idle;
    uint64_t step_ = 0;   // the list step's number, which its time-out names
    uint64_t mark_ = 0;   // the owner's list mark when the list was last asked
    GroupInfos listed_;   // the service's answer, while the rooms are asked about it
    std::vector<Fetched> fetches_;  // callers' fetches and the log-in's, ended with the step
    std::deque<std::string> toEnter_;
    std::optional<std::string> entering_;
    std::set<std::string> entered_;  // on the newest connection

    mutable std::mutex snapshotLock_;
    Snapshot snapshot_;
};
