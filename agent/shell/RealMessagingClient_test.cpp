// The real messaging client, made as the application makes it at start-up.
#include "agent/shell/RealMessagingClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "agent/shell/AgentSettings.h"
#include "im/store/TLDBManager.h"
#include "platform/dispatch/testing/QueueHeld.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"

namespace {

// With the devstack's messaging settings the client is made before the window: that reads
// nothing from the store, whose queue may be busy for seconds bringing an older file up to date.
// The store's queue is held here: making the client must return without it (a wait for it
// would hang, and the test runner names the test).
TEST(RealMessagingClientStart, MakingItWithThePrivateServersSettingsWaitsForNoStore) {
    platform::foundation::ScopedTemporaryHome home;
    const auto services = home.path() / "stack" / "services.json";
    std::filesystem::create_directories(services.parent_path());
    std::ofstream(services) << R"({"messaging": {"appKey": "org#app", "api": "http://127.0.0.1:9"}})";
    AgentSettings::setServicesFile(services);

    platform::dispatch::testing::QueueHeld store(TLDBManager::sharedInstance()->queue());
    RealMessagingClient client;
    store.release();
    EXPECT_FALSE(AgentSettings::messagingSettings().empty());
    AgentSettings::resetServicesFile();
    platform::foundation::Bundle::main().setInfoOverridesFile(std::nullopt);
}

}  // namespace
