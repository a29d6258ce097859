// The application's resident memory: harbek-agent --memory-probe runs against the devstack with
// 10,000 stored messages in 20 conversations and a stored agent session, so that its launch logs
// in; it reports its resident set once idle after the login, once idle with the message list
// shown, once idle after the chats of the 20 conversations were opened from that list and closed
// one after another (and by kind of page what they added), once idle after the same chats were
// opened and closed again, and after the heap's free pages went back to the system. Each figure
// is the median of RUNS launches (5 by default).
//   bench_memory [RUNS]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/Report.h"
#include "bench/support/Timing.h"
#include "im/chat/TLChatManager.h"
#include "im/core/TLSDKInfoCenter.h"
#include "im/store/TLChatText.h"
#include "im/store/TLDBManager.h"
#include "im/store/TLTextMessageBody.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/e2e/ChatStack.h"
#include "platform/dispatch/ProcessThreads.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr const char* kAgent = "100232";
constexpr int kConversations = 20;
constexpr int kStored = 10'000;

// Stores the messages and the agent's session under the application's home (not timed).
void seed(const fs::path& home) {
    platform::foundation::setHome(home);
    auto& defaults = platform::foundation::UserDefaults::standard();
    defaults.set("token", "session-token");
    defaults.set("workerNo", kAgent);
    TLSDKInfoCenter::sharedInstance().loginInfo().set("username", kAgent);
    auto manager = TLChatManager::sharedInstance();
    TLMessageList list;
    for (int i = 0; i < kStored; ++i) {
        const std::string customer = "fcwtl138000000" + std::to_string(10 + i % kConversations);
        auto m = TLMessage::initWithReceiver(
            kAgent, {TLTextMessageBody::initWithChatObject(TLChatText::initWithText(
                        "第" + std::to_string(i) + "条消息 hello, the house on the hill"))});
        m->setFrom(customer);
        m->setTimestamp(1'500'000'000'000 + int64_t(i) * 60'000);
        m->setIsRead(true);
        list.push_back(m);
    }
    TLDBManager::sharedInstance()->saveMessages(list, TLChatManager::accountName());
    for (int c = 0; c < kConversations; ++c)
        manager->conversationForChatter("fcwtl138000000" + std::to_string(10 + c), false);
    TLDBManager::resetSharedInstance();
}

// What one probe run prints, in KiB (see agent/app/MemoryProbe.h).
struct Probe {
    long idle = 0, list = 0, after = 0, again = 0, trimmed = 0;
    long files = 0, fonts = 0, anonymous = 0;
    int chats = 0, chatsAgain = 0;
};

// One probe run, or nothing when a line is missing.
std::optional<Probe> probe(const fs::path& home, const fs::path& devstack) {
    int out[2];
    if (pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, (devstack / "app.log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    setenv("HARBEK_HOME", home.c_str(), 1);
    setenv("HARBEK_DEVSTACK_DIR", devstack.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::string binary = HARBEK_AGENT_BINARY, flag = "--memory-probe";
    char* args[] = {binary.data(), flag.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) return {};
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The numbers after `key` on its line; false when the line is missing.
    auto read = [&](const std::string& key, const char* format, auto*... into) {
        const auto at = text.find(key + " ");
        return at != std::string::npos && std::sscanf(text.c_str() + at + key.size() + 1, format,
                                                      into...) == int(sizeof...(into));
    };
    Probe p;
    if (!read("idle-resident", "%ld", &p.idle) || !read("list-resident", "%ld", &p.list) ||
        !read("after-chats-resident", "%ld %d", &p.after, &p.chats) ||
        !read("after-chats-grown", "%ld %ld %ld", &p.files, &p.fonts, &p.anonymous) ||
        !read("again-resident", "%ld %d", &p.again, &p.chatsAgain) ||
        !read("trimmed-resident", "%ld", &p.trimmed))
        return {};
    return p;
}

using bench::median;

}  // namespace

int main(int argc, char** argv) {
    // The worker pool and the I/O thread end with this, before main returns.
    platform::dispatch::ProcessThreads threads;
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    platform::foundation::ScopedTemporaryHome bench;
    const fs::path devstack = bench.path() / "devstack";
    chate2e::ChatStack stack(devstack / "stack");
    if (!stack.start(E2E_SEED_FILE)) {
        std::fprintf(stderr, "the devstack did not start (is prosody installed?)\n");
        return 1;
    }
    // As scripts/devstack lays them out: services.json and the client's settings.json.
    std::ofstream(devstack / "services.json") << stack.server().servicesDescription().dump();
    std::ofstream(devstack / "settings.json") << stack.prosody().settings().dump();
    const fs::path home = bench.path() / "app";
    seed(home);

    // Each figure in MB, one entry per launch.
    std::vector<double> idle, left, files, fonts, anonymous, again, trim;
    int chats = 0;
    for (int r = 0; r < runs; ++r) {
        const auto p = probe(home, devstack);
        if (!p || p->chats == 0 || p->chatsAgain != p->chats) {
            std::fprintf(stderr, "bench_memory: the probe gave no figures (see %s)\n",
                         (devstack / "app.log").c_str());
            return 1;
        }
        idle.push_back(p->idle / 1024.0);
        left.push_back((p->after - p->list) / 1024.0);
        files.push_back(p->files / 1024.0);
        fonts.push_back(p->fonts / 1024.0);
        anonymous.push_back(p->anonymous / 1024.0);
        again.push_back((p->again - p->after) / 1024.0);
        trim.push_back((p->again - p->trimmed) / 1024.0);
        chats = p->chats;
    }
    const std::string n = std::to_string(chats);
    bench::Report report("bench_memory");
    report.line("resident memory idle after login, 10,000 stored messages (MB)", median(idle),
                "<= 35", median(idle) <= 35, bench::fmt("median of %d launches", runs));
    report.line("resident memory left by opening and closing " + n +
                    " chats from the message list, over the list's (MB)",
                median(left), "<= 2", median(left) <= 2,
                bench::fmt("mapped files %.1f, fonts %.1f, anonymous %.1f; malloc_trim then "
                           "returns %.1f",
                           median(files), median(fonts), median(anonymous), median(trim)));
    report.line("resident memory added by opening and closing the same " + n + " chats again (MB)",
                median(again), "<= 0.25", median(again) <= 0.25, "");
    stack.stop();
    return 0;
}
