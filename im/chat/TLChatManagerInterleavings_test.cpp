// Random interleavings of everything that meets the conversation list and its rows, from the
// threads the application uses: receiving batches on "chat_queue" (new and known chatters, the
// server's and the room's copies), the window's reads and its opening, leaving, deleting and
// marking of chats on the main thread, the chat screen's clear and a group's end on threads of
// their own, a download ending, log-off and log-in, with the store's queue held at random points.
// After each sequence everything settles, the store is opened again, and these must hold:
//   - a message a removal could have taken (one the agent could see when asking) is gone, or read;
//     any other is there, unread, and its chat listed, in memory and in the store;
//   - nothing removed comes back (copies, downloads, later saves);
//   - the list in memory is the store's list, and each unread count matches the rows;
//   - no call of the main thread was blocked over a frame (16.7 ms; not under ThreadSanitizer).
// What the agent could see is read from what the list published before each step: the messages
// its conversations hold, and everything stored at a log-in (the loaded list counts it).
//
// A failure prints its seed; HB_INTERLEAVING_SEED=<seed> runs that sequence alone, and
// HB_INTERLEAVING_SEQUENCES=<n> runs more of them.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "im/chat/TLChatManagerTestSupport.h"
#include "platform/dispatch/testing/Watchdog.h"

namespace chattest {
namespace {

namespace testing = platform::dispatch::testing;

#if defined(__SANITIZE_THREAD__)
constexpr bool kTimed = false;  // ThreadSanitizer slows every call by far more than a frame
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kTimed = false;
#else
constexpr bool kTimed = true;
#endif
#else
constexpr bool kTimed = true;
#endif

constexpr double kFrameSeconds = 1.0 / 60;
constexpr int kStepsPerSequence = 36;
constexpr const char* kGroup = "g1";
const char* const kCustomers[] = {"bob", "carol", "dave", "erin"};

// A log-off the server confirms at once, on "chat_queue", without the clock moving.
class PromptLogoffSession : public FakeSession {
  public:
    void logoff() override {
        {
            std::lock_guard lock(mutex);
            ++logoffs;
        }
        connected = false;
        if (auto m = manager.lock()) m->chatQueue().async([m] { m->handleLogoff(); });
    }
};

// The seconds the calling thread is kept off the processors without wanting one (blocked on a
// lock, a queue, the disk) while `call` runs; time it is preempted is left out.
template <class F>
double blockedSeconds(F&& call) {
    const auto times = [] {
        timespec cpu{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        long long onCpu = 0, runnable = 0;
        std::ifstream("/proc/thread-self/schedstat") >> onCpu >> runnable;
        return std::pair{double(cpu.tv_sec) + double(cpu.tv_nsec) * 1e-9, double(runnable) * 1e-9};
    };
    const auto [cpu0, queued0] = times();
    const auto start = std::chrono::steady_clock::now();
    call();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto [cpu1, queued1] = times();
    return std::max(0.0, wall - (cpu1 - cpu0) - (queued1 - queued0));
}

class Interleavings : public ChatManagerTest {
  public:
    void adjust(TLChatManager::Environment& env) override {
        auto session = std::make_shared<PromptLogoffSession>();
        session_ = session;
        env.session = session;
    }
};

// One random sequence on a fresh fixture, and what it expects.
class Sequence {
  public:
    Sequence(Interleavings& t, uint64_t seed) : t_(t), random_(seed) {}

    void run() {
        t_.login();
        loggedIn_ = true;
        for (int step = 0; step < kStepsPerSequence && !::testing::Test::HasFatalFailure(); ++step)
            this->step();
        release();
        if (!loggedIn_) logIn();
        t_.settle();
        check("settled");
        // What a restart finds: the store opened again.
        reopenStore();
        check("the store opened again");
        if (kTimed) {
            EXPECT_LE(longestBlocked_, kFrameSeconds)
                << "a main-thread call was blocked " << longestBlocked_ * 1e3 << " ms ("
                << longestCall_ << ")";
        }
    }

    std::string trace() const { return log_.str(); }

  private:
    struct Message {
        std::string chatter;
        std::shared_ptr<XMPPChatdata> stanza;
        std::shared_ptr<TLMessage> staleCopy;  // as a download worker holds it
        int step = 0;                          // when it was received
        bool removed = false;                  // by a removal that could take it
        int removedAt = 0;                     // the step of that removal
        bool read = false;                     // by a mark or delete that could take it
    };

    template <class T>
    const T& pick(const std::vector<T>& from) {
        return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random_)];
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
    bool isGroup(const std::string& chatter) const { return chatter == kGroup; }

    // The main thread's call, timed.
    template <class F>
    void onMain(const char* what, F&& call) {
        log_ << " " << what;
        const double blocked = blockedSeconds(std::forward<F>(call));
        if (blocked > longestBlocked_) {
            longestBlocked_ = blocked;
            longestCall_ = what;
        }
    }

    // What the agent could see before this step: the messages the listed conversations hold
    // that the window was told of (their events delivered on the main thread).
    void lookAtTheList() {
        std::set<std::string> told;
        {
            std::lock_guard lock(t_.recorder_->mutex);
            for (const auto& m : t_.recorder_->received) told.insert(m->messageId());
        }
        for (const auto& c : t_.manager_->conversations())
            for (const auto& m : c->messages())
                if (told.contains(m->messageId())) seen_[c->chatter()].insert(m->messageId());
    }

    std::vector<std::string> listed() const {
        std::vector<std::string> out;
        for (const auto& c : t_.manager_->conversations()) out.push_back(c->chatter());
        return out;
    }

    void step() {
        lookAtTheList();
        ++step_;
        log_ << "\n" << step_ << (held_ ? " [held]" : "");
        if (!loggedIn_) {
            if (held_ && chance(0.5)) return release();
            return logIn();
        }
        const int kind = std::uniform_int_distribution<int>(0, 99)(random_);
        if (kind < 12) return held_ ? release() : hold();
        if (kind < 36) return receive();
        if (kind < 44) return read();
        if (kind < 50) return open();
        if (kind < 58) return mark();
        if (kind < 66) return removeFromList();
        if (kind < 72) return leave();
        if (kind < 80) return clear();
        if (kind < 86) return endGroup();
        if (kind < 93) return downloadEnds();
        return logOff();
    }

    // ---- the store's queue ----

    void hold() {
        log_ << " hold";
        held_ = std::make_unique<testing::QueueHeld>(TLDBManager::sharedInstance()->queue());
        watchdog_ = std::make_unique<testing::Watchdog>([this] { held_->release(); });
        receiveParked_ = removalParked_ = false;
    }

    void release() {
        if (!held_) return;
        log_ << " release";
        const bool fired = watchdog_->finish();
        EXPECT_FALSE(fired) << "something waited for the held store";
        held_->release();
        for (auto& thread : parked_) thread.join();
        parked_.clear();
        watchdog_.reset();
        held_.reset();
        t_.settle();
    }

    // Runs `work` on a thread of its own: at once to its end when the store is free; while it
    // is held, until the work ends or waits behind it (it has put something on the store's queue,
    // or `queued` says so, told whether the thread ended), so that the store takes the steps'
    // work in the order of the steps.
    void onThread(std::function<void()> work, std::function<bool(bool)> queued = nullptr) {
        auto store = TLDBManager::sharedInstance()->queue();
        const auto stored = store.pending();
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([work = std::move(work), done] {
            work();
            *done = true;
        });
        if (!held_) return thread.join();
        if (!queued) queued = [&](bool ended) { return ended || store.pending() > stored; };
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool waiting = false;
        while (!(waiting = queued(*done)) && std::chrono::steady_clock::now() < bound)
            std::this_thread::yield();
        EXPECT_TRUE(waiting) << "step " << step_ << " neither ended nor waited for the store";
        parked_.push_back(std::move(thread));
    }

    // ---- receiving ----

    void receive() {
        // One batch at a time waits for a held store, and none behind a removal or log-off
        // (their later steps and a second batch, which waits for "chat_queue", would take the
        // store in no set order).
        if (held_ && (receiveParked_ || removalParked_)) return read();
        std::vector<std::shared_ptr<XMPPChatdata>> batch;
        const int size = std::uniform_int_distribution<int>(1, 3)(random_);
        for (int i = 0; i < size; ++i) batch.push_back(stanza());
        log_ << " receive";
        for (const auto& s : batch) log_ << " " << s->chatId();
        auto manager = t_.manager_;
        auto store = TLDBManager::sharedInstance()->queue();
        const auto stored = store.pending();
        // The batch is stored by work queued behind it on "chat_queue", which may run on this
        // thread (or all dropped: copies).
        auto chats = manager->chatQueue();
        onThread(
            [manager, batch] {
                manager->chatQueue().sync([&] {
                    for (const auto& s : batch) manager->handleReceiveMessage(s);
                });
            },
            [&](bool ended) {
                return store.pending() > stored || (ended && chats.pending() == 0);
            });
        if (held_) {
            receiveParked_ = true;
        } else {
            manager->chatQueue().sync([] {});
        }
    }

    // A new message of a new or known chatter, or a copy of one: the server's of a one-to-one
    // message still stored, or the room's of a group message still stored or taken by the
    // group's latest removal (a join asks from a little before it; a message a removal took is
    // not stored again).
    std::shared_ptr<XMPPChatdata> stanza() {
        std::vector<std::string> copies;
        for (const auto& [id, m] : messages_)
            if (!m.removed || (isGroup(m.chatter) && m.removedAt == groupRemovedAt_))
                copies.push_back(id);
        if (!copies.empty() && chance(0.15)) {
            const auto& m = messages_.at(pick(copies));
            auto copy = std::make_shared<XMPPChatdata>(*m.stanza);
            copy->setReceiveHold(nullptr);
            return copy;
        }
        std::vector<std::string> chatters(std::begin(kCustomers), std::end(kCustomers));
        chatters.push_back(kGroup);
        const std::string chatter = pick(chatters);
        const std::string id = "m" + std::to_string(++lastId_);
        auto s = isGroup(chatter) ? ChatManagerTest::incomingGroup(chatter, "zoe", id)
                                  : ChatManagerTest::incoming(chatter, id);
        Message m;
        m.chatter = chatter;
        m.stanza = s;
        m.staleCopy = t_.manager_->deserializeChat(*s);
        m.step = step_;
        messages_.emplace(id, std::move(m));
        return s;
    }

    // ---- the main thread ----

    void read() {
        onMain("read", [this] {
            for (const auto& c : t_.manager_->conversations()) {
                c->unreadMessagesCount();
                c->latestMessage();
            }
            t_.manager_->conversationForChatter(kCustomers[0]);
            t_.manager_->unreadConversationsCount();
            t_.manager_->totalUnreadMessagesCount();
        });
    }

    void open() {
        std::vector<std::string> chatters(std::begin(kCustomers), std::end(kCustomers));
        chatters.push_back(kGroup);
        const std::string chatter = pick(chatters);
        log_ << " " << chatter;
        onMain("open", [&] { t_.manager_->conversationForChatter(chatter, isGroup(chatter)); });
    }

    void mark() {
        auto chatters = listed();
        if (chatters.empty()) return read();
        const std::string chatter = pick(chatters);
        log_ << " " << chatter;
        takeSeen(chatter, &Message::read);
        onMain("mark",
               [&] { t_.manager_->conversationForChatter(chatter)->markMessagesAsReadLater(); });
    }

    void removeFromList() {
        auto chatters = listed();
        if (chatters.empty()) return read();
        const std::string chatter = pick(chatters);
        log_ << " " << chatter;
        takeSeen(chatter, &Message::read);
        onMain("delete", [&] { t_.manager_->removeConversationByChatter(chatter, false); });
    }

    void leave() {
        std::vector<std::string> empty;
        for (const auto& c : t_.manager_->conversations())
            if (!c->latestMessage()) empty.push_back(c->chatter());
        if (empty.empty()) return open();
        const std::string chatter = pick(empty);
        log_ << " " << chatter;
        onMain("leave", [&] { t_.manager_->removeEmptyConversationByChatter(chatter); });
    }

    // What a removal or mark asked now takes of the chatter's messages: those the agent could
    // see.
    void takeSeen(const std::string& chatter, bool Message::*flag) {
        for (const auto& id : seen_[chatter]) {
            auto it = messages_.find(id);
            if (it == messages_.end()) continue;
            if (flag == &Message::removed && !it->second.removed) it->second.removedAt = step_;
            it->second.*flag = true;
        }
        if (flag == &Message::removed && isGroup(chatter)) groupRemovedAt_ = step_;
    }

    // ---- removals on threads of their own ----

    void clear() {
        if (held_ && removalParked_) return read();
        auto chatters = listed();
        if (chatters.empty()) return read();
        const std::string chatter = pick(chatters);
        log_ << " " << chatter;
        takeSeen(chatter, &Message::removed);
        // As the chat screen clears: what was shown when the agent asked, on the screen's queue.
        std::shared_ptr<TLConversation> conversation;
        int64_t shown = 0;
        onMain("clear", [&] {
            conversation = t_.manager_->conversationForChatter(chatter);
            shown = TLDBManager::sharedInstance()->shownUpTo();
        });
        if (held_) removalParked_ = true;
        onThread([conversation, shown] { conversation->removeAllMessages(nullptr, {}, shown); });
    }

    void endGroup() {
        if (held_ && removalParked_) return read();
        if (!t_.manager_->conversationForChatter(kGroup)) return open();
        log_ << " end";
        // Everything the group has stored by now goes with it.
        for (auto& [id, m] : messages_) {
            if (m.chatter != kGroup || m.step >= step_ || m.removed) continue;
            m.removed = true;
            m.removedAt = step_;
        }
        groupRemovedAt_ = step_;
        if (held_) removalParked_ = true;
        auto manager = t_.manager_;
        onThread([manager] { manager->removeConversationByChatter(kGroup, true); });
    }

    // A download ends after whatever happened to its message: it saves the copy the download
    // worker held, taken when the message came.
    void downloadEnds() {
        if (messages_.empty()) return read();
        std::vector<std::string> ids;
        for (const auto& [id, m] : messages_) ids.push_back(id);
        const auto& m = messages_.at(pick(ids));
        log_ << " download " << m.staleCopy->messageId();
        auto manager = t_.manager_;
        auto copy = m.staleCopy;
        onThread([manager, copy] {
            manager->saveMessageDownloadStatus(copy, true, TLAttachmentDownloadStatusSucceeded);
        });
    }

    // ---- the session ----

    void logOff() {
        if (held_ && removalParked_) return read();
        log_ << " log-off";
        loggedIn_ = false;
        if (held_) removalParked_ = true;
        auto manager = t_.manager_;
        auto store = TLDBManager::sharedInstance()->queue();
        auto chats = manager->chatQueue();
        const auto stored = store.pending(), chatted = chats.pending();
        // Behind a batch waiting for the store, the server's confirmation waits on "chat_queue".
        // Nothing else is asked of the list until the next log-in.
        onThread([manager] { manager->logoffWithError(nullptr); },
                 [&](bool ended) {
                     return ended || store.pending() > stored || chats.pending() > chatted;
                 });
    }

    void logIn() {
        release();
        log_ << " log-in";
        t_.login();
        loggedIn_ = true;
        // The loaded list shows what the store holds.
        if (auto stored = ownStore()->loadMessagesForAccount(ChatManagerTest::kMe))
            for (const auto& row : *stored) {
                auto it = messages_.find(row.messageId);
                if (it != messages_.end()) seen_[it->second.chatter].insert(row.messageId);
            }
    }

    // ---- what must hold ----

    void check(const char* when) {
        SCOPED_TRACE(when);
        auto store = TLDBManager::sharedInstance();
        const std::string me = ChatManagerTest::kMe;
        std::set<std::string> unreadChats;
        for (const auto& [id, m] : messages_) {
            auto row = allowedOnMain(store)->loadMessage(id, me);
            if (m.removed) {
                EXPECT_FALSE(row) << id << " of " << m.chatter << " is back";
                continue;
            }
            // A message never stored is a copy's twin: none is made here but by a batch.
            ASSERT_TRUE(row) << id << " of " << m.chatter << " is lost";
            EXPECT_EQ(row->isRead, m.read) << id << " of " << m.chatter;
            if (!row->isRead) unreadChats.insert(m.chatter);
        }
        std::map<std::string, uint64_t> inMemory;
        for (const auto& c : t_.manager_->conversations())
            inMemory[c->chatter()] = c->unreadMessagesCount();
        auto stored = allowedOnMain(store)->loadAllConversationsForAccount(me);
        ASSERT_TRUE(stored);
        std::map<std::string, uint64_t> inStore;
        for (const auto& c : *stored) inStore[c->chatter()] = c->unreadMessagesCount();
        EXPECT_EQ(inMemory, inStore) << "the list and the store's list differ";
        uint64_t total = 0;
        for (const auto& [chatter, unread] : inMemory) {
            EXPECT_EQ(unread, allowedOnMain(store)->unreadMessagesCountForConversation(chatter, me))
                << chatter;
            total += unread;
        }
        EXPECT_EQ(t_.manager_->totalUnreadMessagesCount(), total);
        EXPECT_EQ(allowedOnMain(store)->totalUnreadMessagesCountForAccount(me), total);
        for (const auto& chatter : unreadChats)
            EXPECT_TRUE(inMemory.contains(chatter)) << chatter << " has unread messages, unlisted";
    }

    Interleavings& t_;
    std::mt19937_64 random_;
    std::ostringstream log_;
    int step_ = 0;
    int lastId_ = 0;
    int groupRemovedAt_ = -1;  // the step of the group's latest clear or end
    bool loggedIn_ = false;
    std::map<std::string, Message> messages_;
    std::map<std::string, std::set<std::string>> seen_;
    std::unique_ptr<testing::QueueHeld> held_;
    std::unique_ptr<testing::Watchdog> watchdog_;
    std::vector<std::thread> parked_;
    bool receiveParked_ = false;
    bool removalParked_ = false;
    double longestBlocked_ = 0;
    std::string longestCall_;
};

std::optional<uint64_t> seedFromEnvironment() {
    const char* text = std::getenv("HB_INTERLEAVING_SEED");
    if (!text || !*text) return std::nullopt;
    return std::strtoull(text, nullptr, 10);
}

TEST_F(Interleavings, RandomSequencesKeepTheListAndItsRowsInOneOrder) {
    const auto only = seedFromEnvironment();
    int sequences = 24;
    if (const char* n = std::getenv("HB_INTERLEAVING_SEQUENCES")) sequences = std::atoi(n);
    for (int i = 0; i < (only ? 1 : sequences); ++i) {
        const uint64_t seed = only ? *only : uint64_t(i + 1);
        if (i > 0) {
            TearDown();
            SetUp();
        }
        Sequence sequence(*this, seed);
        {
            SCOPED_TRACE("seed " + std::to_string(seed) +
                         " (replay: HB_INTERLEAVING_SEED=" + std::to_string(seed) + ")");
            sequence.run();
        }
        if (HasFailure()) {
            std::cout << "seed " << seed << ", steps:" << sequence.trace() << "\n";
            break;
        }
    }
}

}  // namespace
}  // namespace chattest
