#pragma once
// A session bus of the test's own (dbus-run-session) with notification-standin on it as the
// desktop's notification service. start() points this process's session bus at it, so it must
// run before anything in the process has used the session bus. hang() stops the service as one
// that no longer answers (the bus keeps what is sent to it), resume() lets it go on.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace notificationstest {

class NotificationStandIn {
  public:
    NotificationStandIn() = default;
    NotificationStandIn(const NotificationStandIn&) = delete;
    NotificationStandIn& operator=(const NotificationStandIn&) = delete;
    ~NotificationStandIn() { stop(); }

    static bool available() { return std::filesystem::exists("/usr/bin/dbus-run-session"); }

    // Starts the bus and the service, whose log lives in `dir`; with `click` every notification
    // is clicked once shown. Answers whether the service is up.
    bool start(const std::filesystem::path& dir, bool click) {
        std::filesystem::create_directories(dir);
        log_ = dir / "notifications.jsonl";
        std::filesystem::remove(log_);
        std::vector<std::string> args = {"/usr/bin/dbus-run-session", "--", NOTIFICATION_STANDIN,
                                         "--log", log_.string()};
        if (click) args.push_back("--click");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&session_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            session_ = -1;
            return false;
        }
        // Polls a real process starting up.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            auto lines = readLog();
            if (!lines.empty() && lines.front().value("ready", false)) {
                service_ = lines.front().value("pid", -1);
                setenv("DBUS_SESSION_BUS_ADDRESS",
                       lines.front().value("address", std::string()).c_str(), 1);
                return service_ > 0;
            }
            if (waitpid(session_, nullptr, WNOHANG) == session_) {
                session_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The notifications shown so far, oldest first.
    std::vector<nlohmann::json> notifications() const {
        std::vector<nlohmann::json> shown;
        for (auto& line : readLog()) {
            if (line.contains("summary")) shown.push_back(std::move(line));
        }
        return shown;
    }
    // The ids of the notifications a client took off, in order.
    std::vector<unsigned> closed() const {
        std::vector<unsigned> ids;
        for (const auto& line : readLog()) {
            if (line.contains("closed")) ids.push_back(line["closed"].get<unsigned>());
        }
        return ids;
    }

    void hang() {
        if (service_ > 0) ::kill(service_, SIGSTOP);
    }
    void resume() {
        if (service_ > 0) ::kill(service_, SIGCONT);
    }

    // Ends the service; dbus-run-session then ends its bus.
    void stop() {
        resume();
        if (service_ > 0) ::kill(service_, SIGTERM);
        service_ = -1;
        if (session_ > 0) waitpid(session_, nullptr, 0);
        session_ = -1;
    }

  private:
    std::vector<nlohmann::json> readLog() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded()) out.push_back(std::move(j));
        }
        return out;
    }

    std::filesystem::path log_;
    pid_t session_ = -1;
    pid_t service_ = -1;
};

}  // namespace notificationstest
