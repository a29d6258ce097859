/*
 * Checks the mapping between application names and messaging addresses in both directions, and the
 * joining and splitting of a group id with a nickname. Going out, a name gains the "org#app_"
 * prefix and a host that differs between users and rooms. Coming back, both pieces are cut out and
 * whatever else the text held is kept.
 */
#include "im/core/TLUsernameConverter.h"

#include "im/chat/ChatPartsTestSupport.h"
#include "im/chat/TLAnonymousHelper.h"

namespace {

using TLUsernameConverterTest = ChatPartsTest;

TEST_F(TLUsernameConverterTest, UserAddressesBothWays) {
    TLUsernameConverter c;
    EXPECT_EQ(c.username2Key("Alice", nullptr), "org#app_Alice@chat.example");
    EXPECT_EQ(c.username2Key("", nullptr), "");
    // The name "bot" skips the prefix-and-host pattern and maps to one fixed address, which the
    // next check turns back.
    EXPECT_EQ(c.username2Key("bot", nullptr), TLUsernameConverter::kEchoRobotAddress);
    EXPECT_EQ(c.key2Username(TLUsernameConverter::kEchoRobotAddress, nullptr), "bot");

    // In the fourth row "@chat.example" is cut from the middle, so "a" and "b" close up into "ab".
    const std::pair<const char*, const char*> back[] = {
        {"org#app_alice@chat.example", "alice"},
        {"ORG#APP_alice@CHAT.Example", "alice"},              // any letter case
        {"org#app_alice@chat.example/phone", "alice/phone"},  // the resource survives
        {"a@chat.exampleb", "ab"},                            // also inside the text
        {"alice", "alice"},
        {"", ""},
    };
    for (const auto& [key, name] : back) EXPECT_EQ(c.key2Username(key, nullptr), name) << key;
}

TEST_F(TLUsernameConverterTest, RoomAddressesBothWays) {
    TLUsernameConverter c;
    EXPECT_EQ(c.groupId2Key("g1", nullptr), "org#app_g1@conf.example");
    EXPECT_EQ(c.groupId2Key("", nullptr), "");
    EXPECT_EQ(c.groupId2Key("g1", "nick", nullptr), "org#app_g1@conf.example/nick");
    // If either part is empty the whole address is empty, so no address ends in a bare slash or
    // lacks its room.
    EXPECT_EQ(c.groupId2Key("g1", "", nullptr), "");
    EXPECT_EQ(c.groupId2Key("", "nick", nullptr), "");
    EXPECT_EQ(c.key2GroupId("Org#App_g1@Conf.Example", nullptr), "g1");
    EXPECT_EQ(c.key2GroupId("org#app_g1@conf.example/nick", nullptr), "g1/nick");
    EXPECT_EQ(c.key2GroupId("", nullptr), "");
}

TEST(TLAnonymousHelperTest, ChatterNamesBothWays) {
    EXPECT_EQ(TLAnonymousHelper::generateChatterWithGroupID("g1", "nick"), "g1__nick");

    struct Case {
        std::optional<std::string> chatter;
        std::optional<std::string> groupId;
        std::string nick;
    };
    const Case cases[] = {
        {"g1__nick", "g1", "nick"}, {"g1__ni__ck", "g1", "nick"},  // further separators are dropped
        {"g1", "g1", ""},           {"g1__", "g1", ""},           {std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // Both outputs start as "unset", so a row expecting no group id or an empty nick passes
        // only when the parser really writes to them.
        std::optional<std::string> groupId = "unset";
        std::string nick = "unset";
        TLAnonymousHelper::parseAnonymousChatter(c.chatter, &groupId, &nick);
        EXPECT_EQ(groupId, c.groupId) << c.chatter.value_or("(none)");
        EXPECT_EQ(nick, c.nick) << c.chatter.value_or("(none)");
    }
    std::string nick;
    TLAnonymousHelper::parseAnonymousChatter("g__n", nullptr, &nick);  // group id not asked for
    EXPECT_EQ(nick, "n");
}

}  // namespace
