// What the server hands over after the fact (a room's history at a join, the offline delivery):
// where a join's history starts, on the server's clock, and the dates of what is caught up.
#include <algorithm>
#include <map>
#include <set>

#include "im/chat/TLChatManager.h"
#include "im/groups/TLGroup.h"
#include "im/store/TLDBManager.h"
#include "platform/dispatch/Clock.h"

void TLChatManager::noteGroupsHeard(const std::vector<ReceivedMessage>& batch,
                                    const std::string& account) {
    const auto serverNow = env_.session->serverNowMilliseconds();
    const auto serverBehind = env_.session->serverClockBehind();
    std::map<std::string, int64_t> heard;
    for (const auto& r : batch) {
        const auto& m = *r.message;
        if (!m.isGroup()) continue;
        // A history's stamp is the room's, on the server's clock; a live message's arrival is
        // read back on it when the session knows how far the clocks are apart.
        std::optional<int64_t> t = r.serverStamp;
        if (!t && serverBehind) t = m.timestamp() - *serverBehind;
        if (!t) continue;
        if (serverNow) t = std::min(*t, *serverNow);
        auto [it, added] = heard.emplace(m.from(), *t);
        if (!added) it->second = std::max(it->second, *t);
    }
    auto db = TLDBManager::sharedInstance();
    // Not kept, the next join asks from further back.
    for (const auto& [groupId, time] : heard) db->noteGroupHeardOnServer(groupId, account, time);
}

void TLChatManager::dateCaughtUpAfterWhatTheyFollowed(std::vector<ReceivedMessage>& batch,
                                                      const std::string& account) {
    // The newest date each conversation with something caught up in the batch holds so far, of
    // what was received or sent: a reply left unsent is dated on this computer's clock.
    std::map<std::string, int64_t> newest;
    for (const auto& r : batch) {
        if (r.caughtUp) newest.emplace(r.message->from(), INT64_MIN);
    }
    if (newest.empty()) return;
    auto db = TLDBManager::sharedInstance();
    for (auto& [chatter, time] : newest) {
        if (auto row = db->latestReceivedOrSentForChatter(chatter, account)) time = row->timestamp;
    }
    for (const auto& r : batch) {
        auto it = newest.find(r.message->from());
        if (it == newest.end()) continue;
        auto& m = *r.message;
        // Equal dates keep the order of arrival (the store orders by date, then by row).
        if (r.caughtUp && m.timestamp() < it->second) m.setTimestamp(it->second);
        it->second = std::max(it->second, m.timestamp());
    }
}

void TLChatManager::takeFirstHistoryAsTheStart(std::vector<ReceivedMessage>& batch,
                                               const std::string& account) {
    struct Start {
        std::set<std::pair<std::string, std::string>> messages;
        std::optional<int64_t> stamp;
    };
    std::map<std::string, Start> starts;
    {
        std::lock_guard lock(groupsAwaitingHistoryLock_);
        if (groupsStarting_.empty()) return;
        std::erase_if(batch, [&](const ReceivedMessage& r) {
            const auto& m = *r.message;
            if (!m.isGroup() || !r.caughtUp || !groupsStarting_.contains(m.from())) return false;
            auto& s = starts[m.from()];
            s.messages.emplace(m.groupSenderName(), m.messageId());
            if (r.serverStamp) s.stamp = std::max(s.stamp.value_or(INT64_MIN), *r.serverStamp);
            return true;
        });
    }
    auto db = TLDBManager::sharedInstance();
    for (auto& [groupId, s] : starts) {
        // Added to what the history kept out so far (it may come in several batches).
        auto messages = db->groupClearedMessages(groupId, account);
        messages.insert(s.messages.begin(), s.messages.end());
        auto times = db->groupServerTimes(groupId, account);
        std::optional<int64_t> start = s.stamp;
        if (times && times->cleared) start = std::max(start.value_or(INT64_MIN), *times->cleared);
        db->setGroupClearedTime(
            groupId, account,
            db->groupClearedTime(groupId, account).value_or(platform::dispatch::wallNowMilliseconds()),
            messages, start);
    }
}

namespace {

// Where a join's history starts, on the server's clock: a margin before what was heard last,
// and not more than a little before a clear (the room dates in whole seconds, and what it says
// in the clear's second after the clear is the agent's; its copies of what the clear took are
// dropped on arrival).
std::optional<int64_t> joinHistoryStart(std::optional<int64_t> cleared,
                                        std::optional<int64_t> heard) {
    using std::chrono::milliseconds;
    std::optional<int64_t> since;
    if (cleared) since = *cleared - milliseconds(TLChatManager::kJoinHistoryClearSlack).count();
    if (heard) {
        since = std::max(since.value_or(INT64_MIN),
                         *heard - milliseconds(TLChatManager::kJoinHistoryMargin).count());
    }
    return since;
}

}  // namespace

bool TLChatManager::groupJoinAsksForWhatTheRoomKeeps(const std::shared_ptr<TLGroup>& group) {
    if (!group) return false;
    const auto groupId = group->groupId();
    const auto account = accountName();
    // The store is asked outside the lock, which the receiving queue takes for every batch.
    auto db = TLDBManager::sharedInstance();
    const bool first = !db->latestMessageForChatter(groupId, true, account) &&
                       !db->groupClearedTime(groupId, account);
    std::optional<int64_t> serverNow;
    if (first) {
        // The first join: later joins catch up from here.
        serverNow = env_.session->serverNowMilliseconds();
        db->setGroupClearedTime(groupId, account, platform::dispatch::wallNowMilliseconds(), {},
                                serverNow);
    }
    std::lock_guard lock(groupsAwaitingHistoryLock_);
    // This join brings again what could not be stored: the group's messages are stored from now.
    groupsAwaitingHistory_.erase(groupId);
    groupsStarting_.erase(groupId);
    if (!first) return true;
    if (serverNow) return false;
    groupsStarting_.insert(groupId);
    return true;
}

void TLChatManager::noteGroupHistoryStart(const std::string& groupId) {
    const auto account = accountName();
    auto db = TLDBManager::sharedInstance();
    if (db->groupClearedTime(groupId, account)) return;
    db->setGroupClearedTime(groupId, account, platform::dispatch::wallNowMilliseconds(), {},
                            env_.session->serverNowMilliseconds());
}

std::optional<int64_t> TLChatManager::groupJoinHistorySinceOnServer(
    const std::shared_ptr<TLGroup>& group) {
    if (!group) return std::nullopt;
    const auto groupId = group->groupId();
    auto times = TLDBManager::sharedInstance()->groupServerTimes(groupId, accountName());
    if (!times) return std::nullopt;
    std::lock_guard lock(groupsAwaitingHistoryLock_);
    groupsAwaitingHistory_.erase(groupId);
    groupsStarting_.erase(groupId);
    return joinHistoryStart(times->cleared, times->heard);
}

void TLChatManager::dropCopiesOfClearedGroupMessages(std::vector<ReceivedMessage>& batch) {
    const auto account = accountName();
    auto db = TLDBManager::sharedInstance();
    std::map<std::string, std::set<std::pair<std::string, std::string>>> cleared;
    std::erase_if(batch, [&](const ReceivedMessage& r) {
        const auto& m = *r.message;
        if (!m.isGroup()) return false;
        auto it = cleared.find(m.from());
        if (it == cleared.end()) {
            it = cleared.emplace(m.from(), db->groupClearedMessages(m.from(), account)).first;
        }
        return it->second.contains({m.groupSenderName(), m.messageId()});
    });
}
