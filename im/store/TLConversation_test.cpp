#include "im/store/TLConversation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "im/store/FullDiskVfs.h"
#include "im/store/HeldRemoval.h"
#include "im/store/KilledStore.h"
#include "im/store/StoreTestSupport.h"
#include "im/store/TLChatImage.h"
#include "im/store/TLImageMessageBody.h"
#include "platform/dispatch/testing/QueueHeld.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"

namespace {

class Counter : public ConversationDelegate {
  public:
    void didUnreadMessagesChanged() override { ++calls; }
    int calls = 0;
};

class Conversation : public StoreTest {
  public:
    std::shared_ptr<TLConversation> make(const std::string& chatter) {
        auto c = TLConversation::create();
        c->setInternal(TLConversationInternal::initWithChatter(chatter, false));
        c->internal()->setDelegate(counter_);
        return c;
    }
    std::shared_ptr<Counter> counter_ = std::make_shared<Counter>();

    // A picture from `from` whose picture and thumbnail files exist.
    static std::shared_ptr<TLMessage> picture(const std::string& from, int64_t ts) {
        const auto lib = platform::foundation::libraryDir();
        const std::string stem = from + std::to_string(ts);
        for (const char* f : {".jpg", "-thumb.jpg"}) std::ofstream(lib / (stem + f)) << "x";
        TLMessageRow row;
        row.bodies = R"([{"messageBodyType":2,"localPath":")" + (lib / (stem + ".jpg")).string() +
                     R"(","thumbLocalPath":")" + (lib / (stem + "-thumb.jpg")).string() + R"("}])";
        auto m = TLMessageCategory::createMessageFromObject(row);
        m->setFrom(from);
        m->setTo(kMe);
        m->setTimestamp(ts);
        m->setMessageId("p" + std::to_string(ts));
        return m;
    }
    static bool hasFiles(const std::shared_ptr<TLMessage>& m) {
        auto image = std::static_pointer_cast<TLImageMessageBody>(m->messageBodies().at(0));
        return std::filesystem::exists(image->localPath()) &&
               std::filesystem::exists(image->thumbnailLocalPath());
    }
};

// The conversation's edge cases, each against a fresh temporary store.
TEST_F(Conversation, EdgeCases) {
    struct Case {
        const char* name;
        std::function<void(Conversation&)> run;
    };
    const Case cases[] = {
        {"unread count seeded from the store",
         [](Conversation& t) {
             for (int64_t ts : {1, 2, 3}) db()->saveMessage(text("you", kMe, "x", ts), kMe);
             EXPECT_EQ(t.make("you")->unreadMessagesCount(), 3u);
         }},
        {"same object added twice",
         [](Conversation& t) {
             auto c = t.make("you");
             auto m = text("you", kMe, "x", 1);
             EXPECT_TRUE(c->internal()->addMessage(m));
             EXPECT_FALSE(c->internal()->addMessage(m));
             EXPECT_EQ(c->unreadMessagesCount(), 1u);
             EXPECT_EQ(t.counter_->calls, 1);
             EXPECT_EQ(m->conversation(), c);
         }},
        {"message of another chatter",
         [](Conversation& t) {
             auto c = t.make("you");
             EXPECT_FALSE(c->internal()->addMessage(text("x", "y", "x", 1)));
             EXPECT_EQ(
                 c->internal()->addMessages({text("x", kMe, "x", 2), text("you", kMe, "x", 3)}),
                 1u);
             EXPECT_EQ(db()->loadMessagesForAccount(kMe)->size(), 1u);
         }},
        {"overlapping pages keep each id once, sorted",
         [](Conversation& t) {
             for (int64_t ts = 1; ts <= 30; ++ts) db()->saveMessage(text("you", kMe, "x", ts), kMe);
             auto c = t.make("you");
             EXPECT_EQ(c->loadNumbersOfMessages(20, 31)->size(), 20u);
             EXPECT_EQ(c->loadNumbersOfMessages(20, 31)->size(), 20u);
             EXPECT_EQ(c->loadNumbersOfMessages(20, c->messages().front()->timestamp())->size(),
                       10u);
             auto held = c->messages();
             ASSERT_EQ(held.size(), 30u);
             EXPECT_TRUE(std::is_sorted(held.begin(), held.end(), [](auto& a, auto& b) {
                 return a->timestamp() < b->timestamp();
             }));
             EXPECT_EQ(c->loadNumbersOfMessages(0, 31)->size(), 30u);
         }},
        {"a second load through the same facade answers nothing",
         [](Conversation& t) {
             auto c = t.make("you");
             db()->saveMessage(text("you", kMe, "x", 1), kMe);
             // The load asks for the account name while it runs: load again from there.
             std::optional<std::optional<std::vector<std::shared_ptr<TLMessage>>>> inner;
             TLConversationInternal::setAccountNameProvider([&] {
                 if (!inner) inner = c->loadNumbersOfMessages(5, 100);
                 return std::string(kMe);
             });
             auto outer = c->loadNumbersOfMessages(5, 100);
             setAccount(kMe);
             ASSERT_TRUE(inner);
             EXPECT_FALSE(*inner);
             ASSERT_TRUE(outer);
             EXPECT_EQ(outer->size(), 1u);
             EXPECT_TRUE(c->loadNumbersOfMessages(5, 100));  // works again afterwards
         }},
        {"mark all read, and with nobody logged in",
         [](Conversation& t) {
             for (int64_t ts : {1, 2}) db()->saveMessage(text("you", kMe, "x", ts), kMe);
             db()->saveMessage(text("you", kMe, "x", 3, true), kMe);
             auto c = t.make("you");
             EXPECT_EQ(c->markMessagesAsRead(true), 2u);
             EXPECT_EQ(c->unreadMessagesCount(), 0u);
             db()->saveMessage(text("you", kMe, "x", 4), kMe);
             auto d = t.make("you");
             setAccount("");
             TLErrorPtr error;
             EXPECT_EQ(d->markMessagesAsRead(true, &error), 0u);
             ASSERT_TRUE(error);
             EXPECT_EQ(d->unreadMessagesCount(), 1u);
             EXPECT_EQ(d->removeAllMessages(), 0u);
             setAccount(kMe);
         }},
        {"removing all of a group's messages, two members' under one id included",
         [](Conversation& t) {
             for (const char* member : {"ann", "bob"}) {
                 auto m = text("g1", kMe, member, 7);
                 m->setIsGroup(true);
                 m->setGroupSenderName(member);
                 db()->saveMessage(m, kMe);
             }
             db()->saveMessage(text("you", kMe, "x", 8), kMe);
             auto c = t.make("g1");
             auto loaded = c->loadNumbersOfMessages(10, 100);
             ASSERT_TRUE(loaded);
             ASSERT_EQ(loaded->size(), 2u);  // one record per member, not one per id
             EXPECT_NE(loaded->at(0)->groupSenderName(), loaded->at(1)->groupSenderName());
             EXPECT_EQ(c->removeAllMessages(), 2u);
             auto left = db()->loadMessagesForAccount(kMe);
             ASSERT_TRUE(left);
             ASSERT_EQ(left->size(), 1u);
             EXPECT_EQ(left->front().from, "you");
         }},
        {"a held message marked after marking all counts once",
         [](Conversation& t) {
             auto c = t.make("you");
             auto old = text("you", kMe, "x", 1);
             c->internal()->addMessage(old);
             EXPECT_EQ(c->markMessagesAsRead(true), 1u);
             EXPECT_TRUE(old->isRead());
             c->internal()->addMessage(text("you", kMe, "x", 2));
             EXPECT_TRUE(c->markMessage(old, true));
             EXPECT_EQ(c->unreadMessagesCount(), 1u);
             EXPECT_EQ(c->markMessagesAsRead(false), 1u);
             EXPECT_FALSE(old->isRead());
             EXPECT_TRUE(c->markMessage(old, true));
             EXPECT_EQ(c->unreadMessagesCount(), db()->unreadMessagesCountForConversation("you", kMe));
         }},
        {"removing everything leaves nothing unread, whatever the records said",
         [](Conversation& t) {
             auto m = text("you", kMe, "x", 1, true);
             t.make("you")->internal()->addMessage(m);
             TLMessagePool::addMessageToPool(m);
             db()->markAllMessagesInConversation("you", false, kMe);  // past the live record
             auto c = t.make("you");
             EXPECT_EQ(c->unreadMessagesCount(), 1u);
             EXPECT_EQ(c->removeAllMessages(), 1u);
             EXPECT_EQ(c->unreadMessagesCount(), 0u);
         }},
        {"removing a stored message that is not held",
         [](Conversation& t) {
             auto stored = text("you", kMe, "x", 1);
             db()->saveMessage(stored, kMe);
             // The same id in another conversation is another message.
             db()->saveMessage(text("other", kMe, "x", 1), kMe);
             TLMessagePool::addMessageToPool(stored);
             auto c = t.make("you");
             ASSERT_TRUE(c->messages().empty());
             ASSERT_EQ(c->unreadMessagesCount(), 1u);
             EXPECT_TRUE(c->removeMessage("m1"));
             EXPECT_FALSE(TLMessagePool::messageWithMessageId("m1"));
             auto rows = db()->loadMessagesForAccount(kMe);
             ASSERT_EQ(rows->size(), 1u);
             EXPECT_EQ(rows->front().from, "other");
             EXPECT_EQ(c->unreadMessagesCount(), 0u);
             EXPECT_FALSE(c->removeMessage("m1"));
             EXPECT_EQ(c->removeMessages({"m1", "nowhere"}), 0u);
         }},
        {"removing an image deletes picture and thumbnail",
         [](Conversation& t) {
             const auto lib = platform::foundation::libraryDir();
             for (const char* f : {"p.jpg", "t.jpg"}) std::ofstream(lib / f) << "x";
             TLMessageRow row;
             row.bodies = R"([{"messageBodyType":2,"localPath":")" + (lib / "p.jpg").string() +
                          R"(","thumbLocalPath":")" + (lib / "t.jpg").string() + R"("}])";
             auto m = TLMessageCategory::createMessageFromObject(row);
             m->setFrom("you");
             m->setTo(kMe);
             auto c = t.make("you");
             ASSERT_TRUE(c->internal()->addMessage(m));
             EXPECT_TRUE(c->removeMessage(m->messageId()));
             EXPECT_FALSE(std::filesystem::exists(lib / "p.jpg"));
             EXPECT_FALSE(std::filesystem::exists(lib / "t.jpg"));
             EXPECT_EQ(c->unreadMessagesCount(), 0u);
             EXPECT_FALSE(m->conversation());
         }},
        {"switch set to its value does not save",
         [](Conversation& t) {
             auto c = t.make("you");
             c->setEnableReceiveMessage(true);
             EXPECT_FALSE(db()->conversationForChatter("you", kMe));
             c->setEnableReceiveMessage(false);
             auto row = db()->conversationForChatter("you", kMe);
             ASSERT_TRUE(row);
             EXPECT_FALSE(row->enableReceiveMessage);
         }},
        {"latest is the last added, even when older",
         [](Conversation& t) {
             auto c = t.make("you");
             c->internal()->addMessage(text("you", kMe, "x", 10));
             auto offline = text("you", kMe, "x", 5);
             c->internal()->addMessage(offline);
             EXPECT_EQ(c->latestMessage(), offline);
         }},
        {"snapshot, equality and joining",
         [](Conversation& t) {
             auto c = t.make("you");
             auto before = c->messages();
             c->internal()->addMessage(text("you", kMe, "x", 1));
             EXPECT_TRUE(before.empty());
             auto group = TLConversation::create();
             group->setInternal(TLConversationInternal::initWithChatter("you", true));
             EXPECT_TRUE(c->isEqual(*group));
             EXPECT_FALSE(TLConversation::create()->isEqual(*TLConversation::create()));
             auto other = TLConversation::create();
             other->setInternal(c->internal());
             EXPECT_EQ(c->messages()[0]->conversation(), other);
         }},
        {"stored conversation rebuilds with its newest message",
         [](Conversation& t) {
             auto c = t.make("you");
             c->setEnableReceiveMessage(false);
             db()->saveMessage(text("you", kMe, "x", 1), kMe);
             db()->saveMessage(text(kMe, "you", "x", 2), kMe);
             auto back = db()->loadConversationForChatter("you", kMe);
             ASSERT_TRUE(back);
             ASSERT_TRUE(back->latestMessage());
             EXPECT_EQ(back->latestMessage()->messageId(), "m2");
             EXPECT_FALSE(back->enableReceiveMessage());
             EXPECT_EQ(back->unreadMessagesCount(), 2u);
             EXPECT_TRUE(db()->removeConversation("you", kMe));
             EXPECT_FALSE(db()->loadConversationForChatter("you", kMe));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        counter_ = std::make_shared<Counter>();
        c.run(*this);
    }
}

// A group's clear keeps its time with the settings, so that the room does not send again what
// was cleared: when that cannot be written, the clear is reported and removes nothing.
TEST_F(Conversation, AGroupsClearWhoseTimeCannotBeKeptIsReportedAndRemovesNothing) {
    for (int64_t ts = 1; ts <= 3; ++ts) db()->saveMessage(text("room", kMe, "x", ts), kMe);
    auto c = TLConversation::create();
    c->setInternal(TLConversationInternal::initWithChatter("room", true));
    std::vector<std::string> failures;
    auto& center = platform::foundation::NotificationCenter::defaultCenter();
    auto observer = center.addObserver(TLDBManager::kWriteFailedNotification, nullptr,
                                       [&](const platform::foundation::Notification& n) {
                                           failures.push_back(n.userInfo.value("operation", ""));
                                       });
    // The settings, read already, cannot be written again: a directory holds the file's name.
    platform::foundation::UserDefaults::standard().json("any");
    const auto blocked = platform::foundation::preferencesDir() / "defaults.json";
    std::filesystem::remove(blocked);
    std::filesystem::create_directories(blocked / "x");
    TLErrorPtr error;
    EXPECT_EQ(c->removeAllMessages(&error), 0u);
    EXPECT_TRUE(error);
    EXPECT_EQ(failures, std::vector<std::string>{"setGroupClearedTime"});
    EXPECT_EQ(db()->loadMessagesOfChatter("room", kMe)->size(), 3u);
    std::filesystem::remove_all(blocked);
    EXPECT_EQ(c->removeAllMessages(&error), 3u);
    EXPECT_TRUE(db()->groupClearedTime("room", kMe));
    center.removeObserver(observer);
}

// Leaving a chat marks it read without waiting for the store, which may be in the middle of a
// long slice of a clear (here: held). The mark
// takes the messages stored before it was asked: one received while it waits stays unread, and
// the count and its event follow the mark once it is written, for the account it was asked for
// even when another logged in meanwhile. What was stored before goes by the store's order, not by
// time: the late message is dated before the others (a clock set back).
TEST_F(Conversation, AMarkAskedWhileTheStoreIsBusyTakesOnlyWhatWasStoredBefore) {
    for (int64_t ts : {1, 2}) db()->saveMessage(text("you", kMe, "x", ts), kMe);
    auto c = make("you");
    ASSERT_EQ(c->unreadMessagesCount(), 2u);
    auto late = text("you", kMe, "x", 3);
    late->setTimestamp(0);
    std::thread arrival;
    {
        platform::dispatch::testing::QueueHeld busy(db()->queue());
        c->markMessagesAsReadLater();
        EXPECT_EQ(c->unreadMessagesCount(), 2u);
        setAccount("other");
        // The arrival waits behind the mark.
        EXPECT_TRUE(platform::dispatch::testing::startBehind(db()->queue(), arrival, [&] {
            db()->saveNewMessages({late}, kMe);
            c->internal()->appendStoredMessages({late});
        }));
    }
    arrival.join();
    setAccount(kMe);
    EXPECT_TRUE(db()->loadMessage("m1", kMe)->isRead);
    EXPECT_TRUE(db()->loadMessage("m2", kMe)->isRead);
    EXPECT_FALSE(db()->loadMessage("m3", kMe)->isRead);
    EXPECT_EQ(db()->unreadMessagesCountForConversation("you", kMe), 1u);
    EXPECT_EQ(c->unreadMessagesCount(), 1u);
    EXPECT_EQ(counter_->calls, 2);  // the mark's, then the arrival's
}

// The process's end waits for a mark still queued behind other store work, so it lands.
TEST_F(Conversation, TheProcessEndLetsAWaitingMarkLand) {
    db()->saveMessage(text("you", kMe, "x", 1), kMe);
    auto c = make("you");
    std::atomic<uint64_t> unreadAtTheEnd{99};
    std::thread end;
    {
        platform::dispatch::testing::QueueHeld busy(db()->queue());
        c->markMessagesAsReadLater();
        const auto queued = db()->queue().pending();
        end = std::thread([&] {
            TLDBManager::finishQueuedWork();
            unreadAtTheEnd = c->unreadMessagesCount();
        });
        // The hold goes once the end waits behind the mark (or, wrongly, has not waited at all).
        while (db()->queue().pending() <= queued && unreadAtTheEnd == 99) std::this_thread::yield();
    }
    end.join();
    EXPECT_EQ(unreadAtTheEnd, 0u);
    EXPECT_TRUE(db()->loadMessage("m1", kMe)->isRead);
}

// The store of these tests is opened on a disk that can fill up.
class ConversationOnAFullDisk : public Conversation {
  public:
    FullDiskVfs disk;

    static std::shared_ptr<TLDBManager> afterAKill() { return openAfterAKill(db()->filePath()); }
};

// Marking read changes the count and the held records only once the store has the marks, which
// then outlive a killed process; a failure says so.
TEST_F(ConversationOnAFullDisk, ReadMarksFollowTheStoreAndOutliveAKill) {
    for (int64_t ts : {1, 2}) db()->saveMessage(text("you", kMe, "x", ts), kMe);
    auto c = make("you");
    const auto held = c->loadNumbersOfMessages(10, 100);
    ASSERT_TRUE(held);
    ASSERT_EQ(held->size(), 2u);
    ASSERT_EQ(c->unreadMessagesCount(), 2u);

    disk.full = true;
    TLErrorPtr error;
    EXPECT_EQ(c->markMessagesAsRead(true, &error), 0u);
    EXPECT_TRUE(error);
    EXPECT_EQ(c->unreadMessagesCount(), 2u);
    for (const auto& m : *held) EXPECT_FALSE(m->isRead());
    EXPECT_EQ(counter_->calls, 0);
    EXPECT_FALSE(c->markMessage(held->front(), true));
    EXPECT_EQ(c->unreadMessagesCount(), 2u);
    EXPECT_FALSE(held->front()->isRead());

    disk.full = false;
    error.reset();
    EXPECT_EQ(c->markMessagesAsRead(true, &error), 2u);
    EXPECT_FALSE(error);
    EXPECT_EQ(c->unreadMessagesCount(), 0u);
    EXPECT_EQ(afterAKill()->unreadMessagesCountForConversation("you", kMe), 0u);

    // A held message whose row is gone is not marked, and the count does not move.
    auto gone = text("you", kMe, "y", 3);
    ASSERT_TRUE(c->internal()->addMessage(gone));
    ASSERT_TRUE(db()->removeMessage(gone, kMe));
    EXPECT_FALSE(c->markMessage(gone, true));
    EXPECT_EQ(c->unreadMessagesCount(), 1u);
    EXPECT_FALSE(gone->isRead());
}

// A removal the store refuses (a full disk) leaves the rows, and so their files, the held list,
// the count and the pooled records; once the disk takes writes again it removes them all.
TEST_F(ConversationOnAFullDisk, FilesAndMemoryFollowOnlyARemovalThatSucceeded) {
    auto c = make("you");
    const auto first = picture("you", 1);
    const auto second = picture("you", 2);
    for (const auto& m : {first, second}) {
        ASSERT_TRUE(c->internal()->addMessage(m));
        TLMessagePool::addMessageToPool(m);
    }
    ASSERT_EQ(c->unreadMessagesCount(), 2u);

    disk.full = true;
    TLErrorPtr error;
    EXPECT_FALSE(c->removeMessage(first->messageId()));
    EXPECT_EQ(c->removeAllMessages(&error), 0u);
    EXPECT_TRUE(error);
    for (const auto& m : {first, second}) {
        EXPECT_TRUE(hasFiles(m)) << m->messageId();
        EXPECT_EQ(m->conversation(), c) << m->messageId();
        EXPECT_EQ(TLMessagePool::messageWithMessageId(m->messageId()), m);
    }
    EXPECT_EQ(c->messages().size(), 2u);
    EXPECT_EQ(c->unreadMessagesCount(), 2u);

    disk.full = false;
    EXPECT_TRUE(c->removeMessage(first->messageId()));
    EXPECT_FALSE(hasFiles(first));
    EXPECT_EQ(c->unreadMessagesCount(), 1u);
    error.reset();
    EXPECT_EQ(c->removeAllMessages(&error), 1u);
    EXPECT_FALSE(error);
    EXPECT_FALSE(hasFiles(second));
    EXPECT_TRUE(c->messages().empty());
    EXPECT_EQ(c->unreadMessagesCount(), 0u);
    EXPECT_FALSE(TLMessagePool::messageWithMessageId(second->messageId()));
    EXPECT_TRUE(db()->loadMessagesOfChatter("you", kMe)->empty());
}

// Another conversation's message may carry the same id: loading and removing by id touch this
// conversation's message and leave the other's pooled record as it is; so does removing all.
TEST_F(Conversation, IdsSharedWithAnotherConversationReachOnlyThisOne) {
    auto carols = text("carol", kMe, "x", 1);
    db()->saveMessage(carols, kMe);
    TLMessagePool::addMessageToPool(carols);
    const auto carolsRow = db()->loadMessagesOfChatter("carol", kMe);
    ASSERT_TRUE(carolsRow);
    ASSERT_EQ(carolsRow->size(), 1u);
    auto c = make("you");
    auto yours = text("you", kMe, "y", 1);
    ASSERT_EQ(yours->messageId(), carols->messageId());
    db()->saveMessage(yours, kMe);

    const auto loaded = c->loadMessage(yours->messageId());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->from(), "you");
    EXPECT_EQ(TLMessagePool::messageWithMessageId(carols->messageId()), carols);
    EXPECT_TRUE(c->removeMessage(yours->messageId()));
    EXPECT_EQ(TLMessagePool::addDBObjectToPool(carolsRow->front()), carols);

    // Removing all: this conversation's rows, pooled records and pictures go, carol's stay.
    std::vector<std::shared_ptr<TLMessage>> pictures;
    for (int64_t ts = 2; ts < 40; ++ts) {
        auto m =
            ts % 10 == 0 ? pictures.emplace_back(picture("you", ts)) : text("you", kMe, "z", ts);
        m->setMessageId(carols->messageId() + "-" + std::to_string(ts));
        db()->saveMessage(m, kMe);
    }
    c->loadNumbersOfMessages(5, 100);
    const auto held = c->messages();
    ASSERT_EQ(held.size(), 5u);
    EXPECT_EQ(c->removeAllMessages(), 38u);
    for (const auto& m : pictures) EXPECT_FALSE(hasFiles(m)) << m->messageId();
    for (const auto& m : held) {
        EXPECT_FALSE(m->conversation());
        EXPECT_FALSE(TLMessagePool::messageWithMessageId(m->messageId()));
    }
    EXPECT_EQ(TLMessagePool::addDBObjectToPool(carolsRow->front()), carols);
    EXPECT_EQ(db()->loadMessagesForAccount(kMe)->size(), 1u);
}

}  // namespace

namespace {

// A chat of 300 messages (every 50th a picture), some unread, beside another customer's.
class ClearingAChat : public ConversationOnAFullDisk {
  public:
    void SetUp() override {
        ConversationOnAFullDisk::SetUp();
        std::vector<std::shared_ptr<TLMessage>> list;
        for (int64_t ts = 1; ts <= 300; ++ts) {
            auto m = ts % 50 == 0 ? pictures_.emplace_back(picture("you", ts))
                                  : text("you", kMe, "hello " + std::to_string(ts), ts, ts > 290);
            list.push_back(m);
        }
        list.push_back(text("carol", kMe, "hello carol", 1000));
        db()->saveMessages(list, kMe);
        db()->saveConversation(make("you"), kMe);
        db()->saveConversation(make("carol"), kMe);
    }
    void TearDown() override {
        TLDBManager::setClearSliceObserverForTesting(nullptr);
        ConversationOnAFullDisk::TearDown();
    }
    // Removals the store keeps as under way.
    static int64_t removalsRecorded(TLDBManager& store) {
        int64_t n = 0;
        store.run([&] {
            n = store.database().execAndGet("SELECT count(*) FROM TLClearing").getInt64();
        });
        return n;
    }
    // Rows of the chatter in the file, hidden or not.
    static int64_t rowsInFile(TLDBManager& store, const std::string& chatter) {
        int64_t n = 0;
        store.run([&] {
            SQLite::Statement s(store.database(),
                                "SELECT count(*) FROM TLMessage WHERE \"from\" = ?1 OR \"to\" = ?1");
            s.bind(1, chatter);
            s.executeStep();
            n = s.getColumn(0).getInt64();
        });
        return n;
    }
    // What the agent can see of the two chats, through every read the store has.
    struct Seen {
        std::vector<std::string> page, ofChatter, forAccount, search;
        std::optional<std::string> latest, latestReceivedOrSent, listLatest;
        uint64_t unread = 0, listUnread = 0, total = 0;
    };
    static Seen seen(TLDBManager& store) {
        Seen s;
        s.page = messageIds(*store.loadNumbersOfMessages(0, INT64_MAX, "you", kMe));
        s.ofChatter = messageIds(*store.loadMessagesOfChatter("you", kMe));
        s.forAccount = messageIds(*store.loadMessagesForAccount(kMe));
        const auto found = store.searchMessagesWithCriteria("hello", kMe);
        for (const auto& m : *found) s.search.push_back(m->messageId());
        if (auto l = store.latestMessageForChatter("you", false, kMe)) s.latest = l->messageId;
        if (auto l = store.latestReceivedOrSentForChatter("you", kMe)) {
            s.latestReceivedOrSent = l->messageId;
        }
        const auto list = store.loadAllConversationsForAccount(kMe);
        for (const auto& c : *list) {
            if (c->chatter() != "you") continue;
            if (auto l = c->latestMessage()) s.listLatest = l->messageId();
            s.listUnread = c->unreadMessagesCount();
        }
        s.unread = store.unreadMessagesCountForConversation("you", kMe);
        s.total = store.totalUnreadMessagesCountForAccount(kMe);
        return s;
    }
    std::vector<std::shared_ptr<TLMessage>> pictures_;
};

// From the first slice on, nothing of the chat as it was is seen, though most of its rows are
// still in the file; a message that arrives meanwhile is seen and stays. Rows, files and search
// entries all go, and the removal's record with them.
TEST_F(ClearingAChat, NothingOfTheChatIsSeenWhileItsRowsGoAndWhatArrivesMeanwhileStays) {
    auto c = make("you");
    int slices = 0;
    std::optional<Seen> during;
    int64_t rowsDuring = 0;
    TLDBManager::setClearSliceObserverForTesting([&] {
        if (++slices != 1) return;
        db()->saveMessage(text("you", kMe, "hello again", 400), kMe);
        rowsDuring = rowsInFile(*db(), "you");
        during = seen(*db());
    });
    bool hiddenFirst = false;
    EXPECT_EQ(c->removeAllMessages(nullptr, [&] { hiddenFirst = slices == 0; }), 300u);
    EXPECT_TRUE(hiddenFirst);
    ASSERT_TRUE(during);
    EXPECT_GT(rowsDuring, 100);  // removed in slices: many rows were still there
    const std::vector<std::string> arrived{"m400"};
    EXPECT_EQ(during->page, arrived);
    EXPECT_EQ(during->ofChatter, arrived);
    EXPECT_EQ(during->forAccount, (std::vector<std::string>{"m400", "m1000"}));
    EXPECT_EQ(during->search, (std::vector<std::string>{"m400", "m1000"}));
    EXPECT_EQ(during->latest, "m400");
    EXPECT_EQ(during->latestReceivedOrSent, "m400");
    EXPECT_EQ(during->listLatest, "m400");
    EXPECT_EQ(during->unread, 1u);
    EXPECT_EQ(during->listUnread, 1u);
    EXPECT_EQ(during->total, 2u);  // the new one and carol's

    EXPECT_EQ(rowsInFile(*db(), "you"), 1);
    EXPECT_EQ(searchIndexEntries(), 2u);
    for (const auto& m : pictures_) EXPECT_FALSE(hasFiles(m)) << m->messageId();
    EXPECT_EQ(removalsRecorded(*db()), 0);
    EXPECT_EQ(messageIds(*db()->loadMessagesOfChatter("you", kMe)), arrived);
}

// What the store answers as done while a removal is under way is on the disk then, though the
// removal's own rows go in a transaction that stays open across its slices: a process killed
// right after keeps the message saved and the read mark.
TEST_F(ClearingAChat, WhatIsAnsweredDuringARemovalOutlivesAKill) {
    auto c = make("you");
    int slices = 0;
    std::shared_ptr<TLDBManager> killed;
    TLDBManager::setClearSliceObserverForTesting([&] {
        if (++slices != 2) return;  // a slice after the first has removed rows meanwhile
        EXPECT_TRUE(db()->saveMessage(text("carol", kMe, "hello again", 2000), kMe));
        EXPECT_EQ(db()->markAllMessagesInConversation("carol", true, kMe), 2u);
        killed = afterAKill();
    });
    EXPECT_EQ(c->removeAllMessages(), 300u);
    ASSERT_TRUE(killed);
    EXPECT_EQ(messageIds(*killed->loadMessagesOfChatter("carol", kMe)),
              (std::vector<std::string>{"m1000", "m2000"}));
    EXPECT_EQ(killed->unreadMessagesCountForConversation("carol", kMe), 0u);
    // The store opened on the copy finishes the removal it found there on its own thread,
    // through this fixture's file system: that ends before the fixture does.
    killed->waitForResumedClears();
}

// Each slice of a removal changes the search index in one step, and the removal merges the
// segments its slices leave before it ends: the index is left no more split than it was, so
// that the next message saved does not have to merge a pile of them first.
TEST_F(ClearingAChat, ARemovalLeavesTheSearchIndexMerged) {
    const auto segments = [] {
        int64_t n = 0;
        db()->run([&] {
            n = db()->database()
                    .execAndGet("SELECT count(DISTINCT segid) FROM TLMessageText_idx")
                    .getInt64();
        });
        return n;
    };
    const int64_t before = segments();
    EXPECT_EQ(make("you")->removeAllMessages(), 300u);
    EXPECT_LE(segments(), before + 1);
    EXPECT_EQ(searchIndexEntries(), 1u);
}

// A process that ends in the middle of a removal (its files copied as they are), or whose disk
// fills up after the first slice: the store opened next hides the rest at once and removes it.
TEST_F(ClearingAChat, ARemovalLeftUnfinishedIsHiddenAndFinishedWhenTheStoreOpensAgain) {
    auto c = make("you");
    std::shared_ptr<TLDBManager> killed;
    int slices = 0;
    TLDBManager::setClearSliceObserverForTesting([&] {
        if (++slices != 2) return;
        killed = afterAKill();
        disk.full = true;  // and this store's disk fills up
    });
    EXPECT_GT(c->removeAllMessages(), 0u);
    disk.full = false;
    ASSERT_TRUE(killed);
    for (auto* store : {db().get(), killed.get()}) {
        std::promise<void> checked;
        std::shared_future<void> go = checked.get_future().share();
        TLDBManager::setClearSliceObserverForTesting([go] { go.wait(); });
        auto reopened = store == killed.get() ? killed : [] {
            TLDBManager::resetSharedInstance();
            return db();
        }();
        const Seen s = seen(*reopened);  // opens the store, which resumes the removal
        EXPECT_GT(rowsInFile(*reopened, "you"), 0);
        EXPECT_TRUE(s.page.empty());
        EXPECT_EQ(s.forAccount, std::vector<std::string>{"m1000"});
        EXPECT_EQ(s.search, std::vector<std::string>{"m1000"});
        EXPECT_EQ(s.total, 1u);
        checked.set_value();
        reopened->waitForResumedClears();
        EXPECT_EQ(rowsInFile(*reopened, "you"), 0);
        EXPECT_EQ(removalsRecorded(*reopened), 0);
    }
    for (const auto& m : pictures_) EXPECT_FALSE(hasFiles(m)) << m->messageId();
}

// What the chatter says while the removal a restart resumed is under way stays, though a clock
// set back dates it before every removed message: the removal's bound came back with its store.
TEST_F(ClearingAChat, AMessageStoredWhileAResumedRemovalRunsStays) {
    std::shared_ptr<TLDBManager> killed;
    int slices = 0;
    TLDBManager::setClearSliceObserverForTesting([&] {
        if (++slices == 2) killed = afterAKill();
    });
    EXPECT_EQ(make("you")->removeAllMessages(), 300u);
    ASSERT_TRUE(killed);
    HeldRemoval resumed;
    ASSERT_TRUE(killed->isOpen());  // opening resumes the removal
    resumed.awaitHeld();
    auto late = text("you", kMe, "said meanwhile", 5);
    late->setMessageId("late");
    EXPECT_TRUE(killed->saveMessage(late, kMe));
    resumed.release();
    killed->waitForResumedClears();
    EXPECT_EQ(messageIds(*killed->loadMessagesOfChatter("you", kMe)),
              std::vector<std::string>{"late"});
    EXPECT_EQ(rowsInFile(*killed, "you"), 1);
}

// A removal left unfinished belongs to its store: when that store is then found damaged and moved
// aside, the empty store in its place keeps every message stored in it, over later opens too.
TEST_F(ClearingAChat, ARemovalLeftUnfinishedEndsWithItsStoreWhenThatIsMovedAside) {
    std::filesystem::path file;
    int slices = 0;
    TLDBManager::setClearSliceObserverForTesting([&] {
        if (++slices == 2) file = afterAKill()->filePath();
    });
    EXPECT_EQ(make("you")->removeAllMessages(), 300u);
    ASSERT_FALSE(file.empty());
    // Damaged: its first pages are lost, the log with them.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(8192, 'z');
    std::filesystem::remove(file.string() + "-wal");
    std::vector<std::shared_ptr<TLMessage>> later;
    for (int64_t ts = 1; ts <= 40; ++ts) later.push_back(text("you", kMe, "again", 1000 + ts));
    {
        auto fresh = TLDBManager::openAt(file);
        ASSERT_TRUE(fresh->isOpen());
        EXPECT_TRUE(fresh->loadMessagesForAccount(kMe)->empty());
        EXPECT_EQ(fresh->saveMessages(later, kMe), 40);
    }
    for (int open = 0; open < 2; ++open) {
        auto reopened = TLDBManager::openAt(file);
        EXPECT_EQ(reopened->loadMessagesOfChatter("you", kMe)->size(), 40u);
        reopened->waitForResumedClears();
        EXPECT_EQ(reopened->loadMessagesOfChatter("you", kMe)->size(), 40u);
        EXPECT_EQ(rowsInFile(*reopened, "you"), 40);
    }
}

// Two removals of one chat overlap (the screen's clear and the group's end, or a clear from the
// chat opened again): the later one ends first and takes the largest rows with it. A message
// stored then is seen at once and stays when the first removal ends.
TEST_F(ClearingAChat, NoRemovalTakesAMessageStoredAfterItBegan) {
    db()->saveMessage(text("you", kMe, "hello 500", 500), kMe);  // the newest row of the file
    int slices = 0;
    bool second = false;
    std::optional<std::string> latestThen;
    TLDBManager::setClearSliceObserverForTesting([&] {
        if (second || ++slices != 2) return;
        second = true;
        db()->saveMessage(text("you", kMe, "hello 600", 600), kMe);
        EXPECT_GT(make("you")->removeAllMessages(), 0u);
        db()->saveMessage(text("you", kMe, "hello 700", 700), kMe);
        if (auto l = db()->latestMessageForChatter("you", false, kMe)) latestThen = l->messageId;
    });
    EXPECT_GT(make("you")->removeAllMessages(), 0u);
    EXPECT_EQ(latestThen, "m700");
    EXPECT_EQ(messageIds(*db()->loadMessagesOfChatter("you", kMe)),
              std::vector<std::string>{"m700"});
    EXPECT_EQ(rowsInFile(*db(), "you"), 1);
    EXPECT_EQ(removalsRecorded(*db()), 0);
}

}  // namespace
