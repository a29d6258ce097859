// The chat manager's group operations where they stop before any room work: the login and
// argument checks, and the fetch of the account's groups without a connection or an answer.
#include <future>

#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/chat/GroupRoomsTestSupport.h"
#include "im/chat/TLRoomsMachine.h"
#include "im/core/TLGroupErrors.h"
#include "im/groups/TLGroup.h"
#include "im/groups/TLGroupContext.h"
#include "im/groups/TLGroupInternal.h"

using namespace chattest;
using namespace std::chrono_literals;

namespace {

// The group callbacks as "name:detail" texts, in arrival order.
class GroupEvents : public TLChatManagerDelegate {
  public:
    // Each callback becomes one flat text, so a test compares a whole run of events with one
    // vector equality. Empty parts stay visible as adjacent colons: a missing message text yields
    // "auto:g7:bob:".
    void didAutoAcceptedGroupInvitationFrom(const std::string& id, const std::string& inviter,
                                            const std::string& text) override {
        add("auto:" + id + ":" + inviter + ":" + text);
    }
    void didReceiveGroupInvitationFrom(const std::string& id, const std::string& inviter,
                                       const std::string& text) override {
        add("invite:" + id + ":" + inviter + ":" + text);
    }
    // This overload carries the error and has its own prefix. Where both invitation callbacks
    // fire, a test therefore sees two separate texts, the second ending in "none" when there is no
    // error.
    void didReceiveGroupInvitationFrom(const std::string& id, const std::string& inviter,
                                       const std::string& text, const TLErrorPtr& e) override {
        add("inviteError:" + id + ":" + inviter + ":" + text + ":" + code(e));
    }
    // The second string is left out of the text, so a change in it would go unnoticed by these
    // tests.
    void didReceiveAcceptApplyToJoinGroup(const std::string& id, const std::string&) override {
        add("accepted:" + id);
    }
    void didReceiveAcceptApplyToJoinGroup(const std::string& id, const std::string&,
                                          const TLErrorPtr& e) override {
        add("acceptedError:" + id + ":" + code(e));
    }
    void didReceiveApplyToJoinGroup(const std::string& id, const std::string& name,
                                    const std::string& who, const std::string& reason) override {
        add("apply:" + id + ":" + name + ":" + who + ":" + reason);
    }
    // A refusal can arrive with a null group, which reads "none" here. A rename refused with 404
    // for want of a group would therefore be "updated:none:404".
    void groupDidUpdateInfo(const Group& g, const TLErrorPtr& e) override {
        add(std::string("updated:") + (g ? g->groupId() : "none") + ":" + code(e));
    }
    // Records the size of the list, not its entries. A refused fetch with an empty id gives
    // "bans::0:1020".
    void didFetchGroupBans(const std::string& id, const std::vector<std::string>& list,
                           const TLErrorPtr& e) override {
        add("bans:" + id + ":" + std::to_string(list.size()) + ":" + code(e));
    }
    void groupDidCreateWithError(const Group&, const TLErrorPtr& e) override {
        add("created:" + code(e));
    }
    void didJoinPublicGroup(const Group&, const TLErrorPtr& e) override {
        add("joinedPublic:" + code(e));
    }
    void didFetchGroupInfo(const Group&, const TLErrorPtr& e) override { add("info:" + code(e)); }
    // The error is ignored here, so "groups:0" stands for a failed fetch as well as for an account
    // without groups.
    void didUpdateGroupList(const TLGroupList& list, const TLErrorPtr&) override {
        add("groups:" + std::to_string(list.size()));
    }
    // Empties the record while handing it over, so each check sees just what arrived since the
    // previous take. Tests also call it right after a login to drop whatever the login reported.
    std::vector<std::string> take() {
        std::lock_guard l(m);
        return std::exchange(events, {});
    }
    // Lets a test poll for a number of events without consuming them, which take() would do.
    size_t size() {
        std::lock_guard l(m);
        return events.size();
    }

  private:
    // Keeps a null error apart from an error with code 0: the first reads "none", the second "0".
    static std::string code(const TLErrorPtr& e) {
        return e ? std::to_string(e->signedErrorCode()) : "none";
    }
    // The single place that appends to the list, so the order of texts is the order in which
    // callbacks got the lock.
    void add(const std::string& e) {
        std::lock_guard l(m);
        events.push_back(e);
    }
    // Guards events: callbacks may run on another thread than the test body that calls take() and
    // size().
    std::mutex m;
    std::vector<std::string> events;
};

// The group workers' rooms never get an answer here.
class GroupApiTest : public GroupRoomsTestBase {
  public:
    // The base set-up has to come first, as the delegate is added to the manager_ it leaves
    // behind. Each test then starts with an empty event record.
    void SetUp() override {
        GroupRoomsTestBase::SetUp();
        manager_->addDelegate(groupEvents_, std::nullopt);
    }
    // Runs a blocking call on a thread of its own and lets its room waits (40 s) run out.
    template <class F>
    auto timedOut(F call) {
        // launch::async forces a real thread. A deferred call would run inside get(), with nobody
        // left to move the clock, and the poll below would never see it ready.
        auto result = std::async(std::launch::async, std::move(call));
        // Loops because one call may wait several times, or longer than one step: a wait of a
        // minute needs two advances of 40 s. The 20 ms are real time, so a call that finishes
        // without waiting is noticed at the next turn.
        while (result.wait_for(0s) != std::future_status::ready) {
            if ((*clock_)->awaitBlockedWaiters(1, 20ms)) advance(40s);
        }
        // Lets work the call left behind finish before the caller looks at lists, the store or
        // events. The result is fetched before returning, so a call may safely capture the
        // caller's locals by reference.
        settle();
        return result.get();
    }
    // A load that yields nothing counts as zero groups, so callers can compare a plain number.
    size_t storedGroups() {
        auto groups = ownStore()->loadGroupsForAccount(kMe);
        return groups ? groups->size() : 0;
    }
    // The number of group list requests the session has seen. Tests compare it before and after a
    // call to tell whether a request went out.
    int groupFetches() {
        std::lock_guard l(session_->mutex);
        return session_->groupFetches;
    }
    // Returns a copy taken under the session's mutex, so comparing it later cannot race with a
    // notice being added.
    std::vector<std::string> notices() {
        std::lock_guard l(session_->mutex);
        return session_->notices;
    }
    // Queues an invitation from bob without waiting for it. The order of calls is the order of
    // arrival on the chat queue; a caller that needs it handled follows with an empty sync on that
    // queue.
    void invitation(const std::string& roomAddress, bool mediated, TLErrorPtr error = nullptr,
                    std::optional<std::string> text = "hi") {
        // Everything is captured by value because the block may run after this helper has returned
        // and its arguments are gone.
        manager_->chatQueue().async([m = manager_, roomAddress, mediated, error, text] {
            m->handleGroupInvitation(roomAddress, address("bob"), text, error, mediated);
        });
    }

    // Kept here so that tests can read the events; SetUp registers it with the manager before any
    // test body runs.
    std::shared_ptr<GroupEvents> groupEvents_ = std::make_shared<GroupEvents>();
};

// Each refusal names its code, returns no group and leaves the list and the store as they were.
TEST_F(GroupApiTest, RefusedCallsReportTheirCodeAndChangeNothing) {
    using Call = std::function<std::shared_ptr<TLGroup>(TLChatManager&, TLErrorPtr*)>;
    // One refused call: the login state it needs, the call, and the exact code and text expected.
    // The text matters too, since different refusals share a code, such as the two 404 answers for
    // a group not in the list.
    struct Case {
        const char* name;
        bool loggedIn;
        Call call;
        int64_t code;
        std::string text;
    };
    // Fits calls that don't return a group into the common signature by dropping their result. For
    // those rows the error is what gets checked.
    auto none = [](auto&&) -> std::shared_ptr<TLGroup> { return nullptr; };
    // Rows with loggedIn false must stay ahead of the others, because the loop logs in once and
    // never logs out. The two withdrawn operations answer 404 even while logged out, so that
    // answer comes before the login check, which would give 1002.
    const Case cases[] = {
        {"invite while logged out", false,
         [](TLChatManager& m, TLErrorPtr* e) { return m.addOccupants({"bob"}, "g1", "", e); },
         1002, "未登录"},
        {"remove while logged out", false,
         [](TLChatManager& m, TLErrorPtr* e) { return m.removeOccupants({"bob"}, "g1", e); },
         1002, "未登录"},
        {"block members while logged out", false,
         [](TLChatManager& m, TLErrorPtr* e) { return m.blockOccupants({"bob"}, "g1", e); },
         1002, "未登录"},
        {"accept an invitation while logged out", false,
         [](TLChatManager& m, TLErrorPtr* e) { return m.acceptInvitationFromGroup("g1", e); },
         1002, "未登录"},
        {"apply while logged out", false,
         [](TLChatManager& m, TLErrorPtr* e) { return m.applyJoinPublicGroup("g1", "n", "", e); },
         1002, "未登录"},
        {"accept an application while logged out", false,
         [none](TLChatManager& m, TLErrorPtr* e) {
             return none(m.acceptApplyJoinGroup("g1", "n", "bob", e));
         },
         1002, "未登录"},
        {"rename while logged out", false,
         [](TLChatManager& m, TLErrorPtr* e) { return m.changeGroupSubject("s", "g1", e); }, 1002,
         "未登录"},
        {"search while logged out", false,
         [](TLChatManager& m, TLErrorPtr* e) { return m.searchPublicGroupWithGroupId("g1", e); },
         1002, "未登录"},
        {"block a group while logged out", false,
         [](TLChatManager& m, TLErrorPtr* e) { return m.blockGroup("g1", e); }, 1002, "未登录"},
        {"password, no longer offered", false,
         [](TLChatManager& m, TLErrorPtr* e) { return m.changePassword("p", "g1", e); }, 404,
         "该方法已不再提供"},
        {"affiliation, no longer offered", false,
         [](TLChatManager& m, TLErrorPtr* e) { return m.changeAffiliation(2, {"bob"}, "g1", e); },
         404, "该方法已不再提供"},
        {"create while logged out", false,
         [](TLChatManager& m, TLErrorPtr* e) {
             return m.createPublicGroupWithSubject("s", "d", {"bob"}, "", e);
         },
         1002, "未登录"},
        {"join while logged out", false,
         [](TLChatManager& m, TLErrorPtr* e) { return m.joinPublicGroup("g1", e); }, 1002, "未登录"},
        {"leave while logged out", false,
         [](TLChatManager& m, TLErrorPtr* e) { return m.leaveGroup("g1", e); }, 1002, "未登录"},
        {"join without an id", true,
         [](TLChatManager& m, TLErrorPtr* e) { return m.joinPublicGroup("", e); }, 1020,
         "无效的群组ID号"},
        {"destroy without an id", true,
         [](TLChatManager& m, TLErrorPtr* e) { return m.destroyGroup("", e); }, 1020,
         "无效的群组ID号"},
        {"leave a group not in the list", true,
         [](TLChatManager& m, TLErrorPtr* e) { return m.leaveGroup("g9", e); }, 404,
         "未找到群组:g9."},
        {"information without an id", true,
         [](TLChatManager& m, TLErrorPtr* e) { return m.fetchGroupInfo("", e); }, 1020,
         "无效的群组ID号"},
        {"invite without an id", true,
         [](TLChatManager& m, TLErrorPtr* e) { return m.addOccupants({"bob"}, "", "", e); }, 1020,
         "无效的群组ID号"},
        {"ban list without an id", true,
         [none](TLChatManager& m, TLErrorPtr* e) { return none(m.fetchGroupBansList("", e)); },
         1020, "无效的群组ID号"},
        {"occupants without an id", true,
         [none](TLChatManager& m, TLErrorPtr* e) { return none(m.fetchOccupantList("", e)); },
         1020, "无效的群组ID号"},
        {"unblock a group without an id", true,
         [](TLChatManager& m, TLErrorPtr* e) { return m.unblockGroup("", e); }, 1020,
         "无效的群组ID号"},
        {"rename a group not in the list", true,
         [](TLChatManager& m, TLErrorPtr* e) { return m.changeGroupSubject("s", "g9", e); }, 404,
         "你不是该群成员, 不允许修改群名称"},
        {"accept an application without an applicant", true,
         [none](TLChatManager& m, TLErrorPtr* e) {
             // g9 is not in the list, yet the answer is 1026 and not 404: the missing applicant
             // decides first.
             return none(m.acceptApplyJoinGroup("g9", "n", "", e));
         },
         1026, "IM用户名不能为空"},
        {"accept one's own application", true,
         [none](TLChatManager& m, TLErrorPtr* e) {
             // kMe is the account that is logged in, so applicant and approver are the same and
             // the application is refused with 1024.
             return none(m.acceptApplyJoinGroup("g9", "n", kMe, e));
         },
         1024, "无效的群组申请"},
    };
    for (const auto& c : cases) {
        // Logs in at the first row that needs it and stays logged in for the rest.
        if (c.loggedIn && !manager_->isLoggedIn()) login();
        // A fresh error for each row, so one left by the row before cannot satisfy the checks.
        TLErrorPtr error;
        EXPECT_EQ(c.call(*manager_, &error), nullptr) << c.name;
        // Stops the test here when no error was set, as the next two lines dereference it.
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->signedErrorCode(), c.code) << c.name;
        EXPECT_EQ(error->description(), c.text) << c.name;
        EXPECT_TRUE(manager_->groupList().empty()) << c.name;
        EXPECT_EQ(storedGroups(), 0u) << c.name;
        // Without an error slot the refusal is silent.
        EXPECT_EQ(c.call(*manager_, nullptr), nullptr) << c.name;
    }
    // Nothing was sent for any of them.
    EXPECT_TRUE(notices().empty());
}

// Goes through three states in turn: logged out (1002), logged in but disconnected (1003), and
// connected with a silent service (1004). The request count tells a refusal made locally from a
// request that went out and timed out.
TEST_F(GroupApiTest, FetchingTheAccountsGroupsWithoutConnectionOrAnswer) {
    TLErrorPtr error;
    EXPECT_TRUE(allowedOnMain(manager_)->fetchMyGroupsList(&error).empty());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->signedErrorCode(), 1002);

    login();
    // The login has already fetched the groups once, so later counts are measured against this
    // value and not against zero.
    const int afterLogin = groupFetches();
    EXPECT_EQ(afterLogin, 1);

    // Disconnected: no request goes out.
    session_->connected = false;
    // Cleared so that the error found below must come from this call and not from the logged-out
    // one above.
    error = nullptr;
    allowedOnMain(manager_)->fetchMyGroupsList(&error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->signedErrorCode(), 1003);
    EXPECT_EQ(error->description(), "当前连接已断开");
    EXPECT_EQ(groupFetches(), afterLogin);

    // No answer within the minute: 1004, for a second fetch asked meanwhile too, which takes
    // the first's request.
    session_->connected = true;
    {
        std::lock_guard l(session_->mutex);
        session_->answersGroupFetch = false;
    }
    // Starts a blocking fetch on its own thread and hands back its error through the future. The
    // test thread stays free to move the clock both fetches wait on.
    auto fetched = [&] {
        return std::async(std::launch::async, [&] {
            TLErrorPtr e;
            manager_->fetchMyGroupsList(&e);
            return e;
        });
    };
    auto first = fetched();
    // The first fetch must be waiting before the second starts; otherwise it would be open which
    // of the two sends the request.
    ASSERT_TRUE((*clock_)->awaitBlockedWaiters(1));
    auto second = fetched();
    // Both must be waiting before time moves. A fetch that began after the advance would start a
    // new wait that nothing here ends.
    ASSERT_TRUE((*clock_)->awaitBlockedWaiters(2));
    // A single advance has to release both callers, since the second waits on the first's request.
    advance(TLRoomsMachine::kListTimeout);
    for (auto* waiting : {&first, &second}) {
        auto timedOut = waiting->get();
        ASSERT_TRUE(timedOut);
        EXPECT_EQ(timedOut->signedErrorCode(), 1004);
    }
    // Two callers, one request: with 1 fetch after login the count must be 2, where separate
    // requests would make it 3.
    EXPECT_EQ(groupFetches(), afterLogin + 1);
    EXPECT_TRUE(manager_->groupList().empty());
}

// The service's list replaces the account's groups: a group it no longer names is forgotten with
// its conversation and every message (two members' under one id included), a group it still
// names keeps its record and style setting and takes the subject it is given.
TEST_F(GroupApiTest, TheAccountsGroupsFollowTheServicesList) {
    login();
    // Sets what the session will answer to later fetches, replacing the previous answer. It
    // carries just the room address and the subject, so anything else a group holds must come from
    // the local record.
    auto answer = [&](std::vector<std::pair<std::string, std::string>> groups) {
        std::lock_guard l(session_->mutex);
        session_->myGroups.clear();
        for (const auto& [id, subject] : groups) {
            auto info = std::make_shared<XMPPGroupRoughInfo>();
            info->groupJid = room(id);
            info->groupSubject = subject;
            session_->myGroups.push_back(info);
        }
    };
    // The rejoin after each fetch goes unanswered: its joins time out and change nothing.
    auto fetch = [&] {
        TLErrorPtr error;
        auto list = allowedOnMain(manager_)->fetchMyGroupsList(&error);
        EXPECT_EQ(error, nullptr);
        // The waits must be over before the caller continues, or a join left from the first fetch
        // could still be running when the second answer is applied.
        for (int i = 0; i < 3; ++i) advance(40s);
        settle();
        return list;
    };
    // First answer: 101 will stay and 102 will go. The second answer below leaves 102 out, renames
    // 101 and adds 103, so one fetch shows all three outcomes.
    answer({{"101", "kept"}, {"102", "dropped"}});
    ASSERT_EQ(fetch().size(), 2u);
    auto kept = manager_->groupById("101");
    ASSERT_TRUE(kept);
    // The style is set locally and appears in no answer, so a fetch that rebuilt the group from
    // the answer would lose it.
    kept->internal()->setGroupSetting(
        TLGroupStyleSetting::withStyle(TLGroupStyleAnonymousNicknames));
    // Gives 102 a conversation, so that its absence after the second fetch means it was removed.
    manager_->conversationForChatter("102", true);
    // Stores two rows that differ in sender and text but share the message id "same". Removing the
    // group's messages one per id could leave the second row behind.
    for (const char* member : {"ann", "bob"}) {
        auto m = TLMessage::initWithReceiver(
            kMe, {TLTextMessageBody::initWithChatObject(TLChatText::initWithText(member))});
        m->setFrom("102");
        m->setMessageId("same");
        m->setIsGroup(true);
        m->setGroupSenderName(member);
        ASSERT_TRUE(ownStore()->saveMessage(m, kMe));
    }

    answer({{"101", "renamed"}, {"103", "new"}});
    auto list = fetch();
    std::vector<std::string> ids;
    for (const auto& g : list) ids.push_back(g->groupId());
    // Not sorted, so this also checks that the returned list follows the order of the answer. The
    // ids read from the store below are sorted first, as their order is not part of the check.
    EXPECT_EQ(ids, (std::vector<std::string>{"101", "103"}));
    // Compares pointers: the known group is updated in place, so code that already holds it sees
    // the new subject.
    EXPECT_EQ(list.front(), kept);
    EXPECT_EQ(kept->groupSubject(), "renamed");
    ASSERT_TRUE(kept->groupSetting());
    EXPECT_EQ(kept->groupSetting()->groupStyle(), TLGroupStyleAnonymousNicknames);
    EXPECT_FALSE(manager_->groupById("102"));
    EXPECT_FALSE(manager_->conversationForChatter("102"));
    auto rows = ownStore()->loadMessagesOfChatter("102", kMe);
    // Either no result or an empty one counts as no messages left.
    EXPECT_TRUE(!rows || rows->empty());
    auto stored = ownStore()->loadGroupsForAccount(kMe);
    ASSERT_TRUE(stored);
    ids.clear();
    for (const auto& g : *stored) ids.push_back(g->groupId());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"101", "103"}));

    // The end of the session: the groups' workers stop answering to the chat manager and the
    // list is emptied (the store keeps them for the next login).
    ASSERT_EQ(kept->internal()->delegate(), manager_);
    allowedOnMain(manager_)->_clearMemoryInfo();
    EXPECT_EQ(kept->internal()->delegate(), nullptr);
    // The local list keeps the groups alive after the manager has dropped them, which is what
    // makes their delegates readable here.
    for (const auto& g : list) EXPECT_EQ(g->internal()->delegate(), nullptr) << g->groupId();
    EXPECT_FALSE(manager_->groupById("101"));
    EXPECT_EQ(storedGroups(), 2u);
    // Until the next login nothing refills it, though the login information (cleared last in a
    // log-off) still names the account.
    EXPECT_TRUE(manager_->groupList().empty());
}

// Every delegate and completion form of the group API reaches its own callback, and a completion
// runs on the queue it was given: shown with each operation's refusal (nobody logged in, no group
// id, or an operation no longer offered), which needs no room.
TEST_F(GroupApiTest, EveryAsyncFormReportsToItsCallbackOnItsQueue) {
    auto q = platform::dispatch::Queue::serial("group.forms");
    // Guards done, which completions fill from their queue while the test body reads it.
    std::mutex lock;
    std::vector<std::string> done;
    // Notes name, code and whether the call ran on q, for example "create:1002:q". A completion on
    // another queue ends in "other" and fails the comparison.
    auto record = [&](const std::string& name, const TLErrorPtr& e) {
        std::lock_guard l(lock);
        done.push_back(name + ":" + (e ? std::to_string(e->signedErrorCode()) : "none") + ":" +
                       (q.isCurrent() ? "q" : "other"));
    };
    // Builds a completion for the forms that report a group. The name is copied because the
    // completion runs after the temporary string is gone; the rest is taken by reference and
    // outlives it, as the test settles before it ends.
    auto group = [&](const std::string& name) {
        return [&, name](const std::shared_ptr<TLGroup>&, const TLErrorPtr& e) { record(name, e); };
    };
    const auto setting = TLGroupStyleSetting::withStyle(TLGroupStylePublicFreeJoin);
    struct Form {
        std::string expected;
        std::function<void()> call;
    };
    // Nobody logs in during this test. The 1020 from the information forms therefore shows that an
    // empty id is noticed before the missing login, while the forms with an id get 1002.
    const std::vector<Form> completions = {
        {"create:1002:q",
         [&] {
             manager_->asyncCreateGroupWithSubject("s", "d", {}, "", setting, group("create"), q);
         }},
        {"anonymous:1002:q",
         [&] {
             manager_->asyncCreateAnonymousGroupWithSubject("s", "d", "", "n", setting,
                                                            group("anonymous"), q);
         }},
        {"private:1002:q",
         [&] {
             manager_->asyncCreatePrivateGroupWithSubject("s", "d", {}, "", group("private"), q);
         }},
        {"joinAnonymous:1002:q",
         [&] { manager_->asyncJoinAnonymousPublicGroup("g", "n", group("joinAnonymous"), q); }},
        {"info:1020:q", [&] { manager_->asyncFetchGroupInfo("", group("info"), q); }},
        {"infoWithOccupants:1020:q",
         [&] { manager_->asyncFetchGroupInfo("", true, group("infoWithOccupants"), q); }},
        {"affiliation:404:q",
         [&] { manager_->asyncChangeAffiliation(2, {"bob"}, "g", group("affiliation"), q); }},
        {"password:404:q", [&] { manager_->asyncChangePassword("p", "g", group("password"), q); }},
        {"destroy:1002:q",
         [&] {
             manager_->asyncDestroyGroup(
                 "g",
                 [&](const std::shared_ptr<TLGroup>&, int32_t reason, const TLErrorPtr& e) {
                     // The reason names the operation and not its success: it is "destroyed" even
                     // though the call was refused.
                     EXPECT_EQ(reason, TLGroupLeaveReasonDestroyed);
                     record("destroy", e);
                 },
                 q);
         }},
        {"private groups:1002:q",
         [&] {
             manager_->asyncFetchAllPrivateGroups(
                 [&](const std::optional<TLGroupList>& list, const TLErrorPtr& e) {
                     // The completion form reports a refusal as no list at all, whereas the
                     // delegate form further down reports an empty one, "groups:0".
                     EXPECT_FALSE(list);
                     record("private groups", e);
                 },
                 q);
         }},
    };
    // All completion forms are started before any is awaited, so their order of arrival is not
    // checked. Both sides are sorted instead, and a completion that ran twice or not at all still
    // shows as a difference in length.
    for (const auto& f : completions) f.call();
    settle();
    std::vector<std::string> expected;
    for (const auto& f : completions) expected.push_back(f.expected);
    {
        std::lock_guard l(lock);
        std::sort(done.begin(), done.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(done, expected);
    }

    // These run one at a time, because several forms share the same text: four of them expect
    // "created:1002", and together they could not be told apart.
    const std::vector<Form> delegates = {
        {"created:1002", [&] { manager_->asyncCreateGroupWithSubject("s", "d", {}, "", setting); }},
        {"created:1002",
         [&] { manager_->asyncCreateAnonymousGroupWithSubject("s", "d", "", "n", setting); }},
        {"created:1002", [&] { manager_->asyncCreatePrivateGroupWithSubject("s", "d", {}, ""); }},
        {"created:1002", [&] { manager_->asyncCreatePublicGroupWithSubject("s", "d", {}, ""); }},
        {"joinedPublic:1002", [&] { manager_->asyncJoinPublicGroup("g"); }},
        {"joinedPublic:1002", [&] { manager_->asyncJoinAnonymousPublicGroup("g", "n"); }},
        {"info:1020", [&] { manager_->asyncFetchGroupInfo(""); }},
        {"updated:none:404", [&] { manager_->asyncChangeAffiliation(2, {"bob"}, "g"); }},
        {"groups:0", [&] { manager_->asyncFetchMyGroupsList(); }},
        {"groups:0", [&] { manager_->asyncFetchAllPrivateGroups(); }},
        // Leaving and destroying report nothing of their own.
        {"", [&] { manager_->asyncLeaveGroup("g"); }},
        {"", [&] { manager_->asyncDestroyGroup("g"); }},
    };
    for (const auto& f : delegates) {
        f.call();
        settle();
        auto events = groupEvents_->take();
        // An empty expectation means that no event may arrive, which differs from one event with
        // empty text.
        if (f.expected.empty()) {
            EXPECT_TRUE(events.empty());
        } else {
            EXPECT_EQ(events, std::vector<std::string>{f.expected});
        }
    }
}

// Only an invitation that came through a room of this service is accepted without asking; a
// direct one is reported, and one naming no room of this service is dropped.
TEST_F(GroupApiTest, InvitationRules) {
    login();
    // Drops what the login reported, so the first case compares its own events alone.
    groupEvents_->take();
    const auto refused = TLError::errorWithCode(403, "forbidden");
    // One invitation: the room it names, whether it came through the room, the auto-accept
    // setting, the error it carries and the exact events it must cause.
    struct Case {
        const char* name;
        std::string room;
        bool mediated;
        bool isAuto;
        TLErrorPtr error;
        std::vector<std::string> events;
    };
    // An invitation that is reported reaches both callbacks, first the plain one and then the one
    // with a null error. With an error just the second is called, and with auto-accept on and the
    // room as carrier nothing is. The expected ids are short: room("g7") arrives as "g7".
    const Case cases[] = {
        {"through the room, automatic", room("g7"), true, true, nullptr, {"auto:g7:bob:hi"}},
        {"through the room, asking", room("g7"), true, false, nullptr,
         {"invite:g7:bob:hi", "inviteError:g7:bob:hi:none"}},
        {"through the room with an error, automatic", room("g7"), true, true, refused, {}},
        {"through the room with an error, asking", room("g7"), true, false, refused,
         {"inviteError:g7:bob:hi:403"}},
        {"direct, automatic: reported, not accepted", room("g7"), false, true, nullptr,
         {"invite:g7:bob:hi", "inviteError:g7:bob:hi:none"}},
        {"direct with an error", room("g7"), false, true, refused, {"inviteError:g7:bob:hi:403"}},
        {"from a user's address", address("eve"), true, true, nullptr, {}},
        {"a room of another app", "other#app_g7@conf.example", true, true, nullptr, {}},
        {"a room of another domain", "org#app_g7@conf.elsewhere", true, true, nullptr, {}},
        {"an occupant's address", room("g7") + "/eve", true, true, nullptr, {}},
    };
    for (const auto& c : cases) {
        // Set before the invitation is queued, because the setting in force on arrival is the one
        // that counts.
        allowedOnMain(&manager_->settings())->setIsAutoAcceptGroupInvitation(c.isAuto);
        invitation(c.room, c.mediated, c.error);
        // Compares pointers, not text, which holds for the first row alone since c refers to the
        // array element itself.
        if (c.name == cases[0].name) {
            // Accepting asks the room, which never answers, and no thread waits for it: announced
            // once its time ran out, nothing kept.
            settle();
            EXPECT_EQ((*clock_)->blockedWaiters(), 0);
            EXPECT_TRUE(groupEvents_->take().empty()) << c.name;
            advance(40s);
        }
        // The empty block returns once everything queued before it has run, the invitation
        // included; settle then covers what that work started elsewhere.
        manager_->chatQueue().sync([] {});
        settle();
        EXPECT_EQ(groupEvents_->take(), c.events) << c.name;
        // Holds for the accepted invitation too: it is announced, but with no answer from the room
        // there is no group to list or store.
        EXPECT_TRUE(manager_->groupList().empty()) << c.name;
        EXPECT_EQ(storedGroups(), 0u) << c.name;
    }
}

// Invitations that arrive before the account's groups are known wait for that fetch, keep the
// setting they arrived under, and then follow the same rules.
TEST_F(GroupApiTest, InvitationsWaitForTheAccountsGroups) {
    {
        std::lock_guard l(session_->mutex);
        session_->answersGroupFetch = false;
    }
    allowedOnMain(&manager_->settings())->setIsAutoAcceptGroupInvitation(false);
    TLErrorPtr error;
    ASSERT_TRUE(allowedOnMain(manager_)->loginWithUsername(kMe, "secret", &error));
    settle();
    // The rest depends on this state: the login has succeeded while the group fetch is still open.
    ASSERT_FALSE(manager_->hasFetchedGroupList());
    // One invitation through the room and without text, and one direct with text, so both the
    // setting and the kind of invitation must survive the wait.
    invitation(room("g7"), true, nullptr, std::nullopt);
    invitation(room("g8"), false);
    manager_->chatQueue().sync([] {});
    settle();
    EXPECT_EQ(manager_->groupInvitationBufferCount(), 2u);
    EXPECT_TRUE(groupEvents_->take().empty());

    // Turning the setting on now does not change what the buffered invitations arrived under.
    allowedOnMain(&manager_->settings())->setIsAutoAcceptGroupInvitation(true);
    // Ends the fetch by time-out, not by an answer. That also counts as fetched, so a silent
    // service cannot hold invitations back for good.
    advance(TLRoomsMachine::kListTimeout);
    settle();
    // Handling the buffer can pass between the chat queue and other work, so both are drained in
    // turn before the checks.
    manager_->chatQueue().sync([] {});
    settle();
    EXPECT_TRUE(manager_->hasFetchedGroupList());
    EXPECT_EQ(manager_->groupInvitationBufferCount(), 0u);
    // g7 came through its room, so under the setting now in force it would have been accepted. The
    // plain report shows that the earlier setting was used. Its missing text arrives as an empty
    // string, and the two invitations keep their order.
    EXPECT_EQ(groupEvents_->take(),
              (std::vector<std::string>{"invite:g7:bob:", "inviteError:g7:bob::none",
                                        "invite:g8:bob:hi", "inviteError:g8:bob:hi:none"}));
}

// Notices that would change this account's groups but cannot be checked change nothing: an
// acceptance of an application never made, a removal from a group not in the list (whose
// conversation would otherwise go), an application for something that is no room.
TEST_F(GroupApiTest, UncheckedNoticesChangeNothing) {
    login();
    groupEvents_->take();
    // A group message gives g7 a conversation and one stored message without putting the group in
    // the list. Both would be lost if the removal notice below were believed.
    receive(incomingGroup("g7", "bob", "m-1"));
    ASSERT_TRUE(manager_->conversationForChatter("g7"));
    auto q = manager_->chatQueue();
    // Runs the handlers on the chat queue, as the invitations in the other tests do, and returns
    // after the last of them.
    q.sync([&] {
        manager_->handleAcceptApplyJoinGroup(room("g7"), "n", nullptr, address("bob"));
        manager_->handleAcceptApplyJoinGroup(address("bob"), "n", nullptr, address("bob"));
        manager_->handleBeKickFromGroup(room("g7"), address("bob"), "n", nullptr);
        manager_->handleBeKickFromGroup(std::nullopt, address("bob"), "n", nullptr);
        manager_->handleApplyJoinGroup(address("bob"), address("bob"), "n", "", nullptr);
        // The one well-formed notice, as a counterpart: it names a room and an applicant and is
        // reported, so the silence of the others is not just a delegate that hears nothing.
        manager_->handleApplyJoinGroup(room("g7"), address("bob"), "n", "please", nullptr);
    });
    settle();
    EXPECT_EQ(groupEvents_->take(), std::vector<std::string>{"apply:g7:n:bob:please"});
    EXPECT_TRUE(manager_->groupList().empty());
    EXPECT_EQ(storedGroups(), 0u);
    ASSERT_TRUE(manager_->conversationForChatter("g7"));
    auto stored = ownStore()->loadMessagesOfChatter("g7", kMe);
    EXPECT_TRUE(stored && stored->size() == 1u);
}

// A removal notice for a listed group counts only from the group's owner, in every form its
// sender may take; with no owner to be found (the room does not answer) nothing counts.
TEST_F(GroupApiTest, RemovalNoticeOnlyFromTheOwnerInEveryForm) {
    login();
    auto info = std::make_shared<XMPPGroupRoughInfo>();
    info->groupJid = room("g7");
    {
        std::lock_guard l(session_->mutex);
        session_->myGroups = {info};
    }
    // Lists g7 again, with `owner` as its known owner. The listing rejoins the room in the
    // background, and the room never answers: its wait runs out.
    auto list = [&](std::optional<std::string> owner) {
        TLErrorPtr error;
        allowedOnMain(manager_)->fetchMyGroupsList(&error);
        // The rejoin must have reached its wait before the clock moves, or its time would start
        // after the advance and never run out.
        settle();
        advance(40s);
        settle();
        auto group = manager_->groupById("g7");
        // Set last, once the fetch and the rejoin are over, so that neither can overwrite it.
        if (group) group->internal()->setOwner(owner);
        return group != nullptr;
    };
    struct Form {
        std::optional<std::string> sender;
        bool owner;
    };
    // bob is the owner, with or without a device part after the slash. The same name at another
    // domain, or as an occupant's nickname in the room, is not him; nor is the service itself, an
    // empty sender or none.
    const Form forms[] = {
        {address("bob"), true},
        {address("bob") + "/phone", true},
        {address("carol"), false},
        {address(kMe), false},
        {std::string(kAppkey) + "_bob@other.example", false},
        {std::string(kChatDomain), false},
        {room("g7"), false},
        {room("g7") + "/bob", false},
        {std::string(), false},
        {std::nullopt, false},
    };
    for (const auto& f : forms) {
        const std::string label = f.sender ? "'" + *f.sender + "'" : "no sender";
        // Listed anew for each form, because a notice that counts removes the group and would
        // leave the next form nothing to act on.
        ASSERT_TRUE(list("bob")) << label;
        manager_->chatQueue().sync(
            [&] { manager_->handleBeKickFromGroup(room("g7"), f.sender, "n", nullptr); });
        settle();
        // One check for both directions: the group must be gone when the sender is the owner and
        // still listed otherwise.
        EXPECT_EQ(manager_->groupById("g7") == nullptr, f.owner) << label;
    }
    // Owner unknown and not to be found: the room is asked, the notice waits for its answer on
    // no thread, and is dropped once the fetch timed out.
    ASSERT_TRUE(list(std::nullopt));
    manager_->chatQueue().sync(
        [&] { manager_->handleBeKickFromGroup(room("g7"), address("bob"), "n", nullptr); });
    settle();
    // Zero blocked waiters while the answer is outstanding shows that the chat queue is not held
    // up by the notice.
    EXPECT_EQ((*clock_)->blockedWaiters(), 0);
    advance(40s);
    settle();
    EXPECT_TRUE(manager_->groupById("g7"));
}

// A group call whose room never answers reports the time-out, or the failure it stands for,
// and leaves the list, the store and the pending applications as they were.
TEST_F(GroupApiTest, UnansweredRoomsReportTheirCodeAndChangeNothing) {
    login();
    groupEvents_->take();
    using Call = std::function<bool(TLChatManager&, TLErrorPtr*)>;
    // A call whose result is reduced to whether it yielded something, so that groups, lists and
    // plain flags fit one table.
    struct Case {
        const char* name;
        Call call;
        int64_t code;
    };
    // Calls with 1004 pass the time-out on as it is. The ban list and the search turn it into a
    // failure code of their own, 1037 and 1023.
    const Case cases[] = {
        {"accept an invitation",
         [](TLChatManager& m, TLErrorPtr* e) { return m.acceptInvitationFromGroup("g7", e) != nullptr; },
         1004},
        {"apply", [](TLChatManager& m, TLErrorPtr* e) {
             return m.applyJoinPublicGroup("g7", "n", "", e) != nullptr;
         }, 1004},
        {"accept an application", [](TLChatManager& m, TLErrorPtr* e) {
             return m.acceptApplyJoinGroup("g7", "n", "bob", e);
         }, 1004},
        {"occupant list", [](TLChatManager& m, TLErrorPtr* e) {
             return m.fetchOccupantList("g7", e).has_value();
         }, 1004},
        {"ban list", [](TLChatManager& m, TLErrorPtr* e) {
             return m.fetchGroupBansList("g7", e).has_value();
         }, 1037},
        {"search", [](TLChatManager& m, TLErrorPtr* e) {
             return m.searchPublicGroupWithGroupId("g7", e) != nullptr;
         }, 1023},
        {"block a group", [](TLChatManager& m, TLErrorPtr* e) {
             return m.blockGroup("g7", e) != nullptr;
         }, 1004},
    };
    for (const auto& c : cases) {
        TLErrorPtr error;
        // Capturing error and c by reference is sound because timedOut returns after the call has
        // finished.
        const bool result = timedOut([&] { return c.call(*manager_, &error); });
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->signedErrorCode(), c.code) << c.name;
        // The result is checked just for the calls with a code of their own; for a plain time-out
        // the error alone is examined.
        if (c.code != 1004) {
            EXPECT_FALSE(result) << c.name;
        }
        EXPECT_TRUE(manager_->groupList().empty()) << c.name;
        EXPECT_EQ(storedGroups(), 0u) << c.name;
        // An application counts as pending no earlier than the room's answer. Otherwise a later
        // acceptance could match an application that was never made.
        EXPECT_FALSE(manager_->hasPendingApplication("g7")) << c.name;
    }
    EXPECT_TRUE(notices().empty());
    EXPECT_TRUE(groupEvents_->take().empty());
}

// Five calls, two notices: the first comes before the login, the third has no group id and the
// last names the account itself as applicant. The comparison is of the full list in order, so an
// extra notice would fail it as well.
TEST_F(GroupApiTest, DecliningSendsTheNoticeToTheRightPlaces) {
    // Sent while logged out and repeated unchanged after the login, so the login is the sole
    // difference between silence and a notice.
    manager_->rejectInvitationForGroup("g7", "bob", "busy");
    login();
    manager_->rejectInvitationForGroup("g7", "bob", "busy");
    manager_->rejectInvitationForGroup("", "bob", "busy");
    manager_->rejectApplyJoinGroup("g7", "n", "carol", "full");
    manager_->rejectApplyJoinGroup("g7", "n", kMe, "full");
    EXPECT_EQ(notices(),
              (std::vector<std::string>{"rejectInvitation " + room("g7") + " " + address("bob") + " busy",
                                        "rejectApply " + room("g7") + " " + address("carol") + " full"}));
}

TEST_F(GroupApiTest, PublicGroups) {
    login();
    servicePublicGroup("p1", "南山");
    TLErrorPtr error;
    auto list = allowedOnMain(manager_)->fetchAllPublicGroupsWithError(&error);
    EXPECT_EQ(error, nullptr);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->groupId(), "p1");
    EXPECT_EQ(list[0]->groupSubject(), "南山");
    // The same object, not a copy: the fetch also fills the list that publicGroupById searches.
    EXPECT_EQ(manager_->publicGroupById("p1"), list[0]);

    // Disconnected, or no answer within the minute: the last list stays.
    session_->connected = false;
    // A failed fetch returns the earlier list together with the error, so a caller has to look at
    // the error to know the list is old.
    list = allowedOnMain(manager_)->fetchAllPublicGroupsWithError(&error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->signedErrorCode(), 1003);
    EXPECT_EQ(list.size(), 1u);
    session_->connected = true;
    {
        std::lock_guard l(session_->mutex);
        session_->answersPublicFetch = false;
    }
    // Cleared because it still holds the 1003 from the disconnected fetch.
    error = nullptr;
    list = timedOut([&] { return manager_->fetchAllPublicGroupsWithError(&error); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->signedErrorCode(), 1004);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->groupId(), "p1");
}

// The delegate forms hand their outcome, failures included, to the operation's callback.
TEST_F(GroupApiTest, DelegateFormsReportToTheirCallbacks) {
    // Nobody is logged in. The withdrawn operation gives 404, the block gives 1002, and the ban
    // list gives 1020 because its empty id is noticed before the missing login.
    manager_->asyncChangePassword("p", "g1");
    manager_->asyncBlockOccupants({"bob"}, "g1");
    manager_->asyncFetchGroupBansList("");
    // Waits for three events by count and leaves them in place, so that a single take() afterwards
    // returns them together.
    while (groupEvents_->size() < 3) {
        settle();
        std::this_thread::sleep_for(10ms);
    }
    auto events = groupEvents_->take();
    // The three operations may finish in any order. Sorted as text, "1002" comes before "404".
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"bans::0:1020", "updated:none:1002",
                                                "updated:none:404"}));
}

TEST_F(GroupApiTest, GeneratedNicknamesAreSixSymbolsWithoutTheLastOne) {
    // The accepted set: 26 letters, 10 digits and two signs, 38 symbols in all.
    const std::string symbols = "abcdefghijklmnopqrstuvwxyz1234567890<>";
    // Fifty names give 300 symbols. A stray symbol turning up once in 39 draws would escape all of
    // them in about 4 of 10,000 runs, while a single name would miss it most of the time.
    for (int i = 0; i < 50; ++i) {
        auto nick = TLChatManager::generateNickForAccount("me", "g1");
        ASSERT_EQ(nick.size(), 6u);
        EXPECT_EQ(nick.find_first_not_of(symbols), std::string::npos) << nick;
    }
}

}  // namespace
