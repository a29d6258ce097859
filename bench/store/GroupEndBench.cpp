// A group's end beside the chat screen's clear, and a chat of many unread messages deleted from
// the list, while new customers write: each removal runs as the application runs it (a group's
// end on a thread of its own, the clear on the screen's queue, the delete on the main thread),
// the first messages of new customers come through the chat manager's receiving on "chat_queue"
// meanwhile, each listing a new chat, and the main thread does what the window does with the
// conversation list: the list, a chat looked up for opening, every listed conversation's unread
// count and newest message, again and again until the removal ends.
#include "bench/store/GroupEndBench.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "bench/store/StoreBenchSupport.h"
#include "im/chat/TLChatManager.h"
#include "im/core/TLSDKInfoCenter.h"
#include "im/store/TLConversation.h"
#include "im/store/TLDBManager.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"

namespace fs = std::filesystem;

namespace storebench {
namespace {

constexpr int64_t kEnding = 200'000;
constexpr int64_t kUnread = 20'000;
constexpr int kOthers = 50;
constexpr const char* kGroup = "group0";
constexpr const char* kCleared = "customer0";
constexpr const char* kDeleted = "unread0";
constexpr const char* kAppkey = "org#app";
constexpr const char* kChatDomain = "chat.example";
// A new customer's first message every few milliseconds, as a busy afternoon's leads bring them.
constexpr auto kBetweenNewCustomers = std::chrono::milliseconds(5);

// `count` messages of `chatter`'s, in batches of 1,000, read or not.
void fill(const std::string& chatter, int64_t count, bool group, bool read = true) {
    TLMessageList batch;
    for (int64_t i = 0; i < count; ++i) {
        auto m = messageFrom(chatter, i);
        m->setMessageId(chatter + "-" + std::to_string(i));
        m->setIsGroup(group);
        m->setIsRead(read);
        batch.push_back(m);
        if (batch.size() == 1'000 || i + 1 == count) {
            TLDBManager::sharedInstance()->saveMessages(batch, kAccount);
            batch.clear();
        }
    }
}

// The first message of a new customer, as the session hands it to the chat manager.
std::shared_ptr<XMPPChatdata> firstMessageOf(const std::string& customer) {
    auto chat = std::make_shared<XMPPChatdata>();
    chat->setFromJid(std::string(kAppkey) + "_" + customer + "@" + kChatDomain + "/phone");
    chat->setToJid(std::string(kAppkey) + "_" + kAccount + "@" + kChatDomain);
    chat->setChatId(customer + "-first");
    nlohmann::ordered_json body = {
        {"from", customer},
        {"to", kAccount},
        {"bodies", nlohmann::ordered_json::array({{{"type", "txt"}, {"msg", "您好，想看看房"}}})}};
    chat->setRawMessage(body.dump());
    return chat;
}

// New customers write, one after another, while `during` runs; answers how many did.
class NewCustomers {
  public:
    explicit NewCustomers(std::shared_ptr<TLChatManager> manager, std::string prefix)
        : manager_(std::move(manager)), prefix_(std::move(prefix)) {
        writer_ = std::thread([this] {
            while (!stop_.load()) {
                auto chat = firstMessageOf(prefix_ + std::to_string(++written_));
                auto manager = manager_;
                manager->chatQueue().async(
                    [manager, chat] { manager->handleReceiveMessage(chat); });
                std::this_thread::sleep_for(kBetweenNewCustomers);
            }
        });
    }
    int stop() {
        stop_ = true;
        writer_.join();
        manager_->chatQueue().sync([] {});
        return written_.load();
    }

  private:
    std::shared_ptr<TLChatManager> manager_;
    std::string prefix_;
    std::atomic<bool> stop_{false};
    std::atomic<int> written_{0};
    std::thread writer_;
};

}  // namespace

void groupEndCases(const fs::path& dir) {
    const fs::path home = dir / "groupend-home";
    fs::remove_all(home);
    platform::foundation::setHome(home);
    fs::create_directories(platform::foundation::documentsDir());
    const fs::path res = home / "res";
    fs::create_directories(res);
    std::ofstream(res / "Info.json") << "{}";
    platform::foundation::Bundle bundle(res);
    auto config = std::make_shared<TLSDKConfigInfo>(bundle);
    config->setAppkey(std::string(kAppkey));
    config->setChatDomain(std::string(kChatDomain));
    TLSDKInfoCenter::sharedInstance().setConfigInfoForTesting(config);
    TLDBManager::resetSharedInstance();
    TLSDKInfoCenter::sharedInstance().loginInfo().set(kTLLoginInfoUsername, kAccount);
    auto manager = TLChatManager::sharedInstance();
    std::printf("filling %lld rows...\n", static_cast<long long>(2 * kEnding + kUnread));
    std::fflush(stdout);
    manager->conversationForChatter(kGroup, true);
    fill(kGroup, kEnding, true);
    manager->conversationForChatter(kCleared, false);
    fill(kCleared, kEnding, false);
    manager->conversationForChatter(kDeleted, false);
    fill(kDeleted, kUnread, false, false);
    for (int c = 1; c <= kOthers; ++c) {
        const std::string chatter = "customer" + std::to_string(c);
        manager->conversationForChatter(chatter, false);
        fill(chatter, 20, false);
    }
    manager->loadAllConversations();
    const auto window = [&] {
        for (const auto& c : manager->conversations()) {
            c->unreadMessagesCount();
            c->latestMessage();
        }
        manager->conversationForChatter("customer1");
    };
    double groupSeconds = 0, clearSeconds = 0, deleteSeconds = 0;
    NewCustomers duringEnd(manager, "lead-a");
    const double groupWait = longestMainWait(
        [&] {
            groupSeconds = seconds([&] { manager->removeConversationByChatter(kGroup, true); });
        },
        [] {}, window);
    const int wroteDuringEnd = duringEnd.stop();
    auto cleared = manager->conversationForChatter(kCleared);
    NewCustomers duringClear(manager, "lead-b");
    const double clearWait = longestMainWait(
        [&] {
            const int64_t shown = TLDBManager::sharedInstance()->shownUpTo(kCleared);
            clearSeconds = seconds([&] { cleared->removeAllMessages(nullptr, {}, shown); });
        },
        [] {}, window);
    const int wroteDuringClear = duringClear.stop();
    // The delete on the main thread, then the window until its read mark is written.
    NewCustomers duringDelete(manager, "lead-c");
    const double deleteWait = longestMainWait(
        [&] {
            deleteSeconds = seconds([&] {
                auto store = TLDBManager::sharedInstance();
                while (store->unreadMessagesCountForConversation(kDeleted, kAccount) != 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        },
        [&] { manager->removeConversationByChatter(kDeleted, false); }, window);
    const int wroteDuringDelete = duringDelete.stop();
    results().line(
        "longest main-thread wait (blocked, not preempted) while a group's end removes its "
        "200,000 messages, new customers write and the window reads the conversation list (ms)",
        groupWait * 1e3, "<= 16.7", groupWait * 1e3 <= 16.7,
        bench::fmt("the removal took %.2f s; %d new customers wrote meanwhile", groupSeconds,
                   wroteDuringEnd));
    results().line(
        "longest main-thread wait (blocked, not preempted) while the chat screen's clear removes "
        "200,000 messages, new customers write and the window reads the conversation list (ms)",
        clearWait * 1e3, "<= 16.7", clearWait * 1e3 <= 16.7,
        bench::fmt("the removal took %.2f s; %d new customers wrote meanwhile", clearSeconds,
                   wroteDuringClear));
    results().line(
        "longest main-thread wait (blocked, not preempted) deleting a chat of 20,000 unread "
        "messages from the list while new customers write, and reading the list until its read "
        "mark is written (ms)",
        deleteWait * 1e3, "<= 16.7", deleteWait * 1e3 <= 16.7,
        bench::fmt("the mark took %.2f s; %d new customers wrote meanwhile", deleteSeconds,
                   wroteDuringDelete));
    cleared.reset();
    manager.reset();
    TLDBManager::resetSharedInstance();
}

}  // namespace storebench
