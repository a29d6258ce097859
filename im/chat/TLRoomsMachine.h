#pragma once
// A session's rooms as one state machine, owned by the chat manager: the account's list, owed
// until the service answered the newest request for it on a live connection; each room's join on
// the session's newest connection; the rooms entered there, each of which lets the group chats
// held for it go; the end of the pass over the rooms, which lets the rest go; the other ways in
// under way (an invitation's acceptance, the agent's join of a public group, an application its
// owner accepted); and the groups whose membership ended. Its one sequence is a serial queue of
// its own: every event (a log-in asking the session, a connection that got in or came back, the
// log-in setting the list, a caller's fetch, an answer, a room's word, a join's or another way
// in's outcome, the agent's leave, a time-out, a connection or a session that ended) takes its
// place there and names the session (its log-in's ticket) and the connection (its scope) it
// belongs to; an event of a session or a connection that is gone changes nothing. The queue
// never waits: what a step asks of the network goes out, and its answer, its time-out or the end
// of its connection comes back as an event.
//
// Every way into a room goes through the machine, one at a time for a group, with the session's
// one record of the group: a second way in takes the first one's join or its outcome and sends
// none of its own. What it counts as entered is what the room did on that connection: a join
// answered puts the room in; a list that drops the group (whose record then leaves the room), the
// agent's leave, the room's end of the membership and the connection's end take it out, and the
// next list or pass that names the group enters it again.
//
// What the server says about the rooms (the list's answers, each room's word on the account's
// membership, a room ending the membership, an invitation) reaches the machine in the order the
// stream delivered it: the session hands those words to a listener on the machine's queue
// (`queue()`), with no other queue between, and each takes its place in the sequence at the
// listener's turn. What the server said later wins.
//
// Every question has an id, and an answer counts only for the question it names: a list answer
// is taken with the mark of its own question (what was made, joined or ended after that question
// was asked stays as it is), an answer to an older question after a newer one's was taken changes
// nothing, and the list stays owed until the newest question is answered on a live connection. A
// join's outcome counts only for that join.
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

class TLGroup;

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
    // A way into a room has ended: the group kept and no error, or an error and no group.
    // Called on the machine's queue.
    using Accepted = std::function<void(const std::shared_ptr<TLGroup>&, const TLErrorPtr&)>;
    // What the owner's way in reports: the session's record of the group; the error; whether it
    // made the group the account's (`keep`: its join was answered, or timed out, which is taken
    // as made); whether the room was entered on the connection it ran on (a join that timed out
    // was not seen). No error and no `keep`: the group was listed already, and nothing was asked.
    using AcceptanceDone = std::function<void(const std::shared_ptr<TLGroup>&, const TLErrorPtr&,
                                              bool keep, bool entered)>;
    // The ways into a room besides the passes.
    enum class WayIn {
        Invitation,   // an invitation accepted, by itself or by the window
        PublicJoin,   // the agent joins a public group (a listed one is refused)
        Application,  // the owner accepted the agent's application
    };

    // What the steps ask of the owner. Each is called on the machine's queue and returns at once.
    struct Effects {
        // Asks the service for the account's rooms under `request`; the answer comes as
        // listAnswered naming it.
        std::function<void(const XMPPSessionScope& work, uint64_t request)> askList;
        // Asks each room (by address) whether the account is among its people, under `request`;
        // the rooms' words come as membershipSaid, the whole answer as membershipsAnswered.
        std::function<void(const XMPPSessionScope& work, uint64_t request,
                           const std::vector<std::string>& rooms)>
            askMemberships;
        // The group id of a room address ("" for none of the service's).
        std::function<std::string(const std::string& room)> groupIdOf;
        // The owner's mark of its group list's additions: a group the agent adds (creates,
        // joins) later carries a higher one.
        std::function<uint64_t()> listMark;
        // The owner's list is the one the log-in of session `ticket` set; the steps below that
        // name the session change nothing of another session's list.
        // Makes the service's list, as the rooms' word says, the account's groups; a group the
        // agent added after `mark` stays whatever the list says (the list was asked before it).
        // Answers the groups it dropped.
        std::function<std::vector<std::string>(uint64_t ticket, const GroupInfos& list,
                                               const Memberships& said, uint64_t mark)>
            takeList;
        // The session's record of a group the list dropped leaves the room on the connection of
        // `work`, if it is in it or on its way in.
        std::function<void(uint64_t ticket, const std::string& groupId,
                           const XMPPSessionScope& work)>
            leaveRoom;
        // The agent left the group: it leaves the list and the store, with its conversation.
        // False when the list is another session's.
        std::function<bool(uint64_t ticket, const std::string& groupId)> unlist;
        // The account's groups now, in their order, by id (none when the list is another
        // session's).
        std::function<std::vector<std::string>(uint64_t ticket)> groups;
        // Enters the group's room on the connection of `work`; `done` runs once with the join's
        // outcome, on any thread.
        std::function<void(const std::string& groupId, const XMPPSessionScope& work,
                           std::function<void(const TLErrorPtr&)> done)>
            enter;
        // The group's room refused the account for good (gone, not a member): the group goes.
        std::function<void(uint64_t ticket, const std::string& groupId)> forget;
        // The group's room ended the account's membership (a TLGroupLeaveReason): the group goes,
        // and its record's delegates hear why.
        std::function<void(uint64_t ticket, const std::string& groupId, int32_t reason)> end;
        // Enters the group's room by `way` on the connection of `work`, with the session's
        // record of the group (an invitation: the room's information, its join; a public group:
        // the join under `nickname`; an application: the join, the room's information), unless
        // the group is listed already. Meanwhile a list that names the group leaves it to this
        // way in. `done` runs once, on any thread.
        std::function<void(uint64_t ticket, const std::string& groupId,
                           const XMPPSessionScope& work, WayIn way,
                           const std::optional<std::string>& nickname, AcceptanceDone done)>
            comeIn;
        // The group's way in has ended: with `work`, its record is listed (and stored) for the
        // connection of `work`, false when that connection or session ended first; without,
        // nothing is listed. Either way a list no longer leaves the group to a way in.
        std::function<bool(uint64_t ticket, const std::string& groupId,
                           const std::shared_ptr<TLGroup>& group,
                           const std::optional<XMPPSessionScope>& work)>
            acceptanceEnded;
        // The room of `groupId` is entered on the connection of `work`: its held chats may go.
        std::function<void(const XMPPSessionScope& work, const std::string& groupId)> entered;
        // Every room of the pass was tried on the connection of `work`: the rest of its held
        // chats go.
        std::function<void(const XMPPSessionScope& work)> tried;
    };

    static std::shared_ptr<TLRoomsMachine> create(Effects effects);
    TLRoomsMachine(const TLRoomsMachine&) = delete;
    TLRoomsMachine& operator=(const TLRoomsMachine&) = delete;

    // The machine's queue: the session's words about the rooms are heard there, in order.
    const platform::dispatch::Queue& queue() const { return queue_; }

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
    // question under way on the connection, or a new one there. With no open connection it ends
    // at once with 1003.
    void fetch(const std::optional<XMPPSessionScope>& work, Fetched done);
    // The session's answers, naming the question they answer (a question is asked on one
    // connection, and answered on it): the list, one room's word on the account, then all the
    // rooms' words.
    void listAnswered(uint64_t request, GroupInfos list);
    void membershipSaid(uint64_t request, const std::string& room, XMPPRoomMembership membership);
    void membershipsAnswered(uint64_t request, Memberships said);
    // The group's room ended the account's membership (a TLGroupLeaveReason), as the server said
    // on a connection of the session of `work`.
    void roomEnded(const std::optional<XMPPSessionScope>& work, const std::string& groupId,
                   int32_t reason);
    // The agent's own leave of the group in session `ticket` begins: its room is not counted as
    // entered, and no pass enters it, until the leave ends (`leave`, or `stayed` when it failed:
    // the pass enters the listed group's room again).
    void leaving(uint64_t ticket, const std::string& groupId);
    void stayed(uint64_t ticket, const std::string& groupId);
    // The agent left the group in session `ticket` (its own leave, a removal notice of the
    // owner's): the room is no longer entered, the group leaves the list, and an answer to a
    // question asked before does not bring it back. `done` hears whether the group left the
    // session's list (false: the session is over, and nothing of it changed).
    void leave(uint64_t ticket, const std::string& groupId, std::function<void(bool)> done);
    // An invitation to the group is accepted, as the invitation heard on the connection of
    // `event` asks by itself (`automatic`; none: the session's connection of now) or the window
    // does (`event` names the connection it asked on). One way in runs for a group at a time, on
    // the session's newest connection, once the log-in has set the list: an automatic one whose
    // connection is gone, or that its connection's end cut short, is the session's next
    // connection's; the window's runs only in the session it was asked in, and ends with 1003
    // when there is no connection. `done` runs once, on the machine's queue, unless an
    // automatic one is another session's (nothing of it is done).
    void accept(const std::optional<XMPPSessionScope>& event, const std::string& groupId,
                bool automatic, Accepted done);
    // The agent joins a public group, asked on the connection of `work`, under `nickname`: as the
    // window's acceptance; a listed group is refused.
    void joinPublic(const std::optional<XMPPSessionScope>& work, const std::string& groupId,
                    const std::optional<std::string>& nickname, Accepted done);
    // The owner accepted the agent's application, as heard on the connection of `event`: as an
    // automatic acceptance.
    void applicationAccepted(const std::optional<XMPPSessionScope>& event,
                             const std::string& groupId, Accepted done);
    // The memory of the sessions up to `through` (tickets) is cleared (a log-off, the
    // application's end, the server's): a later session's is not.
    void endSession(uint64_t through);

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
        std::set<std::string> accepting;             // the groups a way in is entering
        std::map<std::string, size_t> wayInCallers;  // by group: the callers its way in answers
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
    // A question for the account's list, asked on the current connection.
    struct Question {
        uint64_t mark = 0;     // the owner's list mark when it was asked
        uint64_t askedAt = 0;  // the word count then (words_)
    };
    // An answered question whose rooms are asked about their people.
    struct Check {
        uint64_t question = 0;
        GroupInfos listed;
        // What each room said since the answer (its own word, or its end), by group id, the
        // latest word kept: it wins over the whole answer's.
        std::map<std::string, XMPPRoomMembership> said;
        Memberships answered;  // the whole answer, by room address
    };
    struct Waiting {
        uint64_t question = 0;  // the question whose answer ends it
        Fetched done;
    };
    struct Acceptance {
        WayIn way = WayIn::Invitation;
        std::optional<std::string> nickname;
        bool automatic = false;
        std::vector<Accepted> waiting;
        uint64_t run = 0;                    // the run under way (0: waiting for a connection)
        std::optional<XMPPSessionScope> on;  // the connection it runs on
        // The room ended the account's membership while it ran: the group is not listed.
        bool ended = false;
    };
    struct Join {
        std::string groupId;
        uint64_t id = 0;
    };

    // Each runs on the queue.
    void post(std::function<void(TLRoomsMachine&)> event) const;
    // A word of the session's: at once when heard on the queue (the listener's own turn), else
    // posted.
    void hear(std::function<void(TLRoomsMachine&)> word) const;
    void onConnectionUp(uint64_t ticket, const XMPPSessionScope& work);
    bool isNewer(const XMPPSessionScope& work) const;
    void onConnectionLost(uint64_t ticket, const std::shared_ptr<platform::dispatch::Scope>& scope);
    void comeIn(const std::optional<XMPPSessionScope>& event, const std::string& groupId, WayIn way,
                const std::optional<std::string>& nickname, bool automatic, Accepted done);
    // The connection's questions (their fetches end with 1003) and its joins are over.
    void endConnectionsSteps();
    // Runs `onTimedOut(id)` on the queue `after` from now.
    void timeOut(std::chrono::seconds after, uint64_t id,
                 void (TLRoomsMachine::*onTimedOut)(uint64_t));
    void onListTimedOut(uint64_t question);
    void onMembershipsTimedOut(uint64_t question);
    void onJoined(uint64_t ticket, uint64_t join, const TLErrorPtr& error);
    void onAccepted(uint64_t ticket, const std::string& groupId, uint64_t run,
                    const std::shared_ptr<TLGroup>& group, const TLErrorPtr& error, bool keep,
                    bool entered);
    void startPass();
    void askList();
    // Asks the newest question of the connection again unless one is under way; fetches wait
    // for it.
    void waitForList(Fetched done);
    void check(uint64_t question, GroupInfos list);
    void take();
    // A word about the group: an end (`ended`) or, during a check, a room's own say.
    void noteEnded(const std::string& groupId, int32_t reason, bool byServer);
    void enterAll();
    void enterNext();
    // A listed group whose room is not entered on the connection, once its pass has begun
    // entering: the pass enters it too.
    void enterIfListed(const std::string& groupId);
    void startAcceptances();
    void startAcceptance(const std::string& groupId, Acceptance& acceptance);
    void endAcceptance(const std::string& groupId, const std::shared_ptr<TLGroup>& group,
                       const TLErrorPtr& error);
    // Ends the fetches waiting for questions up to `through` (all of them: none).
    void endFetches(const TLErrorPtr& error, std::optional<uint64_t> through = std::nullopt);
    void reset();
    bool connectionIsOpen() const { return conn_ && conn_->isOpen(); }
    void publish();

    Effects effects_;
    platform::dispatch::Queue queue_;

    // The state, changed on the queue only.
    uint64_t ticket_ = 0;  // the session's (0: none)
    bool begun_ = false;   // the log-in has set the list
    bool owed_ = true;     // the newest question of the session is not answered yet
    std::optional<Connection> conn_;
    // The scope of a session that has none of its own, closed as it ends.
    std::shared_ptr<platform::dispatch::Scope> ownScope_;
    // Ids of questions, joins and acceptances' runs: never the same twice in the process's life.
    uint64_t ids_ = 0;
    // Every word about a group (an end, a question asked) takes the next number.
    uint64_t words_ = 0;
    std::map<uint64_t, Question> questions_;  // of the current connection, by id
    uint64_t newest_ = 0;                     // the session's newest question
    std::optional<uint64_t> asking_;          // the question waiting for its answer in time
    std::optional<Check> check_;
    std::vector<Waiting> fetches_;           // callers' fetches and the log-in's
    std::map<std::string, uint64_t> ended_;  // by group id: the word count of its end
    std::deque<std::string> toEnter_;
    bool passing_ = false;  // the connection's pass has begun entering its rooms
    std::optional<Join> entering_;
    std::set<std::string> entered_;  // on the newest connection
    std::set<std::string> leaving_;  // the agent's leaves under way
    // The joins under way when the agent's leave of their group began, by join id: only their
    // refusal for good still counts.
    std::map<uint64_t, std::string> leftJoins_;
    std::map<std::string, Acceptance> accepting_;  // by group id

    mutable std::mutex snapshotLock_;
    Snapshot snapshot_;
};
