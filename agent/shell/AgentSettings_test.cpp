/*
 * Checks where AgentSettings finds its addresses, keys and messaging entries, and which source
 * wins when several name the same one. Each test writes small JSON files under a temporary home,
 * points the services file, the bundle's overrides or the environment at them, and reads the
 * answers back. Those three are state of the whole process, so the fixture undoes them after each
 * test. The last test goes furthest: it merges the sources, installs the result as a file and then
 * repeats the installation with file writes blocked.
 */
#include "agent/shell/AgentSettings.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"

namespace {

// While alive, no file of this process can grow (a full disk, even for root): writes fail.
class NoFileWrites {
  public:
    NoFileWrites() {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // The signal has to be ignored before the limit drops: the default action of SIGXFSZ ends
        // the process, while an ignored one lets the write return an error.
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit none = saved_;
        // Only the soft limit goes to zero. The hard limit stays as it was, so the destructor may
        // raise the soft one again without privileges.
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &none);
    }
    ~NoFileWrites() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

  private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

class AgentSettingsTest : public ::testing::Test {
  protected:
    // Without these resets a later test in the same process would read this one's files, which lie
    // in a home that is gone by then.
    void TearDown() override {
        AgentSettings::resetServicesFile();
        platform::foundation::Bundle::main().setInfoOverridesFile(std::nullopt);
        unsetenv("HARBEK_DEVSTACK_DIR");
    }
    std::filesystem::path write(const std::string& name, const nlohmann::ordered_json& j) {
        auto file = home_.path() / name;
        std::filesystem::create_directories(file.parent_path());
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before its path is handed back.
        std::ofstream(file) << j.dump();
        return file;
    }
    platform::foundation::ScopedTemporaryHome home_;
};

TEST_F(AgentSettingsTest, AddressesComeFromSettingsThenDevstackThenLocalhost) {
    // An explicit nullopt means no devstack at all, which leaves the built-in localhost addresses.
    AgentSettings::setServicesFile(std::nullopt);
    EXPECT_EQ(AgentSettings::agentServer(), "http://127.0.0.1:8081");
    EXPECT_EQ(AgentSettings::imageServer(), "http://127.0.0.1:8082");

    AgentSettings::setServicesFile(
        write("stack/services.json", {{"agentServer", "http://127.0.0.1:4711/"},
                                      {"imageServer", "http://127.0.0.1:4712"},
                                      {"downloadPage", "http://127.0.0.1:4713/m.htm"}}));
    EXPECT_EQ(AgentSettings::agentServer(), "http://127.0.0.1:4711");  // no trailing "/"
    EXPECT_EQ(AgentSettings::imageServer(), "http://127.0.0.1:4712");
    EXPECT_EQ(AgentSettings::downloadPage(), "http://127.0.0.1:4713/m.htm");
    EXPECT_EQ(AgentSettings::updateServer(), "http://127.0.0.1:8083");  // absent there

    // The override names the agent server only. The image server still comes from services.json,
    // so the sources are weighed entry by entry and not file by file.
    platform::foundation::Bundle::main().setInfoOverridesFile(
        write("settings.json", {{"AgentServer", "https://agent.example.test"}}));
    EXPECT_EQ(AgentSettings::agentServer(), "https://agent.example.test");
    EXPECT_EQ(AgentSettings::imageServer(), "http://127.0.0.1:4712");
}

TEST_F(AgentSettingsTest, DevstackFolderFromTheEnvironment) {
    write("ds/services.json", {{"agentServer", "http://127.0.0.1:5000"}});
    setenv("HARBEK_DEVSTACK_DIR", (home_.path() / "ds").c_str(), 1);
    EXPECT_EQ(AgentSettings::servicesFile(), home_.path() / "ds" / "services.json");
    EXPECT_EQ(AgentSettings::agentServer(), "http://127.0.0.1:5000");
    // A named folder without the file means no devstack, not a search elsewhere.
    setenv("HARBEK_DEVSTACK_DIR", (home_.path() / "none").c_str(), 1);
    EXPECT_FALSE(AgentSettings::servicesFile());
}

TEST_F(AgentSettingsTest, KeysLiveInTheSettingsResource) {
    EXPECT_EQ(AgentSettings::text("TALVANE_APPKEY", ""), "pelor#ducat");
    EXPECT_EQ(AgentSettings::text("UsageStatisticsAppId", ""), "e4c81d07b3");
    EXPECT_EQ(AgentSettings::text("MissingKey", "fallback"), "fallback");
    EXPECT_FALSE(AgentSettings::appVersion().empty());
}

TEST_F(AgentSettingsTest, MessagingSettingsComeFromTheDevstackUnderTheSettingsResource) {
    AgentSettings::setServicesFile(std::nullopt);
    EXPECT_TRUE(AgentSettings::devstackMessagingSettings().empty());
    EXPECT_TRUE(AgentSettings::installMessagingSettings().empty());

    // This file lies beside services.json and is found through that file's folder; only its
    // messaging entries may pass.
    write("stack/settings.json", {{"TALVANE_CHAT_PORT", 41000},
                                  {"TALVANE_CHAT_CA_FILE", "/ca.pem"},
                                  {"TALVANE_USING_SSL", true},
                                  {"NotForTheClient", "x"}});
    AgentSettings::setServicesFile(
        write("stack/services.json", {{"messaging",
                                       {{"api", "127.0.0.1:4714"},
                                        {"rest", "http://127.0.0.1:4714/pelor/ducat/"},
                                        {"appKey", "other#key"}}}}));
    const auto devstack = AgentSettings::devstackMessagingSettings();
    // An ordered_json compares its members in order, so the sequence here counts as well.
    // TALVANE_USING_HTTPS appears although neither file names it.
    EXPECT_EQ(devstack, (nlohmann::ordered_json{{"TALVANE_CHAT_PORT", 41000},
                                                {"TALVANE_CHAT_CA_FILE", "/ca.pem"},
                                                {"TALVANE_USING_SSL", true},
                                                {"TALVANE_APPKEY", "other#key"},
                                                {"TALVANE_API_URL", "127.0.0.1:4714"},
                                                {"TALVANE_USING_HTTPS", false}}));
    // The settings resource's own entries win.
    platform::foundation::Bundle::main().setInfoOverridesFile(
        write("overrides.json", {{"TALVANE_CHAT_PORT", 5222}}));
    const auto merged = AgentSettings::messagingSettings();
    // Both sources have an app key and a port, and the resource's are taken: 5222, not 41000. The
    // API address is only in the devstack and so comes through.
    EXPECT_EQ(merged["TALVANE_APPKEY"], "pelor#ducat");
    EXPECT_EQ(merged["TALVANE_CHAT_PORT"], 5222);
    EXPECT_EQ(merged["TALVANE_API_URL"], "127.0.0.1:4714");
    EXPECT_FALSE(merged.contains("NotForTheClient"));

    // Installed, the devstack fills only what the resource lacks; the rest stays readable. The
    // copy holds the messaging password: the owner's alone.
    EXPECT_EQ(AgentSettings::installMessagingSettings(), devstack);
    const auto copy = platform::foundation::libraryDir() / "MessagingSettings.json";
    // The mask drops the file type's and special bits' influence, leaving an exact comparison with
    // mode 0600.
    EXPECT_EQ(std::filesystem::status(copy).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto& bundle = platform::foundation::Bundle::main();
    EXPECT_EQ(bundle.objectForInfoDictionaryKey("TALVANE_CHAT_PORT"), 5222);
    EXPECT_EQ(bundle.objectForInfoDictionaryKey("TALVANE_CHAT_CA_FILE"), "/ca.pem");
    EXPECT_EQ(bundle.objectForInfoDictionaryKey("TALVANE_APPKEY"), "pelor#ducat");
    EXPECT_EQ(AgentSettings::text("UsageStatisticsAppId", ""), "e4c81d07b3");

    // The next start, on a disk that takes no more writes: the copy already there is used.
    bundle.setInfoOverridesFile(home_.path() / "overrides.json");
    {
        // The inner block ends the write ban before the remaining checks and the clean-up run.
        NoFileWrites full;
        EXPECT_EQ(AgentSettings::installMessagingSettings(), devstack);
    }
    // Only the devstack has this entry, so finding it shows that the earlier copy is in use again.
    EXPECT_EQ(bundle.objectForInfoDictionaryKey("TALVANE_CHAT_CA_FILE"), "/ca.pem");
    EXPECT_EQ(bundle.objectForInfoDictionaryKey("TALVANE_CHAT_PORT"), 5222);
}

}  // namespace
