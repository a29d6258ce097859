/*
 * Exercises the feedback routes over HTTP against the fixture's server. One test follows two
 * users' conversations and checks order, times and separation; the other sends requests that must
 * be refused and checks that they leave nothing stored. The helpers open a new client for each
 * call, so what a later list() sees comes from the store and not from a connection.
 */
#include <gtest/gtest.h>

#include "devserver/TestServer.h"

namespace devserver::test {
namespace {

class FeedbackApi : public TestServer {
  protected:
    // Must be the key the seed names, or the sends below would get 404 instead of 200.
    const std::string key = "b3e9a1027c6d4f8e53ab17c2";
    std::string path(const std::string& k, const std::string& user) {
        return "/feedback/v1/" + k + "/" + user + "/messages";
    }
    Reply send(const std::string& k, const std::string& user, const std::string& body) {
        httplib::Client c(server_->webBase());
        return toReply(c.Post(path(k, user), body, "application/json"));
    }
    Reply list(const std::string& k, const std::string& user) {
        httplib::Client c(server_->webBase());
        return toReply(c.Get(path(k, user)));
    }
};

TEST_F(FeedbackApi, EachMessageIsKeptAndAnsweredInItsUsersConversation) {
    EXPECT_EQ(list(key, "100231").body, (Json{{"messages", Json::array()}}));
    auto r = send(key, "100231", R"({"content":"列表翻页太慢"})");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["message"]["content"], "列表翻页太慢");
    EXPECT_EQ(r.body["message"]["fromUser"], true);
    EXPECT_EQ(r.body["answer"]["fromUser"], false);
    EXPECT_FALSE(r.body["answer"]["content"].get<std::string>().empty());
    // Moves the server's clock, so the two messages lie 5 * 1000 = 5000 ms apart below without a
    // real wait.
    advanceSeconds(5);
    ASSERT_EQ(send(key, "100231", R"({"content":"second"})").status, 200);
    ASSERT_EQ(send(key, "100232", R"({"content":"other agent"})").status, 200);

    auto mine = list(key, "100231").body["messages"];
    // Two messages with an answer each; the two rows of user 100232 must not show up here.
    ASSERT_EQ(mine.size(), 4u);
    EXPECT_EQ(mine[0]["content"], "列表翻页太慢");
    EXPECT_EQ(mine[1]["content"], r.body["answer"]["content"]);
    EXPECT_EQ(mine[2]["content"], "second");
    EXPECT_EQ(mine[2]["time"].get<int64_t>() - mine[0]["time"].get<int64_t>(), 5000);
    EXPECT_EQ(list(key, "100232").body["messages"].size(), 2u);
}

TEST_F(FeedbackApi, RefusesUnknownKeysAndEmptyOrMalformedMessages) {
    // The key in capitals and the escaped slash fail the route's pattern; 5000 letters pass the
    // JSON checks but exceed the 4000 bytes allowed.
    struct Case {
        std::string key, user, body;
        int status;
    } cases[] = {
        {"000000000000000000000000", "100231", R"({"content":"x"})", 404},
        {"B3E9A1027C6D4F8E53AB17C2", "100231", R"({"content":"x"})", 404},
        {key, "a%2Fb", R"({"content":"x"})", 404},
        {key, "100231", R"({"content":"  \n"})", 400},
        {key, "100231", R"({"content":3})", 400},
        {key, "100231", R"(["x"])", 400},
        {key, "100231", "not json", 400},
        {key, "100231", R"({"content":")" + std::string(5000, 'a') + R"("})", 413},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(send(c.key, c.user, c.body).status, c.status) << c.key << " " << c.user << " "
                                                                << c.body.substr(0, 40);
    }
    EXPECT_EQ(list(key, "100231").body["messages"].size(), 0u);
    EXPECT_EQ(list("000000000000000000000000", "100231").status, 404);
}

}  // namespace
}  // namespace devserver::test
