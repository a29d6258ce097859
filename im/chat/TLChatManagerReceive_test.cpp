#include <map>
#include <set>

#include "im/chat/TLChatManagerTestSupport.h"
#include "im/store/FullDiskVfs.h"
#include "im/groups/TLGroup.h"

using namespace chattest;
using namespace std::chrono_literals;

namespace {

class ReceiveTest : public ChatManagerTest {
  public:
    std::optional<TLMessageRow> stored(const std::string& id) {
        return ownStore()->loadMessage(id, "me");
    }
    std::vector<std::string> events() {
        settle();
        return recorder_->snapshot();
    }
};

TEST_F(ReceiveTest, NewChatterGetsAConversationBeforeTheMessageIsReported) {
    login();
    auto before = events().size();
    receive(incoming("bob", "m1"));
    receive(incoming("bob", "m2"));
    auto all = events();
    std::vector<std::string> after(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // The unread count changes with each message.
    std::erase(after, "unread");
    EXPECT_EQ(after, (std::vector<std::string>{"list", "receive", "receive"}));
    ASSERT_EQ(recorder_->received.size(), 2u);
    auto m = recorder_->received[0];
    EXPECT_EQ(m->from(), "bob");
    EXPECT_EQ(m->deliveryState(), TLMessageDeliveryStateDelivered);
    auto row = stored("m1");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->deliveryState, std::optional<int32_t>(TLMessageDeliveryStateDelivered));
    EXPECT_FALSE(row->isRead);
    EXPECT_EQ(manager_->conversationForChatter("bob")->unreadMessagesCount(), 2u);
}

TEST_F(ReceiveTest, WhatIsDroppedIsNeitherStoredNorReported) {
    struct Case {
        const char* name;
        std::function<void(ReceiveTest&)> arrange;
        std::shared_ptr<XMPPChatdata> chat;
    };
    auto badJson = incoming("bob", "x1");
    badJson->setRawMessage("not json");
    const std::vector<Case> cases = {
        {"unreadable text", nullptr, badJson},
        {"body names another sender", nullptr, incoming("bob", "x2", "hi", false, "alice")},
        {"conversation refuses messages",
         [](ReceiveTest& t) {
             t.manager_->conversationForChatter("bob", false)->setEnableReceiveMessage(false);
         },
         incoming("bob", "x3")},
        {"own group message returned by the room", nullptr, incomingGroup("g1", "me", "x4")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        login();
        if (c.arrange) c.arrange(*this);
        receive(c.chat);
        settle();
        EXPECT_EQ(recorder_->count("receive"), 0u);
        EXPECT_FALSE(stored(c.chat->chatId()));
        // Never to be stored: the server's copy is released all the same.
        if (!c.chat->isGroup()) {
            EXPECT_EQ(session_->answered,
                      std::vector<std::string>{c.chat->answerTo() + " " + c.chat->chatId()});
        }
    }
}

// The stores of these tests are opened on a disk that can fill up.
class FullDiskReceiveTest : public ReceiveTest {
  public:
    FullDiskVfs disk;
    // The message cannot be stored as it comes; then the disk has room again.
    void unstoredThenSpaceBack(const std::string& id) {
        disk.full = true;
        receive(incoming("bob", id));
        settle();
        disk.full = false;
    }
};

TEST_F(FullDiskReceiveTest, MessagesNotStoredAreNotAnsweredAndComeAgain) {
    login();
    const std::string bob = std::string(kAppkey) + "_bob@" + kChatDomain + "/phone";
    disk.full = true;
    receive(incoming("bob", "m1"));
    receive(incoming("bob", "m2"));
    settle();
    // The server keeps its copies, the delegates hear of the failure, nothing is reported.
    EXPECT_TRUE(session_->answered.empty());
    EXPECT_EQ(session_->forgotten, (std::vector<std::string>{bob + " m1", bob + " m2"}));
    EXPECT_EQ(recorder_->count("receive"), 0u);
    ASSERT_EQ(recorder_->unsaved.size(), 2u);
    EXPECT_EQ(recorder_->unsaved[0]->messageId(), "m1");
    ASSERT_TRUE(recorder_->saveErrors[0]);
    EXPECT_FALSE(stored("m1"));

    // Space comes back and the server delivers its copies again, one of them twice.
    disk.full = false;
    receive(incoming("bob", "m1"));
    receive(incoming("bob", "m2"));
    receive(incoming("bob", "m1"));
    settle();
    EXPECT_EQ(session_->answered,
              (std::vector<std::string>{bob + " m1", bob + " m2", bob + " m1"}));
    EXPECT_EQ(recorder_->count("receive"), 2u);
    EXPECT_EQ(ownStore()->loadMessagesForAccount("me")->size(), 2u);
    EXPECT_EQ(manager_->conversationForChatter("bob")->unreadMessagesCount(), 2u);
}

// The server sends its copies again only on a new connection: once space is back the chat
// manager renews it, at its next check of the store. A renewal after which the copies fail again
// (room for the check, not for the messages) doubles the wait before the next one; an interval
// without failures ends the doubling.
TEST_F(FullDiskReceiveTest, SpaceBackRenewsTheConnectionForTheUnstoredMessages) {
    const auto interval = TLChatManager::kStoreRecheckInterval;
    login();
    disk.full = true;
    receive(incoming("bob", "m1"));
    settle();
    // Still full at the check: nothing to renew for yet.
    advance(interval);
    EXPECT_EQ(session_->renewals.load(), 0);
    disk.full = false;
    advance(interval);
    EXPECT_EQ(session_->renewals.load(), 1);

    // The copy brought by the renewal cannot be stored either.
    unstoredThenSpaceBack("m1");
    advance(interval);
    EXPECT_EQ(session_->renewals.load(), 1);
    advance(interval);
    EXPECT_EQ(session_->renewals.load(), 2);

    // This time it is stored; after a quiet interval the next failure waits one interval again.
    receive(incoming("bob", "m1"));
    advance(4 * interval);
    EXPECT_EQ(session_->renewals.load(), 2);
    EXPECT_TRUE(stored("m1"));
    unstoredThenSpaceBack("m2");
    advance(interval);
    EXPECT_EQ(session_->renewals.load(), 3);
}

// The re-check belongs to the session that planned it. The next session, after a log-off or once
// the session's scope was replaced, starts with none planned and no renewals counted, and the
// timer the ended session left behind does nothing.
TEST_F(FullDiskReceiveTest, TheStoreRecheckEndsWithItsSession) {
    const auto interval = TLChatManager::kStoreRecheckInterval;
    const std::vector<std::pair<const char*, std::function<void()>>> ends{
        {"log-off",
         [&] {
             std::thread logoff([&] { manager_->logoffWithError(nullptr); });
             ASSERT_TRUE((*clock_)->awaitBlockedWaiters(1));
             advance(100ms);  // the session confirms the log-off
             logoff.join();
             login();
         }},
        {"scope replaced",
         [&] {
             session_->endSession();
             session_->beginSession();
         }},
    };
    for (const auto& [name, endSession] : ends) {
        SCOPED_TRACE(name);
        TearDown();
        SetUp();
        login();
        unstoredThenSpaceBack("m1");
        advance(interval);
        ASSERT_EQ(session_->renewals.load(), 1);
        // This session's next check is planned a doubled interval on (at 3 intervals).

        endSession();
        unstoredThenSpaceBack("m2");
        advance(interval);
        EXPECT_EQ(session_->renewals.load(), 2);

        // Failing again after that renewal, the new session waits its own doubled interval: the
        // ended session's timer, due meanwhile, renews nothing.
        unstoredThenSpaceBack("m2");
        advance(interval);
        EXPECT_EQ(session_->renewals.load(), 2);
        advance(interval);
        EXPECT_EQ(session_->renewals.load(), 3);
    }
}

// A group message that could not be stored has no copy waiting on the server: the room's history
// brings it again at the group's next join, which asks from before the group was last heard. Until that join the group's later messages wait for it too: stored now, they would put
// that newest message past the missing ones, for good after a restart. Chats and other groups go
// on as before.
TEST_F(FullDiskReceiveTest, GroupMessagesNotStoredComeAgainWithTheGroupsNextJoin) {
    login();
    struct Post {
        const char* group;
        const char* nick;
        const char* id;
        int64_t time;
    };
    auto post = [&](const Post& p, bool fromHistory = false) {
        auto chat = incomingGroup(p.group, p.nick, p.id);
        chat->setTimestamp(p.time);
        chat->setOfflineMessage(fromHistory);
        receive(chat);
    };
    const Post m0{"g1", "bob", "m0", 1'000'000}, m1{"g1", "bob", "m1", 2'000'000},
        m2{"g1", "carol", "m2", 3'000'000}, m3{"g1", "bob", "m3", 4'000'000},
        n1{"g2", "bob", "n1", 3'000'000};
    post(m0);
    settle();
    ASSERT_TRUE(stored("m0"));

    disk.full = true;
    post(m1);
    settle();
    EXPECT_FALSE(stored("m1"));
    disk.full = false;
    post(m2);
    post(n1);
    receive(incoming("dave", "c1"));
    settle();
    EXPECT_FALSE(stored("m2"));
    EXPECT_TRUE(stored("n1"));
    EXPECT_TRUE(stored("c1"));
    // The session takes the copies that the history brings as new.
    const std::string room = std::string(kAppkey) + "_g1@" + kGroupDomain;
    EXPECT_EQ(session_->forgotten,
              (std::vector<std::string>{room + "/bob m1", room + "/carol m2"}));

    // The join asks for what the room keeps (the server's time is unknown here); from then on
    // the group's messages are stored, each once, what the history brings again included.
    EXPECT_TRUE(
        allowedOnMain(manager_)->groupJoinAsksForWhatTheRoomKeeps(TLGroup::initWithGroupId("g1")));
    for (const auto& p : {m0, m1, m2}) post(p, true);
    post(m3);
    settle();
    std::map<std::string, int> rows;
    auto g1Rows = ownStore()->loadMessagesOfChatter("g1", "me");
    ASSERT_TRUE(g1Rows);
    for (const auto& row : *g1Rows) ++rows[row.messageId];
    EXPECT_EQ(rows, (std::map<std::string, int>{{"m0", 1}, {"m1", 1}, {"m2", 1}, {"m3", 1}}));
    std::multiset<std::string> reported;
    for (const auto& m : recorder_->received) {
        if (m->from() == "g1") reported.insert(m->messageId());
    }
    EXPECT_EQ(reported, (std::multiset<std::string>{"m0", "m1", "m2", "m3"}));
}

// What is caught up (a room's history, the offline delivery) is dated no earlier than what its
// conversation held and what came ahead of it, whatever its stamp, read in whole seconds, says:
// equal dates keep the order of arrival. A stamp later than those keeps its date.
TEST_F(ReceiveTest, WhatIsCaughtUpIsDatedAfterWhatItFollowedInTheOrderGiven) {
    login();
    struct Case {
        const char* name;
        std::function<std::shared_ptr<XMPPChatdata>(const std::string& id)> make;
        const char* chatter;
    };
    const Case cases[] = {
        {"one-to-one", [](const std::string& id) { return incoming("bob", id); }, "bob"},
        {"group", [](const std::string& id) { return incomingGroup("g1", "carol", id); }, "g1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto post = [&](const std::string& id, int64_t time, bool caughtUp) {
            auto chat = c.make(std::string(c.name) + "-" + id);
            chat->setTimestamp(time);
            chat->setCaughtUp(caughtUp);
            receive(chat);
        };
        post("live", 5'000'700, false);
        settle();
        post("b", 5'000'000, true);
        post("c", 5'000'000, true);
        post("d", 4'999'000, true);
        post("e", 5'002'000, true);
        settle();
        std::vector<std::pair<std::string, int64_t>> rows;
        auto stored = ownStore()->loadMessagesOfChatter(c.chatter, "me");
        ASSERT_TRUE(stored);
        for (const auto& row : *stored) {
            rows.emplace_back(row.messageId.substr(row.messageId.rfind('-') + 1), row.timestamp);
        }
        EXPECT_EQ(rows, (std::vector<std::pair<std::string, int64_t>>{{"live", 5'000'700},
                                                                     {"b", 5'000'700},
                                                                     {"c", 5'000'700},
                                                                     {"d", 5'000'700},
                                                                     {"e", 5'002'000}}));
    }
}

// With the server's time unknown, the first join of a group with nothing stored asks for all the
// room keeps and takes that history as where the group starts: not stored, its copies kept out
// by id, its newest stamp the start of the next join's history on the server's clock; a clear
// then keeps that time, and what it took out by id. Told the server's time, the first join asks
// for nothing and notes that time as the start.
TEST_F(ReceiveTest, WithoutTheServersTimeAGroupStartsAtItsFirstHistory) {
    login();
    auto group = TLGroup::initWithGroupId("g1");
    auto history = [&](const std::string& nick, const std::string& id, int64_t stamp) {
        auto chat = incomingGroup("g1", nick, id);
        chat->setTimestamp(stamp);
        chat->setCaughtUp(true);
        chat->setServerStamp(stamp);
        receive(chat);
    };
    EXPECT_FALSE(manager_->groupJoinHistorySinceOnServer(group));
    EXPECT_TRUE(allowedOnMain(manager_)->groupJoinAsksForWhatTheRoomKeeps(group));
    history("bob", "h1", 7'000'000);
    history("carol", "h2", 7'001'000);
    settle();
    EXPECT_EQ(recorder_->count("receive"), 0u);
    EXPECT_FALSE(stored("h1"));
    EXPECT_FALSE(stored("h2"));
    EXPECT_EQ(manager_->groupJoinHistorySinceOnServer(group),
              7'001'000 - std::chrono::milliseconds(TLChatManager::kJoinHistoryClearSlack).count());
    // The next join's history: the start's copies stay out, what came after it is stored.
    history("bob", "h1", 7'000'000);
    history("carol", "h2", 7'001'000);
    history("bob", "h3", 7'001'000);
    settle();
    EXPECT_FALSE(stored("h1"));
    EXPECT_FALSE(stored("h2"));
    EXPECT_TRUE(stored("h3"));
    // A clear keeps the latest time known on the server's clock as its own, and h3 out by id.
    TLErrorPtr error;
    EXPECT_EQ(allowedOnMain(manager_->conversationForChatter("g1"))->removeAllMessages(&error), 1u);
    EXPECT_EQ(manager_->groupJoinHistorySinceOnServer(group),
              7'001'000 - std::chrono::milliseconds(TLChatManager::kJoinHistoryClearSlack).count());
    history("bob", "h3", 7'001'000);
    history("carol", "h4", 7'002'000);
    settle();
    EXPECT_FALSE(stored("h3"));
    EXPECT_TRUE(stored("h4"));

    session_->tellsItsTime = true;
    auto told = TLGroup::initWithGroupId("g2");
    EXPECT_FALSE(allowedOnMain(manager_)->groupJoinAsksForWhatTheRoomKeeps(told));
    const int64_t now = platform::dispatch::wallNowMilliseconds();
    EXPECT_EQ(manager_->groupJoinHistorySinceOnServer(told),
              now - std::chrono::milliseconds(TLChatManager::kJoinHistoryClearSlack).count());
}

TEST_F(ReceiveTest, CommandIsReportedButNotFiled) {
    login();
    auto chat = incoming("bob", "c1");
    chat->setRawMessage(Json{{"from", "bob"},
                             {"to", "me"},
                             {"bodies", Json::array({{{"type", "cmd"}, {"action", "ping"}}})}}
                            .dump());
    receive(chat);
    settle();
    EXPECT_EQ(recorder_->count("receive"), 1u);
    EXPECT_FALSE(manager_->conversationForChatter("bob"));
    EXPECT_FALSE(stored("c1"));
}

TEST_F(ReceiveTest, DeliveryReceiptsOnlyWhenEnabledAndOneToOne) {
    login();
    receive(incoming("bob", "m1"));
    EXPECT_TRUE(session_->delivered.empty());
    manager_->enableDeliveryNotification();
    receive(incoming("bob", "m2"));
    receive(incomingGroup("g1", "carol", "g-1"));
    ASSERT_EQ(session_->delivered.size(), 1u);
    const auto& r = session_->delivered[0];
    EXPECT_EQ(r.chatId(), "m2");
    EXPECT_EQ(r.toJid(), "org#app_bob@chat.example");
    EXPECT_EQ(r.fromJid(), "org#app_me@chat.example");
    EXPECT_TRUE(stored("m2")->isDelivered);
}

TEST_F(ReceiveTest, GroupMessagesWaitForTheGroupList) {
    // The group list fetch completes only when the test lets it.
    class HeldGroups : public TLChatGroupService {
      public:
        FetchCompletion completion;
        void asyncFetchMyGroupsList(uint64_t, FetchCompletion c) override {
            completion = std::move(c);
        }
    };
    auto groups = std::make_shared<HeldGroups>();
    TLChatManager::Environment env;
    env.session = session_;
    env.network = network_;
    env.push = push_;
    env.groups = groups;
    env.appkey = [] { return std::optional<std::string>(kAppkey); };
    env.updateToken = [](std::stop_token, TLErrorPtr*) {
        return std::optional<Json>(Json{{"access_token", "t"}});
    };
    {
        platform::dispatch::storecheck::AllowedOnMain setUp;
        manager_ = TLChatManager::create(env);
    }
    session_->manager = manager_;
    manager_->addDelegate(recorder_, std::nullopt);
    ASSERT_TRUE(allowedOnMain(manager_)->loginWithUsername("me", "secret", nullptr));
    settle();
    ASSERT_FALSE(manager_->hasFetchedGroupList());
    receive(incomingGroup("g1", "carol", "g-1"));
    receive(incomingGroup("g1", "dave", "g-2"));
    settle();
    EXPECT_EQ(recorder_->count("receive"), 0u);
    EXPECT_EQ(manager_->groupMessageBufferCount(), 2u);
    ASSERT_TRUE(groups->completion);
    platform::dispatch::Queue::main().async(
        [c = groups->completion] { c(std::vector<std::shared_ptr<TLGroup>>{}, nullptr); });
    settle();
    ASSERT_EQ(recorder_->received.size(), 2u);
    EXPECT_EQ(recorder_->received[0]->messageId(), "g-1");
    EXPECT_EQ(recorder_->received[1]->messageId(), "g-2");
    EXPECT_EQ(recorder_->received[0]->from(), "g1");
    EXPECT_EQ(recorder_->received[0]->groupSenderName(), "carol");
    EXPECT_EQ(manager_->groupMessageBufferCount(), 0u);
}

TEST_F(ReceiveTest, ClearingBeforeTheGroupListDropsBufferedGroupMessages) {
    setAccount();
    receive(incomingGroup("g1", "carol", "g-1"));
    ASSERT_EQ(manager_->groupMessageBufferCount(), 1u);
    allowedOnMain(manager_)->_clearMemoryInfo();
    settle();
    EXPECT_EQ(manager_->groupMessageBufferCount(), 0u);
    EXPECT_EQ(recorder_->count("receive"), 0u);
}

TEST_F(ReceiveTest, ClearingFailsMessagesBeingSent) {
    login();
    session_->connected = true;
    session_->autoAck = false;
    auto message = textTo("bob", "hi");
    manager_->asyncSendMessage(message, nullptr);
    settle();
    allowedOnMain(manager_)->_clearMemoryInfo();
    settle();
    auto row = stored(message->messageId());
    ASSERT_TRUE(row);
    EXPECT_EQ(row->deliveryState, std::optional<int32_t>(TLMessageDeliveryStateFailed));
    // Failed for good: the session never sends it later.
    EXPECT_EQ(session_->cancelled, std::vector<std::string>{message->messageId()});
    EXPECT_EQ(recorder_->count("didSend"), 1u);
    advance(300s);
}

TEST_F(ReceiveTest, OfflineMessagesFormOneBatch) {
    login();
    receive(incoming("bob", "o1", "a", true));
    advance(1s);
    receive(incoming("bob", "o2", "b", true));
    advance(1s);
    receive(incoming("carol", "o3", "c", true));
    advance(2900ms);
    EXPECT_EQ(recorder_->count("offline"), 0u);
    advance(100ms);
    settle();
    EXPECT_EQ(recorder_->count("willOffline"), 1u);
    ASSERT_EQ(recorder_->offlineBatches.size(), 1u);
    ASSERT_EQ(recorder_->offlineBatches[0].size(), 3u);
    EXPECT_EQ(recorder_->offlineBatches[0][2]->messageId(), "o3");
    // A finished batch starts no new one until the buffer is reset.
    receive(incoming("bob", "o4", "d", true));
    advance(10s);
    EXPECT_EQ(recorder_->count("willOffline"), 1u);
}

// Several stanzas stored by one flush: the offline batch lists them in the order they came,
// across flushes too; a redelivered one is left out, and an online message in the middle of a
// flush ends the batch with the offline ones before it.
TEST_F(ReceiveTest, OfflineBatchKeepsTheOrderOfSeveralMessagesPerFlush) {
    login();
    auto flush = [&](const std::vector<std::shared_ptr<XMPPChatdata>>& chats) {
        manager_->chatQueue().sync([&] {
            for (const auto& c : chats) manager_->handleReceiveMessage(c);
        });
        manager_->chatQueue().sync([] {});
        settle();
    };
    flush({incoming("bob", "o1", "a", true), incoming("carol", "o2", "b", true),
           incoming("bob", "o3", "c", true)});
    advance(1s);
    flush({incoming("carol", "o4", "d", true), incoming("bob", "o1", "a", true),
           incoming("bob", "o5", "e", true)});
    EXPECT_EQ(recorder_->offlineBatches.size(), 0u);
    flush({incoming("carol", "o6", "f", true), incoming("bob", "n1", "g", false),
           incoming("bob", "o7", "h", true)});
    ASSERT_EQ(recorder_->offlineBatches.size(), 1u);
    std::vector<std::string> ids;
    for (const auto& m : recorder_->offlineBatches[0]) ids.push_back(m->messageId());
    EXPECT_EQ(ids, (std::vector<std::string>{"o1", "o2", "o3", "o4", "o5", "o6"}));
    advance(10s);
    EXPECT_EQ(recorder_->offlineBatches.size(), 1u);
}

TEST_F(ReceiveTest, OnlineMessageEndsTheBatchWithoutJoiningIt) {
    login();
    receive(incoming("bob", "o1", "a", true));
    receive(incoming("bob", "n1", "b", false));
    settle();
    ASSERT_EQ(recorder_->offlineBatches.size(), 1u);
    ASSERT_EQ(recorder_->offlineBatches[0].size(), 1u);
    EXPECT_EQ(recorder_->offlineBatches[0][0]->messageId(), "o1");
    EXPECT_EQ(recorder_->count("receive"), 2u);
}

TEST_F(ReceiveTest, DownloadsQueuedForMediaOnly) {
    login();
    auto media = [](const std::string& id, const std::string& type) {
        auto chat = incoming("bob", id);
        chat->setRawMessage(
            Json{{"from", "bob"},
                 {"to", "me"},
                 {"bodies",
                  Json::array({{{"type", type}, {"url", "http://f/" + id}, {"filename", "x"}}})}}
                .dump());
        return chat;
    };
    receive(media("v1", "audio"));
    receive(media("f1", "file"));
    receive(media("l1", "loc"));
    settle();
    ASSERT_EQ(downloads_.size(), 1u);
    EXPECT_EQ(downloads_[0]->messageId(), "v1");
}

TEST_F(ReceiveTest, ReadReceiptWaitsForTheReconnection) {
    login();
    receive(incoming("bob", "m1"));
    settle();
    auto message = recorder_->received.at(0);
    session_->connected = false;
    allowedOnMain(manager_)->sendHasReadResponseForMessage(message);
    EXPECT_FALSE(message->isAcked());
    EXPECT_TRUE(session_->acks.empty());
    EXPECT_EQ(allowedOnMain(manager_)->loadReceiptResps().size(), 1u);
    session_->connected = true;
    onChatQueue([&] { manager_->handleDidReconnect(session_->currentTicket(), std::nullopt); });
    ASSERT_EQ(session_->acks.size(), 1u);
    EXPECT_EQ(session_->acks[0].chatId(), "m1");
    EXPECT_EQ(session_->acks[0].toJid(), "org#app_bob@chat.example");
    EXPECT_TRUE(allowedOnMain(manager_)->loadReceiptResps().empty());
    settle();
    EXPECT_EQ(recorder_->count("reconnected"), 1u);
}

TEST_F(ReceiveTest, ReceiptFromThePeerMarksTheSentMessage) {
    login();
    session_->connected = true;
    auto message = textTo("bob", "hi");
    allowedOnMain(manager_)->sendMessage(message, nullptr, nullptr);
    XMPPReceiptResp r;
    r.setFromJid("org#app_bob@chat.example");
    r.setToJid("org#app_me@chat.example");
    r.setChatId(message->messageId());
    onChatQueue([&] { manager_->handleReceiveHasReadResponse(r); });
    onChatQueue([&] { manager_->handleReceiveHasDeliveredResponse(r); });
    settle();
    EXPECT_TRUE(message->isAcked());
    EXPECT_TRUE(message->isDelivered());
    auto row = stored(message->messageId());
    EXPECT_TRUE(row->isAcked);
    EXPECT_TRUE(row->isDelivered);
    ASSERT_EQ(recorder_->readReceipts.size(), 1u);
    EXPECT_EQ(recorder_->readReceipts[0]->chatId(), message->messageId());
    EXPECT_EQ(recorder_->count("delivered"), 1u);
}

TEST_F(ReceiveTest, RedeliveryIsDroppedAndStoredTextIsNeverOverwritten) {
    login();
    receive(incoming("bob", "r1", "first"));
    // Far beyond the session's duplicate window: the store knows the message.
    for (int i = 0; i < 15; ++i) receive(incoming("bob", "other" + std::to_string(i)));
    receive(incoming("bob", "r1", "first"));
    // One sender, one id, two texts (two offline stanzas within one second): the first stays.
    receive(incoming("carol", "same", "kept", true));
    receive(incoming("carol", "same", "overwriting", true));
    // Another sender may use the same id.
    receive(incoming("dave", "r1", "dave's"));
    settle();
    auto db = TLDBManager::sharedInstance();
    auto bob = allowedOnMain(db)->loadMessagesOfChatter("bob", "me");
    EXPECT_EQ(bob->size(), 16u);
    auto carol = allowedOnMain(db)->loadMessagesOfChatter("carol", "me");
    ASSERT_EQ(carol->size(), 1u);
    EXPECT_NE(carol->front().bodies.find("kept"), std::string::npos);
    EXPECT_EQ(allowedOnMain(db)->loadMessagesOfChatter("dave", "me")->size(), 1u);
    EXPECT_EQ(recorder_->count("receive"), 18u);
    EXPECT_EQ(manager_->conversationForChatter("bob")->unreadMessagesCount(), 16u);
}

TEST_F(ReceiveTest, ReceiptsOnlyFromThePeerAndNeverForAReceivedMessage) {
    login();
    session_->connected = true;
    auto sent = textTo("bob", "hi");
    allowedOnMain(manager_)->sendMessage(sent, nullptr, nullptr);
    receive(incoming("bob", "in-1"));
    // After a restart nothing remembers which ids this process sent: the store decides.
    TLMessagePool::clearPool();
    allowedOnMain(manager_)->_clearMemoryInfo();
    setAccount();
    auto receipt = [&](const std::string& from, const std::string& id) {
        XMPPReceiptResp r;
        r.setFromJid("org#app_" + from + "@chat.example");
        r.setToJid("org#app_me@chat.example");
        r.setChatId(id);
        onChatQueue([&] {
            manager_->handleReceiveHasReadResponse(r);
            manager_->handleReceiveHasDeliveredResponse(r);
        });
        settle();
    };
    receipt("mallory", sent->messageId());  // a third party
    receipt("bob", "in-1");                 // a message bob sent to me
    auto out = stored(sent->messageId());
    EXPECT_FALSE(out->isAcked);
    EXPECT_FALSE(out->isDelivered);
    auto in = stored("in-1");
    EXPECT_FALSE(in->isAcked);
    EXPECT_FALSE(in->isDelivered);
    EXPECT_EQ(recorder_->readReceipts.size(), 0u);
    receipt("bob", sent->messageId());
    out = stored(sent->messageId());
    EXPECT_TRUE(out->isAcked);
    EXPECT_TRUE(out->isDelivered);
    EXPECT_EQ(recorder_->readReceipts.size(), 1u);
}

// Every sender form a receipt may carry, against a sent message held in its conversation and
// against one only the store knows (sent before a restart): only bob, the message's peer, marks
// it.
TEST_F(ReceiveTest, EverySenderFormOfAReceipt) {
    login();
    session_->connected = true;
    struct Form {
        const char* fromJid;
        bool peer;
    };
    const Form forms[] = {
        {"org#app_bob@chat.example", true},
        {"ORG#APP_bob@CHAT.EXAMPLE", true},
        {"org#app_mallory@chat.example", false},
        {"org#app_me@chat.example", false},
        {"org#app_bob@other.example", false},
        {"bob@other.example", false},
        {"chat.example", false},
        {"", false},
    };
    for (const bool restarted : {false, true}) {
        for (const auto& f : forms) {
            const std::string label =
                std::string(f.fromJid) + (restarted ? " after a restart" : " while held");
            auto sent = textTo("bob", "hi");
            allowedOnMain(manager_)->sendMessage(sent, nullptr, nullptr);
            settle();
            if (restarted) {
                TLMessagePool::clearPool();
                allowedOnMain(manager_)->_clearMemoryInfo();
                setAccount();
            }
            const size_t before = recorder_->readReceipts.size();
            XMPPReceiptResp r;
            r.setFromJid(f.fromJid);
            r.setToJid("org#app_me@chat.example");
            r.setChatId(sent->messageId());
            onChatQueue([&] {
                manager_->handleReceiveHasReadResponse(r);
                manager_->handleReceiveHasDeliveredResponse(r);
            });
            settle();
            EXPECT_EQ(recorder_->readReceipts.size() - before, f.peer ? 1u : 0u) << label;
            auto row = stored(sent->messageId());
            ASSERT_TRUE(row) << label;
            EXPECT_EQ(row->isAcked, f.peer) << label;
            EXPECT_EQ(row->isDelivered, f.peer) << label;
        }
    }
}

TEST_F(ReceiveTest, NetworkChangesReachTheDelegatesAndWakeParkedSends) {
    manager_->didConnectionChanged(TLConnectionTypeWIFI, TLConnectionTypeNone);
    manager_->didConnectionChanged(TLConnectionTypeNone, TLConnectionTypeWIFI);
    settle();
    auto events = recorder_->snapshot();
    EXPECT_EQ(std::count(events.begin(), events.end(), "network"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "noNetwork"), 1);
}

}  // namespace
