#include <gtest/gtest.h>

#include "devserver/TestServer.h"

namespace devserver::test {
namespace {

class DevstackApi : public TestServer {
  protected:
    Reply publish(const std::string& id) {
        httplib::Client c(server_->webBase());
        return toReply(c.Post("/devstack/v1/requirements/" + id + "/publish", "", "text/plain"));
    }
};

// A requirement published again is dated now: the customer's requirement list shows that time
// and puts it first, as the lead pushed right after it is dated on its arrival.
TEST_F(DevstackApi, APublishedRequirementIsDatedNowInItsCustomersList) {
    const auto headers = cookie("100231", login("100231", "123456"));
    const Fields fields{{"workerNo", "100231"}, {"cuTlId", "fcwtl13813800100"}};
    auto before = agentPost("/agent/v2/queryCustomerRequiere", fields, headers);
    ASSERT_GE(before.body["datas"].size(), 2u) << before.raw;
    const std::string last = before.body["datas"].back()["id"];
    ASSERT_NE(before.body["datas"][0]["id"], last);

    auto r = publish(last);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["createTime"], nowMs_.load());
    auto after = agentPost("/agent/v2/queryCustomerRequiere", fields, headers);
    EXPECT_EQ(after.body["datas"][0]["id"], last);
    EXPECT_EQ(after.body["datas"][0]["createTime"], nowMs_.load());

    EXPECT_EQ(publish("999999").status, 404);
    EXPECT_EQ(publish("5001x").status, 404);
}

}  // namespace
}  // namespace devserver::test
