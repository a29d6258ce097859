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
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"

namespace {

// With the devstack's messaging settings the client is made before the window: that reads
// nothing from the store, whose queue may be busy for seconds bringing an older file up to date.
// The store's queue is held here; if making the client waited for it, a watchdog frees it after
// 10 s and the test fails instead of hanging.
TEST(RealMessagingClientStart, MakingItWithThePrivateServersSettingsWaitsForNoStore) {
    platform::foundation::ScopedTemporaryHome home;
    const auto services = home.path() / "stack" / "services.json";
    std::filesystem::create_directories(services.parent_path());
    std::ofstream(services) << R"({"messaging": {"appKey": "org#app", "api": "http://127.0.0.1:9"}})";
    AgentSettings::setServicesFile(services);

    std::promise<void> busy, free;
    auto freed = free.get_future().share();
    TLDBManager::sharedInstance()->queue().async([&, freed] {
        busy.set_value();
        freed.wait();
    });
    busy.get_future().wait();
    std::atomic<bool> made{false}, blocked{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 1000 && !made.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (made.load()) return;
        blocked = true;
        free.set_value();
    });
    RealMessagingClient client;
    made = true;
    watchdog.join();
    if (!blocked) free.set_value();
    EXPECT_FALSE(blocked.load());
    EXPECT_FALSE(AgentSettings::messagingSettings().empty());
    AgentSettings::resetServicesFile();
    platform::foundation::Bundle::main().setInfoOverridesFile(std::nullopt);
}

}  // namespace
