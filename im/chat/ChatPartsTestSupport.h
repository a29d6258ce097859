/*
 * Each test gets process-wide state of its own: SetUp makes a fresh temporary home, fills the
 * shared info center with a configuration and the login name "me", and empties the message pool,
 * while TearDown clears pool, name provider and login data again. A derived fixture with its own
 * SetUp or TearDown has to call these.
 */
#pragma once
// Test fixture for the chat manager's parts: a temporary home, a configuration with a known
// application key and domains, and a logged-in user "me".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "im/core/TLSDKInfoCenter.h"
#include "im/store/TLMessage.h"
#include "im/store/TLMessagePool.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"

class ChatPartsTest : public ::testing::Test {
  protected:
    static constexpr const char* kAppkey = "org#app";
    static constexpr const char* kChatDomain = "chat.example";
    static constexpr const char* kGroupDomain = "conf.example";
    static constexpr const char* kMe = "me";

    void SetUp() override {
        home_.emplace();
        const auto res = home_->path() / "res";
        std::filesystem::create_directories(res);
        // An empty object is enough here, since the key and both domains come from the setters
        // below.
        std::ofstream(res / "Info.json") << "{}";
        platform::foundation::Bundle bundle(res);
        auto config = std::make_shared<TLSDKConfigInfo>(bundle);
        config->setAppkey(std::string(kAppkey));
        config->setChatDomain(std::string(kChatDomain));
        config->setGroupDomain(std::string(kGroupDomain));
        TLSDKInfoCenter::sharedInstance().setConfigInfoForTesting(config);
        TLSDKInfoCenter::sharedInstance().loginInfo().replaceAll({{"username", kMe}});
        TLMessage::setLoginUserNameProvider([] { return std::string(kMe); });
        TLMessagePool::clearPool();
    }
    void TearDown() override {
        TLMessagePool::clearPool();
        TLMessage::setLoginUserNameProvider(nullptr);
        TLSDKInfoCenter::sharedInstance().loginInfo().removeAll();
        home_.reset();
    }

    // Optional so that the home starts in SetUp and goes as TearDown's last step, after the shared
    // state is cleared.
    std::optional<platform::foundation::ScopedTemporaryHome> home_;
};
