// The order in which the chat manager over the real session stores what the server kept while
// the account was away, against the scripted XMPP server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "im/chat/ChatOverSessionTestSupport.h"
#include "platform/xmpp/Reconnect.h"
#include "platform/xmpp/Stanza.h"

namespace {

using namespace chattest;
using namespace std::chrono_literals;

// What the server kept while the account was away (stamped in whole seconds, as the server's time
// answer is) is stored after the chat that came before it, each in the order the server gave it,
// though the second they are stamped in began before that chat came.
TEST_F(ChatOverSessionTest, WhatTheServerKeptIsStoredAfterWhatCameBeforeInTheOrderGiven) {
    using platform::xmpp::formatDateTime;
    const auto second = std::chrono::floor<std::chrono::seconds>(clock->wallNow()) + 10s;

    auto c = login();
    ASSERT_TRUE(c);
    serveSessionAt(*c, second + 50ms);
    endOfflineDelivery(*c);
    clock->setWallNow(second + 1960ms);
    c->send(chatFromBob("live"));
    ASSERT_TRUE(receivedAtLeast(1));

    manager->asyncLogoff();
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] {
        clock->settle();
        return manager->semaphoreTracker().hasWait(TLChatManager::kLogoffAction);
    }));
    clock->advance(XMPPManager::kLogoffDelay);
    ASSERT_TRUE(c->waitForClose());

    // Said at 1.98 s and later, kept, stamped as of second 1; the next login's time answer is
    // read at 2.05 s, as second 2.
    c = login();
    ASSERT_TRUE(c);
    serveSessionAt(*c, second + 2050ms);
    constexpr int kKept = 50;
    const std::string stamp =
        "<delay xmlns='urn:xmpp:delay' from='localhost' stamp='" + formatDateTime(second + 1s) + "'/>";
    for (int i = 0; i < kKept; ++i) {
        clock->setWallNow(clock->wallNow() + 300us);
        c->send(chatFromBob("kept" + std::to_string(i), stamp));
    }
    endOfflineDelivery(*c);
    ASSERT_TRUE(receivedAtLeast(1 + kKept));

    std::vector<std::string> expected = {"live"};
    for (int i = 0; i < kKept; ++i) expected.push_back("kept" + std::to_string(i));
    EXPECT_EQ(storedWithBob(), expected);
}

// A reply written while the line was down is left unsent, dated on this computer's clock after
// what the customer said meanwhile: what the server kept is stored after the last message sent
// (its whole-second stamp is earlier), and before that reply, as it was said.
TEST_F(ChatOverSessionTest, AReplyLeftUnsentWhileAwayIsStoredAfterWhatTheServerKept) {
    using platform::xmpp::formatDateTime;
    const auto second = std::chrono::floor<std::chrono::seconds>(clock->wallNow()) + 10s;
    auto send = [&](const std::string& text) {
        auto m = TLMessage::initWithReceiver(
            "bob", {TLTextMessageBody::initWithChatObject(TLChatText::initWithText(text))});
        m->setMessageId(text);
        auto outcome = std::make_shared<std::optional<TLErrorPtr>>();
        manager->asyncSendMessage(
            m, nullptr, nullptr, std::nullopt,
            [outcome](const std::shared_ptr<TLMessage>&, const TLErrorPtr& e) { *outcome = e; },
            std::nullopt);
        return outcome;
    };

    auto c = login();
    ASSERT_TRUE(c);
    serveSessionAt(*c, second + 50ms);
    endOfflineDelivery(*c);
    clock->setWallNow(second + 900ms);
    auto sent = send("sent");
    auto stanza = c->readElementNamed("message");
    ASSERT_TRUE(stanza);
    c->send(
        "<message from='localhost' id='ack1'><received xmlns='urn:xmpp:receipts'>sent"
        "</received><body>sent</body></message>");
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] { return sent->has_value(); }));
    ASSERT_FALSE(**sent);

    // The line goes down; the reply written at 30 s cannot go out.
    network->type = TLConnectionTypeNone;
    c->drop();
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] {
        clock->settle();
        return !session->isConnected();
    }));
    clock->setWallNow(second + 30s);
    auto reply = send("reply");
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] {
        clock->settle();
        return reply->has_value();
    }));
    ASSERT_TRUE(**reply) << "the reply went out with the line down";

    // The line is back: the session reconnects, and the server hands over what bob said at
    // 0.95 s and later, stamped as of second 0.
    network->type = TLConnectionTypeWIFI;
    clock->advance(platform::xmpp::Reconnect::kDefaultDelay);
    c = server.accept();
    ASSERT_TRUE(c);
    NegotiationOptions o;
    o.user = "org#app_me";
    ASSERT_TRUE(c->negotiate(o));
    ASSERT_TRUE(c->readElementNamed("presence"));
    serveSessionAt(*c, second + 40050ms);
    constexpr int kKept = 3;
    const std::string stamp =
        "<delay xmlns='urn:xmpp:delay' from='localhost' stamp='" + formatDateTime(second) + "'/>";
    for (int i = 0; i < kKept; ++i) c->send(chatFromBob("kept" + std::to_string(i), stamp));
    endOfflineDelivery(*c);
    ASSERT_TRUE(receivedAtLeast(kKept));

    EXPECT_EQ(storedWithBob(),
              (std::vector<std::string>{"sent", "kept0", "kept1", "kept2", "reply"}));
}

}  // namespace
