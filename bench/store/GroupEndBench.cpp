// A group's end beside the chat screen's clear: each removes a conversation of 200,000 messages
// on a thread of its own (the group's end through the chat manager, as a group left, destroyed
// or removed, or a refused rejoin does; the clear through the conversation, as the chat screen
// does), while the main thread does what the window does meanwhile with the conversation list:
// the list, a chat looked up for opening, every listed conversation's unread count and newest
// message, again and again until the removal ends.
#include "bench/store/GroupEndBench.h"

#include <cstdio>

#include "bench/store/StoreBenchSupport.h"
#include "im/chat/TLChatManager.h"
#include "im/core/TLSDKInfoCenter.h"
#include "im/store/TLConversation.h"
#include "im/store/TLDBManager.h"
#include "platform/foundation/Paths.h"

namespace fs = std::filesystem;

namespace storebench {
namespace {

constexpr int64_t kEnding = 200'000;
constexpr int kOthers = 50;
constexpr const char* kGroup = "group0";
constexpr const char* kCleared = "customer0";

// `count` messages of `chatter`'s, in batches of 1,000.
void fill(TLChatManager& manager, const std::string& chatter, int64_t count, bool group) {
    TLMessageList batch;
    for (int64_t i = 0; i < count; ++i) {
        auto m = messageFrom(chatter, i);
        m->setMessageId(chatter + "-" + std::to_string(i));
        m->setIsGroup(group);
        batch.push_back(m);
        if (batch.size() == 1'000 || i + 1 == count) {
            manager.saveMessages(batch);
            batch.clear();
        }
    }
}

}  // namespace

void groupEndCases(const fs::path& dir) {
    const fs::path home = dir / "groupend-home";
    fs::remove_all(home);
    platform::foundation::setHome(home);
    fs::create_directories(platform::foundation::documentsDir());
    TLDBManager::resetSharedInstance();
    TLSDKInfoCenter::sharedInstance().loginInfo().set(kTLLoginInfoUsername, kAccount);
    auto manager = TLChatManager::sharedInstance();
    std::printf("filling %lld rows...\n", static_cast<long long>(2 * kEnding));
    std::fflush(stdout);
    manager->conversationForChatter(kGroup, true);
    fill(*manager, kGroup, kEnding, true);
    manager->conversationForChatter(kCleared, false);
    fill(*manager, kCleared, kEnding, false);
    for (int c = 1; c <= kOthers; ++c) {
        const std::string chatter = "customer" + std::to_string(c);
        manager->conversationForChatter(chatter, false);
        fill(*manager, chatter, 20, false);
    }
    manager->loadAllConversations();
    const auto window = [&] {
        for (const auto& c : manager->conversations()) {
            c->unreadMessagesCount();
            c->latestMessage();
        }
        manager->conversationForChatter("customer1");
    };
    double groupSeconds = 0, clearSeconds = 0;
    const double groupWait = longestMainWait(
        [&] {
            groupSeconds = seconds([&] { manager->removeConversationByChatter(kGroup, true); });
        },
        [] {}, window);
    auto cleared = manager->conversationForChatter(kCleared);
    const double clearWait = longestMainWait(
        [&] { clearSeconds = seconds([&] { cleared->removeAllMessages(); }); }, [] {}, window);
    results().line(
        "longest main-thread wait (blocked, not preempted) while a group's end removes its "
        "200,000 messages and the window reads the conversation list (ms)",
        groupWait * 1e3, "<= 16.7", groupWait * 1e3 <= 16.7,
        bench::fmt("the removal took %.2f s", groupSeconds));
    results().line(
        "longest main-thread wait (blocked, not preempted) while the chat screen's clear removes "
        "200,000 messages and the window reads the conversation list (ms)",
        clearWait * 1e3, "<= 16.7", clearWait * 1e3 <= 16.7,
        bench::fmt("the removal took %.2f s", clearSeconds));
    cleared.reset();
    manager.reset();
    TLDBManager::resetSharedInstance();
}

}  // namespace storebench
