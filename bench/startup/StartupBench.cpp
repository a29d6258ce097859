// Start to first screen, offscreen: the application (harbek-agent --startup-probe) against a Qt
// window with the login screen's widgets (startup_login_window: two fields with their pictures,
// a button and the footer in the same fonts) and against an empty Qt window
// (startup_empty_window), all of the same size, each from launch until it printed its first
// painted screen. The three alternate, one launch of each a run; the figures are the median
// ratios. Also checks that the libraries loaded on first use (FFmpeg for video, libnice for
// calls, PortAudio for the sound device, libcurl for HTTP) are not among the application's
// load-time libraries, and counts the load-time libraries of the programs.
//   startup_bench [RUNS]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/Report.h"
#include "bench/support/Timing.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Runs `argv` until it prints "first-screen WxH"; answers the seconds and the size.
double firstScreen(std::vector<std::string> argv, std::string* size) {
    int out[2];
    if (pipe(out) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const auto start = Clock::now();
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    double seconds = -1;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) {
        text.append(buf, size_t(n));
        auto at = text.find("first-screen ");
        if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
            *size = text.substr(at + 13, text.find('\n', at) - at - 13);
            break;
        }
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return seconds;
}

// The shared libraries `binary` loads at start-up (ldd's list, one a line).
std::string libraries(const std::string& binary) {
    std::string out;
    FILE* p = popen(("ldd " + binary).c_str(), "r");
    if (!p) return out;
    char line[1024];
    while (std::fgets(line, sizeof line, p)) out += line;
    pclose(p);
    return out;
}

using bench::median;

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const auto home = std::filesystem::temp_directory_path() / "startup-bench-home";
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    setenv("HARBEK_HOME", home.c_str(), 1);
    std::vector<double> app, login, empty, toLogin, toEmpty;
    std::string size = "320x568";
    for (int r = 0; r < runs; ++r) {
        std::string appSize, otherSize;
        app.push_back(firstScreen({HARBEK_AGENT_BINARY, "--startup-probe"}, &appSize));
        if (!appSize.empty()) size = appSize;
        const auto x = size.find('x');
        const std::string w = size.substr(0, x), h = size.substr(x + 1);
        login.push_back(firstScreen({LOGIN_WINDOW_BINARY, w, h}, &otherSize));
        empty.push_back(firstScreen({EMPTY_WINDOW_BINARY, w, h}, &otherSize));
        if (app.back() <= 0 || login.back() <= 0 || empty.back() <= 0) {
            std::fprintf(stderr, "startup_bench: a program did not show its first screen\n");
            return 1;
        }
        toLogin.push_back(app.back() / login.back());
        toEmpty.push_back(app.back() / empty.back());
    }
    // Libraries each program loads at start-up, by ldd.
    const std::string appLibraries = libraries(HARBEK_AGENT_BINARY);
    const std::string emptyLibraries = libraries(EMPTY_WINDOW_BINARY);
    const auto count = [](const std::string& list) {
        return int(std::count(list.begin(), list.end(), '\n'));
    };
    bench::Report report("startup_bench");
    report.line("start to first screen, offscreen: application / login screen's widgets (" + size +
                    ")",
                median(toLogin), "<= 1.25", median(toLogin) <= 1.25,
                bench::fmt("application %.1f ms, login widgets %.1f ms; medians of %d alternated "
                           "runs",
                           1e3 * median(app), 1e3 * median(login), runs));
    report.line("start to first screen, offscreen: application / empty Qt window (" + size + ")",
                median(toEmpty), "<= 1.80", median(toEmpty) <= 1.8,
                bench::fmt("application %.1f ms, empty window %.1f ms; %d libraries at load "
                           "against %d",
                           1e3 * median(app), 1e3 * median(empty), count(appLibraries),
                           count(emptyLibraries)));
    // Loaded on first use, never at start-up.
    const std::array<std::pair<const char*, const char*>, 4> lazy = {{
        {"FFmpeg (video)", "libavformat"},
        {"libnice (calls)", "libnice"},
        {"PortAudio (sound device)", "libportaudio"},
        {"libcurl (HTTP)", "libcurl"},
    }};
    for (const auto& [what, library] : lazy) {
        const bool linked = appLibraries.find(library) != std::string::npos;
        report.line(std::string(what) + " libraries loaded at start-up by the application (count)",
                    linked ? 1 : 0, "0", !linked, "");
    }
    std::filesystem::remove_all(home);
    return 0;
}
