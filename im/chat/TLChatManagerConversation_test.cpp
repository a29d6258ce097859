#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "im/chat/TLChatManagerTestSupport.h"
#include "im/groups/TLGroup.h"
#include "im/store/HeldRemoval.h"
#include "im/store/KilledStore.h"
#include "platform/dispatch/testing/StoreChecks.h"
#include "platform/dispatch/testing/Watchdog.h"

using namespace chattest;

namespace {

class ConversationListTest : public ChatManagerTest {
  public:
    // Runs `asked` while the store is busy (held, as a slice of a clear or a group's end holds
    // it): nothing it asks may wait for the store (a watchdog frees it after 10 s, and the test
    // fails).
    void whileTheStoreIsBusy(const std::function<void()>& asked) {
        platform::dispatch::testing::QueueHeld busy(TLDBManager::sharedInstance()->queue());
        platform::dispatch::testing::Watchdog watchdog([&] { busy.release(); });
        asked();
        EXPECT_FALSE(watchdog.finish());
    }
    // The listed chatters, sorted.
    std::vector<std::string> listedChatters() {
        std::vector<std::string> listed;
        for (const auto& c : manager_->conversations()) listed.push_back(c->chatter());
        std::sort(listed.begin(), listed.end());
        return listed;
    }
    size_t eventsOf(const std::string& e) {
        settle();
        return recorder_->count(e);
    }
    // A stored message of `chatter` to me, unread.
    void storeIncoming(const std::string& chatter, const std::string& id, bool group = false) {
        auto m = textTo("me", "x");
        m->setFrom(chatter);
        m->setIsGroup(group);
        m->setMessageId(id);
        allowedOnMain(manager_->conversationForChatter(chatter, group)->internal())->addMessage(m);
    }
    // A group with a long stored history ("g0" to "g399"), whose end (`removeConversationByChatter`
    // with its messages, on a thread of its own) is held after its first slice until `free()`.
    struct HeldGroupEnd {
        HeldGroupEnd(ConversationListTest& t, const std::string& room) {
            t.manager_->conversationForChatter(room, true);
            TLMessageList history;
            for (int i = 0; i < 400; ++i) {
                auto m = t.textTo("me", "m" + std::to_string(i));
                m->setFrom(room);
                m->setIsGroup(true);
                m->setMessageId("g" + std::to_string(i));
                history.push_back(m);
            }
            ownStore()->saveMessages(history, "me");
            end = std::thread([&t, room] { t.manager_->removeConversationByChatter(room, true); });
            removal.isHeld(std::chrono::seconds(60));
        }
        ~HeldGroupEnd() {
            removal.release();
            if (end.joinable()) end.join();
        }
        void free() { removal.release(); }
        // Lets the removal go on and waits for its end.
        void finish() {
            free();
            end.join();
        }
        HeldRemoval removal;
        std::thread end;
    };
};

TEST_F(ConversationListTest, FindOrCreateListsStoresAndAnnouncesOnce) {
    setAccount();
    auto first = manager_->conversationForChatter("bob", false);
    auto second = manager_->conversationForChatter("bob", false);
    EXPECT_EQ(first, second);
    EXPECT_EQ(manager_->conversations().size(), 1u);
    EXPECT_EQ(eventsOf("list"), 1u);
    EXPECT_TRUE(ownStore()->loadConversationForChatter("bob", "me"));
}

TEST_F(ConversationListTest, FirstCallsAtOnceFindOneConversation) {
    setAccount();
    // Many chatters, each asked for by two threads released together.
    for (int round = 0; round < 40; ++round) {
        const std::string chatter = "racer" + std::to_string(round);
        std::atomic<int> ready{0};
        std::shared_ptr<TLConversation> a, b;
        auto ask = [&](std::shared_ptr<TLConversation>& out) {
            ++ready;
            while (ready < 2) std::this_thread::yield();
            out = manager_->conversationForChatter(chatter, false);
        };
        std::thread t1([&] { ask(a); });
        std::thread t2([&] { ask(b); });
        t1.join();
        t2.join();
        EXPECT_EQ(a, b) << chatter;
    }
    EXPECT_EQ(manager_->conversations().size(), 40u);
}

TEST_F(ConversationListTest, OtherGroupFlagAnswersTheStoredRecordApart) {
    setAccount();
    auto listed = manager_->conversationForChatter("bob", false);
    auto other = manager_->conversationForChatter("bob", true);
    ASSERT_TRUE(other);
    EXPECT_NE(other, listed);
    EXPECT_FALSE(other->isGroup());
    EXPECT_EQ(manager_->conversations().size(), 1u);
}

TEST_F(ConversationListTest, LoadingNeedsAnAccount) {
    EXPECT_FALSE(allowedOnMain(manager_)->loadAllConversations());
    EXPECT_EQ(eventsOf("list"), 0u);
    setAccount();
    manager_->conversationForChatter("bob", false);
    ownStore()->removeConversation("bob", "me");
    auto loaded = allowedOnMain(manager_)->loadAllConversations();
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->empty());
    EXPECT_TRUE(manager_->conversations().empty());
    EXPECT_EQ(eventsOf("list"), 2u);
}

// A load merges the stored chats into the list (as a log-in after a start that loaded the list
// from the store does): a chatter keeps the conversation already listed, none is listed twice, and
// what the agent decided while the store was read holds: a chat deleted meanwhile stays deleted,
// one opened meanwhile stays listed.
TEST_F(ConversationListTest, LoadingAgainMergesTheStoredChatsIntoTheList) {
    setAccount();
    storeIncoming("bob", "b1");
    storeIncoming("carol", "c1");
    auto bob = manager_->conversationForChatter("bob");
    ASSERT_TRUE(allowedOnMain(manager_)->loadAllConversations());
    EXPECT_EQ(manager_->conversationForChatter("bob"), bob);
    EXPECT_EQ(manager_->conversations().size(), 2u);

    auto store = TLDBManager::sharedInstance();
    std::thread load;
    std::shared_ptr<TLConversation> dave;
    whileTheStoreIsBusy([&] {
        ASSERT_TRUE(platform::dispatch::testing::startBehind(
            store->queue(), load, [&] { allowedOnMain(manager_)->loadAllConversations(); }));
        EXPECT_TRUE(manager_->removeConversationByChatter("carol", false));
        dave = manager_->conversationForChatter("dave", false);
    });
    load.join();
    settle();
    EXPECT_EQ(listedChatters(), (std::vector<std::string>{"bob", "dave"}));
    EXPECT_EQ(manager_->conversationForChatter("bob"), bob);
    EXPECT_EQ(manager_->conversationForChatter("dave"), dave);
    EXPECT_EQ(bob->unreadMessagesCount(), 1u);
    EXPECT_FALSE(allowedOnMain(store)->loadConversationForChatter("carol", "me"));
}

// A chat the window opens while no account is named (a log-off over, the next log-in not in yet)
// has no row and has read nothing of the store. Once a log-in names the account and loads the
// list: a chat sent to while the load reads the store is listed with its row, and a chat the
// account has stored shows what the store holds of it (its unread count, its newest message).
TEST_F(ConversationListTest, AChatOpenedWhileNoAccountIsNamedIsListedForTheNextAccount) {
    // What the last session left: bob's unread message.
    setAccount();
    storeIncoming("bob", "b1");
    allowedOnMain(manager_)->_clearMemoryInfo();
    TLSDKInfoCenter::sharedInstance().loginInfo().removeAll();
    ASSERT_TRUE(manager_->conversations().empty());

    auto bob = manager_->conversationForChatter("bob", false);
    auto group = manager_->conversationForChatter("g1", true);
    // The log-in names the account and loads the list; the window sends to the group meanwhile.
    setAccount();
    auto store = TLDBManager::sharedInstance();
    std::thread load;
    auto message = textTo("g1", "hi");
    message->setIsGroup(true);
    whileTheStoreIsBusy([&] {
        ASSERT_TRUE(platform::dispatch::testing::startBehind(
            store->queue(), load, [&] { allowedOnMain(manager_)->loadAllConversations(); }));
        manager_->asyncSendMessage(message, nullptr, nullptr, std::nullopt, nullptr,
                                   std::nullopt);
    });
    load.join();
    settle();
    EXPECT_EQ(listedChatters(), (std::vector<std::string>{"bob", "g1"}));
    EXPECT_EQ(manager_->conversationForChatter("g1"), group);
    EXPECT_TRUE(allowedOnMain(store)->loadConversationForChatter("g1", "me"));
    EXPECT_TRUE(allowedOnMain(store)->loadMessage(message->messageId(), "me"));
    EXPECT_EQ(manager_->conversationForChatter("bob"), bob);
    EXPECT_EQ(bob->unreadMessagesCount(), 1u);
    ASSERT_TRUE(bob->latestMessage());
    EXPECT_EQ(bob->latestMessage()->messageId(), "b1");
}

TEST_F(ConversationListTest, RemovingKeepsMessagesReadWhenAsked) {
    setAccount();
    storeIncoming("bob", "m1");
    manager_->conversationForChatter("carol", false);
    settle();
    auto unreadBefore = recorder_->count("unread");
    auto listBefore = recorder_->count("list");
    EXPECT_TRUE(manager_->removeConversationByChatter("bob", false));
    EXPECT_EQ(eventsOf("unread"), unreadBefore + 1);
    EXPECT_EQ(eventsOf("list"), listBefore + 1);
    auto row = ownStore()->loadMessage("m1", "me");
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->isRead);
    EXPECT_FALSE(manager_->conversationForChatter("bob"));
    // Without unread messages no unread event.
    EXPECT_TRUE(allowedOnMain(manager_)->removeConversationByChatter("carol", true));
    EXPECT_EQ(eventsOf("unread"), unreadBefore + 1);
    // Unknown chatters change nothing.
    EXPECT_FALSE(allowedOnMain(manager_)->removeConversationByChatter("nobody", true));
    EXPECT_EQ(eventsOf("list"), listBefore + 2);
    EXPECT_EQ(allowedOnMain(manager_)->removeConversationsByChatters({}, true), 0u);
}

// A group's end removes a long history in slices; held between two of them, the list is read,
// the ending group looked up and another chatter's message stored without waiting for the rest
// of the removal (a watchdog frees the removal after 10 s, and the test fails instead of hanging).
TEST_F(ConversationListTest, AGroupsEndHoldsNeitherTheListNorReceivingPastASlice) {
    setAccount();
    HeldGroupEnd groupEnd(*this, "room1");
    {
        platform::dispatch::testing::Watchdog watchdog([&] { groupEnd.free(); });
        EXPECT_TRUE(manager_->conversations().empty());
        EXPECT_FALSE(manager_->conversationForChatter("room1"));
        storeIncoming("bob", "b1");
        EXPECT_EQ(manager_->conversations().size(), 1u);
        EXPECT_FALSE(watchdog.finish());
    }
    groupEnd.finish();
    EXPECT_GT(groupEnd.removal.slices(), 1);
    EXPECT_FALSE(ownStore()->loadMessage("g0", "me"));
    EXPECT_TRUE(ownStore()->loadMessage("b1", "me"));
    ASSERT_EQ(manager_->conversations().size(), 1u);
    EXPECT_EQ(manager_->conversations().front()->chatter(), "bob");
}

// The group is entered again while its end still removes its history (an invitation accepted,
// the next login's rejoin): the conversation listed then and the posts that come keep their
// rows when the removal ends; only the old history goes.
TEST_F(ConversationListTest, AGroupEnteredAgainDuringItsEndKeepsWhatCameSince) {
    setAccount();
    HeldGroupEnd groupEnd(*this, "room1");
    storeIncoming("room1", "again", /*group=*/true);
    groupEnd.finish();
    EXPECT_FALSE(ownStore()->loadMessage("g0", "me"));
    EXPECT_TRUE(ownStore()->loadMessage("again", "me"));
    ASSERT_EQ(manager_->conversations().size(), 1u);
    EXPECT_EQ(manager_->conversations().front()->chatter(), "room1");
    EXPECT_TRUE(ownStore()->loadConversationForChatter("room1", "me"));
}

// A group's end cut short by the process's end (the store's files copied between two slices of
// its removal): the next process finishes the removal whole, the group's row with its messages,
// and the ended group is never listed again.
TEST_F(ConversationListTest, AGroupsEndTheProcessDidNotFinishEndsWithItsRowInTheNext) {
    setAccount();
    manager_->conversationForChatter("room1", true);
    TLMessageList history;
    for (int i = 0; i < 300; ++i) {
        auto m = textTo("me", "post");
        m->setFrom("room1");
        m->setIsGroup(true);
        m->setMessageId("g" + std::to_string(i));
        history.push_back(m);
    }
    ownStore()->saveMessages(history, "me");
    settle();
    std::shared_ptr<TLDBManager> killed;
    int slices = 0;
    TLDBManager::setClearSliceObserverForTesting([&] {
        if (++slices == 2) killed = openAfterAKill(TLDBManager::sharedInstance()->filePath());
    });
    std::thread([&] { manager_->removeConversationByChatter("room1", true); }).join();
    ASSERT_TRUE(killed);
    // What the next process lists while it finishes the removal, and after (the test's own
    // store work, to its end).
    platform::dispatch::storecheck::AllowedOnMain nextProcess;
    std::optional<size_t> listedDuring;
    TLDBManager::setClearSliceObserverForTesting([&] {
        if (!listedDuring) listedDuring = killed->loadAllConversationsForAccount("me")->size();
    });
    ASSERT_TRUE(killed->isOpen());  // opening resumes the removal
    killed->waitForResumedClears();
    TLDBManager::setClearSliceObserverForTesting(nullptr);
    EXPECT_EQ(listedDuring, 0u);
    EXPECT_TRUE(killed->loadAllConversationsForAccount("me")->empty());
    EXPECT_FALSE(killed->loadConversationForChatter("room1", "me"));
    EXPECT_TRUE(killed->loadMessagesOfChatter("room1", "me")->empty());
    killed.reset();
}

// Leaving an empty chat takes its conversation out of the list without waiting for the store,
// busy here (held; a watchdog frees it after 10 s and the test fails). Its stored row goes after
// what the store had queued: a message of the chatter stored before (its receiver not yet at the
// conversation) keeps the row and lists the conversation again; one received after lists the
// chatter anew, unread.
TEST_F(ConversationListTest, LeavingAnEmptyChatWaitsForNoStoreAndKeepsWhatAMessageReached) {
    login();
    auto store = TLDBManager::sharedInstance();
    manager_->conversationForChatter("bob", false);
    auto carol = manager_->conversationForChatter("carol", false);
    auto early = textTo("me", "x");
    early->setFrom("carol");
    early->setMessageId("c1");
    allowedOnMain(store)->saveNewMessages({early}, "me");
    EXPECT_FALSE(manager_->removeEmptyConversationByChatter("nobody"));
    std::thread arrival;
    {
        platform::dispatch::testing::QueueHeld busy(store->queue());
        platform::dispatch::testing::Watchdog watchdog([&] { busy.release(); });
        EXPECT_TRUE(manager_->removeEmptyConversationByChatter("bob"));
        EXPECT_TRUE(manager_->removeEmptyConversationByChatter("carol"));
        EXPECT_TRUE(manager_->conversations().empty());
        EXPECT_FALSE(watchdog.finish());
        // The arrival waits behind the removals.
        EXPECT_TRUE(platform::dispatch::testing::startBehind(
            store->queue(), arrival, [&] { receive(incoming("bob", "b1")); }));
    }
    arrival.join();
    settle();
    EXPECT_TRUE(allowedOnMain(store)->loadConversationForChatter("carol", "me"));
    EXPECT_EQ(manager_->conversationForChatter("carol"), carol);
    ASSERT_TRUE(carol->latestMessage());
    EXPECT_EQ(carol->latestMessage()->messageId(), "c1");
    auto bob = manager_->conversationForChatter("bob");
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->unreadMessagesCount(), 1u);
    EXPECT_TRUE(allowedOnMain(store)->loadConversationForChatter("bob", "me"));
    EXPECT_EQ(manager_->conversations().size(), 2u);
}

// A chat deleted from the list stays deleted when what it held comes again (the server's second
// delivery of a message, a room's history after a rejoin): nothing new came. A new message brings
// it back, unread.
TEST_F(ConversationListTest, ADeletedChatStaysDeletedWhenItsMessagesComeAgain) {
    login();
    auto store = TLDBManager::sharedInstance();
    const struct {
        const char* chatter;
        std::function<std::shared_ptr<XMPPChatdata>(const std::string&)> stanza;
    } chats[] = {
        {"bob", [](const std::string& id) { return incoming("bob", id); }},
        {"g1", [](const std::string& id) { return incomingGroup("g1", "carol", id); }},
    };
    for (const auto& chat : chats) {
        const std::string first = std::string(chat.chatter) + "-1";
        receive(chat.stanza(first));
        settle();
        ASSERT_TRUE(manager_->conversationForChatter(chat.chatter)) << chat.chatter;
        EXPECT_TRUE(manager_->removeConversationByChatter(chat.chatter, false));
        settle();
        const auto listUpdates = recorder_->count("list");
        receive(chat.stanza(first));
        settle();
        EXPECT_FALSE(manager_->conversationForChatter(chat.chatter)) << chat.chatter;
        EXPECT_FALSE(allowedOnMain(store)->loadConversationForChatter(chat.chatter, "me"))
            << chat.chatter;
        EXPECT_EQ(recorder_->count("list"), listUpdates) << chat.chatter;
        EXPECT_TRUE(allowedOnMain(store)->loadMessage(first, "me")->isRead) << chat.chatter;

        receive(chat.stanza(std::string(chat.chatter) + "-2"));
        settle();
        auto listed = manager_->conversationForChatter(chat.chatter);
        ASSERT_TRUE(listed) << chat.chatter;
        EXPECT_EQ(listed->unreadMessagesCount(), 1u) << chat.chatter;
        EXPECT_TRUE(allowedOnMain(store)->loadConversationForChatter(chat.chatter, "me"))
            << chat.chatter;
    }
}

// Removals of one chatter over each other: deleted while the store is busy, the end of it (a
// group's) asked meanwhile finds nothing to remove and does not wait; a message lists it anew
// and it is deleted again at once. Every message ends read, the row removed, and the chatter no
// longer counts as being removed: a later message lists it once, and a look-up under the other
// group flag answers its stored conversation without listing a second one.
// Before the stored conversations are listed (a log-in without automatic log-in lists them after
// the session is up), the server hands over again a message already stored: the chat it belongs
// to is listed as before, and stays stored.
TEST_F(ConversationListTest, AStoredChatNotListedYetKeepsItsRowWhenAMessageComesAgain) {
    setAccount();
    auto store = TLDBManager::sharedInstance();
    auto stored = TLConversation::create();
    {
        platform::dispatch::storecheck::AllowedOnMain setUp;  // the count read from the store
        stored->setInternal(TLConversationInternal::initWithChatter("bob", false));
    }
    ASSERT_TRUE(allowedOnMain(store)->saveConversation(stored, "me"));
    auto first = textTo("me", "x");
    first->setFrom("bob");
    first->setMessageId("b1");
    ASSERT_TRUE(allowedOnMain(store)->saveNewMessages({first}, "me"));
    receive(incoming("bob", "b1"));
    settle();
    EXPECT_TRUE(allowedOnMain(store)->loadConversationForChatter("bob", "me"));
    ASSERT_TRUE(allowedOnMain(manager_)->loadAllConversations());
    EXPECT_TRUE(manager_->conversationForChatter("bob"));
}

TEST_F(ConversationListTest, RemovalsOfOneChatterOverEachOtherEndSettled) {
    login();
    auto store = TLDBManager::sharedInstance();
    receive(incoming("bob", "b1"));
    settle();
    std::thread arrival;
    {
        platform::dispatch::testing::QueueHeld busy(store->queue());
        platform::dispatch::testing::Watchdog watchdog([&] { busy.release(); });
        EXPECT_TRUE(manager_->removeConversationByChatter("bob", false));
        EXPECT_FALSE(allowedOnMain(manager_)->removeConversationByChatter("bob", true));
        EXPECT_FALSE(watchdog.finish());
        EXPECT_TRUE(platform::dispatch::testing::startBehind(
            store->queue(), arrival, [&] { receive(incoming("bob", "b2")); }));
    }
    arrival.join();
    // Once the window has been told of it.
    settle();
    EXPECT_TRUE(manager_->removeConversationByChatter("bob", false));
    settle();
    EXPECT_FALSE(manager_->conversationForChatter("bob"));
    EXPECT_FALSE(allowedOnMain(store)->loadConversationForChatter("bob", "me"));
    for (const char* id : {"b1", "b2"})
        EXPECT_TRUE(allowedOnMain(store)->loadMessage(id, "me")->isRead) << id;

    receive(incoming("bob", "b3"));
    settle();
    auto bob = manager_->conversationForChatter("bob");
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->unreadMessagesCount(), 1u);
    EXPECT_NE(manager_->conversationForChatter("bob", true), bob);
    EXPECT_EQ(manager_->conversations().size(), 1u);
}

// A chat deleted from the list while one of its messages is being stored (the store busy, as with
// a slice of another chat's clear): that message was not shown when the agent asked, so it stays
// unread and lists the chat again, its row kept; what was shown is read. The store says the same
// after a restart.
TEST_F(ConversationListTest,
       ADeleteTakesOnlyWhatCouldBeSeenAndAMessageBeingStoredListsTheChatAgain) {
    login();
    auto store = TLDBManager::sharedInstance();
    receive(incoming("bob", "b1"));
    settle();
    std::thread arrival;
    whileTheStoreIsBusy([&] {
        // The batch is stored, and shown, once the store goes on: after the delete is asked.
        ASSERT_TRUE(platform::dispatch::testing::startBehind(
            store->queue(), arrival, [&] { receive(incoming("bob", "b2")); }));
        EXPECT_TRUE(manager_->removeConversationByChatter("bob", false));
        EXPECT_FALSE(manager_->conversationForChatter("bob"));
    });
    arrival.join();
    settle();
    EXPECT_TRUE(allowedOnMain(store)->loadMessage("b1", "me")->isRead);
    EXPECT_FALSE(allowedOnMain(store)->loadMessage("b2", "me")->isRead);
    auto bob = manager_->conversationForChatter("bob");
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->unreadMessagesCount(), 1u);
    ASSERT_TRUE(bob->latestMessage());
    EXPECT_EQ(bob->latestMessage()->messageId(), "b2");
    EXPECT_EQ(manager_->totalUnreadMessagesCount(), 1u);
    store.reset();  // the instance the restart replaces goes with it
    reopenStore();
    auto listed = ownStore()->loadAllConversationsForAccount("me");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]->chatter(), "bob");
    EXPECT_EQ((*listed)[0]->unreadMessagesCount(), 1u);
}

// Leaving an empty chat (opened from a customer's card, nothing said yet) while that customer's
// first message is in a receiving batch behind another customer's new chat, the store busy: the
// leave waits for nothing, and whichever goes first on the store (the batch or the leave's look
// at the row), the chat ends listed with the message unread, its row stored.
TEST_F(ConversationListTest, LeavingAnEmptyChatAsItsFirstMessageIsStoredKeepsTheChatListed) {
    for (const bool batchFirst : {true, false}) {
        SCOPED_TRACE(batchFirst ? "the batch first" : "the leave first");
        TearDown();
        SetUp();
        login();
        auto store = TLDBManager::sharedInstance();
        manager_->conversationForChatter("bob", false);
        settle();
        std::thread arrival;
        const auto batch = [&] {
            manager_->chatQueue().sync([&] {
                manager_->handleReceiveMessage(incoming("carol", "c1"));
                manager_->handleReceiveMessage(incoming("bob", "b1"));
            });
            manager_->chatQueue().sync([] {});
        };
        whileTheStoreIsBusy([&] {
            if (batchFirst) {
                ASSERT_TRUE(
                    platform::dispatch::testing::startBehind(store->queue(), arrival, batch));
            }
            EXPECT_TRUE(manager_->removeEmptyConversationByChatter("bob"));
            if (!batchFirst) {
                ASSERT_TRUE(
                    platform::dispatch::testing::startBehind(store->queue(), arrival, batch));
            }
        });
        arrival.join();
        settle();
        auto bob = manager_->conversationForChatter("bob");
        ASSERT_TRUE(bob);
        EXPECT_EQ(bob->unreadMessagesCount(), 1u);
        EXPECT_FALSE(allowedOnMain(store)->loadMessage("b1", "me")->isRead);
        EXPECT_TRUE(allowedOnMain(store)->loadConversationForChatter("bob", "me"));
        EXPECT_EQ(manager_->conversations().size(), 2u);
    }
}

// What the window asks of the list never waits for the store, whatever holds it: here a new
// customer's first message is being listed and stored while the store is busy (as with a slice of
// a clear or a group's end). Each call is answered from the list as published; what they asked
// is done once the store goes on.
TEST_F(ConversationListTest, TheWindowsCallsWaitForNoStoreWhileANewCustomerWrites) {
    login();
    auto store = TLDBManager::sharedInstance();
    receive(incoming("bob", "b1"));
    manager_->conversationForChatter("carol", false);
    settle();
    std::thread arrival;
    std::shared_ptr<TLConversation> erin;
    whileTheStoreIsBusy([&] {
        ASSERT_TRUE(platform::dispatch::testing::startBehind(
            store->queue(), arrival, [&] { receive(incoming("dave", "d1")); }));
        EXPECT_EQ(manager_->conversations().size(), 2u);
        EXPECT_TRUE(manager_->conversationForChatter("bob"));
        EXPECT_EQ(manager_->unreadConversationsCount(), 1u);
        EXPECT_EQ(manager_->totalUnreadMessagesCount(), 1u);
        EXPECT_EQ(manager_->unreadMessagesCountForConversation("bob"), 1u);
        erin = manager_->conversationForChatter("erin", false);
        manager_->conversationForChatter("bob")->markMessagesAsReadLater();
        EXPECT_TRUE(manager_->removeEmptyConversationByChatter("carol"));
        EXPECT_TRUE(manager_->removeConversationByChatter("bob", false));
    });
    arrival.join();
    settle();
    EXPECT_EQ(listedChatters(), (std::vector<std::string>{"dave", "erin"}));
    EXPECT_EQ(manager_->conversationForChatter("erin"), erin);
    EXPECT_EQ(manager_->unreadMessagesCountForConversation("dave"), 1u);
    EXPECT_TRUE(allowedOnMain(store)->loadMessage("b1", "me")->isRead);
    EXPECT_FALSE(allowedOnMain(store)->loadConversationForChatter("bob", "me"));
    EXPECT_FALSE(allowedOnMain(store)->loadConversationForChatter("carol", "me"));
    EXPECT_TRUE(allowedOnMain(store)->loadConversationForChatter("erin", "me"));
}

TEST_F(ConversationListTest, RemovingSeveralRaisesEachEventOnce) {
    setAccount();
    storeIncoming("bob", "m1");
    storeIncoming("carol", "m2");
    manager_->conversationForChatter("dave", false);
    settle();
    auto unreadBefore = recorder_->count("unread");
    auto listBefore = recorder_->count("list");
    EXPECT_EQ(
        allowedOnMain(manager_)->removeConversationsByChatters({"bob", "carol", "nobody"}, true),
        2u);
    EXPECT_EQ(eventsOf("unread"), unreadBefore + 1);
    EXPECT_EQ(eventsOf("list"), listBefore + 1);
    ASSERT_EQ(manager_->conversations().size(), 1u);
    EXPECT_FALSE(ownStore()->loadMessage("m1", "me"));
}

TEST_F(ConversationListTest, UnreadCounts) {
    setAccount();
    storeIncoming("bob", "m1");
    manager_->conversationForChatter("carol", false);
    EXPECT_EQ(manager_->unreadConversationsCount(), 1u);
    EXPECT_EQ(manager_->totalUnreadMessagesCount(), 1u);
    EXPECT_EQ(manager_->_totalUnreadMessagesCount(), 1u);
    EXPECT_EQ(manager_->unreadMessagesCountForConversation("bob"), 1u);
    EXPECT_EQ(manager_->unreadMessagesCountForConversation("carol"), 0u);
}

TEST_F(ConversationListTest, ImportLowerCasesIntoTheConversation) {
    setAccount();
    auto m = textTo("me", "x");
    m->setFrom("BoB");
    m->setMessageId("i1");
    EXPECT_TRUE(allowedOnMain(manager_)->importMessage(m, true));
    EXPECT_EQ(m->from(), "bob");
    auto c = manager_->conversationForChatter("bob");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->messages().size(), 1u);
    EXPECT_EQ(ownStore()->loadMessage("i1", "me")->from, "bob");
}

TEST_F(ConversationListTest, SearchAnswersPooledRecords) {
    setAccount();
    auto m = textTo("bob", "find the Needle here");
    m->setMessageId("s1");
    allowedOnMain(manager_->conversationForChatter("bob", false)->internal())->addMessage(m);
    auto found = allowedOnMain(manager_)->searchMessagesWithCriteria("needle");
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0], TLMessagePool::messageWithMessageId("s1"));
    EXPECT_TRUE(allowedOnMain(manager_)->searchMessagesWithCriteria("needle", "carol")->empty());
}

// Two senders may give their messages the same id: a search answers the record of the message it
// found, never the pooled record of another conversation's message with that id.
TEST_F(ConversationListTest, SearchAnswersTheRecordOfTheMessageFoundNotAnotherWithItsId) {
    setAccount();
    auto found = textTo("bob", "find the Needle here");
    found->setMessageId("s1");
    allowedOnMain(manager_->conversationForChatter("bob", false)->internal())->addMessage(found);
    // Carol's message with the same id came in and is pooled.
    auto carols = textTo("me", "nothing to see");
    carols->setFrom("carol");
    carols->setMessageId("s1");
    TLMessagePool::addMessageToPool(carols);
    allowedOnMain(manager_->conversationForChatter("carol", false)->internal())->addMessage(carols);
    for (const char* chatter : {"", "bob"}) {
        auto answer = allowedOnMain(manager_)->searchMessagesWithCriteria("needle", chatter);
        ASSERT_TRUE(answer) << chatter;
        ASSERT_EQ(answer->size(), 1u) << chatter;
        EXPECT_EQ((*answer)[0]->to(), "bob") << chatter;
        EXPECT_NE((*answer)[0], carols) << chatter;
    }
    // The record answered is the pooled one of that message: a second search answers it again.
    EXPECT_EQ((*allowedOnMain(manager_)->searchMessagesWithCriteria("needle"))[0],
              (*allowedOnMain(manager_)->searchMessagesWithCriteria("needle", "bob"))[0]);
}

}  // namespace

// The window's thread waits for no store and no lock held across store work, whatever another
// thread does with the groups meanwhile (a group's end, a rejoin refused, a log-in's list): the
// group rows it reads, and a voice message it marks played, while the store is busy. The checks
// fail the test on any such wait, the watchdog on a wait that would hang.
TEST_F(ConversationListTest, TheWindowReadsGroupsAndSavesWithoutWaitingForTheStore) {
    {
        std::lock_guard lock(session_->mutex);
        for (const char* id : {"g1", "g2"}) {
            auto info = std::make_shared<XMPPGroupRoughInfo>();
            info->groupJid = std::string(kAppkey) + "_" + id + "@" + kGroupDomain;
            session_->myGroups.push_back(info);
        }
    }
    login();
    storeIncoming("bob", "v1");
    settle();
    ASSERT_EQ(manager_->groupList().size(), 2u);
    auto voice = manager_->conversationForChatter("bob")->latestMessage();
    ASSERT_TRUE(voice);
    std::thread end;
    whileTheStoreIsBusy([&] {
        ASSERT_TRUE(platform::dispatch::testing::startBehind(
            TLDBManager::sharedInstance()->queue(), end, [&] { manager_->removeGroupById("g1"); }));
        // Behind the held store, the group's end is on its way: its group has left the rows.
        const auto groups = manager_->groupList();
        ASSERT_EQ(groups.size(), 1u);
        EXPECT_EQ(groups[0]->groupId(), "g2");
        voice->setExt({{"isPlayed", true}});
        manager_->saveMessageLater(voice);
    });
    end.join();
    // The rooms' rejoins go unanswered: their joins time out.
    for (int i = 0; i < 3; ++i) advance(std::chrono::seconds(40));
    settle();
    platform::dispatch::storecheck::AllowedOnMain check;
    auto stored = ownStore()->loadGroupsForAccount(kMe);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0]->groupId(), "g2");
    auto row = ownStore()->loadMessage("v1", kMe);
    ASSERT_TRUE(row && row->ext);
    EXPECT_NE(row->ext->find("isPlayed"), std::string::npos);
}

// The window was not told of a message yet (stored, its events still on the main queue): the
// agent's delete, leave and clear take nothing of it, and it is as unread after a restart: a
// delete leaves the row and lists the chat again, the others leave it unread and stored.
TEST_F(ConversationListTest, WhatTheWindowWasNotToldOfIsNeitherMarkedNorRemoved) {
    const struct {
        const char* name;
        std::function<void(TLChatManager&)> act;
    } acts[] = {
        {"delete", [](TLChatManager& m) { m.removeConversationByChatter("bob", false); }},
        {"leave",
         [](TLChatManager& m) { m.conversationForChatter("bob")->markMessagesAsReadLater(); }},
        {"clear",
         [](TLChatManager& m) {
             auto c = m.conversationForChatter("bob");
             const int64_t shown = TLDBManager::sharedInstance()->shownUpTo("bob");
             std::thread([c, shown] { c->removeAllMessages(nullptr, {}, shown); }).join();
         }},
    };
    for (const auto& act : acts) {
        SCOPED_TRACE(act.name);
        TearDown();
        SetUp();
        login();
        receive(incoming("bob", "seen"));
        settle();
        // The second message is stored; its events have not reached the main thread.
        receive(incoming("bob", "untold"));
        act.act(*manager_);
        TLDBManager::sharedInstance()->queue().sync([] {});
        settle();
        EXPECT_TRUE(manager_->conversationForChatter("bob"));
        EXPECT_EQ(manager_->unreadMessagesCountForConversation("bob"), 1u);
        for (int restart = 0; restart < 2; ++restart) {
            auto untold = ownStore()->loadMessage("untold", kMe);
            ASSERT_TRUE(untold) << restart;
            EXPECT_FALSE(untold->isRead) << restart;
            auto seen = ownStore()->loadMessage("seen", kMe);
            if (seen) {
                EXPECT_TRUE(seen->isRead) << restart;
            }
            EXPECT_EQ(act.name == std::string("clear"), !seen) << restart;
            EXPECT_TRUE(ownStore()->loadConversationForChatter("bob", kMe)) << restart;
            reopenStore();
        }
    }
}

// A chat whose messages are switched off is deleted: its record goes with it, so the next
// messages make a conversation with its switches on, and every message the server was answered
// for is stored, its row saying so too.
TEST_F(ConversationListTest, ADeletedMutedChatTakesItsRecordAlong) {
    login();
    receive(incoming("bob", "b1"));
    settle();
    auto muted = manager_->conversationForChatter("bob");
    ASSERT_TRUE(muted);
    muted->setEnableReceiveMessage(false);
    settle();
    receive(incoming("bob", "dropped"));
    settle();
    EXPECT_FALSE(ownStore()->loadMessage("dropped", kMe));
    ASSERT_TRUE(manager_->removeConversationByChatter("bob", false));
    settle();
    for (const char* id : {"b2", "b3"}) {
        receive(incoming("bob", id));
        settle();
        EXPECT_TRUE(ownStore()->loadMessage(id, kMe)) << id;
    }
    EXPECT_EQ(session_->answered.size(), 4u);
    auto listed = manager_->conversationForChatter("bob");
    ASSERT_TRUE(listed);
    EXPECT_NE(listed, muted);
    EXPECT_TRUE(listed->enableReceiveMessage());
    EXPECT_EQ(listed->unreadMessagesCount(), 2u);
    auto row = ownStore()->conversationForChatter("bob", kMe);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->enableReceiveMessage);
}

// The counts and removals as the chat manager's conversation operations name them: the store's
// unread counts, listed or not, answered without waiting for the store; the removal of several
// tells of unread changes only of conversations whose unread events are on, and answers the
// rows removed, as one removal with its messages does; removing every row leaves the list, the
// messages and their marks alone.
TEST_F(ConversationListTest, CountsAndRemovalsAnswerAsTheStoreHasIt) {
    login();
    // A message stored unlisted (imported without a chat) counts.
    auto imported = textTo(kMe, "x");
    imported->setFrom("zed");
    imported->setMessageId("z1");
    ASSERT_TRUE(allowedOnMain(manager_)->importMessage(imported, false));
    receive(incoming("bob", "b1"));
    receive(incoming("carol", "c1"));
    settle();
    whileTheStoreIsBusy([&] {
        EXPECT_EQ(manager_->totalUnreadMessagesCount(), 3u);
        EXPECT_EQ(manager_->unreadMessagesCountForConversation("zed"), 1u);
        EXPECT_EQ(manager_->unreadMessagesCountForConversation("bob"), 1u);
        EXPECT_EQ(manager_->_totalUnreadMessagesCount(), 2u);
    });

    // Every row goes; nothing else changes.
    const auto lists = recorder_->count("list");
    const auto unreads = recorder_->count("unread");
    EXPECT_EQ(allowedOnMain(manager_)->_removeAllConversationsWithoutMessagesDeletion(), 2u);
    settle();
    EXPECT_EQ(listedChatters(), (std::vector<std::string>{"bob", "carol"}));
    EXPECT_EQ(manager_->totalUnreadMessagesCount(), 3u);
    EXPECT_FALSE(ownStore()->conversationForChatter("bob", kMe));
    EXPECT_EQ(recorder_->count("list"), lists);
    EXPECT_EQ(recorder_->count("unread"), unreads);

    // Rows again (a message each); bob's unread events off.
    receive(incoming("bob", "b2"));
    receive(incoming("carol", "c2"));
    settle();
    manager_->conversationForChatter("bob")->setEnableUnreadMessagesCountEvent(false);
    settle();
    const auto before = recorder_->count("unread");
    EXPECT_EQ(allowedOnMain(manager_)->removeConversationsByChatters({"bob"}, false), 1u);
    EXPECT_EQ(eventsOf("unread"), before);
    EXPECT_EQ(allowedOnMain(manager_)->removeConversationsByChatters({"carol", "nobody"}, false),
              1u);
    EXPECT_EQ(eventsOf("unread"), before + 1);
    EXPECT_EQ(manager_->totalUnreadMessagesCount(), 1u);

    // One removal with its messages answers whether the row went.
    receive(incoming("dave", "d1"));
    settle();
    EXPECT_TRUE(allowedOnMain(manager_)->removeConversationByChatter("dave", true));
    receive(incoming("erin", "e1"));
    settle();
    ownStore()->removeConversation("erin", kMe);
    EXPECT_FALSE(allowedOnMain(manager_)->removeConversationByChatter("erin", true));
    EXPECT_EQ(manager_->totalUnreadMessagesCount(), 1u);
    EXPECT_EQ(manager_->unreadMessagesCountForConversation("zed"), 1u);
}
