// The chat manager's contacts over a fake session: friend operations in user names, the buddy
// list with the blocked users left out, the block list, the stored lists, and the calls that
// cannot succeed.
#include <future>

#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/chat/TLChatManagerTestSupport.h"
#include "im/core/TLGroupErrors.h"

namespace chattest {
namespace {

// The session's contacts: records every request; the fetches are answered as set up, on
// "chat_queue" the way the session manager reports them.
class FakeBuddySession : public TLChatBuddySession {
  public:
    // With None no callback comes, so the manager's wait can end only by its time limit. List and
    // Error answer through the success and failure callbacks, and Error carries errorCode.
    enum class Answer { None, List, Error };
    // Weak because the manager is built with this session in its environment, so a strong pointer
    // back could keep both alive. When the lock fails, a fetch is recorded but not answered.
    std::weak_ptr<TLChatManager> manager;
    // Must be set before any friend operation, since friendCall calls it without a check. The
    // fixture binds it to the session's connected flag.
    std::function<bool()> connected;
    // Guards calls alone. The rosters, answers and errors are read without it, so a test changes
    // them only while no fetch is using them.
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<XMPPBuddyDataPtr> roster;
    Answer rosterAnswer = Answer::List;
    // When set, fetchBuddyList returns it at once and no callback follows, whatever rosterAnswer
    // says.
    TLErrorPtr rosterStartError;
    std::vector<std::string> blockedJids;
    Answer blockAnswer = Answer::List;
    uint64_t errorCode = 503;
    // Null stands for success. blockBuddy and unblockBuddy both return it directly, without a
    // callback.
    TLErrorPtr blockResult;

    // Groups are joined with commas, so {"work", "east"} ends the record in "|work,east", while no
    // groups leaves a bare "|" at its end.
    bool addBuddy(const std::string& jid, const std::string& message,
                  const std::vector<std::string>& groups) override {
        std::string g;
        for (const auto& x : groups) g += (g.empty() ? "" : ",") + x;
        return friendCall("add|" + jid + "|" + message + "|" + g);
    }
    bool removeBuddy(const std::string& jid, bool remote) override {
        return friendCall("remove|" + jid + "|" + (remote ? "remote" : "local"));
    }
    bool acceptBuddyRequest(const std::string& jid, bool addToRoster) override {
        return friendCall("accept|" + jid + "|" + (addToRoster ? "add" : "keep"));
    }
    bool rejectBuddyRequest(const std::string& jid, const std::string& reason) override {
        return friendCall("reject|" + jid + "|" + reason);
    }
    // A null return says only that the request went out. The outcome reaches the manager through
    // the callbacks, which have already run on its queue when this returns, unless the answer is
    // None.
    TLErrorPtr fetchBuddyList() override {
        record("fetchRoster");
        if (rosterStartError) return rosterStartError;
        auto m = manager.lock();
        if (!m || rosterAnswer == Answer::None) return nullptr;
        auto list = roster;
        auto error = TLError::errorWithCode(errorCode, "refused");
        bool ok = rosterAnswer == Answer::List;
        // Answered before the caller starts waiting.
        m->chatQueue().sync([&] {
            auto& x = XMPPManager::sharedInstance();
            // A failure makes this one callback. A success first reports the roster as an update,
            // with every entry also named as changed, and then reports the fetch as done.
            if (!ok) return m->xmppDidNotFetchBuddyList(x, error);
            m->xmppDidUpdateBuddyList(x, list, list, true);
            m->xmppDidFetchedBuddyList(x, list);
        });
        return nullptr;
    }
    std::vector<XMPPBuddyDataPtr> buddyList() const override { return roster; }
    // Works like fetchBuddyList but has no start error, and a single callback carries either the
    // addresses or the failure.
    TLErrorPtr fetchBlockedJids() override {
        record("fetchBlocked");
        auto m = manager.lock();
        if (!m || blockAnswer == Answer::None) return nullptr;
        auto jids = blockedJids;
        auto error = TLError::errorWithCode(errorCode, "refused");
        bool ok = blockAnswer == Answer::List;
        m->chatQueue().sync([&] {
            auto& x = XMPPManager::sharedInstance();
            if (ok) {
                m->xmppDidFetchBlockedListSucceed(x, jids);
            } else {
                m->xmppDidFetchBlockedListFailure(x, error);
            }
        });
        return nullptr;
    }
    TLErrorPtr blockBuddy(const std::string& jid, const std::string& relationship) override {
        record("block|" + jid + "|" + relationship);
        return blockResult;
    }
    TLErrorPtr unblockBuddy(const std::string& jid) override {
        record("unblock|" + jid);
        return blockResult;
    }
    // Empties the record as it reads it, so each check sees just the calls made since the last
    // one. Tests also poll it to learn that a request on another thread has got this far.
    std::vector<std::string> take() {
        std::lock_guard l(mutex);
        return std::exchange(calls, {});
    }

  private:
    void record(const std::string& call) {
        std::lock_guard l(mutex);
        calls.push_back(call);
    }
    // Records before looking at the connection, so a request tried on a broken stream still shows
    // up in calls. The result is simply whether the session is connected.
    bool friendCall(const std::string& call) {
        record(call);
        return connected();
    }
};

// Turns the delegate calls the tests look at into one string each, kept in order of arrival, so a
// test can compare content and sequence in one step. The lock lets callbacks and the test run on
// different threads.
class BuddyEvents : public TLChatManagerDelegate {
  public:
    std::mutex mutex;
    std::vector<std::string> events;
    void add(const std::string& e) {
        std::lock_guard l(mutex);
        events.push_back(e);
    }
    std::vector<std::string> take() {
        std::lock_guard l(mutex);
        return std::exchange(events, {});
    }
    // Keeps the order the manager delivered, unlike listed() and stored(), which sort. An expected
    // event such as "list|bob,dave|carol|add" therefore checks the order too.
    static std::string names(const Buddies& list) {
        std::string s;
        for (const auto& b : list) s += (s.empty() ? "" : ",") + b->username();
        return s;
    }
    void didReceiveBuddyRequest(const std::string& u, const std::string& m) override {
        add("request|" + u + "|" + m);
    }
    void didAcceptedByBuddy(const std::string& u) override { add("acceptedBy|" + u); }
    void didAcceptBuddySucceed(const std::string& u) override { add("acceptSucceed|" + u); }
    void didUpdateBuddyList(const Buddies& list, const Buddies& changed, bool isAdd) override {
        add("list|" + names(list) + "|" + names(changed) + "|" + (isAdd ? "add" : "remove"));
    }
    // Each member is followed by a space, so a group "default" holding bob gives
    // "groups|default:bob " with the space at the end.
    void didUpdateBuddyGroupList(const std::vector<std::shared_ptr<TLBuddyGroup>>& groups) override {
        std::string s = "groups";
        for (const auto& g : groups) {
            s += "|" + g->groupName() + ":";
            for (const auto& m : g->members()) s += m + " ";
        }
        add(s);
    }
    void didUpdateBlockedList(const std::vector<std::string>& list) override {
        std::string s = "blocked";
        for (const auto& u : list) s += "|" + u;
        add(s);
    }
};

// The subscription number is what listed() and stored() later show as the follow state:
// record("bob", 3) reads back as "bob:3".
XMPPBuddyDataPtr record(const std::string& user, int64_t subscription, bool pending = false) {
    auto b = std::make_shared<XMPPBuddyData>();
    b->jid = std::string(ChatManagerTest::kAppkey) + "_" + user + "@" + ChatManagerTest::kChatDomain;
    b->subscriptionState = subscription;
    b->isPendingApproval = pending;
    return b;
}

// Must build the same form as record() does, the app key, an underscore, the user and the chat
// domain. Otherwise a blocked address would not match its roster entry.
std::string addressOf(const std::string& user) {
    return std::string(ChatManagerTest::kAppkey) + "_" + user + "@" + ChatManagerTest::kChatDomain;
}

class ChatManagerBuddyTest : public ChatManagerTest {
  public:
    // Also called by hand inside a test to start over, so it has to build the fake session, the
    // manager and the links between them anew each time.
    void SetUp() override {
        ChatManagerTest::SetUp();
        // The fixture's manager is rebuilt over the fake contacts session.
        buddies_ = std::make_shared<FakeBuddySession>();
        // The lambda below holds its own reference to the session, so it does not reach through
        // the fixture's member.
        auto session = session_;
        buddies_->connected = [session] { return session->connected.load(); };
        TLChatManager::Environment env;
        env.session = session_;
        env.network = network_;
        env.push = push_;
        env.buddies = buddies_;
        // The same key that addressOf() puts in front of the user, which lets the manager turn
        // "key_bob@domain" into "bob" and back.
        env.appkey = [] { return std::optional<std::string>(kAppkey); };
        env.updateToken = [](std::stop_token, TLErrorPtr*) {
            return std::optional<Json>(Json{{"access_token", "t"}});
        };
        {
            platform::dispatch::storecheck::AllowedOnMain setUp;
            manager_ = TLChatManager::create(std::move(env));
        }
        // The fakes go into the environment before the manager exists, so they can be pointed at
        // it only now. Without this the contact fetches would never be answered.
        session_->manager = manager_;
        buddies_->manager = manager_;
        manager_->addDelegate(events_, std::nullopt);
    }

    // Runs a call that may wait, moving the clock until it ends.
    template <class F>
    auto waitingCall(F f) {
        // The call runs on a thread of its own, which leaves this one free to move the clock. Each
        // 5 ms of real waiting advances it by one second, so a time limit is reached quickly.
        auto future = std::async(std::launch::async, f);
        while (future.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
            advance(std::chrono::seconds(1));
        return future.get();
    }
    // Reads the account's lists straight from the database as "user:state", sorted so that the
    // store's row order does not matter. Compared with listed(), it shows whether memory and store
    // agree.
    std::vector<std::string> stored(bool blocked) {
        auto db = TLDBManager::sharedInstance();
        auto list = blocked ? allowedOnMain(db)->loadBlacklistFromDBForAccount(kMe)
                            : allowedOnMain(db)->loadBuddysForAccount(kMe);
        std::vector<std::string> out;
        for (const auto& b : list) out.push_back(b->username() + ":" + std::to_string(b->followState()));
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        for (const auto& b : manager_->buddyList())
            out.push_back(b->username() + ":" + std::to_string(b->followState()));
        std::sort(out.begin(), out.end());
        return out;
    }
    // Logged in with bob and carol in the roster and carol blocked.
    void loginWithContacts() {
        login();
        buddies_->roster = {record("bob", 3), record("carol", 1)};
        buddies_->blockedJids = {addressOf("carol")};
        TLErrorPtr error;
        // The roster comes first and still holds carol; the block list fetched next takes her out.
        // That leaves bob:3 in the list and carol:0 in the stored block list.
        ASSERT_TRUE(waitingCall([&] { return manager_->fetchBuddyList(&error); }));
        ASSERT_TRUE(waitingCall([&] { return manager_->fetchBlockedList(&error); }));
        settle();
        ASSERT_EQ(listed(), std::vector<std::string>{"bob:3"});
        ASSERT_EQ(stored(true), std::vector<std::string>{"carol:0"});
        // Drops what the set-up itself caused, so the test that follows starts with empty records.
        buddies_->take();
        events_->take();
    }

    std::shared_ptr<FakeBuddySession> buddies_;
    std::shared_ptr<BuddyEvents> events_ = std::make_shared<BuddyEvents>();
};

TEST_F(ChatManagerBuddyTest, FriendOperationsGoOutWithTheUsersAddresses) {
    login();
    TLErrorPtr error;
    // The nickname is not part of the request: this call and the next one, which has none, are
    // expected to send the same text.
    EXPECT_TRUE(manager_->addBuddy("bob", "nick", "hello", &error));
    EXPECT_TRUE(manager_->addBuddy("bob", "hello", &error));
    EXPECT_TRUE(manager_->addBuddy("bob", "hello", std::vector<std::string>{"work", "east"}, &error));
    EXPECT_TRUE(manager_->acceptBuddyRequest("carol", &error));
    EXPECT_TRUE(manager_->rejectBuddyRequest("dave", "no", &error));
    EXPECT_EQ(error, nullptr);
    const auto bob = addressOf("bob");
    EXPECT_EQ(buddies_->take(),
              (std::vector<std::string>{"add|" + bob + "|hello|", "add|" + bob + "|hello|",
                                        "add|" + bob + "|hello|work,east",
                                        "accept|" + addressOf("carol") + "|add",
                                        "reject|" + addressOf("dave") + "|no"}));
}

// Each call that cannot succeed reports its code; the lists in memory and in the store stay.
TEST_F(ChatManagerBuddyTest, ACallThatFailsReportsItsCodeAndChangesNothing) {
    using Call = std::function<TLErrorPtr(TLChatManager&)>;
    // These wrappers give every operation one shape. The fetches and friend requests report
    // through an out parameter and also have their return value checked here, while block and
    // unblock hand back the error itself.
    const Call fetchBuddies = [](TLChatManager& m) {
        TLErrorPtr e;
        EXPECT_FALSE(m.fetchBuddyList(&e));
        return e;
    };
    const Call fetchBlocked = [](TLChatManager& m) {
        TLErrorPtr e;
        EXPECT_FALSE(m.fetchBlockedList(&e));
        return e;
    };
    const Call add = [](TLChatManager& m) {
        TLErrorPtr e;
        EXPECT_FALSE(m.addBuddy("dave", "hi", &e));
        return e;
    };
    const Call remove = [](TLChatManager& m) {
        TLErrorPtr e;
        EXPECT_FALSE(m.removeBuddy("bob", true, &e));
        return e;
    };
    const Call block = [](TLChatManager& m) { return m.blockBuddy("bob", TLBuddyBlockRelationshipBoth); };
    const Call unblock = [](TLChatManager& m) { return m.unblockBuddy("carol"); };
    // The first three troubles give the manager's own codes, 1002, 1003 and 1004. With Refused the
    // code given by the session, 503, has to come through unchanged.
    enum class Trouble { LoggedOut, StreamDown, NoAnswer, Refused };
    struct Case {
        const char* name;
        Trouble trouble;
        Call call;
        uint64_t code;
    };
    const Case cases[] = {
        {"buddy list, logged out", Trouble::LoggedOut, fetchBuddies, 1002},
        {"block list, logged out", Trouble::LoggedOut, fetchBlocked, 1002},
        {"block, logged out", Trouble::LoggedOut, block, 1002},
        {"unblock, logged out", Trouble::LoggedOut, unblock, 1002},
        {"request, stream down", Trouble::StreamDown, add, 1003},
        {"remove, stream down", Trouble::StreamDown, remove, 1003},
        {"buddy list, no answer", Trouble::NoAnswer, fetchBuddies, 1004},
        {"block list, no answer", Trouble::NoAnswer, fetchBlocked, 1004},
        {"buddy list, refused", Trouble::Refused, fetchBuddies, 503},
        {"block list, refused", Trouble::Refused, fetchBlocked, 503},
        {"block, refused", Trouble::Refused, block, 503},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        loginWithContacts();
        buddies_->rosterAnswer = buddies_->blockAnswer = FakeBuddySession::Answer::List;
        buddies_->blockResult = nullptr;
        switch (c.trouble) {
            case Trouble::LoggedOut: {
                TLErrorPtr e;
                // Log-off empties the memory; the store keeps the account's lists.
                waitingCall([&] { return manager_->logoffWithError(&e); });
                setAccount();
                break;
            }
            case Trouble::StreamDown:
                // Only the connection flag drops and the login stays, which sets the 1003 cases
                // apart from the 1002 ones.
                session_->connected = false;
                break;
            case Trouble::NoAnswer:
                buddies_->rosterAnswer = buddies_->blockAnswer = FakeBuddySession::Answer::None;
                break;
            case Trouble::Refused:
                buddies_->rosterAnswer = buddies_->blockAnswer = FakeBuddySession::Answer::Error;
                buddies_->blockResult = TLError::errorWithCode(503, "refused");
                break;
        }
        // Taken after the trouble is set up, because logging off has by then emptied the list in
        // memory. The stored lists are compared with fixed values instead, as they must outlive
        // the log-off.
        const auto before = listed();
        // In the no-answer cases the call returns only once the moving clock has passed its time
        // limit.
        auto error = waitingCall([&] { return c.call(*manager_); });
        settle();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCode(), c.code);
        EXPECT_EQ(listed(), before);
        EXPECT_EQ(stored(false), std::vector<std::string>{"bob:3"});
        EXPECT_EQ(stored(true), std::vector<std::string>{"carol:0"});
        // Gives the next case a new manager and new fakes. Ending on SetUp also leaves a complete
        // fixture for the TearDown the test framework runs after the last case.
        TearDown();
        SetUp();
    }
}

TEST_F(ChatManagerBuddyTest, TheBuddyListLeavesBlockedUsersOutAndTheStoreFollows) {
    loginWithContacts();
    auto& x = XMPPManager::sharedInstance();
    // The roster is asked for once per connection; the list held is the answer.
    buddies_->rosterStartError = TLGroupErrors::rosterAlreadyFetched();
    TLErrorPtr error;
    auto again = manager_->fetchBuddyList(&error);
    ASSERT_TRUE(again);
    // The fake's roster still has two entries, so a size of 1 shows that the answer is the held
    // list without carol.
    EXPECT_EQ(again->size(), 1u);
    EXPECT_EQ(error, nullptr);

    // An update naming a blocked user reports it as changed but keeps it out of the list.
    auto carol = record("carol", 3);
    // dave arrives pending with state 0. The acceptance reported right after the update raises him
    // to 3, in the list and in the store.
    buddies_->roster = {record("bob", 3), carol, record("dave", 0, true)};
    onChatQueue([&] {
        manager_->xmppDidUpdateBuddyList(x, buddies_->roster, {carol}, true);
        manager_->xmppDidAcceptBuddySucceed(x, addressOf("dave"));
        manager_->xmppDidAcceptedByBuddy(x, addressOf("erin"));  // not listed: reported all the same
    });
    settle();
    EXPECT_EQ(listed(), (std::vector<std::string>{"bob:3", "dave:3"}));
    EXPECT_EQ(stored(false), (std::vector<std::string>{"bob:3", "dave:3"}));
    EXPECT_EQ(events_->take(), (std::vector<std::string>{"list|bob,dave|carol|add",
                                                          "acceptSucceed|dave", "acceptedBy|erin"}));

    // The server's new block list (a push) moves bob out; its removal brings everyone back.
    onChatQueue([&] { manager_->xmppDidFetchBlockedListSucceed(x, {addressOf("bob")}); });
    settle();
    // A new block list replaces the old one and is not merged with it: carol, blocked until now,
    // is free again and only bob remains.
    EXPECT_EQ(manager_->blockedList(), std::vector<std::string>{"bob"});
    EXPECT_EQ(stored(true), std::vector<std::string>{"bob:0"});
    EXPECT_EQ(events_->take(),
              (std::vector<std::string>{"list|bob,carol,dave|carol,dave|remove", "blocked|bob"}));
    // This failure means that there is no block list, so it clears the one held and the one
    // stored. A refusal such as 503 leaves both as they were.
    onChatQueue(
        [&] { manager_->xmppDidFetchBlockedListFailure(x, TLGroupErrors::listDoesNotExist()); });
    settle();
    EXPECT_FALSE(manager_->blockedList());
    // dave reads 0 again, the number he has in the fake's roster, although his acceptance had
    // shown 3 before.
    EXPECT_EQ(listed(), (std::vector<std::string>{"bob:3", "carol:3", "dave:0"}));
    EXPECT_TRUE(stored(true).empty());
    EXPECT_EQ(stored(false).size(), 3u);

    // Roster groups arrive in user names.
    auto g = std::make_shared<XMPPBuddyGroupData>();
    g->groupName = "default";
    g->members = {addressOf("bob")};
    manager_->chatQueue().sync([&] { manager_->xmppDidUpdateGroupList(x, {g}); });
    settle();
    ASSERT_EQ(manager_->buddyGroupList().size(), 1u);
    EXPECT_EQ(manager_->buddyGroupList()[0]->members(), std::vector<std::string>{"bob"});

    // A new login shows the stored contacts before the server is asked.
    TLErrorPtr e;
    waitingCall([&] { return manager_->logoffWithError(&e); });
    EXPECT_TRUE(manager_->buddyList().empty());
    login();
    EXPECT_EQ(manager_->buddyList().size(), 3u);
}

TEST_F(ChatManagerBuddyTest, RequestsArriveInUserNamesAndOneFetchRunsAtATime) {
    login();
    auto& x = XMPPManager::sharedInstance();
    manager_->chatQueue().sync([&] {
        // The "/phone" after the address is dropped from the user name, and a request without a
        // message is reported with an empty text.
        manager_->xmppDidReceiveBuddyRequest(x, addressOf("carol") + "/phone", std::string("hi"));
        manager_->xmppDidReceiveBuddyRequest(x, addressOf("dave"), std::nullopt);
    });
    settle();
    EXPECT_EQ(events_->take(), (std::vector<std::string>{"request|carol|hi", "request|dave|"}));

    // While a fetch waits, a second buddy-list fetch is refused and a block-list fetch answers
    // the list it holds; after a time-out the next fetch asks the server again.
    buddies_->rosterAnswer = buddies_->blockAnswer = FakeBuddySession::Answer::None;
    // Clears the calls made by the login, so the loop below can end only on the request sent by
    // the new thread.
    buddies_->take();
    auto first = std::async(std::launch::async, [&] {
        TLErrorPtr e;
        manager_->fetchBlockedList(&e);
        return e;
    });
    while (buddies_->take().empty()) std::this_thread::yield();
    TLErrorPtr error;
    // No block list has been fetched yet, so there is none to hand back while the first fetch
    // waits, and the call ends with 1010.
    EXPECT_FALSE(manager_->fetchBlockedList(&error));
    EXPECT_EQ(error->errorCode(), 1010u);
    // Lets the first fetch run out of time. The fake's answer may be changed only after that, as
    // the fetch reads it without a lock.
    waitingCall([&] { return first.get(); });
    buddies_->blockAnswer = FakeBuddySession::Answer::List;
    buddies_->blockedJids = {addressOf("bob")};
    auto list = waitingCall([&] { return manager_->fetchBlockedList(&error); });
    EXPECT_EQ(list, std::vector<std::string>{"bob"});
    // Removes the block-list requests so that the next loop waits for the roster request.
    // rosterAnswer is still None, so that fetch stays open.
    buddies_->take();

    auto buddies = std::async(std::launch::async, [&] {
        TLErrorPtr e;
        manager_->fetchBuddyList(&e);
        return e;
    });
    while (buddies_->take().empty()) std::this_thread::yield();
    // Called without waitingCall, so nothing moves the clock meanwhile: the refusal has to come at
    // once and not after a wait.
    EXPECT_FALSE(manager_->fetchBuddyList(&error));
    EXPECT_EQ(error->errorCode(), 1034u);
    // The refused second call has not disturbed the first, which still ends with its own time-out.
    EXPECT_EQ(waitingCall([&] { return buddies.get(); })->errorCode(), 1004u);
}

TEST_F(ChatManagerBuddyTest, BlockingChecksTheNameAndPassesTheRelationship) {
    login();
    const auto bob = addressOf("bob");
    struct Case {
        std::string username;
        // A plain integer, so the table can hold 7, which is none of the named relationships and
        // is expected to go out as "both".
        int32_t relationship;
        uint64_t code;     // 0: none
        std::string sent;  // empty: nothing
    };
    const Case cases[] = {
        {"bob", TLBuddyBlockRelationshipBoth, 0, "block|" + bob + "|both"},
        {"bob", TLBuddyBlockRelationshipFrom, 0, "block|" + bob + "|from"},
        {"bob", TLBuddyBlockRelationshipTo, 0, "block|" + bob + "|to"},
        {"bob", 7, 0, "block|" + bob + "|both"},
        {kMe, TLBuddyBlockRelationshipBoth, 1025, ""},
        {"", TLBuddyBlockRelationshipBoth, 1026, ""},
    };
    for (const auto& c : cases) {
        auto e = manager_->blockBuddy(c.username, static_cast<TLBuddyBlockRelationship>(c.relationship));
        EXPECT_EQ(e ? e->errorCode() : 0, c.code) << c.username << " " << c.relationship;
        // Taken in each round, so an empty expectation proves that the user's own name and the
        // empty name were turned down before anything reached the session.
        EXPECT_EQ(buddies_->take(), c.sent.empty() ? std::vector<std::string>{}
                                                   : std::vector<std::string>{c.sent});
    }
    EXPECT_EQ(manager_->unblockBuddy("")->errorCode(), 1026u);
    // Success is a null error, and bob need not be on a block list for the request to go out. The
    // check below also shows that the empty name sent nothing.
    EXPECT_EQ(manager_->unblockBuddy("bob"), nullptr);
    EXPECT_EQ(buddies_->take(), std::vector<std::string>{"unblock|" + bob});
}

}  // namespace
}  // namespace chattest
