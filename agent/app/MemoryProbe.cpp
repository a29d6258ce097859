#include "agent/app/MemoryProbe.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "agent/chat/ChatViewController.h"
#include "agent/shell/AppDelegate.h"
#include "agent/shell/TalvaneClient.h"
#include "im/store/TLConversation.h"
#include "platform/dispatch/Queue.h"
#include "platform/ui/Application.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/TabBarController.h"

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
    auto list = delegate ? delegate->secondViewController() : nullptr;
    auto* nav = list ? list->navigationController() : nullptr;
    // The chats open from the message tab, as an agent opens them.
    if (auto tabs = delegate ? delegate->tabBarController() : nullptr) tabs->setSelectedIndex(1);
    runFor(0.1);
    int opened = 0;
    for (const auto& conversation : agent::talvane::conversations()) {
        if (!nav || opened == kChats) break;
        auto chat = ChatViewController::create(conversation->chatter(), false);
        nav->pushViewController(chat, false);
        const bool shown = platform::dispatch::runMainQueueUntil(
            [&] { return chat->messageCount() > 0; }, std::chrono::seconds(10));
        runFor(0.05);
        nav->popViewController(false);
        runFor(0.05);
        if (shown) ++opened;
    }
    std::printf("after-chats-resident %ld %d\n", idleResident(), opened);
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
