#include "im/store/TLConversation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "im/store/StoreTestSupport.h"
#include "im/store/TLChatImage.h"
#include "im/store/TLImageMessageBody.h"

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
        {"removing an id that is not held",
         [](Conversation& t) {
             auto stored = text("you", kMe, "x", 1);
             db()->saveMessage(stored, kMe);
             TLMessagePool::addMessageToPool(stored);
             auto c = t.make("you");
             EXPECT_FALSE(c->removeMessage("m1"));
             EXPECT_FALSE(TLMessagePool::messageWithMessageId("m1"));
             EXPECT_EQ(db()->loadMessagesForAccount(kMe)->size(), 1u);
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

}  // namespace
