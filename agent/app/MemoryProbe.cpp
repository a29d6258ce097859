#include "agent/app/MemoryProbe.h"

#include <malloc.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/chat/ChatListViewController.h"
#include "agent/chat/ChatViewController.h"
#include "agent/shell/AppDelegate.h"
#include "agent/shell/TalvaneClient.h"
#include "platform/dispatch/Queue.h"
#include "platform/ui/Application.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/TabBarController.h"
#include "platform/ui/TableView.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kChats = 20;

long residentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// The resident set by the kind of page, in KiB: mapped files (the program's and the libraries'
// code and data), font files, and anonymous memory (the heaps, the stacks).
struct ResidentParts {
    long files = 0, fonts = 0, anonymous = 0;
};

ResidentParts residentParts() {
    ResidentParts parts;
    std::ifstream in("/proc/self/smaps");
    std::string line;
    long* kind = &parts.anonymous;
    while (std::getline(in, line)) {
        if (line.rfind("Rss:", 0) == 0) {
            *kind += std::stol(line.substr(4));
            continue;
        }
        // A mapping's first line: "start-end perms offset dev inode [path]"; its fields follow.
        const auto dash = line.find('-');
        const auto space = line.find(' ');
        if (dash == std::string::npos || space == std::string::npos || dash > space) continue;
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode >> path;
        if (path.empty() || path.front() == '[') {
            kind = &parts.anonymous;
        } else if (path.find("/fonts/") != std::string::npos) {
            kind = &parts.fonts;
        } else {
            kind = &parts.files;
        }
    }
    return parts;
}

// Runs the event loop and the main queue for `seconds`.
void runFor(double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        platform::dispatch::runMainQueueUntil([] { return false; },
                                              std::chrono::milliseconds(20));
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

// Idle: the resident set moved by less than 256 KiB in each of three seconds (a minute at most).
long idleResident() {
    long last = residentKiB();
    for (int still = 0, waited = 0; still < 3 && waited < 60; ++waited) {
        runFor(1);
        const long now = residentKiB();
        still = std::abs(now - last) < 256 ? still + 1 : 0;
        last = now;
    }
    return last;
}

// Opens the chat of each of the list's first conversations (up to kChats) as the agent does, a
// tap on its row, waits for its messages and a few frames, and goes back; answers the chats that
// showed their messages.
int openAndCloseChats(ChatListViewController& list) {
    auto* nav = list.navigationController();
    auto& table = *list.tableView();
    const int rows = std::min<int>(kChats, int(list.dataSource().size()));
    int opened = 0;
    for (int row = 0; nav && row < rows; ++row) {
        const platform::ui::IndexPath ip{0, row};
        table.scrollToRowAtIndexPath(ip, platform::ui::ScrollPosition::None, false);
        table.tapRowAtIndexPath(ip);
        auto* chat = dynamic_cast<ChatViewController*>(nav->topViewController());
        if (!chat) continue;
        if (platform::dispatch::runMainQueueUntil([&] { return chat->messageCount() > 0; },
                                                  std::chrono::seconds(10)))
            ++opened;
        runFor(0.1);
        nav->popViewController(true);
        runFor(0.05);
    }
    return opened;
}

void probe(const std::weak_ptr<AppDelegate>& weak) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!agent::talvane::isLoggedIn() && Clock::now() < deadline) runFor(0.1);
    if (!agent::talvane::isLoggedIn()) {
        std::fprintf(stderr, "memory probe: the agent did not log in\n");
        QCoreApplication::exit(1);
        return;
    }
    std::printf("idle-resident %ld\n", idleResident());
    std::fflush(stdout);

    auto delegate = weak.lock();
    auto* list = dynamic_cast<ChatListViewController*>(
        delegate ? delegate->secondViewController().get() : nullptr);
    auto tabs = delegate ? delegate->tabBarController() : nullptr;
    if (!list || !tabs) {
        std::fprintf(stderr, "memory probe: no message list\n");
        QCoreApplication::exit(1);
        return;
    }
    // The chats open from the message tab; what the list itself holds is not theirs.
    tabs->setSelectedIndex(1);
    std::printf("list-resident %ld\n", idleResident());
    const ResidentParts before = residentParts();

    int opened = openAndCloseChats(*list);
    std::printf("after-chats-resident %ld %d\n", idleResident(), opened);
    const ResidentParts after = residentParts();
    std::printf("after-chats-grown %ld %ld %ld\n", after.files - before.files,
                after.fonts - before.fonts, after.anonymous - before.anonymous);
    std::fflush(stdout);

    // Opening the same chats again adds what each open keeps for good.
    opened = openAndCloseChats(*list);
    std::printf("again-resident %ld %d\n", idleResident(), opened);
    malloc_trim(0);
    std::printf("trimmed-resident %ld\n", residentKiB());
    std::fflush(stdout);
    QCoreApplication::exit(0);
}

}  // namespace

void runMemoryProbe(std::weak_ptr<AppDelegate> delegate) {
    if (auto* app = platform::ui::Application::shared()) {
        app->afterFirstScreen([delegate] {
            QTimer::singleShot(0, [delegate] { probe(delegate); });
        });
    }
}
