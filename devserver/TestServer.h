#pragma once
// A devserver started in-process on free loopback ports with a fresh data folder, for the tests.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devserver/Crypto.h"
#include "devserver/DevServer.h"
#include "devserver/Store.h"

namespace devserver::test {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Reply {
    int status = 0;  // 0: no response
    Json body;       // null when the body is not JSON
    std::string raw;
};

inline std::filesystem::path seedFile() {
    if (const char* env = std::getenv("DEVSERVER_SEED")) return env;
    return DEVSERVER_SEED_FILE;
}

// Escapes every byte but letters and digits, as the agent client escapes its session token.
inline std::string escapeAll(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

inline Reply toReply(const httplib::Result& r) {
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.raw = r->body;
    out.body = Json::parse(r->body, nullptr, false);
    if (out.body.is_discarded()) out.body = nullptr;
    return out;
}

class TestServer : public ::testing::Test {
  protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("devserver-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(dir_);
        Options o;
        o.dataDir = dir_;
        o.seedFile = seedFile();
        o.tokenLifetime = std::chrono::seconds(60);
        o.maxUploadBytes = 256 * 1024;
        o.nowMs = [this] { return nowMs_.load(); };
        adjust(o);
        server_ = std::make_unique<DevServer>(o);
        server_->start();
    }
    // Gives the seed's first messaging account `password` (see the free function below).
    std::pair<std::string, std::string> seedFirstMessagingAccountWithPassword(
        Options& o, const std::string& password);
    void TearDown() override {
        server_->stop();
        server_.reset();
        std::filesystem::remove_all(dir_);
    }
    virtual void adjust(Options&) {}

    // Time as the server sees it; tests move it instead of waiting.
    void advanceSeconds(int64_t s) { nowMs_ += s * 1000; }

    Reply postForm(const std::string& base, const std::string& path, const Fields& fields,
                   const httplib::Headers& headers = {}) {
        httplib::Client c(base);
        httplib::MultipartFormDataItems items;
        for (const auto& [k, v] : fields) items.push_back({k, v, "", ""});
        return toReply(c.Post(path.c_str(), headers, items));
    }

    // The agent's session, logged in with the demo password.
    std::string login(const std::string& workerNo, const std::string& password) {
        auto r = postForm(server_->agentBase(), "/agent/v2/login",
                          {{"workerNo", workerNo}, {"password", md5Hex(password)}});
        EXPECT_EQ(r.body.value("success", 0), 1) << r.raw;
        return r.body["data"].value("serverToken", "");
    }
    static httplib::Headers cookie(const std::string& workerNo, const std::string& token) {
        return {{"cookie", "userName=" + workerNo + ";loginToken=" + escapeAll(token)}};
    }
    Reply agentPost(const std::string& path, const Fields& fields, const httplib::Headers& h) {
        return postForm(server_->agentBase(), path, fields, h);
    }

    std::filesystem::path dir_;
    std::atomic<int64_t> nowMs_{1450000000000};  // after every time in the seed
    std::unique_ptr<DevServer> server_;
};

// Writes to `out` the seed `in` with its first messaging account given `password`, for tests that
// log in to the messaging REST; answers that account's user name and the messaging app key.
inline std::pair<std::string, std::string> writeSeedWithMessagingPassword(
    const std::filesystem::path& in, const std::filesystem::path& out, const std::string& password) {
    std::ifstream file(in);
    Json seed = Json::parse(file);
    auto cred = makeScramCredential(password, "salt-1", 64);
    auto& account = seed["messaging"]["accounts"][0];
    account["scram"] = {{"salt", cred.salt},
                        {"iterations", cred.iterations},
                        {"storedKey", cred.storedKeyHex},
                        {"serverKey", cred.serverKeyHex}};
    std::filesystem::create_directories(out.parent_path());
    std::ofstream(out) << seed.dump();
    return {account["username"].get<std::string>(), seed["messaging"]["appKey"].get<std::string>()};
}

inline std::pair<std::string, std::string> TestServer::seedFirstMessagingAccountWithPassword(
    Options& o, const std::string& password) {
    auto result = writeSeedWithMessagingPassword(o.seedFile, dir_ / "seed.json", password);
    o.seedFile = dir_ / "seed.json";
    return result;
}

}  // namespace devserver::test
