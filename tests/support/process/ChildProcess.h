#pragma once
// Servers and peers that tests run as child processes: started with their output appended to a
// log file, polled, and stopped.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

// Starts `args[0]` (a path) with `args`, stdout and stderr appended to `log` (created with
// `mode`). `env` replaces the environment when given. -1 when it could not start.
inline pid_t spawnWithLog(std::vector<std::string> args, const std::filesystem::path& log,
                          mode_t mode = 0644,
                          const std::optional<std::vector<std::string>>& env = std::nullopt) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = env.value_or(std::vector<std::string>{});
    std::vector<char*> envp;
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     mode);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(),
                    env ? envp.data() : environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The child's exit status (128 + signal when killed) once it has ended; nothing while it runs.
// An ended child is reaped and `pid` set to -1.
inline std::optional<int> exitedStatus(pid_t& pid) {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Sends `sig` to a running child and reaps it; `pid` is -1 afterwards.
inline void stopChild(pid_t& pid, int sig = SIGTERM) {
    if (pid <= 0) return;
    ::kill(pid, sig);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

}  // namespace test_support
