// Random interleavings of everything that meets the conversation list and its rows, run by the
// seeded scheduler (platform/dispatch/testing/Scheduler.h): the threads of the chat manager and
// the store run one at a time in an order the seed decides, and each event of the test lands
// between any two steps of the work under way (between a clear's slices, between the steps of a
// group's end, between a receiving step's store work and the events it raises). Every thread here
// is a dispatch queue's (the session is a fake that answers on "chat_queue"), so the seed alone
// replays the same order: the test uses no recorded schedule.
//
// The events, as the application makes them: receiving batches on "chat_queue" (new and known
// chatters, the server's and the room's copies); the window's reads, opening, marking read,
// deleting and leaving chats, on the main thread; the chat screen's clear on its clearing queue; a
// group's end; a download ending, which saves the copy of its message it held; log-off and log-in.
// The agent acts as agents do: on the chat a message came for last, going back from a chat just
// opened, at times as its customer's first message comes.
//
// The window is a delegate on the main queue: what the agent could see when acting is what the
// chat manager's events had told the window by then, delivered by the schedule like any other
// work. A message counts as told once the window got its own event, or one of a later message of
// its chat, and the rest of that receiving step's events (the store counts a step's messages as
// told together, behind the last of them); one the window saw only as its chat's newest in a list,
// or whose step's events are still on their way, may be taken or not.
//
// Every few events everything settles and the messages are looked at; the lists too while logged
// in; and all of it once more at the end, and after the store is opened anew:
//   - a read mark or a delete takes every message the window had been told of when it was asked,
//     and a clear or a group's end removes them; removals take the oldest of a chat's messages;
//     nothing removed comes back (copies, downloads);
//   - a message stored after a mark, a delete or a clear was asked is not taken by it (its row is
//     above what the store had shown then, or it was submitted after); nor is one stored before
//     that the window had not been told of: the bound is what the window was told;
//   - every message is stored, taken by a removal, or left to the server (never acknowledged);
//   - the list in memory is the store's list with the same unread counts, each count is the rows',
//     the chat manager's counts are the store's, listed or not, and each chat with an unread
//     message is listed;
//   - no call of the main thread (the window's, and every main-queue item of the chat manager)
//     waited for another thread (a queue, the clock, a checked lock), nor was blocked behind a
//     parked one, judged by what it waited for and never by the time it took; no thread took its
//     turn holding a checked lock; nothing stalled or deadlocked.
//
// Each run takes the fixed seeds below and kFreshSeeds fresh ones, and prints them; a failure
// prints its seed, the schedule's trace and each chat's messages. HB_INTERLEAVING_SEED=<seed> runs
// one alone; HB_INTERLEAVING_SEQUENCES=<n> draws n fresh ones.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "im/chat/TLChatManagerTestSupport.h"
#include "platform/dispatch/testing/Scheduler.h"

namespace chattest {
namespace {

using platform::dispatch::testing::Scheduler;
namespace storecheck = platform::dispatch::storecheck;

// Every seed that ever failed, run first each time, and what it found when it was added.
const std::vector<uint64_t> kFailedSeeds = {
    // a delete that marked everything read
    16802747215275153864ull,
    10942762551948950339ull,
    // a read mark without bound
    4420503184129896551ull,
    13628735594332571249ull,
    // a leave that always removed the row
    16280217537778909612ull,
    13477621635982013790ull,
    12320873483880368010ull,
    10867339850004454102ull,
    6813270122642802086ull,   // the list's group rows waited on a lock held across store work
    540272910437792359ull,    // a group's end over a log-off took the row of messages it kept
    11792569046962144697ull,  // a clear over a log-off and log-in left the next list's count high
    14900028573830114412ull,  // a mark took a message the window had not been told of
    10453969784933601536ull,  // a clear took a message the window had not been told of
    3801296646266183770ull,   // a group's end over a log-off took the row of a message stored after
    16364441695748240449ull,  // a clear hid its rows after a log-off and log-in listed them anew
    // received as a log-off ended: listed into the next session, where nothing kept its count
    941307089825067039ull,
    6041996827029178403ull,
    616795784079708157ull,  // a clear and a group's end of one chat took each other's record
};
constexpr int kFreshSeeds = 24;
constexpr int kEventsPerSequence = 80;
constexpr int kEventsBetweenChecks = 10;
constexpr const char* kGroup = "g1";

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

class Interleavings : public ChatManagerTest {
  public:
    void adjust(TLChatManager::Environment& env) override {
        auto session = std::make_shared<PromptLogoffSession>();
        session_ = session;
        env.session = session;
    }
};

// A chat's messages in the order they were submitted, which is the order they are stored in, and
// how far the window was told of them.
struct Chat {
    std::vector<std::string> ids;
    int told = -1;   // the last one whose step's events, its own or a later one's, all reached
                     // the window
    int shown = -1;  // the last one the window showed: its event, or its chat's newest in a list
};

// The window, a delegate on the main queue: what it learns from the chat manager's events. As the
// application's chat list does, it redraws at each of them from the list the chat manager
// publishes: each row's newest message and unread count, and a group row's title from the group
// list.
class Window : public TLChatManagerDelegate {
  public:
    Window(std::map<std::string, Chat>& chats, std::weak_ptr<TLChatManager> manager)
        : chats_(chats), manager_(std::move(manager)) {}

    // The main thread has taken delivery of a receiving step's events: what they told counts.
    void stepDelivered() {
        for (const auto& [chatter, at] : delivering_) {
            auto& told = chats_.at(chatter).told;
            told = std::max(told, at);
        }
        delivering_.clear();
    }

    void didUpdateConversationList(const TLConversationList&) override { redraw(); }
    void didReceiveMessage(const std::shared_ptr<TLMessage>& m) override {
        received_.insert(m->messageId());
        see(m->from(), m->messageId(), true);
        redraw();
    }
    void didUnreadMessagesCountChanged() override { redraw(); }
    void didUpdateGroupList(const TLGroupList&, const TLErrorPtr&) override { redraw(); }
    void didFinishedReceiveOfflineMessages(const TLMessageList&) override { redraw(); }

    // Whether the window got the message's own event (it was stored, then).
    bool received(const std::string& id) const { return received_.contains(id); }
    // The chats it shows.
    const std::vector<std::string>& listed() const { return listed_; }
    void leave() { listed_.clear(); }

  private:
    void redraw() {
        auto manager = manager_.lock();
        if (!manager) return;
        listed_.clear();
        for (const auto& c : manager->conversations()) {
            listed_.push_back(c->chatter());
            c->unreadMessagesCount();
            if (auto latest = c->latestMessage()) see(c->chatter(), latest->messageId(), false);
            if (c->isGroup()) manager->groupList();
        }
    }

    void see(const std::string& chatter, const std::string& id, bool told) {
        auto chat = chats_.find(chatter);
        if (chat == chats_.end()) return;
        const auto& ids = chat->second.ids;
        const int at = static_cast<int>(std::find(ids.begin(), ids.end(), id) - ids.begin());
        if (at == static_cast<int>(ids.size())) return;
        if (told) delivering_[chatter] = std::max(delivering_[chatter], at);
        chat->second.shown = std::max(chat->second.shown, at);
    }

    std::map<std::string, Chat>& chats_;
    std::weak_ptr<TLChatManager> manager_;
    std::vector<std::string> listed_;
    std::set<std::string> received_;
    std::map<std::string, int> delivering_;  // told by the events of the step under way
};

// One random sequence on a fresh fixture, and what it expects.
class Sequence {
  public:
    Sequence(Interleavings& t, uint64_t seed)
        : t_(t), seed_(seed), random_(seed), window_(std::make_shared<Window>(chats_, t.manager_)) {
        t_.manager_->addDelegate(window_, platform::dispatch::Queue::main());
    }

    void run() {
        t_.login();
        loggedIn_ = windowIn_ = true;
        // Behind each receiving step's events on the main queue, the step's messages count as told.
        const storecheck::Handler delivered = [this](std::string_view point) {
            if (point == storecheck::kEventsDelivered) window_->stepDelivered();
        };
        storecheck::handoverHandler().store(&delivered);
        struct Uninstall {
            ~Uninstall() { storecheck::handoverHandler().store(nullptr); }
        } uninstall;
        {
            Scheduler scheduler(**t_.clock_, {.seed = seed_});
            scheduler_ = &scheduler;
            const auto event = [this](int i) {
                event_ = i + 1;  // as the trace counts them
                if (!loggedIn_) return logIn();
                this->event();
            };
            // Now and then everything settles and the messages are looked at, so that a later
            // mark that may take a message hides no earlier one that must not.
            for (int from = 0; from < kEventsPerSequence; from += kEventsBetweenChecks) {
                scheduler.run(std::min(kEventsBetweenChecks, kEventsPerSequence - from), event);
                checkMessages("after event " + std::to_string(event_));
                if (loggedIn_ && windowIn_) checkLists("after event " + std::to_string(event_));
            }
            // The sequence ends logged in.
            if (!loggedIn_) scheduler.run(1, event);
            scheduler_ = nullptr;
            report_ = scheduler.report();
            // What failed; the trace comes with the sequence's report.
            EXPECT_FALSE(scheduler.failed()) << report_.substr(0, report_.find("\ntrace"));
        }
        t_.settle();
        EXPECT_TRUE(t_.manager_->isLoggedIn());
        checkMessages("settled");
        checkLists("settled");
        // What a restart finds: the store opened again.
        reopenStore();
        checkMessages("the store opened again");
        checkLists("the store opened again");
    }

    // The schedule's trace, and each chat's messages as the window was told of them.
    std::string report() const {
        std::string text = report_ + "\nchats (messages in the order submitted; told, shown):";
        for (const auto& [chatter, chat] : chats_) {
            text += "\n  " + chatter + ":";
            for (const auto& id : chat.ids) text += " " + id;
            text += "; " + std::to_string(chat.told) + ", " + std::to_string(chat.shown);
        }
        return text;
    }

  private:
    struct Message {
        std::string chatter;
        std::shared_ptr<XMPPChatdata> stanza;
        std::shared_ptr<TLMessage> staleCopy;  // as a download worker holds it
        int submittedAt = 0;                   // the event
    };
    // A read mark, a delete from the list, a clear or a group's end, as asked.
    struct Taking {
        enum class Kind { Mark, Delete, Clear, End } kind;
        std::string chatter;
        int told = -1, shown = -1, submitted = 0;  // of its chat, when asked
        int askedAt = 0;
        int64_t shownRow = 0;  // the store's rows shown when asked
        // Written by the removal's thread when it ends.
        struct Outcome {
            bool done = false;
            bool took = false;
            int at = 0;
        };
        std::shared_ptr<Outcome> outcome;

        const char* name() const {
            switch (kind) {
                case Kind::Mark:
                    return "read mark";
                case Kind::Delete:
                    return "delete";
                case Kind::Clear:
                    return "clear";
                case Kind::End:
                    return "group's end";
            }
            return "";
        }
        bool removes() const { return kind == Kind::Clear || kind == Kind::End; }
    };

    size_t draw(size_t n) { return static_cast<size_t>(random_() % n); }
    template <class T>
    const T& pick(const std::vector<T>& from) {
        return from[draw(from.size())];
    }
    bool chance(int percent) { return draw(100) < static_cast<size_t>(percent); }
    static bool isGroup(const std::string& chatter) { return chatter == kGroup; }
    // The customers the agent has met, and the group.
    const std::vector<std::string>& everyone() const { return chatters_; }
    void note(const std::string& text) { scheduler_->note(text); }

    void event() {
        const size_t kind = draw(100);
        // Until the window is told the log-in got in, it shows the log-in, and can only read.
        if (!windowIn_ && kind < 70) return kind < 40 ? receive() : read();
        // An agent who opened a chat often goes back from it before writing, at times just as
        // the customer's first message comes.
        if (leaveSoon_ > 0) --leaveSoon_;
        if (openedEmpty() && chance(leaveSoon_ > 0 ? 35 : 20)) return leave();
        if (kind < 25) return receive();
        if (kind < 31) return read();
        if (kind < 39) return open();
        if (kind < 47) return mark();
        if (kind < 55) return removeFromList();
        if (kind < 64) return leave();
        if (kind < 71) return clear();
        if (kind < 77) return endGroup();
        if (kind < 84) return downloadEnds();
        if (kind < 88) return logOff();
        return read();
    }

    // ---- receiving ----

    void receive() {
        std::vector<std::shared_ptr<XMPPChatdata>> batch;
        std::set<std::string> copied;
        const size_t size = 1 + draw(3);
        std::string text = "receive";
        for (size_t i = 0; i < size; ++i) {
            batch.push_back(stanza(copied));
            text += " " + batch.back()->chatId();
        }
        note(text);
        // Stored by work the first item queues behind it on "chat_queue"; the copies count as on
        // their way until after that.
        auto flushed = std::make_shared<bool>(false);
        for (const auto& chatter : copied) copying_.emplace(chatter, flushed);
        auto manager = t_.manager_;
        manager->chatQueue().async([manager, batch, flushed] {
            for (const auto& s : batch) manager->handleReceiveMessage(s);
            manager->chatQueue().async([flushed] { *flushed = true; });
        });
    }

    // A new message of a new or known chatter, or a copy of one whose fate is settled (see
    // settledAsStored): the server's or the room's of a message stored, or the room's of one the
    // group's latest removal took.
    std::shared_ptr<XMPPChatdata> stanza(std::set<std::string>& copied) {
        std::vector<std::string> copies;
        for (const auto& [id, m] : messages_)
            if (settledAsStored(id) || takenByLatestGroupRemoval(id)) copies.push_back(id);
        if (!copies.empty() && chance(15)) {
            const auto& m = messages_.at(pick(copies));
            auto copy = std::make_shared<XMPPChatdata>(*m.stanza);
            copy->setReceiveHold(nullptr);
            copied.insert(m.chatter);
            return copy;
        }
        // Often for the chat the agent opened last, which may still be empty.
        const bool toOpened = chance(40) && !lastOpened_.empty();
        const std::string chatter = toOpened ? lastOpened_ : pick(everyone());
        if (toOpened && openedEmpty()) leaveSoon_ = 6;
        lastReceived_ = chatter;
        const std::string id = "m" + std::to_string(++lastId_);
        auto s = isGroup(chatter) ? ChatManagerTest::incomingGroup(chatter, "zoe", id)
                                  : ChatManagerTest::incoming(chatter, id);
        messages_[id] = {chatter, s, t_.manager_->deserializeChat(*s), event_};
        chats_[chatter].ids.push_back(id);
        return s;
    }

    int indexOf(const std::string& id) const {
        const auto& ids = chats_.at(messages_.at(id).chatter).ids;
        return static_cast<int>(std::find(ids.begin(), ids.end(), id) - ids.begin());
    }
    bool copyOnItsWay(const std::string& chatter) {
        std::erase_if(copying_, [](const auto& c) { return *c.second; });
        return copying_.contains(chatter);
    }
    // Copies are made only of messages whose fate the checks saw: stored at the last one, with no
    // removal of its chat asked since; or taken by the group's latest removal (stored at the
    // last check before it was asked, with no other removal between, and gone at the last one).
    bool settledAsStored(const std::string& id) const {
        return storedAt(id, checkedAt_) && !removalSinceCheck(messages_.at(id).chatter);
    }
    bool takenByLatestGroupRemoval(const std::string& id) const {
        const auto& m = messages_.at(id);
        if (!isGroup(m.chatter) || storedAt(id, checkedAt_) || !window_->received(id) ||
            removalSinceCheck(m.chatter))
            return false;
        const Taking* latest = nullptr;
        for (const auto& t : takings_)
            if (t.removes() && t.chatter == m.chatter) latest = &t;
        if (!latest || !surelyTook(*latest)) return false;
        const int before = checkBefore(latest->askedAt);
        return storedAt(id, before) &&
               std::none_of(takings_.begin(), takings_.end(), [&](const Taking& t) {
                   return t.removes() && t.chatter == m.chatter && t.askedAt > before &&
                          &t != latest;
               });
    }
    // Whether the message was stored at the check after event `at` (none there: not).
    bool storedAt(const std::string& id, int at) const {
        const auto seen = checked_.find(id);
        if (seen == checked_.end()) return false;
        const auto check = seen->second.find(at);
        return check != seen->second.end() && check->second;
    }
    // The last check before event `at`.
    int checkBefore(int at) const {
        int before = -1;
        for (const int c : checks_)
            if (c < at) before = c;
        return before;
    }
    bool removalSinceCheck(const std::string& chatter) const {
        return std::any_of(takings_.begin(), takings_.end(), [&](const Taking& t) {
            return t.removes() && t.chatter == chatter && t.askedAt > checkedAt_;
        });
    }

    // ---- the window: the main thread ----

    void read() {
        note("read");
        for (const auto& c : t_.manager_->conversations()) {
            c->unreadMessagesCount();
            c->latestMessage();
        }
        t_.manager_->conversationForChatter(everyone().front());
        t_.manager_->unreadConversationsCount();
        t_.manager_->totalUnreadMessagesCount();
    }

    void open() {
        // Often a customer the agent has not talked to yet: an empty chat.
        const bool someoneNew = chance(40);
        if (someoneNew) chatters_.push_back("customer" + std::to_string(chatters_.size()));
        const std::string chatter = someoneNew ? chatters_.back() : pick(everyone());
        note("open " + chatter);
        lastOpened_ = chatter;
        t_.manager_->conversationForChatter(chatter, isGroup(chatter));
    }

    // A chat the window lists, as the agent picks one: often the one a message came for last,
    // whose receiving may be under way.
    std::optional<std::string> listedChat() {
        const auto& listed = window_->listed();
        if (listed.empty()) return std::nullopt;
        if (chance(50) && std::find(listed.begin(), listed.end(), lastReceived_) != listed.end())
            return lastReceived_;
        return pick(listed);
    }

    Taking asked(Taking::Kind kind, const std::string& chatter) {
        const auto& chat = chats_[chatter];
        return {kind,
                chatter,
                chat.told,
                chat.shown,
                static_cast<int>(chat.ids.size()),
                event_,
                TLDBManager::sharedInstance()->shownUpTo(),
                std::make_shared<Taking::Outcome>()};
    }

    void mark() {
        const auto chatter = listedChat();
        if (!chatter) return read();
        note("mark " + *chatter);
        auto conversation = t_.manager_->conversationForChatter(*chatter);
        if (!conversation) return;
        // The mark keeps the account it was asked for; asked with none, it does nothing.
        if (!TLChatManager::accountName().empty()) {
            takings_.push_back(asked(Taking::Kind::Mark, *chatter));
            takings_.back().outcome->took = takings_.back().outcome->done = true;
        }
        conversation->markMessagesAsReadLater();
    }

    void removeFromList() {
        const auto chatter = listedChat();
        if (!chatter) return read();
        note("delete " + *chatter);
        auto taking = asked(Taking::Kind::Delete, *chatter);
        if (t_.manager_->removeConversationByChatter(*chatter, false)) {
            taking.outcome->took = taking.outcome->done = true;
            takings_.push_back(taking);
        }
    }

    // Whether the chat opened last is listed, and empty.
    bool openedEmpty() {
        const auto& listed = window_->listed();
        if (std::find(listed.begin(), listed.end(), lastOpened_) == listed.end()) return false;
        auto c = t_.manager_->conversationForChatter(lastOpened_);
        return c && !c->latestMessage();
    }

    void leave() {
        std::vector<std::string> empty;
        for (const auto& chatter : window_->listed())
            if (auto c = t_.manager_->conversationForChatter(chatter); c && !c->latestMessage())
                empty.push_back(chatter);
        if (empty.empty()) return open();
        // Mostly the chat opened last, as its screen goes back.
        const bool opened = std::find(empty.begin(), empty.end(), lastOpened_) != empty.end();
        const std::string chatter = opened && chance(80) ? lastOpened_ : pick(empty);
        note("leave " + chatter);
        t_.manager_->removeEmptyConversationByChatter(chatter);
    }

    // As the chat screen clears: on its clearing queue, up to the bound the screen reads when
    // the agent asks.
    void clear() {
        const auto chatter = listedChat();
        if (!chatter || copyOnItsWay(*chatter)) return read();
        auto conversation = t_.manager_->conversationForChatter(*chatter);
        if (!conversation) return read();
        note("clear " + *chatter);
        const int64_t bound = TLDBManager::sharedInstance()->shownUpTo();
        takings_.push_back(asked(Taking::Kind::Clear, *chatter));
        clearing_.async([this, conversation, bound, outcome = takings_.back().outcome] {
            TLErrorPtr error;
            conversation->removeAllMessages(&error, {}, bound);
            *outcome = {true, !error, event_};
            note(error ? "(the clear found no account)" : "(the clear ends)");
        });
    }

    // The group ends: its conversation and its messages go, whatever the window was told.
    void endGroup() {
        if (copyOnItsWay(kGroup) || !t_.manager_->conversationForChatter(kGroup)) return read();
        note("end");
        takings_.push_back(asked(Taking::Kind::End, kGroup));
        auto manager = t_.manager_;
        groups_.async([this, manager, outcome = takings_.back().outcome] {
            // With no account when it begins, or the chat no longer listed, nothing is removed.
            // The call answers whether the row went, which a message stored meanwhile keeps; read
            // in the same turn of this thread, the list is the one the call unlists from.
            const bool account = !TLChatManager::accountName().empty();
            const bool listed = manager->conversationForChatter(kGroup) != nullptr;
            manager->removeConversationByChatter(kGroup, true);
            *outcome = {true, account && listed, event_};
            note("(the end ends)");
        });
    }

    // A download ends after whatever happened to its message: it saves the copy the download
    // worker held, taken when the message came.
    void downloadEnds() {
        if (messages_.empty()) return read();
        std::vector<std::string> ids;
        for (const auto& [id, m] : messages_) ids.push_back(id);
        const auto& m = messages_.at(pick(ids));
        note("download " + m.staleCopy->messageId());
        auto manager = t_.manager_;
        downloads_.async([manager, copy = m.staleCopy] {
            manager->saveMessageDownloadStatus(copy, true, TLAttachmentDownloadStatusSucceeded);
        });
    }

    // ---- the session, as the application asks it ----

    // The window leaves the chats at a log-off, and shows them again once told that the next
    // log-in got in.
    void logOff() {
        note("log-off");
        loggedIn_ = windowIn_ = false;
        ++session_;
        logoffsAt_.push_back(event_);
        window_->leave();
        t_.manager_->asyncLogoffWithCompletion({}, std::nullopt);
    }

    void logIn() {
        note("log-in");
        loggedIn_ = true;
        t_.manager_->asyncLoginWithUsername(
            ChatManagerTest::kMe, "secret",
            [this, session = ++session_](const std::optional<Json>& info, const TLErrorPtr& error) {
                note(std::string("the window is told the log-in ") + (error ? "failed" : "got in") +
                     (session == session_ ? "" : " (stale)"));
                if (info && !error && session == session_) windowIn_ = true;
            },
            platform::dispatch::Queue::main());
    }

    // ---- what must hold ----

    // Whether a taking did something: a mark and a delete asked for an account, a clear that
    // began for one, a group's end that found its chat listed and an account when it began. A
    // group's end reads the account once more as it goes on: only with no log-off meanwhile is
    // it sure to have removed anything.
    static bool took(const Taking& t) { return t.outcome->done && t.outcome->took; }
    bool surelyTook(const Taking& t) const {
        if (!took(t) || t.kind != Taking::Kind::End) return took(t);
        return std::none_of(logoffsAt_.begin(), logoffsAt_.end(),
                            [&](int at) { return at > t.askedAt && at <= t.outcome->at; });
    }

    // How message `at` of its chat stood when the taking was asked: the window had been told of
    // it (it must be taken), or saw it as its chat's newest in a list (it may be); else it was
    // stored and shown by the store but not told to the window (it must not be taken: the bound is
    // what the window was told), or it was stored only after (submitted after, or its row is
    // above what the store had shown).
    enum class Reach { Told, Listed, Untold, After };
    static Reach reach(const Taking& t, int at, const std::optional<TLMessageRow>& row) {
        if (at <= t.told) return Reach::Told;
        if (at <= t.shown) return Reach::Listed;
        if (at >= t.submitted || (row && row->rowId > t.shownRow)) return Reach::After;
        return Reach::Untold;
    }
    // Whether the removal may have taken the message: in its reach, or for a group's end, which
    // takes whatever was stored when it began, submitted before it ended.
    bool mayRemove(const Taking& t, const std::string& id, int at) const {
        const Reach r = reach(t, at, std::nullopt);
        return r == Reach::Told || r == Reach::Listed ||
               (t.kind == Taking::Kind::End && messages_.at(id).submittedAt <= t.outcome->at);
    }

    // Why the takings that did something should have left the message.
    static std::string why(const std::vector<const Taking*>& takings, int at,
                           const std::optional<TLMessageRow>& row) {
        for (const Reach wanted : {Reach::Untold, Reach::After}) {
            std::string which;
            int count = 0;
            for (const auto* t : takings) {
                if (reach(*t, at, row) != wanted) continue;
                which += std::string(count++ ? ", " : "") + t->name() + " (event " +
                         std::to_string(t->askedAt) + ")";
            }
            if (!count) continue;
            const std::string asked =
                "its chat's " + which + (count > 1 ? " were" : " was") + " asked";
            return wanted == Reach::Untold ? "the window had not been told of it when " + asked
                                           : "it was stored after " + asked;
        }
        return "nothing that could take it did";
    }

    void checkMessages(const std::string& when) {
        SCOPED_TRACE(when);
        checkedAt_ = event_;
        checks_.push_back(event_);
        auto store = TLDBManager::sharedInstance();
        const std::string me = ChatManagerTest::kMe;
        std::set<std::string> answered, forgotten;
        {
            std::lock_guard lock(t_.session_->mutex);
            for (const auto& a : t_.session_->answered) answered.insert(a.substr(a.rfind(' ') + 1));
            for (const auto& f : t_.session_->forgotten)
                forgotten.insert(f.substr(f.rfind(' ') + 1));
        }
        for (const auto& [chatter, chat] : chats_) {
            // Removals take the oldest: none is gone that was stored after one that is kept.
            std::optional<std::string> kept;
            for (int at = 0; at < static_cast<int>(chat.ids.size()); ++at) {
                const auto& id = chat.ids[at];
                const auto row = allowedOnMain(store)->loadMessage(id, me);
                // Left to the server, which delivers it again: a one-to-one message never
                // acknowledged, said so; a room's (which is asked for what came after the
                // newest message stored at the next join), never stored.
                if (!row && !answered.contains(id) &&
                    (forgotten.contains(id) || (isGroup(chatter) && !window_->received(id))))
                    continue;
                checked_[id][event_] = row.has_value();
                if (!row && kept)
                    ADD_FAILURE() << id << " of " << chatter << " is gone, though " << *kept
                                  << ", stored before it, is kept";
                if (row && !kept) kept = id;
                checkMessage(id, chatter, at, row);
            }
        }
    }

    // A message stored or taken by a removal: whether what took it could, and what must have.
    void checkMessage(const std::string& id, const std::string& chatter, int at,
                      const std::optional<TLMessageRow>& row) {
        bool mustRead = false, mayRead = false, mayBeGone = false;
        std::vector<const Taking*> marks, removals;
        for (const auto& t : takings_) {
            if (t.chatter != chatter || !took(t)) continue;
            const Reach r = reach(t, at, row);
            const bool told = r == Reach::Told && surelyTook(t);
            if (t.removes()) {
                EXPECT_FALSE(row && told)
                    << id << " of " << chatter << " is there, though the window was told of it "
                    << "before its chat's " << t.name() << " (event " << t.askedAt << ") was asked";
                mayBeGone = mayBeGone || mayRemove(t, id, at);
                removals.push_back(&t);
            } else {
                mustRead = mustRead || told;
                mayRead = mayRead || r == Reach::Told || r == Reach::Listed;
                marks.push_back(&t);
            }
        }
        if (!row) {
            EXPECT_TRUE(mayBeGone)
                << id << " of " << chatter << " is gone, though " << why(removals, at, row);
            return;
        }
        if (mustRead) {
            EXPECT_TRUE(row->isRead) << id << " of " << chatter << " is unread, though the window "
                                     << "was told of it before its chat was marked read";
        } else if (!mayRead) {
            EXPECT_FALSE(row->isRead)
                << id << " of " << chatter << " is read, though " << why(marks, at, row);
        }
    }

    void checkLists(const std::string& when) {
        SCOPED_TRACE(when);
        auto store = TLDBManager::sharedInstance();
        const std::string me = ChatManagerTest::kMe;
        std::map<std::string, uint64_t> inMemory;
        for (const auto& c : t_.manager_->conversations())
            inMemory[c->chatter()] = c->unreadMessagesCount();
        auto stored = allowedOnMain(store)->loadAllConversationsForAccount(me);
        ASSERT_TRUE(stored);
        std::map<std::string, uint64_t> inStore;
        for (const auto& c : *stored) inStore[c->chatter()] = c->unreadMessagesCount();
        for (const auto& [chatter, unread] : inMemory) {
            const auto row = inStore.find(chatter);
            if (row == inStore.end()) {
                ADD_FAILURE() << chatter << " is listed, but its row is gone from the store";
            } else {
                EXPECT_EQ(unread, row->second)
                    << chatter << "'s unread count in the list and in the store's list";
            }
        }
        for (const auto& [chatter, unread] : inStore)
            EXPECT_TRUE(inMemory.contains(chatter)) << chatter << " has a row, but is not listed";
        for (const auto& [chatter, unread] : inMemory)
            EXPECT_EQ(unread, allowedOnMain(store)->unreadMessagesCountForConversation(chatter, me))
                << chatter;
        for (const auto& chatter : everyone()) {
            const uint64_t unread =
                allowedOnMain(store)->unreadMessagesCountForConversation(chatter, me);
            EXPECT_EQ(t_.manager_->unreadMessagesCountForConversation(chatter), unread) << chatter;
            if (unread) {
                EXPECT_TRUE(inMemory.contains(chatter))
                    << chatter << " has unread messages, unlisted";
            }
        }
        EXPECT_EQ(t_.manager_->totalUnreadMessagesCount(),
                  allowedOnMain(store)->totalUnreadMessagesCountForAccount(me));
    }

    Interleavings& t_;
    const uint64_t seed_;
    std::mt19937_64 random_;
    std::map<std::string, Chat> chats_;
    std::shared_ptr<Window> window_;
    Scheduler* scheduler_ = nullptr;
    std::string report_;
    int event_ = 0;
    int lastId_ = 0;
    std::string lastReceived_;  // the chat of the newest message submitted
    std::string lastOpened_;
    int leaveSoon_ = 0;  // events in which the agent is likely to go back from the chat
    std::vector<std::string> chatters_ = {"bob", "carol", "dave", "erin", kGroup};
    bool loggedIn_ = false;  // asked
    bool windowIn_ = false;  // the window was told the log-in got in
    int session_ = 0;        // log-ins and log-offs asked
    std::vector<int> logoffsAt_;
    std::map<std::string, Message> messages_;
    std::vector<Taking> takings_;
    // Whether each message was stored at each check (by the event after which it was made).
    std::map<std::string, std::map<int, bool>> checked_;
    std::vector<int> checks_;
    int checkedAt_ = -1;
    std::multimap<std::string, std::shared_ptr<bool>> copying_;
    platform::dispatch::Queue clearing_ = platform::dispatch::Queue::serial("test.clearing");
    platform::dispatch::Queue groups_ = platform::dispatch::Queue::serial("test.group");
    platform::dispatch::Queue downloads_ = platform::dispatch::Queue::serial("test.downloads");
};

TEST_F(Interleavings, RandomSequencesKeepTheListAndItsRowsInOneOrder) {
    const auto seeds = platform::dispatch::testing::runSeeds(
        kFailedSeeds, kFreshSeeds, "HB_INTERLEAVING_SEED", "HB_INTERLEAVING_SEQUENCES");
    const auto failures = [] {
        return ::testing::UnitTest::GetInstance()
            ->current_test_info()
            ->result()
            ->total_part_count();
    };
    std::vector<uint64_t> failed;
    for (size_t i = 0; i < seeds.size(); ++i) {
        if (i > 0) {
            TearDown();
            SetUp();
        }
        const int before = failures();
        Sequence sequence(*this, seeds[i]);
        {
            SCOPED_TRACE("seed " + std::to_string(seeds[i]) +
                         " (replay: HB_INTERLEAVING_SEED=" + std::to_string(seeds[i]) + ")");
            sequence.run();
        }
        if (failures() == before) continue;
        // The first failure's trace; the seeds of the others.
        if (failed.empty()) std::cout << sequence.report() << "\n";
        failed.push_back(seeds[i]);
    }
    if (!failed.empty()) {
        std::cout << "failed seeds:";
        for (auto seed : failed) std::cout << " " << seed;
        std::cout << "\n";
    }
}

}  // namespace
}  // namespace chattest
