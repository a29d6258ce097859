// The chat manager over the real session manager, against the scripted XMPP server: the login,
// a send acknowledged by the server and a received message, one session per log-in, and the
// log-in under seeded interleavings of its events (LoginInterleavingsRun.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "im/Utility/IMCommon/XMPPManager/XMPPMUC.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoomDelegate.h"
#include "im/chat/ChatOverSessionTestSupport.h"
#include "im/chat/LoginInterleavingsRun.h"
#include "im/groups/TLGroup.h"
#include "im/groups/TLGroupContext.h"
#include "im/groups/TLGroupInternal.h"
#include "platform/dispatch/Point.h"
#include "platform/dispatch/Scheduling.h"
#include "platform/dispatch/testing/Scheduler.h"
#include "platform/dispatch/testing/Watchdog.h"
#include "platform/xmpp/Reconnect.h"
#include "platform/xmpp/Stanza.h"
#include "tests/support/xmpp/ScriptedXmppServer.h"

namespace {

using namespace chattest;
using namespace std::chrono_literals;
using platform::dispatch::testing::Scheduler;

TEST_F(ChatOverSessionTest, LogsInSendsAndReceives) {
    auto c = login();
    ASSERT_TRUE(c);
    EXPECT_TRUE(manager->isLoggedIn());
    EXPECT_EQ(TLChatManager::accountName(), "me");

    auto message = TLMessage::initWithReceiver(
        "bob", {TLTextMessageBody::initWithChatObject(TLChatText::initWithText("hi"))});
    std::optional<TLErrorPtr> outcome;
    manager->asyncSendMessage(
        message, nullptr, nullptr, std::nullopt,
        [&](const std::shared_ptr<TLMessage>&, const TLErrorPtr& e) { outcome = e; }, std::nullopt);
    auto stanza = c->readElementNamed("message");
    ASSERT_TRUE(stanza);
    EXPECT_EQ(stanza->attributeOr("to"), "org#app_bob@localhost");
    EXPECT_EQ(stanza->attributeOr("id"), message->messageId());
    // The server acknowledges the message it took.
    c->send("<message from='localhost' id='ack1'><received xmlns='urn:xmpp:receipts'>" +
            message->messageId() + "</received><body>" + message->messageId() +
            "</body></message>");
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] { return outcome.has_value(); }));
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(message->deliveryState(), TLMessageDeliveryStateDelivered);

    c->send(
        "<message from='org#app_bob@localhost/pc' to='org#app_me@localhost/phone' type='chat' "
        "id='in-1'><body>{\"from\":\"bob\",\"to\":\"me\",\"bodies\":[{\"type\":\"txt\","
        "\"msg\":\"hello\"}]}</body></message>");
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] { return recorder->count("receive"); }));
    auto received = recorder->received.at(0);
    EXPECT_EQ(received->from(), "bob");
    EXPECT_EQ(received->messageId(), "in-1");
    auto text =
        std::dynamic_pointer_cast<TLChatText>(received->messageBodies().at(0)->chatObject());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text(), "hello");
    ASSERT_TRUE(manager->conversationForChatter("bob"));
    EXPECT_EQ(manager->conversationForChatter("bob")->messages().size(), 2u);
}

// A server that cannot check the account now ("temporary-auth-failure") has a fault that passes:
// the login answers the refusal as every refused authentication (1005, the server's failure as
// its text), is tried again as after no answer, and gets in once the server accepts it.
TEST_F(ChatOverSessionTest, ALoginRefusedForNowIsTriedAgain) {
    std::optional<Json> info;
    TLErrorPtr error;
    std::thread t([&] { info = manager->loginWithUsername("me", "secret", &error); });
    NegotiationOptions o;
    o.user = "org#app_me";
    auto c = server.accept();
    ASSERT_TRUE(c);
    c->negotiateUntilConnected(o);
    ASSERT_TRUE(c->readElementNamed("auth"));
    c->send(
        "<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><temporary-auth-failure/></failure>");
    t.join();
    EXPECT_FALSE(info);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCode(), TLErrorCode::kAuthenticationFailed) << error->description();
    EXPECT_NE(error->description().find("temporary-auth-failure"), std::string::npos);
    clock->settle();
    ASSERT_TRUE(manager->isLoginRetryPending());
    clock->advance(TLChatManager::kLoginRetryFirstDelay);
    auto again = server.accept();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->negotiate(o));
    EXPECT_TRUE(platform::dispatch::runMainQueueUntil([&] { return recorder->count("login"); }));
    EXPECT_TRUE(manager->isLoggedIn());
}

// The agent asks to try now (pulls the list down) while a log-in waits for the chat server. A
// connection the server has not answered (it took it and says nothing) is closed and made anew at
// once, without the clock moving; one it answered (it is checking the account) goes on. The
// log-in that asked is answered by the connection made anew, and nothing counts toward the
// back-off.
TEST_F(ChatOverSessionTest, AnAskToTryNowConnectsAnewOnlyWhileTheServerHasNotAnswered) {
    auto& login = loginAsked("me", "secret");
    auto held = server.accept();
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->readStreamHeader());
    manager->retryLoginNow();
    auto again = server.accept();
    ASSERT_TRUE(again) << "the ask did not connect anew";
    EXPECT_TRUE(held->waitForClose()) << "the unanswered connection was left open";

    NegotiationOptions o;
    o.user = "org#app_me";
    again->negotiateUntilConnected(o);
    ASSERT_TRUE(again->serveSasl(o.user, o.password));
    // Answered: the ask lets the connection go on.
    manager->retryLoginNow();
    clock->settle();
    EXPECT_NO_THROW(again->serveBind(o));
    ASSERT_TRUE(login.await());
    EXPECT_TRUE(manager->isLoggedIn());
    EXPECT_EQ(manager->retryLoginCount(), 0);
    EXPECT_FALSE(server.hasPendingConnection());
}

// One session per log-in. A log-in of the session's own account (the chat list asks for one at
// every network change) is answered by the session that is up, with no second connection; while
// the session comes back by itself, its return answers the log-in; a log-in with another password
// replaces the session, and the first stream is closed in order (its closing tag) before the next.
TEST_F(ChatOverSessionTest, ALoginOfTheSessionsOwnAccountKeepsItsSession) {
    auto first = login();
    ASSERT_TRUE(first);
    NegotiationOptions o;
    o.user = "org#app_me";
    auto& answered = loginAsked("ME", "secret");
    EXPECT_TRUE(answered.await()) << "the log-in waited for a session of its own";
    EXPECT_FALSE(server.accept(300ms)) << "a second connection for the session's own account";

    first->drop();
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil(
        [&] { return session->loginState() == XMPPLoginStateReconnecting; }));
    auto& again = loginAsked("me", "secret");
    ASSERT_TRUE(clock->awaitBlockedWaiters(1));
    clock->advance(platform::xmpp::Reconnect::kDefaultDelay);
    auto back = server.accept();
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->negotiate(o));
    EXPECT_TRUE(again.await()) << "the reconnection did not answer the log-in";
    EXPECT_FALSE(server.accept(300ms))
        << "a log-in during the reconnection made a stream of its own";
    EXPECT_TRUE(manager->isLoggedIn());

    auto& replacing = loginAsked("me", "changed");
    o.password = "changed";
    auto next = server.accept();
    ASSERT_TRUE(next);
    EXPECT_TRUE(back->waitForClose());
    EXPECT_NE(back->received().find("</stream:stream>"), std::string::npos)
        << "the replaced stream was dropped, not closed";
    ASSERT_TRUE(next->negotiate(o));
    EXPECT_TRUE(replacing.await());
}

// The end of a replaced stream, still on its way through the session's queue when the next
// log-in starts (the queue busy, the server dropping the old connection), answers nobody: the new
// log-in gets in on its own stream, and the session is up.
TEST_F(ChatOverSessionTest, ALateEventOfAReplacedStreamAnswersNoLogin) {
    auto first = login();
    ASSERT_TRUE(first);
    auto oldStream = session->xmppStream();
    std::optional<platform::dispatch::testing::QueueHeld> busy;
    busy.emplace(session->xmppQueue());
    first->drop();
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] { return oldStream->isDisconnected(); }));
    // The old stream's end is on the session's queue once the stream's own queue has run.
    oldStream->queue().sync([] {});
    std::optional<Json> info;
    TLErrorPtr error;
    std::thread replacing;
    ASSERT_TRUE(platform::dispatch::testing::startBehind(session->xmppQueue(), replacing, [&] {
        info = manager->loginWithUsername("me", "changed", &error);
    })) << "the next log-in did not reach the session's queue";
    busy->release();
    auto next = acceptLetIn("changed");
    ASSERT_TRUE(next);
    replacing.join();
    EXPECT_TRUE(info) << "answered by the replaced stream: " << (error ? error->description() : "");
    clock->settle();
    EXPECT_TRUE(manager->isLoggedIn());
    EXPECT_FALSE(manager->isLoginRetryPending());
}

// Every seed that ever failed, run first each time: 1, 3 and 8 found a retry with no pause; 8, 11
// and 16 a quit during which the scheduler let the clock run; 2 and 16 a log-in whose lost
// connection came back by itself beside the next attempt; 14894326176561770313 and
// 13398607089338608790 a session whose log-in's fetch of the groups never started (its connection
// was gone) and whose next connection entered no room of an account with none stored; under
// load, 683300693567099930, 1475314653864635608 and 2745122004870582160 judged a connection's
// work before the client's socket had seen the server end it, and 17791898105276938804 and
// 16841854285419604759 a log-off before the server's socket had seen the client close.
const std::vector<uint64_t> kFailedLoginSeeds = {
    1, 2, 3, 8, 11, 16, 14894326176561770313ull, 13398607089338608790ull, 683300693567099930ull,
    1475314653864635608ull, 2745122004870582160ull, 17791898105276938804ull,
    16841854285419604759ull};
constexpr int kFreshLoginSeeds = 4;

TEST(LoginInterleavingsTest, AnyInterleavingKeepsSessionsApartAnswersEveryLoginAndBacksOff) {
    // Each seed has a process of its own making (its clock, its home, its server and session), as
    // when it runs alone: its schedule then replays alone.
    chat_testing::runSeededHarnesses<LoginInterleavingsRun>(kFailedLoginSeeds, kFreshLoginSeeds,
                                                            "HB_LOGIN_SEED", "HB_LOGIN_SEQUENCES",
                                                            "HB_LOGIN_SCHEDULE", "login");
}

TEST(LoginInterleavingsTest, ASeedTakesTheSameScheduleInEveryRun) {
    // The longest of the fixed seeds: every kind of connection and event.
    EXPECT_TRUE(chat_testing::takesTheSameScheduleTwice<LoginInterleavingsRun>(11));
}

}  // namespace
