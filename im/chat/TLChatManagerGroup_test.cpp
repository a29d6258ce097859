// The chat manager's group operations where they stop before any room work: the login and
// argument checks, and the fetch of the account's groups without a connection or an answer.
#include <future>

#include "im/chat/TLChatManagerTestSupport.h"
#include "im/core/TLGroupErrors.h"
#include "im/groups/TLGroup.h"

using namespace chattest;
using namespace std::chrono_literals;

namespace {

class GroupApiTest : public ChatManagerTest {
  public:
    size_t storedGroups() {
        auto groups = TLDBManager::sharedInstance()->loadGroupsForAccount(kMe);
        return groups ? groups->size() : 0;
    }
    int groupFetches() {
        std::lock_guard l(session_->mutex);
        return session_->groupFetches;
    }
};

// Each refusal names its code, returns no group and leaves the list and the store as they were.
TEST_F(GroupApiTest, RefusedCallsReportTheirCodeAndChangeNothing) {
    using Call = std::function<std::shared_ptr<TLGroup>(TLChatManager&, TLErrorPtr*)>;
    struct Case {
        const char* name;
        bool loggedIn;
        Call call;
        int64_t code;
        std::string text;
    };
    const Case cases[] = {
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
    };
    for (const auto& c : cases) {
        if (c.loggedIn && !manager_->isLoggedIn()) login();
        TLErrorPtr error;
        EXPECT_EQ(c.call(*manager_, &error), nullptr) << c.name;
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->signedErrorCode(), c.code) << c.name;
        EXPECT_EQ(error->description(), c.text) << c.name;
        EXPECT_TRUE(manager_->groupList().empty()) << c.name;
        EXPECT_EQ(storedGroups(), 0u) << c.name;
        // Without an error slot the refusal is silent.
        EXPECT_EQ(c.call(*manager_, nullptr), nullptr) << c.name;
    }
}

TEST_F(GroupApiTest, FetchingTheAccountsGroupsWithoutConnectionOrAnswer) {
    TLErrorPtr error;
    EXPECT_TRUE(manager_->fetchMyGroupsList(&error).empty());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->signedErrorCode(), 1002);

    login();
    const int afterLogin = groupFetches();
    EXPECT_EQ(afterLogin, 1);

    // Disconnected: no request goes out.
    session_->connected = false;
    error = nullptr;
    manager_->fetchMyGroupsList(&error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->signedErrorCode(), 1003);
    EXPECT_EQ(error->description(), "当前连接已断开");
    EXPECT_EQ(groupFetches(), afterLogin);

    // No answer within the minute: 1004, and a second fetch meanwhile returns at once.
    session_->connected = true;
    {
        std::lock_guard l(session_->mutex);
        session_->answersGroupFetch = false;
    }
    auto waiting = std::async(std::launch::async, [&] {
        TLErrorPtr e;
        manager_->fetchMyGroupsList(&e);
        return e;
    });
    ASSERT_TRUE((*clock_)->awaitBlockedWaiters(1));
    TLErrorPtr second = TLGroupErrors::notLoggedIn();
    manager_->fetchMyGroupsList(&second);
    EXPECT_EQ(second, nullptr);
    advance(60s);
    auto timedOut = waiting.get();
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(timedOut->signedErrorCode(), 1004);
    EXPECT_EQ(groupFetches(), afterLogin + 1);
    EXPECT_TRUE(manager_->groupList().empty());
}

TEST_F(GroupApiTest, GeneratedNicknamesAreSixSymbolsWithoutTheLastOne) {
    const std::string symbols = "abcdefghijklmnopqrstuvwxyz1234567890<>";
    for (int i = 0; i < 50; ++i) {
        auto nick = TLChatManager::generateNickForAccount("me", "g1");
        ASSERT_EQ(nick.size(), 6u);
        EXPECT_EQ(nick.find_first_not_of(symbols), std::string::npos) << nick;
    }
}

}  // namespace
