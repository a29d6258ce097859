// The application's resident memory: harbek-agent --memory-probe runs against the devstack with
// 10,000 stored messages in 20 conversations and a stored agent session, so that its launch logs
// in; it reports its resident set once idle after the login, and again once idle after the chats
// of the 20 conversations were opened and closed one after another. Each figure is the median of
// RUNS launches (5 by default).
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
    manager->saveMessages(list);
    for (int c = 0; c < kConversations; ++c)
        manager->conversationForChatter("fcwtl138000000" + std::to_string(10 + c), false);
    TLDBManager::resetSharedInstance();
}

// One probe run: answers {idle KiB, after the chats KiB, chats opened}, or nothing.
std::vector<long> probe(const fs::path& home, const fs::path& devstack) {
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
    long idle = 0, after = 0;
    int chats = 0;
    auto at = text.find("idle-resident ");
    auto later = text.find("after-chats-resident ");
    if (at == std::string::npos || later == std::string::npos) return {};
    idle = std::atol(text.c_str() + at + 14);
    std::sscanf(text.c_str() + later + 21, "%ld %d", &after, &chats);
    return {idle, after, chats};
}

using bench::median;

}  // namespace

int main(int argc, char** argv) {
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

    std::vector<double> idle, left;
    int chats = 0;
    for (int r = 0; r < runs; ++r) {
        auto figures = probe(home, devstack);
        if (figures.size() != 3) {
            std::fprintf(stderr, "bench_memory: the probe gave no figures (see %s)\n",
                         (devstack / "app.log").c_str());
            return 1;
        }
        idle.push_back(figures[0] / 1024.0);
        left.push_back((figures[1] - figures[0]) / 1024.0);
        chats = int(figures[2]);
    }
    bench::Report report("bench_memory");
    report.line("resident memory idle after login, 10,000 stored messages (MB)", median(idle),
                "<= 35", median(idle) <= 35,
                bench::fmt("median of %d launches", runs));
    report.line("resident memory left by opening and closing " + std::to_string(chats) +
                    " chats (MB)",
                median(left), "<= 2", median(left) <= 2, "");
    stack.stop();
    return 0;
}
