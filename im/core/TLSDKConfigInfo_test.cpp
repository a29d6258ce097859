/*
 * Checks configuration loading end to end, through real files in a temporary home. The fixture
 * enciphers a property list into a resource bundle, writes the information dictionary beside it,
 * and constructs a configuration from both, so each test varies only one of the two inputs. Tests
 * without the fixture cover the number and flag readings, the property-list parser, and the
 * resource that ships with the library.
 */
#include "im/core/TLSDKConfigInfo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "im/core/TLEncryption.h"
#include "im/core/TLPropertyList.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The test framework builds a new fixture for each test, so the files under `home` start afresh
// every time. A test that never calls writeDefaults runs without the resource.
class TLSDKConfigInfoTest : public ::testing::Test {
  protected:
    fs::path root() const { return home.path() / "Resources"; }

    // The inverse of what loading does: write as a property list, then encipher. It must run
    // before load(), which reads the resource while constructing.
    void writeDefaults(const Json& defaults) {
        std::string xml = TLPropertyList::write(defaults);
        auto sealed = TLAES256Encrypt(TLBytes(xml.begin(), xml.end()));
        ASSERT_TRUE(sealed);
        fs::create_directories(root() / "Talvane.bundle");
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the bytes are on file before anything reads them.
        std::ofstream(root() / "Talvane.bundle/SDKConfig.plist", std::ios::binary)
            .write(reinterpret_cast<const char*>(sealed->data()),
                   static_cast<std::streamsize>(sealed->size()));
    }

    std::shared_ptr<TLSDKConfigInfo> load(const Json& info = Json::object()) {
        fs::create_directories(root());
        // Opening truncates the file, so a second load() in the same test sees only its own
        // dictionary.
        std::ofstream(root() / "Info.json") << info.dump();
        // May end with this function, because the configuration uses the bundle only while
        // constructing and keeps copies of the values.
        platform::foundation::Bundle bundle(root());
        return std::make_shared<TLSDKConfigInfo>(bundle);
    }

    // Leaves out some keys, HTTPS and the STUN address among them, so that tests can see what
    // absence yields. The console logger is on here so that its being switched off by an absent
    // entry shows.
    Json defaults() const {
        return {{"TALVANE_CHAT_DOMAIN", "chat.example"},
                {"TALVANE_GROUP_DOMAIN", "conference.chat.example"},
                {"TALVANE_CHAT_ADDRESS", "10.0.0.1"},
                {"TALVANE_CHAT_PORT", 5222},
                {"TALVANE_API_URL", "api.example:8080"},
                {"TALVANE_CANDIDATE_API_URL", "10.0.0.2:8080"},
                {"TALVANE_SDKVERSION", "2.1.0"},
                {"TALVANE_USING_SSL", true},
                {"TALVANE_ENABLE_CONSOLE_LOGGER", true},
                {"TALVANE_PING_INTERVAL_WIFI", 60},
                {"TALVANE_LOGIN_RESOURCE", "mobile"}};
    }

    platform::foundation::ScopedTemporaryHome home;
};

TEST_F(TLSDKConfigInfoTest, DefaultsComeFromTheEncipheredResource) {
    writeDefaults(defaults());
    auto config = load();
    EXPECT_TRUE(config->loadedDefaults());
    EXPECT_EQ(config->chatDomain(), "chat.example");
    EXPECT_EQ(config->chatHostPort(), 5222);
    EXPECT_EQ(config->sdkVersion(), "2.1.0");
    EXPECT_TRUE(config->usingSSL());
    // Absent from the defaults, so it reads false; the STUN address below is absent too, but being
    // a text it reads nullopt.
    EXPECT_FALSE(config->usingHttps());
    EXPECT_EQ(config->pingIntervalWIFI(), 60);
    EXPECT_EQ(config->stunAddress(), std::nullopt);
    EXPECT_EQ(config->apiWithoutPort(), "api.example:8080");
    EXPECT_EQ(config->candidateAPIUrlWithoutPort(), "10.0.0.2:8080");
    // Neither the app key nor the certificate name comes from the loading.
    EXPECT_EQ(config->appkey(), std::nullopt);
}

// One dictionary and the expectation it leads to, applied over the same defaults; `name`
// identifies the case in a failure.
struct OverrideCase {
    const char* name;
    Json info;
    std::function<void(const TLSDKConfigInfo&)> check;
};

TEST_F(TLSDKConfigInfoTest, InformationDictionaryOverridesFollowTheirKeysRules) {
    // The cases cover each rule at its edge: empty against non-empty text, a non-text entry for a
    // text key, text and number forms of ports and flags, an absent entry under Always, and a
    // present one under Never.
    const OverrideCase cases[] = {
        {"empty chat domain keeps the default",
         {{"TALVANE_CHAT_DOMAIN", ""}},
         [](auto& c) { EXPECT_EQ(c.chatDomain(), "chat.example"); }},
        {"non-text chat domain keeps the default",
         {{"TALVANE_CHAT_DOMAIN", 7}},
         [](auto& c) { EXPECT_EQ(c.chatDomain(), "chat.example"); }},
        {"chat address replaces",
         {{"TALVANE_CHAT_ADDRESS", "127.0.0.1"}},
         [](auto& c) { EXPECT_EQ(c.chatHost(), "127.0.0.1"); }},
        {"empty login resource replaces",
         {{"TALVANE_LOGIN_RESOURCE", ""}},
         [](auto& c) { EXPECT_EQ(c.loginResource(), ""); }},
        {"port as decimal text",
         {{"TALVANE_CHAT_PORT", "5223"}},
         [](auto& c) { EXPECT_EQ(c.chatHostPort(), 5223); }},
        {"port as number",
         {{"TALVANE_CHAT_PORT", 5224}},
         [](auto& c) { EXPECT_EQ(c.chatHostPort(), 5224); }},
        {"flag text y",
         {{"TALVANE_USING_HTTPS", "y"}},
         [](auto& c) { EXPECT_TRUE(c.usingHttps()); }},
        {"flag text n", {{"TALVANE_USING_SSL", "n"}}, [](auto& c) { EXPECT_FALSE(c.usingSSL()); }},
        {"flag text +0001",
         {{"TALVANE_ENABLE_IP_ACCESS", "+0001"}},
         [](auto& c) { EXPECT_TRUE(c.enableIPAccess()); }},
        {"flag number 0", {{"TALVANE_USING_SSL", 0}}, [](auto& c) { EXPECT_FALSE(c.usingSSL()); }},
        {"absent console switch turns it off", Json::object(),
         [](auto& c) { EXPECT_FALSE(c.enableConsoleLogger()); }},
        {"console switch on",
         {{"TALVANE_ENABLE_CONSOLE_LOGGER", "YES"}},
         [](auto& c) { EXPECT_TRUE(c.enableConsoleLogger()); }},
        {"version never from the dictionary",
         {{"TALVANE_SDKVERSION", "9.9"}},
         [](auto& c) { EXPECT_EQ(c.sdkVersion(), "2.1.0"); }},
        {"app key not read by the loading",
         {{"TALVANE_APPKEY", "org#app"}},
         [](auto& c) { EXPECT_EQ(c.appkey(), std::nullopt); }},
        {"api override is copied",
         {{"TALVANE_API_URL", "127.0.0.1:9000"}},
         [](auto& c) { EXPECT_EQ(c.apiWithoutPort(), "127.0.0.1:9000"); }},
    };
    // Written once for all cases, since loading only reads the resource.
    writeDefaults(defaults());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary pointer lives to the end of the statement, so the reference handed to the
        // check stays valid throughout it.
        c.check(*load(c.info));
    }
}

TEST_F(TLSDKConfigInfoTest, MissingResourceLeavesOnlyTheDictionarysEntries) {
    auto config = load({{"TALVANE_API_URL", "127.0.0.1:9000"}, {"TALVANE_CHAT_PORT", "5222"}});
    EXPECT_FALSE(config->loadedDefaults());
    // Has no dictionary route, so without the resource it must be absent.
    EXPECT_EQ(config->sdkVersion(), std::nullopt);
    EXPECT_EQ(config->chatDomain(), std::nullopt);
    EXPECT_EQ(config->chatHostPort(), 5222);
    EXPECT_EQ(config->apiWithoutPort(), "127.0.0.1:9000");
}

// Text that was never enciphered must fail quietly and still let the dictionary's entries through.
TEST_F(TLSDKConfigInfoTest, ResourceThatDoesNotDecipherCountsAsMissing) {
    fs::create_directories(root() / "Talvane.bundle");
    std::ofstream(root() / "Talvane.bundle/SDKConfig.plist") << "not enciphered at all";
    auto config = load({{"TALVANE_CHAT_DOMAIN", "d"}});
    EXPECT_FALSE(config->loadedDefaults());
    EXPECT_EQ(config->chatDomain(), "d");
}

TEST_F(TLSDKConfigInfoTest, StaleDecipheredCopyIsReplacedAndNoneRemains) {
    writeDefaults(defaults());
    const fs::path copy = platform::foundation::temporaryDir() / "sdkconfig_decrypted.plist";
    // Stands for a copy left by an interrupted run. If loading read it, the chat domain would come
    // out as "stale".
    std::ofstream(copy) << TLPropertyList::write(Json{{"TALVANE_CHAT_DOMAIN", "stale"}});
    auto config = load();
    EXPECT_EQ(config->chatDomain(), "chat.example");
    EXPECT_FALSE(fs::exists(copy));
}

TEST_F(TLSDKConfigInfoTest, SetApiLeavesTheCopyTakenAtLoading) {
    writeDefaults(defaults());
    auto config = load();
    config->setApi("other:1");
    EXPECT_EQ(config->api(), "other:1");
    EXPECT_EQ(config->apiWithoutPort(), "api.example:8080");
}

TEST(TLSDKConfigValues, TextsReadAsNumbersAndFlags) {
    // One entry with both of its readings, since the two functions can disagree on the same text:
    // "y" is 0 as a number but true as a flag.
    struct Case {
        Json entry;
        int64_t integer;
        bool flag;
    };
    // "-09" shows that a leading zero does not mean octal, and "000" that zeros alone are false.
    // Json() is null, which reads as 0 and false.
    const Case cases[] = {
        {"42", 42, true},  {" -7x", -7, true}, {"+0001", 1, true}, {"0", 0, false},
        {"y", 0, true},    {"N", 0, false},    {"true", 0, true},  {"  Yes", 0, true},
        {"-09", -9, true}, {"", 0, false},     {true, 1, true},    {false, 0, false},
        {3, 3, true},      {2.9, 2, true},     {Json(), 0, false}, {"000", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.dump());
        EXPECT_EQ(TLSDKConfigInfo::integerValue(c.entry), c.integer);
        EXPECT_EQ(TLSDKConfigInfo::boolValue(c.entry), c.flag);
    }
}

TEST(TLPropertyListTest, RoundTripsAndRejectsMalformedText) {
    // The braces follow the JSON library's rule: a list made up only of pairs that start with a
    // text becomes an object, so "nested" is an object while {1, "two"} stays an array. The text
    // value holds characters that XML must escape.
    Json value = {
        {"text", "a < b & c"},   {"n", -3}, {"r", 1.5}, {"yes", true}, {"list", {1, "two"}},
        {"nested", {{"k", "v"}}}};
    EXPECT_EQ(TLPropertyList::parse(TLPropertyList::write(value)), value);
    // A key without a value is malformed, as are a foreign root element, an integer with trailing
    // letters and empty input. The parser is thus stricter than integerValue, which would read
    // "1x" as 1.
    EXPECT_EQ(TLPropertyList::parse("<plist><dict><key>a</key></dict></plist>"), std::nullopt);
    EXPECT_EQ(TLPropertyList::parse("<other/>"), std::nullopt);
    EXPECT_EQ(TLPropertyList::parse("<plist><integer>1x</integer></plist>"), std::nullopt);
    EXPECT_EQ(TLPropertyList::parse(""), std::nullopt);
}

}  // namespace

namespace {

// Uses the real resource in place of a generated one, so a cipher or format change that leaves the
// shipped file behind fails here.
TEST(TLSDKConfigResource, ShippedDefaultsDecipherToTheSource) {
    platform::foundation::ScopedTemporaryHome home;
    platform::foundation::Bundle bundle(IM_CORE_RESOURCES);
    TLSDKConfigInfo config(bundle);
    EXPECT_TRUE(config.loadedDefaults());
    EXPECT_EQ(config.chatHostPort(), 5222);
    // A strong sign that the defaults were parsed, because the version can't come from the
    // dictionary.
    EXPECT_TRUE(config.sdkVersion().has_value());
}

}  // namespace
