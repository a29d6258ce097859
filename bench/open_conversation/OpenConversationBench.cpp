// Opens the chat screen on a conversation of 10,000 stored messages until its last page shows,
// and compares it with reading the same 20 newest messages straight from the store (the least
// any screen must do). The screen must load the last page only, not the history.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "agent/chat/ChatServices.h"
#include "agent/chat/ChatViewController.h"
#include "im/core/TLSDKInfoCenter.h"
#include "im/store/TLChatText.h"
#include "im/store/TLDBManager.h"
#include "im/store/TLTextMessageBody.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/Window.h"

namespace ui = platform::ui;
using Clock = std::chrono::steady_clock;

namespace {
constexpr const char* kMe = "100231";
constexpr const char* kCustomer = "fcwtl13800000001";
constexpr int kStored = 10'000;
constexpr int kRuns = 20;
constexpr double kGoal = 3.0;
}  // namespace

int main(int argc, char** argv) {
    platform::foundation::ScopedTemporaryHome home;
    ui::Application app(argc, argv);
    ui::Window::keyWindow().makeKeyAndVisible();
    platform::foundation::UserDefaults::standard().set("workerName", "bench");
    auto& info = TLSDKInfoCenter::sharedInstance().loginInfo();
    info.set("username", kMe);
    info.set("password", "x");
    info.set("token", "t");
    auto manager = ChatServices::chatManager();
    TLMessageList list;
    for (int i = 0; i < kStored; ++i) {
        auto m = TLMessage::initWithReceiver(
            kMe, {TLTextMessageBody::initWithChatObject(
                     TLChatText::initWithText("第" + std::to_string(i) + "条消息 hello"))});
        m->setFrom(kCustomer);
        m->setTimestamp(1'500'000'000'000 + int64_t(i) * (i % 10 == 0 ? 120'000 : 1'000));
        m->setIsRead(true);
        list.push_back(m);
    }
    manager->saveMessages(list);
    manager->conversationForChatter(kCustomer, false);

    double screen = 0;
    std::size_t shown = 0;
    for (int run = 0; run < kRuns; ++run) {
        auto start = Clock::now();
        auto chat = ChatViewController::create(kCustomer, false);
        auto nav = std::make_shared<ui::NavigationController>(chat);
        ui::Window::keyWindow().setRootViewController(nav);
        platform::dispatch::runMainQueueUntil([&] { return chat->messageCount() >= 20; });
        chat->tableView()->layoutIfNeeded();
        screen += std::chrono::duration<double>(Clock::now() - start).count();
        shown = chat->messageCount();
        ui::Window::keyWindow().setRootViewController(nullptr);
        platform::dispatch::drainMainQueue();
    }
    double floor = 0;
    auto db = TLDBManager::sharedInstance();
    for (int run = 0; run < kRuns; ++run) {
        auto start = Clock::now();
        auto rows = db->loadNumbersOfMessages(20, INT64_MAX, kCustomer, kMe);
        floor += std::chrono::duration<double>(Clock::now() - start).count();
        if (!rows || rows->size() != 20) std::fprintf(stderr, "the store gave no page\n");
    }
    const double ratio = screen / floor;
    std::printf("open a conversation of %d messages (%zu shown): %.2f ms; its last page from the "
                "store: %.2f ms\n",
                kStored, shown, screen / kRuns * 1000, floor / kRuns * 1000);
    std::printf("ratio %.2f (goal %.1f or less): %s\n", ratio, kGoal, ratio <= kGoal ? "met" : "missed");
    return 0;
}
