/*
 * Runs the chat manager's log-in, log-off and registration against a scripted session, token
 * request and push service, on a clock that moves when a test advances it. Where a call has to
 * block, it goes on a thread of its own: the test waits until that thread is blocked on the clock,
 * moves the time and joins. settle() then lets queued work finish before the stored login, the
 * delegates' recorder and the counters are checked. Table tests tear the fixture down and set it
 * up again for each row, so counts start afresh.
 */
#include <condition_variable>
#include <thread>

#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/chat/TLChatManagerLoginTestSupport.h"
#include "platform/dispatch/testing/QueueHeld.h"

using namespace chattest;
using namespace std::chrono_literals;

namespace {

// One row of the failure table. A null arrange leaves the fixture as set up, and an empty text
// means that the description is not checked.
struct FailureCase {
    const char* name;
    std::string username;
    std::string password;
    std::function<void(LoginTest&)> arrange;
    uint64_t code;
    std::string text;
    bool clearsStoredLoginInfo;  // and stores auto-login NO
    // Together with xmppLogins this tells how far the attempt got: 0 and 0 is refused before the
    // token, 1 and 0 fails at the token, 1 and 1 fails at the session.
    int tokenRequests;
    size_t xmppLogins;
};

TEST_F(LoginTest, FailuresReportTheirCodesAndSideEffects) {
    // Builds an arrange step: the outer call fixes the status, and the returned function puts it
    // into the row's fixture as the error that the token request answers.
    auto refuse = [](uint64_t status) {
        return [status](LoginTest& t) {
            std::lock_guard lock(t.mutex_);
            t.tokenError_ = TLError::errorWithCode(status, std::string("refused"));
        };
    };
    // Rows that must reach the token request use the password "other". With "secret" the stored
    // session would match and its token would be reused, so no request would be counted. Of the
    // failed requests, 401 and -1 clear the stored login, while 0 and 503 keep it; -1 is cast
    // because the code is passed as an unsigned number.
    const std::vector<FailureCase> cases = {
        {"empty password", "me", "", nullptr, 1005, "登陆信息不全", false, 0, 0},
        {"empty user name", "", "secret", nullptr, 1005, "登陆信息不全", false, 0, 0},
        {"ideographs only", "王小明", "secret", nullptr, 1027, "IM用户名不能是中文", true, 0, 0},
        {"malformed app key", "me", "secret",
         [](LoginTest& t) {
             std::lock_guard lock(t.mutex_);
             t.appkey_ = "no-hash";
         },
         1000, "无效的APPKEY", false, 0, 0},
        {"token refused", "me", "other", refuse(401), 1005, "用户名或密码错误", true, 1, 0},
        // Failures for now: the stored session stays (the back-off asks again).
        {"token unanswered", "me", "other", refuse(0), 1003, "连接服务器失败", false, 1, 0},
        {"token service fault", "me", "other", refuse(503), 1003, "连接服务器失败", false, 1, 0},
        {"token address refused", "me", "other", refuse(static_cast<uint64_t>(int64_t{-1})), 1003,
         "连接服务器失败", true, 1, 0},
        {"xmpp cannot start", "me", "other", [](LoginTest& t) { t.session_->loginStarts = false; },
         1003, "", false, 1, 1},
        {"xmpp refused", "me", "other",
         [](LoginTest& t) {
             std::lock_guard lock(t.session_->mutex);
             t.session_->loginResult =
                 TLError::errorWithCode(uint64_t{1005}, std::string("not-authorized"));
         },
         1005, "not-authorized", false, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp once, so the row first closes that fixture and then
        // opens its own.
        TearDown();
        SetUp();
        // Gives every row a stored login, so that a row which must keep it and one which must
        // clear it can be told apart.
        storePreviousSession();
        // Has to follow SetUp, since it changes the session and token state of the new fixture.
        if (c.arrange) c.arrange(*this);
        TLErrorPtr error;
        auto info = allowedOnMain(manager_)->loginWithUsername(c.username, c.password, &error);
        EXPECT_FALSE(info);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCode(), c.code);
        if (!c.text.empty()) {
            EXPECT_EQ(error->description(), c.text);
        }
        EXPECT_FALSE(manager_->isLoggedIn());
        EXPECT_EQ(tokenRequests_, c.tokenRequests);
        EXPECT_EQ(session_->loginCount(), c.xmppLogins);
        // Checked in both directions: a failure that should keep the stored login must not clear
        // it either.
        EXPECT_EQ(storedLoginInfo().has_value(), !c.clearsStoredLoginInfo);
        if (c.clearsStoredLoginInfo) {
            // Passes for a stored NO and for no stored value; only a stored YES would log in
            // again.
            EXPECT_NE(storedAutoLogin(), std::optional<bool>(true));
        }
        // The login is over: another may start.
        EXPECT_FALSE(allowedOnMain(manager_)->loginWithUsername("me", "", &error));
        // The empty password gives 1005. An attempt still counted as pending is answered with 1018
        // instead.
        EXPECT_EQ(error->errorCode(), 1005u);
    }
}

// The counterpart of the "ideographs only" row: 王小明 is refused with 1027, while 王xm1 reaches the
// session with its characters unchanged in the address.
TEST_F(LoginTest, MixedIdeographsAndLatinPassTheNameCheck) {
    TLErrorPtr error;
    EXPECT_TRUE(allowedOnMain(manager_)->loginWithUsername("王xm1", "secret", &error));
    EXPECT_EQ(session_->loginJids.back(), "org#app_王xm1@chat.example");
}

TEST_F(LoginTest, SuccessPreparesTheSession) {
    // A conversation of an earlier session is read back at login.
    ownStore()->saveConversation(
        [] {
            // Saved under "me" although the log-in below says "Me": it is found again only if the
            // account name is lower-cased first.
            auto c = TLConversation::create();
            c->setInternal(TLConversationInternal::initWithChatter("bob", false));
            return c;
        }(),
        "me");
    TLErrorPtr error;
    auto info = allowedOnMain(manager_)->loginWithUsername("Me", "secret", &error);
    ASSERT_TRUE(info);
    EXPECT_FALSE(error);
    EXPECT_TRUE(manager_->isLoggedIn());
    // The account is known in lower case, while the address given to the session keeps the case as
    // typed, "org#app_Me".
    EXPECT_EQ((*info)["username"], "me");
    EXPECT_EQ((*info)["token"], "tok-1");
    ASSERT_TRUE(manager_->loginInfo());
    EXPECT_EQ(session_->loginJids, std::vector<std::string>{"org#app_Me@chat.example"});
    // The group list and the stored conversations are checked only after queued work has run, as
    // the log-in may answer before they are there.
    settle();
    EXPECT_TRUE(manager_->hasFetchedGroupList());
    ASSERT_EQ(manager_->conversations().size(), 1u);
    EXPECT_EQ(manager_->conversations()[0]->chatter(), "bob");
    // The stored login information keeps the token for the next login.
    ASSERT_TRUE(storedLoginInfo());
    EXPECT_EQ((*storedLoginInfo())["token"], "tok-1");
}

// The stored login matches whatever the case of the name, but the password must be the same: "ME"
// with "secret" makes no request and keeps the token "old", and "changed" makes one.
TEST_F(LoginTest, StoredTokenIsReusedWithoutRequest) {
    storePreviousSession();
    TLErrorPtr error;
    ASSERT_TRUE(allowedOnMain(manager_)->loginWithUsername("ME", "secret", &error));
    EXPECT_EQ(tokenRequests_, 0);
    EXPECT_EQ(*TLSDKInfoCenter::sharedInstance().loginInfo().string("token"), "old");
    // Another password is not the stored one: the token is asked for.
    ASSERT_TRUE(allowedOnMain(manager_)->loginWithUsername("me", "changed", &error));
    EXPECT_EQ(tokenRequests_, 1);
}

TEST_F(LoginTest, NoResultWithin180SecondsTimesOut) {
    // The session takes the log-in but never reports a result, so only the time limit can end the
    // call.
    session_->loginReports = false;
    std::optional<TLErrorPtr> outcome;
    std::thread t([&] {
        TLErrorPtr error;
        allowedOnMain(manager_)->loginWithUsername("me", "secret", &error);
        outcome = error;
    });
    // Without this the clock could move before the log-in starts its wait; its 180 seconds would
    // then count from the later time and the join below would hang.
    ASSERT_TRUE((*clock_)->awaitBlockedWaiters(1));
    // One second short of the limit: 179 s must leave the call waiting, and the next second makes
    // 180 and ends it.
    advance(179s);
    EXPECT_FALSE(outcome.has_value());
    advance(1s);
    t.join();
    // Two checks in one: the thread stored an outcome, and that outcome is an error, not null.
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ((*outcome)->errorCode(), 1004u);
    EXPECT_EQ((*outcome)->description(), "服务器连接超时");
}

TEST_F(LoginTest, ResultBeforeTheWaitIsNotLost) {
    // The result arrives inside the call that starts the session's log-in, before the caller waits
    // for it. Nothing here moves the clock, so a result that was missed would leave the call
    // blocked.
    session_->reportInline = true;
    TLErrorPtr error;
    EXPECT_TRUE(allowedOnMain(manager_)->loginWithUsername("me", "secret", &error));
    EXPECT_FALSE(error);
}

TEST_F(LoginTest, SecondLoginDuringPendingOneGets1018) {
    session_->loginReports = false;
    std::optional<Json> first;
    std::thread t([&] {
        TLErrorPtr error;
        first = allowedOnMain(manager_)->loginWithUsername("me", "secret", &error);
    });
    // The second log-in must find the first one pending, so the first has to be waiting already.
    ASSERT_TRUE((*clock_)->awaitBlockedWaiters(1));
    TLErrorPtr error;
    EXPECT_FALSE(allowedOnMain(manager_)->loginWithUsername("me", "secret", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCode(), 1018u);
    EXPECT_EQ(error->description(), "正在登陆中");
    // The first one still ends logged in.
    Json info = {{"jid", "org#app_me@chat.example"}, {"password", "secret"}};
    // Delivers the result by hand on the chat queue, with the ticket of the attempt under way and
    // a null error for success. The sync returns once it is handled, and the first call can then
    // finish.
    manager_->chatQueue().sync(
        [&] { manager_->handleLoginResult(session_->currentTicket(), info, nullptr); });
    t.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(manager_->isLoggedIn());
}

TEST_F(LoginTest, AnIncompleteLoginLeavesASessionThatIsUpAsItIs) {
    login();
    // The count after the good log-in; it must be the same after four incomplete attempts, two
    // inputs in the blocking and the completion form.
    const size_t logins = session_->loginCount();
    const std::vector<std::pair<std::string, std::string>> inputs = {{"me", ""}, {"", "secret"}};
    for (const auto& [username, password] : inputs) {
        SCOPED_TRACE(username + "/" + password);
        TLErrorPtr error;
        EXPECT_FALSE(allowedOnMain(manager_)->loginWithUsername(username, password, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCode(), 1005u);
        // Empty until the completion runs, which tells "not called" from "called without an
        // error".
        std::optional<TLErrorPtr> reported;
        manager_->asyncLoginWithUsername(
            username, password,
            [&](const std::optional<Json>&, const TLErrorPtr& e) { reported = e; }, std::nullopt);
        settle();
        ASSERT_TRUE(reported && *reported);
        EXPECT_EQ((*reported)->errorCode(), 1005u);
        EXPECT_TRUE(manager_->isLoggedIn());
        ASSERT_TRUE(manager_->loginInfo());
        std::lock_guard lock(session_->mutex);
        // An incomplete log-in must not close the running session on its way to being refused.
        EXPECT_EQ(session_->logoffs, 0);
    }
    EXPECT_EQ(session_->loginCount(), logins);
    // The session is still the one a log-off closes.
    std::optional<TLErrorPtr> loggedOff;
    manager_->asyncLogoffWithCompletion(
        [&](const std::optional<Json>&, const TLErrorPtr& e) { loggedOff = e; }, std::nullopt);
    ASSERT_TRUE((*clock_)->awaitBlockedWaiters(1));
    // The session confirms a log-off after a short delay on the clock; until then the completion
    // is not called.
    advance(100ms);
    settle();
    ASSERT_TRUE(loggedOff);
    EXPECT_FALSE(*loggedOff);
    EXPECT_EQ(push_->unbinds.load(), 1);
}

// A session that takes the login and says nothing is told to the delegates after a few seconds,
// long before the login gives up; one that answers in time is not.
TEST_F(LoginTest, ALoginUnansweredForAFewSecondsIsToldToTheDelegates) {
    // A log-in answered in time comes first, to show that it leaves no "unanswered" notice.
    login();
    EXPECT_EQ(recorder_->count("unanswered"), 0u);
    session_->loginReports = false;
    // Another password: a new session, which the server leaves unanswered.
    std::thread t([&] { allowedOnMain(manager_)->loginWithUsername("me", "changed", nullptr); });
    ASSERT_TRUE((*clock_)->awaitBlockedWaiters(1));
    // Stops one second before the notice is due, so that the next second alone brings it.
    advance(TLChatManager::kLoginUnansweredNotice - 1s);
    settle();
    EXPECT_EQ(recorder_->count("unanswered"), 0u);
    advance(1s);
    settle();
    EXPECT_EQ(recorder_->count("unanswered"), 1u);
    // Ends the pending log-in as the application's end does. The session will never answer, so the
    // join would otherwise wait for a time-out that nobody advances to.
    allowedOnMain(manager_)->_clearMemoryInfo();
    t.join();
}

// A log-in queued behind a log-off gives up when the log-off takes longer than its wait (here
// the log-off's clearing waits for the chat queue's work): it answers 1004 as a wait that ran
// out, and it is gone. The log-off's end starts nothing for it, and the next log-in gets in
// instead of being refused as one under way.
TEST_F(LoginTest, ALoginQueuedBehindALogoffThatGaveUpIsGoneWhenTheLogoffEnds) {
    login();
    // Keeps the session from confirming by itself; the test does so by hand, once everything is
    // waiting.
    session_->logoffConfirms = false;
    // The chat queue busy with work that waits on the clock, as store work behind it would.
    std::mutex holdLock;
    std::condition_variable holdChanged;
    bool holding = true;
    // Waits without a deadline, so the long advance below cannot free the chat queue; only
    // release() does. Waiting through the platform's clock also makes this block count as one of
    // its waiters.
    manager_->chatQueue().async([&] {
        std::unique_lock lock(holdLock);
        platform::dispatch::clock().waitUntil(
            lock, holdChanged, platform::dispatch::TimePoint::max(), [&] { return !holding; });
    });
    // Changes the flag and notifies under the lock, so the waiting block cannot miss the change
    // between its check and its sleep.
    auto release = [&] {
        std::lock_guard lock(holdLock);
        holding = false;
        holdChanged.notify_all();
    };
    std::optional<TLErrorPtr> loggedOff, queued;
    manager_->asyncLogoffWithCompletion(
        [&](const std::optional<Json>&, const TLErrorPtr& e) { loggedOff = e; }, std::nullopt);
    manager_->asyncLoginWithUsername(
        kMe, "secret", [&](const std::optional<Json>&, const TLErrorPtr& e) { queued = e; },
        std::nullopt);
    // The three are the block on the chat queue, the log-off and the log-in queued behind it.
    ASSERT_TRUE((*clock_)->awaitBlockedWaiters(3));
    // The session confirms; the log-off's clearing then waits for the chat queue.
    manager_->handleLogoff();
    // One second past twice the log-off's time limit, by when the queued log-in must have given
    // up.
    advance(std::chrono::seconds(2 * TLChatManager::kLogoffTimeoutSeconds + 1));
    // Only the main queue is drained, where the completion is delivered; the chat queue is still
    // held.
    platform::dispatch::drainMainQueue();
    ASSERT_TRUE(queued && *queued) << "the queued log-in did not give up";
    EXPECT_EQ((*queued)->errorCode(), TLErrorCode::kTimeout);
    // The order matters: the log-in gave up while the log-off was still unfinished, so the
    // log-off's end comes after it.
    EXPECT_FALSE(loggedOff);
    release();
    settle();
    platform::dispatch::drainMainQueue();
    ASSERT_TRUE(loggedOff);
    EXPECT_FALSE(*loggedOff);
    // Had the log-off's end still started the abandoned log-in, the manager could be logged in
    // here.
    EXPECT_FALSE(manager_->isLoggedIn());
    TLErrorPtr error;
    EXPECT_TRUE(allowedOnMain(manager_)->loginWithUsername(kMe, "secret", &error))
        << (error ? error->description() : "");
}

// The token request is the attempt's: a log-off or the application's end stops it at once, and
// the log-in answers then, without waiting for the request's own time-out.
TEST_F(LoginTest, TheAttemptsEndStopsItsTokenRequestAtOnce) {
    const std::vector<std::pair<const char*, std::function<void(LoginTest&)>>> ends = {
        {"log-off", [](LoginTest& t) { t.manager_->asyncLogoff(); }},
        {"application's end", [](LoginTest& t) { allowedOnMain(t.manager_)->_clearMemoryInfo(); }},
    };
    for (const auto& [name, end] : ends) {
        SCOPED_TRACE(name);
        TearDown();
        SetUp();
        {
            // Set before the thread starts, so that the token request stays unanswered from the
            // beginning.
            std::lock_guard lock(mutex_);
            tokenHeld_ = true;
        }
        std::optional<TLErrorPtr> answered;
        std::thread t([&] {
            TLErrorPtr error;
            manager_->loginWithUsername(kMe, "secret", &error);
            answered = error;
        });
        {
            std::unique_lock lock(mutex_);
            // Waits for the request itself and not for the clock: ending the attempt earlier would
            // not test a request under way.
            tokenChanged_.wait(lock, [&] { return tokenRequests_ == 1; });
        }
        end(*this);
        // The clock has not been moved, so the join returns only if the end itself stopped the
        // request.
        t.join();
        ASSERT_TRUE(answered && *answered);
        EXPECT_EQ((*answered)->signedErrorCode(), -1) << (*answered)->description();
        // The attempt ended at the token and must not go on to the session afterwards.
        EXPECT_EQ(session_->loginCount(), 0u);
        // Lets the delayed part of the log-off run out before the next round tears the fixture
        // down.
        advance(XMPPManager::kLogoffDelay);
        settle();
    }
}

TEST_F(LoginTest, LogoffClearsTheSession) {
    login();
    // Puts a conversation in memory, so that the empty list checked below is the log-off's doing.
    manager_->conversationForChatter("bob", false);
    std::optional<TLErrorPtr> result;
    // Starts false, so it becomes true only if the completion ran and got no information.
    bool firstArgumentEmpty = false;
    manager_->asyncLogoffWithCompletion(
        [&](const std::optional<Json>& info, const TLErrorPtr& error) {
            firstArgumentEmpty = !info;
            result = error;
        },
        std::nullopt);
    ASSERT_TRUE((*clock_)->awaitBlockedWaiters(1));
    advance(100ms);
    settle();
    ASSERT_TRUE(result);
    // The completion was called and its error is null, which is success.
    EXPECT_FALSE(*result);
    EXPECT_TRUE(firstArgumentEmpty);
    EXPECT_FALSE(manager_->isLoggedIn());
    EXPECT_FALSE(manager_->loginInfo());
    EXPECT_TRUE(manager_->conversations().empty());
    EXPECT_FALSE(storedLoginInfo());
    // The unbind names the account being closed, although it is cleared by now.
    ASSERT_EQ(push_->unbinds.load(), 1);
    EXPECT_EQ(push_->unbindAccounts[0].first, "me");
    EXPECT_EQ(push_->unbindAccounts[0].second, "tok-1");
}

TEST_F(LoginTest, LogoffDuringLogoffAndTimeout) {
    login();
    // The session never confirms, so the first log-off stays pending until its time limit.
    session_->logoffConfirms = false;
    std::optional<TLErrorPtr> first;
    std::thread t([&] {
        TLErrorPtr error;
        manager_->logoffWithError(&error);
        first = error;
    });
    ASSERT_TRUE((*clock_)->awaitBlockedWaiters(1));
    TLErrorPtr error;
    // Answered at once with 1019, without joining the wait of the first log-off.
    EXPECT_FALSE(manager_->logoffWithError(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCode(), 1019u);
    // The whole limit in one step; the first call then ends with 1004.
    advance(20s);
    t.join();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->errorCode(), 1004u);
    // A log-off that timed out leaves the session as it was.
    EXPECT_TRUE(manager_->isLoggedIn());
    EXPECT_TRUE(manager_->loginInfo());
}

// Each row scripts the push service's answers and the number of unbind requests they should cause.
// Status 0 and 503 are asked once more and no further, so two zeros make 2 requests; success and a
// 401 refusal end it after 1.
TEST_F(LoginTest, UnbindIsRetriedOnceWithoutResponse) {
    struct Case {
        std::vector<TLErrorPtr> results;
        int requests;
    };
    auto status = [](int64_t code) { return TLError::errorWithCode(code, std::string("e")); };
    for (const auto& c : std::vector<Case>{{{nullptr}, 1},
                                           {{status(0), status(0)}, 2},
                                           {{status(503), nullptr}, 2},
                                           {{status(401)}, 1}}) {
        TearDown();
        SetUp();
        // Has to be set after SetUp, which makes the push service anew, and before the log-off
        // that uses it.
        push_->unbindResults = c.results;
        login();
        std::thread t([&] { manager_->logoffWithError(nullptr); });
        ASSERT_TRUE((*clock_)->awaitBlockedWaiters(1));
        advance(100ms);
        t.join();
        // The unbind may go on after the log-off has answered, so the count is read only when
        // queued work is done.
        settle();
        EXPECT_EQ(push_->unbinds.load(), c.requests);
    }
}

// The completion gets the name as typed, "NewUser", while the address is registered with
// "newuser". A log-in, by contrast, keeps the typed case in its address.
TEST_F(LoginTest, RegistrationLowerCasesTheAddress) {
    std::optional<std::string> name;
    std::optional<TLErrorPtr> result;
    manager_->asyncRegisterNewAccount(
        "NewUser", "pw",
        [&](const std::string& user, const std::string&, const TLErrorPtr& error) {
            name = user;
            result = error;
        },
        std::nullopt);
    settle();
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_EQ(name, "NewUser");
    EXPECT_EQ(session_->registeredJids, std::vector<std::string>{"org#app_newuser@chat.example"});
    TLErrorPtr error;
    // Refused names: an empty one gives 1026 and one of ideographs 1027, whose text differs by one
    // character from the log-in's.
    EXPECT_FALSE(manager_->registerNewAccount("", "pw", &error));
    EXPECT_EQ(error->errorCode(), 1026u);
    EXPECT_FALSE(manager_->registerNewAccount("新用户", "pw", &error));
    EXPECT_EQ(error->errorCode(), 1027u);
    EXPECT_EQ(error->description(), "IM用户名不能为中文");
}

// The server ending the session: a login elsewhere, the account's removal, and a reconnection
// refused for good (its password changed elsewhere).
TEST_F(LoginTest, SessionsEndedByTheServerClearAndTellTheDelegates) {
    struct Case {
        // The name under which the recorder counts the delegate call that this end must cause.
        const char* event;
        std::function<void(TLChatManager&)> end;
    };
    const Case cases[] = {
        {"otherDevice", [](TLChatManager& m) { m.handleLoginFromOtherDevice(); }},
        {"removed", [](TLChatManager& m) { m.handleRemovedFromServer(); }},
        {"lostAuthorization",
         [](TLChatManager& m) {
             m.handleLoseAuthorization(TLError::errorWithCode(1005, std::string("refused")));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        TearDown();
        SetUp();
        storePreviousSession();
        login();
        // The ends are reported on the chat queue, as the log-in result above is.
        onChatQueue([&] { c.end(*manager_); });
        settle();
        EXPECT_FALSE(manager_->isLoggedIn());
        EXPECT_FALSE(manager_->loginInfo());
        EXPECT_FALSE(storedLoginInfo());
        // Stricter than in the failure table: NO must really be stored, as a missing value does
        // not equal false.
        EXPECT_EQ(storedAutoLogin(), false);
        EXPECT_EQ(recorder_->count(c.event), 1u);
    }
}

// A login made while a log-off runs waits for the log-off to end, so that the log-off's clearing
// does not undo it.
TEST_F(LoginTest, ALoginDuringALogoffWaitsForItsEnd) {
    login();
    std::thread logoff([&] { manager_->logoffWithError(nullptr); });
    // The log-off must be under way before the second log-in starts, or there would be nothing to
    // wait for.
    ASSERT_TRUE((*clock_)->awaitBlockedWaiters(1));
    // Once the log-off has ended, the log-in gets its result without any further move of the
    // clock.
    session_->reportInline = true;
    std::optional<Json> result;
    std::thread again(
        [&] { result = allowedOnMain(manager_)->loginWithUsername(kMe, "secret", nullptr); });
    // Kept in a variable and checked after the joins: an assertion returning here would destroy
    // running threads, which ends the program.
    const bool waited = (*clock_)->awaitBlockedWaiters(2);
    advance(100ms);  // the session confirms the log-off
    logoff.join();
    again.join();
    settle();
    EXPECT_TRUE(waited) << "the login did not wait for the log-off";
    EXPECT_TRUE(result);
    EXPECT_TRUE(manager_->isLoggedIn());
    EXPECT_TRUE(manager_->loginInfo());
}

}  // namespace
