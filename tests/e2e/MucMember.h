#pragma once
// A room member on an ordinary XMPP client library (tests/e2e/muc_member.py, slixmpp): a child
// process that takes JSON commands on its stdin and writes JSON events to a log, which the test
// polls on the real clock with a guard.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/process/ChildProcess.h"

namespace chate2e {

class MucMember {
  public:
    static constexpr const char* kPython = "/usr/bin/python3";

    // True when the interpreter and its XMPP library are installed.
    static bool available() {
        return std::filesystem::exists(kPython) &&
               std::system((std::string(kPython) + " -c 'import slixmpp' 2>/dev/null").c_str()) ==
                   0;
    }

    // Logs in as `jid` to the server at 127.0.0.1:`port`; the events go to `log`.
    MucMember(const std::string& jid, const std::string& password, uint16_t port,
              const std::string& caFile, std::filesystem::path log)
        : log_(std::move(log)) {
        std::filesystem::remove(log_);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        std::vector<std::string> args = {kPython,     MUC_MEMBER_SCRIPT,    jid,   password,
                                         "127.0.0.1", std::to_string(port), caFile};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, kPython, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
        commands_ = fds[1];
    }
    ~MucMember() {
        if (commands_ >= 0) close(commands_);
        test_support::stopChild(pid_);
    }
    MucMember(const MucMember&) = delete;
    MucMember& operator=(const MucMember&) = delete;

    void send(nlohmann::json command) {
        const std::string line = command.dump() + "\n";
        if (commands_ >= 0) (void)!write(commands_, line.data(), line.size());
    }

    // The next event named `name` after those already taken whose fields hold `match`, waited
    // for with no bound; nothing when the process ended first. Events before it are taken too.
    std::optional<nlohmann::json> waitFor(const std::string& name,
                                          const nlohmann::json& match = nlohmann::json::object()) {
        for (;;) {
            std::ifstream in(log_);
            std::string line;
            size_t n = 0;
            while (std::getline(in, line)) {
                if (n++ < taken_) continue;
                auto e = nlohmann::json::parse(line, nullptr, false);
                if (!e.is_object() || e.value("event", "") != name) continue;
                bool fits = true;
                for (const auto& [k, v] : match.items()) fits = fits && e.contains(k) && e[k] == v;
                if (!fits) continue;
                taken_ = n;
                return e;
            }
            if (test_support::exitedStatus(pid_)) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Every event named `name` the member wrote so far, in order, taken or not.
    std::vector<nlohmann::json> all(const std::string& name) const {
        std::vector<nlohmann::json> found;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
            auto e = nlohmann::json::parse(line, nullptr, false);
            if (e.is_object() && e.value("event", "") == name) found.push_back(std::move(e));
        }
        return found;
    }

    // Waits, with no bound, until the member's process has ended.
    void waitForEnd() {
        while (pid_ > 0 && !test_support::exitedStatus(pid_)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Everything the member wrote, for a failure's message.
    std::string log() const {
        std::ifstream in(log_);
        return {std::istreambuf_iterator<char>(in), {}};
    }

  private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
    int commands_ = -1;
    size_t taken_ = 0;
};

}  // namespace chate2e
