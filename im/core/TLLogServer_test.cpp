/*
 * Checks three parts of logging: that redaction removes credentials and leaves plain lines alone,
 * that start() picks its outputs from the configuration and its files roll by day, and that
 * zipFile() writes a readable archive. The server tests share a fixture that puts the home folder
 * in a temporary place. There useConfig() has to run before start(), because start() reads the
 * configuration at that moment. The zip test reads its result back with minizip, not with the code
 * under test.
 */
#include "im/core/TLLogServer.h"

#include <gtest/gtest.h>

#include <unzip.h>

#include <fstream>
#include <sstream>

#include "im/core/TLLogRedactor.h"
#include "im/core/TLSDKInfoCenter.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

TEST(TLLogRedactorTest, SecretsNeverSurviveAndOtherTextDoes) {
    struct Case {
        std::string line;
        std::string secret;
    };
    // Each secret is the part of the line that must vanish. In the escaped-quote case it sits
    // after the first \" of the value, so a match that ended at that quote would leave it behind.
    const Case cases[] = {
        {R"(body {"grant_type":"password","username":"u1","password":"hunter2"})", "hunter2"},
        {R"(reply {"access_token": "tok-123abc", "expires_in": 60})", "tok-123abc"},
        {R"({"password":"with \"quote\" inside"})", "quote"},
        {"Authorization: Bearer abc.def-ghi", "abc.def-ghi"},
        {"header authorization=Basic dXNlcjpwYXNz", "dXNlcjpwYXNz"},
        {"sent Bearer eyJhbGciOi.x", "eyJhbGciOi"},
        {"form username=u&password=p%40ss&x=1", "p%40ss"},
        {"token: 0123456789abcdef", "0123456789abcdef"},
        {"GET http://h/agent/v2/info?workerNo=7&loginToken=lt-4711 -> 200", "lt-4711"},
        {R"(reply {"code":0,"serverToken":"st-0815","user":"u"})", "st-0815"},
        {R"({"thumb_secret":"ts-9f8e","secret":"s-1"})", "ts-9f8e"},
        {R"(<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>AHUxAHB3</auth>)",
         "AHUxAHB3"},
        {R"(<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>Yz1iaXdz</response>)", "Yz1iaXdz"},
        {R"(<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>dj1ybUY5</success>)", "dj1ybUY5"},
        {R"(<query xmlns='jabber:iq:register'><username>u</username><password>pw9</password>)",
         "pw9"},
    };
    for (const auto& c : cases) {
        std::string out = TLLogRedactor::redact(c.line);
        EXPECT_EQ(out.find(c.secret), std::string::npos) << c.line << " -> " << out;
        // The marker must be there too, so a redactor that merely dropped the whole line would
        // fail.
        EXPECT_NE(out.find(TLLogRedactor::kRedacted), std::string::npos) << out;
    }
    // Near misses: "token" as the end of a URL path and "basic" as an ordinary word carry no
    // credential, so both lines must come back unchanged.
    const std::string plain = R"(POST http://h/org/app/token -> 200 {"username":"u1"})";
    EXPECT_EQ(TLLogRedactor::redact(plain), plain);
    EXPECT_EQ(TLLogRedactor::redact("basic settings loaded"), "basic settings loaded");
}

class TLLogServerTest : public ::testing::Test {
  protected:
    // Writes `info` as the bundle's Info.json and makes it the configuration the next start()
    // reads. The unnamed ofstream is closed at the end of its statement, so the file is complete
    // before the bundle is opened.
    void useConfig(const Json& info) {
        fs::create_directories(home.path() / "res");
        std::ofstream(home.path() / "res/Info.json") << info.dump();
        platform::foundation::Bundle bundle(home.path() / "res");
        TLSDKInfoCenter::sharedInstance().setConfigInfoForTesting(
            std::make_shared<TLSDKConfigInfo>(bundle));
    }
    // Runs before the fixture's members are destroyed, so the default output has left the
    // temporary home by the time that folder goes.
    void TearDown() override {
        platform::foundation::setDefaultSinks({platform::foundation::consoleSink()});
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    platform::foundation::ScopedTemporaryHome home;
};

TEST_F(TLLogServerTest, ConsoleSwitchDecidesTheConsoleLoggers) {
    useConfig(Json::object());
    TLLogServer::sharedInstance().start();
    // An empty configuration leaves the console switch off, so the file logger is the one output.
    ASSERT_EQ(TLLogServer::sharedInstance().loggers().size(), 1u);
    EXPECT_EQ(TLLogServer::sharedInstance().loggers()[0],
              TLLogServer::sharedInstance().fileLogger());

    useConfig({{"TALVANE_ENABLE_CONSOLE_LOGGER", true}});
    TLLogServer::sharedInstance().start();
    // A second start() replaces the list instead of adding to it: syslog, console and a new file
    // logger make 3, not 4.
    EXPECT_EQ(TLLogServer::sharedInstance().loggers().size(), 3u);
    EXPECT_EQ(TLLogServer::logDirectory(), home.path() / "Library/TalvaneLog");
}

TEST_F(TLLogServerTest, FilesRollDailyKeepThreeAndHoldNoSecrets) {
    // Lets the days pass by moving the clock, without waiting.
    platform::dispatch::ScopedVirtualClock clock;
    useConfig(Json::object());
    TLLogServer::sharedInstance().start();
    auto log = platform::foundation::logger("talvane.test");
    for (int day = 0; day < 5; ++day) {
        // For day 3 the raw text is "day 3 password=secret3". The day number has to survive so
        // that the checks below can tell the files apart, while "secret" must not.
        log->info("day {} password=secret{}", day, day);
        clock->advance(std::chrono::hours(24));
    }
    // The loop has advanced the clock five times, so this line falls on a sixth day. Of six daily
    // files the newest three stay: this one, day 4 and day 3.
    log->info("last line");
    auto files = TLLogServer::sharedInstance().fileLogger()->logFiles();
    ASSERT_EQ(files.size(), 3u);
    // logFiles() lists the newest file first.
    EXPECT_NE(read(files[0]).find("last line"), std::string::npos);
    EXPECT_NE(read(files[1]).find("day 4"), std::string::npos);
    for (const auto& f : files) {
        EXPECT_EQ(f.parent_path(), home.path() / "Library/TalvaneLog");
        EXPECT_EQ(read(f).find("secret"), std::string::npos) << f;
    }
}

// Reads the one entry of a zip archive back: its name and its bytes.
std::optional<std::pair<std::string, std::string>> readSingleEntry(const fs::path& zip) {
    unzFile archive = unzOpen64(zip.c_str());
    if (archive == nullptr) return std::nullopt;
    std::optional<std::pair<std::string, std::string>> out;
    char name[256] = {};
    unz_file_info64 info{};
    if (unzGoToFirstFile(archive) == UNZ_OK &&
        unzGetCurrentFileInfo64(archive, &info, name, sizeof name, nullptr, 0, nullptr, 0) ==
            UNZ_OK &&
        unzOpenCurrentFile(archive) == UNZ_OK) {
        std::string data(info.uncompressed_size, '\0');
        const int n = unzReadCurrentFile(archive, data.data(), static_cast<unsigned>(data.size()));
        // Closing an entry that was read to its end also checks its CRC. The end-of-list answer
        // then proves that the archive has no second entry.
        if (unzCloseCurrentFile(archive) == UNZ_OK && n == static_cast<int>(data.size()) &&
            unzGoToNextFile(archive) == UNZ_END_OF_LIST_OF_FILE) {
            out.emplace(name, std::move(data));
        }
    }
    // Reached whether or not the entry could be read, so an opened archive is closed on each path.
    unzClose(archive);
    return out;
}

TEST(TLLogServerZip, ArchiveHoldsTheFileUnderItsNameDeflated) {
    platform::foundation::ScopedTemporaryHome home;
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of the log\n";
    std::ofstream(home.path() / "a.log", std::ios::binary) << text;
    ASSERT_TRUE(TLLogServer::zipFile(home.path() / "a.log", "a.log", home.path() / "a.zip"));
    // An archive adds headers to its content, so it can be smaller than this repetitive text only
    // if the entry was really compressed and not just stored.
    EXPECT_LT(fs::file_size(home.path() / "a.zip"), text.size());
    auto entry = readSingleEntry(home.path() / "a.zip");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->first, "a.log");
    EXPECT_EQ(entry->second, text);
    // A missing file makes no archive.
    EXPECT_FALSE(TLLogServer::zipFile(home.path() / "none.log", "x", home.path() / "b.zip"));
    // Failure must not leave an empty or partial archive behind.
    EXPECT_FALSE(fs::exists(home.path() / "b.zip"));
}

}  // namespace
