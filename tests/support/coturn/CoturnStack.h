#pragma once
// Starts the call transport's STUN and TURN server (devserver/coturn/coturn-stack) on loopback for
// tests, and stops it. Waits on the real clock only up to a guard.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include "tests/support/process/ChildProcess.h"

namespace testsupport {

class CoturnStack {
  public:
    // `script` is devserver/coturn/coturn-stack; `data` a folder of its own.
    CoturnStack(std::filesystem::path script, std::filesystem::path data)
        : script_(std::move(script)), data_(std::move(data)) {}
    ~CoturnStack() { stop(); }
    CoturnStack(const CoturnStack&) = delete;
    CoturnStack& operator=(const CoturnStack&) = delete;

    static bool available() { return std::filesystem::exists("/usr/bin/turnserver"); }

    // True once the server listens on its TCP port.
    bool start() {
        std::filesystem::create_directories(data_);
        pid_ = test_support::spawnWithLog({"/bin/bash", script_.string(), "--data", data_.string()},
                                          data_ / "coturn-stack.log", 0600);
        if (pid_ <= 0) return false;
        // Ends when the server listens or its process has ended.
        for (;;) {
            if (std::filesystem::exists(data_ / "turn.json")) {
                std::ifstream in(data_ / "turn.json");
                auto info = nlohmann::json::parse(in, nullptr, false);
                if (info.is_object() && listening(info.value("port", 0))) {
                    port_ = info.value("port", 0);
                    return true;
                }
            }
            if (test_support::exitedStatus(pid_)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    void stop() { test_support::stopChild(pid_); }

    int port() const { return port_; }
    // The client's TALVANE_ settings for this server (STUN and TURN address, TURN credentials).
    std::filesystem::path settingsFile() const { return data_ / "settings.json"; }
    nlohmann::json settings() const {
        std::ifstream in(settingsFile());
        return nlohmann::json::parse(in, nullptr, false);
    }
    std::filesystem::path logFile() const { return data_ / "turnserver.log"; }

  private:
    static bool listening(int port) {
        const std::string probe =
            "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + " 2>/dev/null";
        return port > 0 && std::system(("bash -c '" + probe + "'").c_str()) == 0;
    }

    std::filesystem::path script_;
    std::filesystem::path data_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace testsupport
