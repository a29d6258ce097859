#pragma once
// One side of the delivery soak: the process's chat manager logged into one devstack account,
// sending numbered texts to the other side at a steady pace, resending what failed (as a user
// would), and counting what it received. The soak test runs one side itself and the other in
// the `soak_peer` program, so each side has its own process, store and login.
//
// Everything here runs on the real clock: the server is killed and restarted for real, and the
// main queue (where the chat manager's send buffer hears of reconnections) is drained between
// steps.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/chat/TLChatManager.h"
#include "im/core/TLSDKConfigInfo.h"
#include "im/core/TLSDKInfoCenter.h"
#include "im/store/TLChatText.h"
#include "im/store/TLDBManager.h"
#include "im/store/TLMessage+TLCategory.h"
#include "im/store/TLTextMessageBody.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"

namespace soak {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr const char* kAppkey = "pelor#ducat";
inline constexpr const char* kPassword = "907382";

// Points the process's messaging client at the devstack whose settings file is given.
inline void configure(const fs::path& settingsFile, const fs::path& resources) {
    std::ifstream in(settingsFile);
    Json settings = Json::parse(in);
    fs::create_directories(resources);
    std::ofstream(resources / "Info.json") << settings.dump();
    platform::foundation::Bundle bundle(resources);
    auto config = std::make_shared<TLSDKConfigInfo>(bundle);
    config->setAppkey(kAppkey);
    config->setApi(settings.value("TALVANE_API_URL", ""));
    TLSDKInfoCenter::sharedInstance().setConfigInfoForTesting(config);
    XMPPManager::sharedInstance().setStreamSecurity(
        {settings.value("TALVANE_CHAT_CA_FILE", ""), false});
}

// The real clock, except that no wait as long as a send's wait for a connection runs out: such a
// wait is held to the process's end. A send then ends only by what it waits for (its connection,
// its acknowledgement, a log-off), never by a time-out, and one that would have waited for its
// time-out never completes. Every other wait of a side ends well within it.
class HeldLongWaitsClock final : public platform::dispatch::Clock {
  public:
    using Duration = platform::dispatch::Duration;
    using TimePoint = platform::dispatch::TimePoint;
    // The connection wait less a margin for the moment between its deadline and its scheduling.
    static constexpr Duration kHeldFrom =
        std::chrono::duration_cast<Duration>(
            std::chrono::duration<double>(TLChatManager::kConnectionWaitSeconds)) -
        std::chrono::seconds(1);

    explicit HeldLongWaitsClock(Clock& real) : real_(real) {}
    TimePoint now() const override { return real_.now(); }
    platform::dispatch::WallTime wallNow() const override { return real_.wallNow(); }
    platform::dispatch::BootTime bootNow() const override { return real_.bootNow(); }
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   TimePoint deadline, const std::function<bool()>& pred) override {
        return real_.waitUntil(lock, cv, held(deadline), pred);
    }
    uint64_t schedule(TimePoint deadline, std::function<void()> fn) override {
        return real_.schedule(held(deadline), std::move(fn));
    }
    bool cancel(uint64_t id) override { return real_.cancel(id); }

    // Installs one over the real clock, before any queue has work.
    static void install() {
        platform::dispatch::setClock(
            std::make_shared<HeldLongWaitsClock>(platform::dispatch::clock()));
    }

  private:
    TimePoint held(TimePoint deadline) const {
        return deadline - now() >= kHeldFrom ? TimePoint::max() : deadline;
    }
    Clock& real_;
};

// Runs main-queue work for about `d`: the loop's pace and the send buffer's wake-ups.
inline void pump(std::chrono::milliseconds d) {
    platform::dispatch::runMainQueueUntil([] { return false; }, d);
}

// "<from>><to> <n>": the text of the n-th message.
inline std::string textFor(const std::string& from, const std::string& to, int n) {
    return from + ">" + to + " " + std::to_string(n);
}

// The numbered texts from `from` in the conversation of `account` with `chatter`, with their
// rows, in the order the rows were added.
inline std::vector<std::pair<int, TLMessageRow>> numberedRows(TLDBManager& db,
                                                              const std::string& account,
                                                              const std::string& chatter,
                                                              const std::string& from) {
    auto rows = db.loadMessagesOfChatter(chatter, account).value_or(std::vector<TLMessageRow>{});
    std::sort(rows.begin(), rows.end(),
              [](const TLMessageRow& a, const TLMessageRow& b) { return a.rowId < b.rowId; });
    const std::string to = from == account ? chatter : account;
    const std::string prefix = from + ">" + to + " ";
    std::vector<std::pair<int, TLMessageRow>> numbered;
    for (const auto& row : rows) {
        if (row.from != from) continue;
        auto m = TLMessageCategory::createMessageFromObject(row);
        if (!m || m->messageBodies().empty()) continue;
        auto text = std::dynamic_pointer_cast<TLTextMessageBody>(m->messageBodies()[0]);
        if (!text || text->text().rfind(prefix, 0) != 0) continue;
        numbered.emplace_back(std::stoi(text->text().substr(prefix.size())), row);
    }
    return numbered;
}

// What a store holds from `peer` for `account`: the numbers of the texts, in the order the rows
// were added.
inline std::vector<int> receivedNumbers(TLDBManager& db, const std::string& account,
                                        const std::string& peer) {
    std::vector<int> numbers;
    for (const auto& [n, row] : numberedRows(db, account, peer, peer)) numbers.push_back(n);
    return numbers;
}

// Lost, duplicated and reordered numbers among 1..count. A number in `givenUp` was failed by
// its sender and sent again later, after messages given behind it: its late arrival is the
// sender's new order, not a reordering.
struct Tally {
    int received = 0, lost = 0, duplicated = 0, reordered = 0;
};
inline Tally tally(const std::vector<int>& numbers, int count, const std::set<int>& givenUp = {}) {
    Tally t;
    std::map<int, int> seen;
    int highest = 0;
    for (int n : numbers) {
        if (++seen[n] > 1) {
            ++t.duplicated;
            continue;
        }
        if (givenUp.count(n)) continue;
        if (n < highest) ++t.reordered;
        highest = std::max(highest, n);
    }
    t.received = static_cast<int>(seen.size());
    for (int n = 1; n <= count; ++n)
        if (!seen.count(n)) ++t.lost;
    return t;
}

// A send waits for a connection at most this long, then fails (the chat manager's limit).
inline constexpr double kConnectionWaitSeconds = TLChatManager::kConnectionWaitSeconds;

class Side {
  public:
    struct Options {
        std::string user, peer;
        int count = 2000;
        std::chrono::milliseconds interval{45};
        int first = 1;  // the number of the first text
    };

    explicit Side(Options o)
        : o_(std::move(o)), chat_(TLChatManager::sharedInstance()), next_(o_.first) {}

    // Logs in, trying again while the server is down (it may be restarting).
    bool login(Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            TLErrorPtr error;
            if (chat_->loginWithUsername(o_.user, kPassword, &error)) {
                std::lock_guard l(mutex_);
                watching_ = true;
                return true;
            }
            pump(500ms);
        }
        return false;
    }
    void logoff() {
        {
            // Being logged off is no outage.
            std::lock_guard l(mutex_);
            endOutage();
            watching_ = false;
        }
        TLErrorPtr error;
        chat_->logoffWithError(&error);
        // The sends that the log-off failed report back before the next login.
        waitIdle(Clock::now() + 30s);
    }
    bool isLoggedIn() const { return chat_->isLoggedIn(); }

    bool allSent() const { return next_ >= o_.first + o_.count; }
    // Sends the next text when its time has come.
    void sendDue() {
        if (allSent() || Clock::now() < nextAt_) return;
        nextAt_ = Clock::now() + o_.interval;
        send(TLMessage::initWithReceiver(
                 o_.peer, {TLTextMessageBody::initWithChatObject(
                              TLChatText::initWithText(textFor(o_.user, o_.peer, next_)))}),
             false);
        ++next_;
    }
    // Resends, in their order, the messages whose send failed; answers how many.
    int resendFailed() {
        std::vector<std::shared_ptr<TLMessage>> failed;
        {
            std::lock_guard l(mutex_);
            for (auto& [id, r] : records_)
                if (r.failed && !r.inProgress) failed.push_back(r.message);
        }
        std::sort(failed.begin(), failed.end(), [this](const auto& a, const auto& b) {
            std::lock_guard l(mutex_);
            return records_[a->messageId()].number < records_[b->messageId()].number;
        });
        for (auto& m : failed) send(m, true);
        return static_cast<int>(failed.size());
    }
    // Until no send is under way.
    bool waitIdle(Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            if (chat_->sendsInProgress() == 0 && inProgress() == 0) return true;
            pump(20ms);
        }
        return false;
    }
    // soak::pump, noting when the logged-in session is without a connection.
    void pump(std::chrono::milliseconds d) {
        watchConnection();
        soak::pump(d);
        watchConnection();
    }

    int inProgress() const {
        std::lock_guard l(mutex_);
        int n = 0;
        for (auto& [id, r] : records_) n += r.inProgress;
        return n;
    }
    int delivered() const {
        std::lock_guard l(mutex_);
        int n = 0;
        for (auto& [id, r] : records_) n += r.delivered;
        return n;
    }
    int failures() const {
        std::lock_guard l(mutex_);
        return failures_;
    }
    double longestWaitSeconds() const {
        std::lock_guard l(mutex_);
        return seconds(longest_);
    }
    // The longest part of a delivered send's wait that had a connection: its resend.
    double longestConnectedWaitSeconds() const {
        std::lock_guard l(mutex_);
        return seconds(longestConnected_);
    }
    // The longest time the logged-in session was without a connection.
    double longestOutageSeconds() const {
        std::lock_guard l(mutex_);
        return seconds(longestOutage_);
    }
    // The numbers whose send failed after a whole connection wait without a connection.
    std::set<int> givenUp() const {
        std::lock_guard l(mutex_);
        return givenUp_;
    }
    std::vector<int> received() const {
        return receivedNumbers(*TLDBManager::sharedInstance(), o_.user, o_.peer);
    }
    const Options& options() const { return o_; }

  private:
    struct Record {
        std::shared_ptr<TLMessage> message;
        int number = 0;
        Clock::time_point sentAt;
        Clock::duration downAtSend{};  // downTotal() when it was given
        bool inProgress = false, delivered = false, failed = false;
    };

    static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

    // The time the logged-in session has been without a connection so far (under mutex_).
    Clock::duration downTotal() const {
        return down_ + (downSince_ ? Clock::now() - *downSince_ : Clock::duration{});
    }
    void endOutage() {
        if (!downSince_) return;
        auto outage = Clock::now() - *downSince_;
        down_ += outage;
        longestOutage_ = std::max(longestOutage_, outage);
        downSince_.reset();
    }
    void watchConnection() {
        const bool connected = XMPPManager::sharedInstance().isConnected();
        std::lock_guard l(mutex_);
        if (!watching_ || connected) {
            endOutage();
        } else if (!downSince_) {
            downSince_ = Clock::now();
        }
    }

    void send(const std::shared_ptr<TLMessage>& message, bool again) {
        {
            std::lock_guard l(mutex_);
            auto& r = records_[message->messageId()];
            if (!again) r.number = next_;
            r.message = message;
            r.sentAt = Clock::now();
            r.downAtSend = downTotal();
            r.inProgress = true;
            r.failed = false;
        }
        auto done = [this](const std::shared_ptr<TLMessage>& m, const TLErrorPtr& error) {
            std::lock_guard l(mutex_);
            auto& r = records_[m->messageId()];
            r.inProgress = false;
            const auto waited = Clock::now() - r.sentAt;
            const auto down = downTotal() - r.downAtSend;
            if (error) {
                r.failed = true;
                ++failures_;
                // Failing a send that found no connection in its whole wait is the chat
                // manager's promise; the message goes out again behind later ones.
                if (seconds(down) >= kConnectionWaitSeconds - 1) givenUp_.insert(r.number);
            } else {
                r.delivered = true;
                longest_ = std::max(longest_, waited);
                longestConnected_ = std::max(longestConnected_, waited - down);
            }
        };
        if (again) {
            chat_->asyncResendMessage(message, nullptr, nullptr, std::nullopt, done, callbacks_);
        } else {
            chat_->asyncSendMessage(message, nullptr, nullptr, std::nullopt, done, callbacks_);
        }
    }

    Options o_;
    std::shared_ptr<TLChatManager> chat_;
    platform::dispatch::Queue callbacks_ = platform::dispatch::Queue::serial("soak.callbacks");
    mutable std::mutex mutex_;
    std::map<std::string, Record> records_;
    int next_;
    Clock::time_point nextAt_ = Clock::now();
    int failures_ = 0;
    Clock::duration longest_{}, longestConnected_{};
    // Outages of the logged-in session, watched from the main thread at each pump.
    bool watching_ = false;
    std::optional<Clock::time_point> downSince_;
    Clock::duration down_{}, longestOutage_{};
    std::set<int> givenUp_;
};

// After the last send: resends what failed until every message is delivered and every message
// of the peer has arrived, or the deadline passes. True when complete.
inline bool finish(Side& side, int expectedFromPeer, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        side.waitIdle(deadline);
        if (side.delivered() < side.options().count) {
            if (side.resendFailed() == 0) side.pump(50ms);
            continue;
        }
        auto got = tally(side.received(), expectedFromPeer);
        if (got.received >= expectedFromPeer) return true;
        side.pump(200ms);
    }
    return false;
}

}  // namespace soak
