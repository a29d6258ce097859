// A program that loads the HTTP module itself (as the application does after its first screen):
// requests asked before then still work, and libcurl's global set-up still runs on the main
// thread only.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/dispatch/Queue.h"
#include "platform/net/HttpClient.h"
#include "platform/net/HttpModule.h"
#include "tests/support/http/TestHttpServer.h"
#include "tests/support/process/OwnProcess.h"

extern "C" const bool hb_http_module_after_first_screen = true;

namespace platform::net {
namespace {

class HttpModuleDeferredTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each case is about the first load in a process.
        HB_RUN_IN_OWN_PROCESS();
        ASSERT_FALSE(isHttpModuleLoaded());
        server_.get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("hello", "text/plain");
        });
        server_.start();
    }
    testsupport::TestHttpServer server_;
};

TEST_F(HttpModuleDeferredTest, AWorkersFirstRequestHasTheMainThreadLoadTheModule) {
    std::atomic<bool> done{false};
    HttpResponse response;
    std::thread worker([&] {
        response = HttpClient::perform(HttpRequest(HttpMethod::Get, server_.url("/hello")));
        done = true;
    });
    // The worker waits on the main queue, which has not run yet: nothing is loaded meanwhile.
    while (dispatch::Queue::main().pending() == 0) std::this_thread::yield();
    EXPECT_FALSE(isHttpModuleLoaded());
    EXPECT_FALSE(done.load());
    EXPECT_TRUE(dispatch::runMainQueueUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(isHttpModuleLoaded());
    EXPECT_EQ(response.status, 200) << response.error;
    EXPECT_EQ(response.body, "hello");
    // The image loader's download goes through the same module.
    std::vector<uint8_t> body;
    std::string error;
    std::thread([&] { fetchURL(server_.url("/hello"), 10, 1 << 20, &body, &error); }).join();
    EXPECT_EQ(std::string(body.begin(), body.end()), "hello") << error;
}

TEST_F(HttpModuleDeferredTest, AnAsynchronousRequestFromTheMainThreadWaitsForTheLoad) {
    std::optional<HttpResponse> response;
    HttpClient::performAsync(
        HttpRequest(HttpMethod::Get, server_.url("/hello")),
        [&](const HttpResponse& r) { response = r; }, dispatch::Queue::main());
    dispatch::drainMainQueue();
    EXPECT_FALSE(isHttpModuleLoaded());
    EXPECT_EQ(server_.requestCount(), 0u);
    loadHttpModule();
    ASSERT_TRUE(isHttpModuleLoaded());
    EXPECT_TRUE(dispatch::runMainQueueUntil([&] { return response.has_value(); }));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200) << response->error;
    EXPECT_EQ(response->body, "hello");
}

TEST_F(HttpModuleDeferredTest, ASynchronousRequestOnTheMainThreadLoadsTheModuleAtOnce) {
    auto r = HttpClient::perform(HttpRequest(HttpMethod::Get, server_.url("/hello")));
    EXPECT_TRUE(isHttpModuleLoaded());
    EXPECT_EQ(r.status, 200) << r.error;
}

}  // namespace
}  // namespace platform::net
