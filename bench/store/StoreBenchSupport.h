// What the parts of bench_store share: the account, the messages they store, timing, and the
// report of a store / raw SQLite ratio.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/support/Report.h"
#include "bench/support/Timing.h"
#include "im/store/TLChatText.h"
#include "im/store/TLMessage.h"
#include "im/store/TLTextMessageBody.h"

namespace storebench {

inline constexpr const char* kAccount = "agent01";

using bench::median;
using bench::seconds;

inline bench::Report& results() {
    static bench::Report report("bench_store");
    return report;
}

// The store against raw SQLite doing the same work: the ratio, goal 1.5 or less.
inline void report(const std::string& what, double store, double raw) {
    results().line(what + ": store / raw SQLite", store / raw, "<= 1.50", store / raw <= 1.5,
                   bench::fmt("store %.3f s, raw %.3f s", store, raw));
}

inline std::string chatterOf(int64_t i, int chatters) {
    return "customer" + std::to_string(i % chatters);
}

// Message `i` from `chatter` to the account: mostly plain texts, every 100th one with a common
// word in it and every 10,000th one with a rare word.
inline std::shared_ptr<TLMessage> messageFrom(const std::string& chatter, int64_t i) {
    const std::string text = i % 10'000 == 42 ? "a rare harbour view"
                             : i % 100 == 7   ? "call me about the needle flat"
                                              : "message text " + std::to_string(i);
    auto m = TLMessage::initWithReceiver(
        kAccount, {TLTextMessageBody::initWithChatObject(TLChatText::initWithText(text))});
    m->setFrom(chatter);
    m->setTimestamp(1'600'000'000'000 + i);
    m->setMessageId("id" + std::to_string(i));
    m->setIsRead(i % 3 == 0);
    m->setDeliveryState(TLMessageDeliveryStateDelivered);
    return m;
}

inline std::shared_ptr<TLMessage> message(int64_t i, int chatters) {
    return messageFrom(chatterOf(i, chatters), i);
}

// Stored conversations with the first `count` chatters, in one transaction.
inline void addConversations(SQLite::Database& db, int count) {
    SQLite::Transaction tx(db);
    SQLite::Statement c(db, "INSERT INTO TLConversation (account, chatter) VALUES (?1, ?2)");
    for (int i = 0; i < count; ++i) {
        c.reset();
        c.bind(1, kAccount);
        c.bind(2, chatterOf(i, count));
        c.exec();
    }
    tx.commit();
}

// The longest the calling (main) thread waits while `clear` runs on another thread: it hands the
// work over, does at once what leaving the screen does (`leave`), then keeps doing what the
// screens do meanwhile (`read`) until the work is done. A wait is the time a call keeps the
// thread off the processors without wanting one (blocked on a lock, a queue, the disk); time it
// is preempted on a loaded machine is left out.
inline double longestMainWait(const std::function<void()>& clear, const std::function<void()>& leave,
                       const std::function<void()>& read) {
    std::atomic<bool> done{false};
    std::thread worker;
    const auto waited = [](const std::function<void()>& call) {
        const auto [cpu0, queued0] = bench::threadTimes();
        const double wall = seconds(call);
        const auto [cpu1, queued1] = bench::threadTimes();
        return std::max(0.0, wall - (cpu1 - cpu0) - (queued1 - queued0));
    };
    double longest = waited([&] {
        worker = std::thread([&] {
            clear();
            done = true;
        });
    });
    longest = std::max(longest, waited(leave));
    while (!done.load()) longest = std::max(longest, waited(read));
    worker.join();
    return longest;
}

}  // namespace storebench
