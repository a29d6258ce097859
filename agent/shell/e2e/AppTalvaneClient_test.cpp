// The shell's listeners on the real chat manager: callbacks arrive on the listener's queue in
// the shell's form, and stop once the listener is removed or its handle dropped.
#include <gtest/gtest.h>

#include "agent/shell/TalvaneClient.h"
#include "im/chat/TLChatManager.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Paths.h"

namespace {

using Json = nlohmann::ordered_json;

class AppTalvaneClientTest : public ::testing::Test {
  protected:
    // Raises the callbacks a login failure and a disconnection raise.
    static void raise() {
        auto& delegates = *TLChatManager::sharedInstance()->delegates();
        delegates.invoke([](TLChatManagerDelegate& d) {
            d.didLoginWithInfo(std::nullopt, TLError::errorWithCode(1, "refused"));
        });
        delegates.invoke([](TLChatManagerDelegate& d) {
            d.didConnectionStateChanged(TLConnectionDisconnected);
        });
        delegates.invoke([](TLChatManagerDelegate& d) { d.didUnreadMessagesCountChanged(); });
    }
    agent::talvane::Events recorder() {
        agent::talvane::Events e;
        e.didLogin = [this](const Json& info, const TLErrorPtr& error) {
            calls.push_back("login " + info.dump() + " " + (error ? error->description() : ""));
            onMain.push_back(platform::dispatch::isMainThread());
        };
        e.connectionStateChanged = [this](int state) {
            calls.push_back("state " + std::to_string(state));
        };
        e.unreadMessagesCountChanged = [this] { calls.push_back("unread"); };
        return e;
    }

    platform::foundation::ScopedTemporaryHome home_;
    platform::dispatch::ScopedVirtualClock clock_;
    std::vector<std::string> calls;
    std::vector<bool> onMain;
};

TEST_F(AppTalvaneClientTest, ListenersHearTheChatManagerUntilRemoved) {
    agent::talvane::start();
    auto handle = agent::talvane::addListener(recorder(), platform::dispatch::Queue::main());
    raise();
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(calls, (std::vector<std::string>{"login {} refused", "state 1", "unread"}));
    EXPECT_EQ(onMain, std::vector<bool>{true});

    calls.clear();
    agent::talvane::removeListener(handle);
    raise();
    platform::dispatch::drainMainQueue();
    EXPECT_TRUE(calls.empty());

    // Dropping the handle unregisters as well.
    handle = agent::talvane::addListener(recorder(), platform::dispatch::Queue::main());
    handle.reset();
    raise();
    platform::dispatch::drainMainQueue();
    EXPECT_TRUE(calls.empty());
}

}  // namespace
