#pragma once
// Starts the devstack's XMPP server (devserver/prosody/prosody-stack) for tests and benchmarks,
// and stops it. Waits on the real clock only up to a guard.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "im/core/TLSDKConfigInfo.h"
#include "platform/dispatch/NetworkChecks.h"
#include "platform/foundation/Bundle.h"
#include "tests/support/process/ChildProcess.h"

namespace xmppmanager_testing {

class ProsodyStack {
  public:
    // `script` is devserver/prosody/prosody-stack; `data` a folder of its own.
    ProsodyStack(std::filesystem::path script, std::filesystem::path data)
        : script_(std::move(script)), data_(std::move(data)) {}
    ~ProsodyStack() { stop(); }
    ProsodyStack(const ProsodyStack&) = delete;
    ProsodyStack& operator=(const ProsodyStack&) = delete;

    static bool available() { return std::filesystem::exists("/usr/bin/prosody"); }

    // Starts the server (on the same port as before when restarted); true once it accepts.
    bool start() {
        std::filesystem::remove(data_ / "xmpp.json");
        std::vector<std::string> args = {"/bin/bash", script_.string(), "--data", data_.string()};
        if (port_) {
            args.push_back("--port");
            args.push_back(std::to_string(port_));
        }
        std::filesystem::create_directories(data_.parent_path());
        pid_ = test_support::spawnWithLog(std::move(args), data_.parent_path() / "prosody-stack.log");
        if (pid_ <= 0) return false;
        // Ends when the server accepts or its process has ended.
        for (;;) {
            if (!port_ && std::filesystem::exists(data_ / "xmpp.json")) {
                std::ifstream in(data_ / "xmpp.json");
                info_ = nlohmann::json::parse(in, nullptr, false);
                if (info_.is_object()) port_ = info_.value("port", 0);
            }
            if (port_ && accepts()) {
                if (!info_.is_object()) {
                    std::ifstream in(data_ / "xmpp.json");
                    info_ = nlohmann::json::parse(in, nullptr, false);
                }
                return true;
            }
            if (test_support::exitedStatus(pid_)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Stops the server at once (SIGKILL: it gets no chance to close streams) or politely.
    void stop(bool kill = false) { test_support::stopChild(pid_, kill ? SIGKILL : SIGTERM); }

    uint16_t port() const { return static_cast<uint16_t>(port_); }
    // The server's process (the script ends in Prosody itself), whose CPU time benchmarks read.
    pid_t pid() const { return pid_; }
    std::string domain() const { return info_.value("domain", "localhost"); }
    std::string caFile() const { return info_.value("caFile", ""); }
    std::string groupDomain() const { return info_.value("groupDomain", "conference." + domain()); }
    // The client settings the stack wrote (TALVANE_ keys).
    nlohmann::ordered_json settings() const {
        std::ifstream in(data_ / "settings.json");
        return nlohmann::ordered_json::parse(in, nullptr, false);
    }
    // A client configuration for this server, from its settings written under `dir`/Resources,
    // with the login resource given; null when the stack wrote no settings.
    TLSDKConfigInfoPtr clientConfig(const std::filesystem::path& dir,
                                    const std::string& resource) const {
        auto info = settings();
        if (!info.is_object()) return nullptr;
        info["TALVANE_LOGIN_RESOURCE"] = resource;
        std::filesystem::create_directories(dir / "Resources");
        std::ofstream(dir / "Resources" / "Info.json") << info.dump();
        platform::foundation::Bundle bundle(dir / "Resources");
        return std::make_shared<TLSDKConfigInfo>(bundle);
    }

  private:
    // The test's own wait for its server, on whatever thread starts it.
    bool accepts() const {
        platform::dispatch::netcheck::AllowedOnMain testsOwn;
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        asio::error_code ec;
        s.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_)}, ec);
        return !ec;
    }

    std::filesystem::path script_, data_;
    pid_t pid_ = -1;
    int port_ = 0;
    nlohmann::json info_;
};

}  // namespace xmppmanager_testing
