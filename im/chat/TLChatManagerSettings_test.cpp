/*
 * Drives the settings through an environment made of fixture members: a test sets loggedIn,
 * failWrites or stored, and afterwards reads writes and pushed. The lambdas capture the fixture
 * itself, so a change made after make() counts from the next call. A push request stays unanswered
 * until the test calls pending, which lets it look at the nickname in between.
 */
#include "im/chat/TLChatManagerSettings.h"

#include <gtest/gtest.h>

namespace {

using Json = nlohmann::ordered_json;

// The settings over an in-memory store whose writes can be made to fail, and a push service whose
// answer the test gives.
class TLChatManagerSettingsTest : public ::testing::Test {
  protected:
    // The settings hold a std::mutex and can be neither copied nor moved, so the return builds the
    // object directly in the caller's variable. Returning a named local would not compile.
    TLChatManagerSettings make() {
        TLChatManagerSettings::Environment env;
        env.isLoggedIn = [this] { return loggedIn; };
        env.loadConfigInfo = [this] { return stored; };
        env.saveConfigInfo = [this](const Json& info) {
            // Counted before the failure check, so a count of zero proves that no write was even
            // tried.
            ++writes;
            if (failWrites) return false;
            stored = info;
            return true;
        };
        env.updatePushNickname = [this](const std::string& nick,
                                        std::function<void(const TLErrorPtr&)> done) {
            pushed.push_back(nick);
            // Only the latest request's answer is kept; a second request replaces the first one's.
            pending = std::move(done);
        };
        return TLChatManagerSettings(env);
    }

    bool loggedIn = false;
    bool failWrites = false;
    int writes = 0;
    std::optional<Json> stored;
    std::vector<std::string> pushed;
    std::function<void(const TLErrorPtr&)> pending;
};

TEST_F(TLChatManagerSettingsTest, LoadsDefaultsAndStoredValues) {
    auto s = make();
    s.loadSettingOptionsFromDB();
    EXPECT_FALSE(s.isAutoLoginEnabled());
    EXPECT_TRUE(s.isAutoAcceptGroupInvitation());
    EXPECT_EQ(s.nickname(), std::nullopt);
    EXPECT_FALSE(s.shouldSendDeliveryNotification());

    // AutoLogin is stored as the number 1 to take the numeric branch of the flag reader.
    stored = Json{{"AutoLogin", 1}, {"AutoAcceptGroupInvitation", false}, {"PushNickname", "N"}};
    s.loadSettingOptionsFromDB();
    EXPECT_TRUE(s.isAutoLoginEnabled());
    EXPECT_FALSE(s.isAutoAcceptGroupInvitation());
    EXPECT_EQ(s.nickname(), "N");
}

TEST_F(TLChatManagerSettingsTest, FlagsWhileLoggedOutChangeMemoryUntilTheNextSave) {
    stored = Json{{"Other", "kept"}};
    auto s = make();
    s.setIsAutoLoginEnabled(true);
    s.setIsAutoAcceptGroupInvitation(false);
    EXPECT_TRUE(s.isAutoLoginEnabled());
    EXPECT_FALSE(s.isAutoAcceptGroupInvitation());
    EXPECT_EQ(writes, 0);

    ASSERT_TRUE(s.saveSettingOptionsToDB());  // after the next login
    // ordered_json compares the order of keys too: "Other" was there already, and the save adds
    // AutoAcceptGroupInvitation before AutoLogin.
    EXPECT_EQ(*stored, (Json{{"Other", "kept"},
                             {"AutoAcceptGroupInvitation", false},
                             {"AutoLogin", true}}));  // no nickname, none written
}

TEST_F(TLChatManagerSettingsTest, FlagsWhileLoggedInChangeOnlyWhenStored) {
    loggedIn = true;
    auto s = make();
    failWrites = true;
    s.setIsAutoLoginEnabled(true);
    s.setIsAutoAcceptGroupInvitation(false);
    EXPECT_FALSE(s.isAutoLoginEnabled());
    EXPECT_TRUE(s.isAutoAcceptGroupInvitation());
    EXPECT_FALSE(s.saveAutoLoginEnabledToDB(true));
    EXPECT_FALSE(s.isAutoLoginEnabled());

    failWrites = false;
    s.setIsAutoLoginEnabled(true);
    EXPECT_TRUE(s.isAutoLoginEnabled());
    // The fallback is the opposite of the expected value, so a missing key fails the check as
    // well.
    EXPECT_EQ(stored->value("AutoLogin", false), true);
    // Four writes were tried by now, three refused and one stored; the repeated value must leave
    // the count at four.
    const int before = writes;
    s.setIsAutoLoginEnabled(true);  // same value: nothing
    EXPECT_EQ(writes, before);
    EXPECT_TRUE(s.saveAutoLoginEnabledToDB(false));
    EXPECT_FALSE(s.isAutoLoginEnabled());
    EXPECT_EQ(stored->value("AutoLogin", true), false);
}

TEST_F(TLChatManagerSettingsTest, NicknameWaitsForThePushServiceWhileLoggedIn) {
    auto s = make();
    s.setNickname("A");  // logged out: at once, no request
    EXPECT_EQ(s.nickname(), "A");
    EXPECT_TRUE(pushed.empty());

    loggedIn = true;
    s.sessionBegan();
    s.setNickname("B");
    ASSERT_EQ(pushed, std::vector<std::string>{"B"});
    EXPECT_EQ(s.nickname(), "A");
    pending(TLError::errorWithCode(1004, "timeout"));
    EXPECT_EQ(s.nickname(), "A");
    // The failure cleared the mark, so the same name is sent again and pending now belongs to this
    // second request.
    s.setNickname("B");
    pending(nullptr);
    EXPECT_EQ(s.nickname(), "B");

    ASSERT_TRUE(s.saveSettingOptionsToDB());
    EXPECT_EQ(stored->value("PushNickname", ""), "B");
}

// Every log-in's session asks the service for the nickname once, the stored one too: the
// service's record may lack it (one set while logged out was only stored, the service forgot).
TEST_F(TLChatManagerSettingsTest, EachSessionAsksForTheNicknameOnce) {
    stored = Json{{"PushNickname", "A"}};
    auto s = make();
    s.loadSettingOptionsFromDB();
    s.setNickname("A");  // logged out: stored, no request
    EXPECT_TRUE(pushed.empty());
    for (int session = 1; session <= 2; ++session) {
        SCOPED_TRACE(session);
        loggedIn = true;
        // Clears the mark the previous pass left. Without it the second pass would send nothing,
        // and pushed would stay at one entry instead of two.
        s.sessionBegan();
        s.setNickname("A");
        s.setNickname("A");  // asked already: once
        // The name was loaded from the store and equals the one set, yet it is sent: being stored
        // does not count as asked.
        ASSERT_EQ(pushed.size(), size_t(session));
        pending(nullptr);
        s.setNickname("A");  // accepted in this session
        EXPECT_EQ(pushed.size(), size_t(session));
        loggedIn = false;
    }
}

// The switch works the same with no account logged in, as here, since it asks nothing of the
// environment.
TEST_F(TLChatManagerSettingsTest, DeliveryNotificationSwitch) {
    auto s = make();
    s.enableDeliveryNotification();
    EXPECT_TRUE(s.shouldSendDeliveryNotification());
    s.disableDeliveryNotification();
    EXPECT_FALSE(s.shouldSendDeliveryNotification());
    EXPECT_EQ(writes, 0);  // never stored
}

}  // namespace
