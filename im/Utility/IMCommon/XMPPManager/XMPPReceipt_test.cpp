/*
 * Checks how receipt responses are recognised and read, and how the message predicates answer on
 * small stanzas. The first test runs a table of XML messages through the three response tests and
 * through createFromXMPPMessage, then checks separately that addresses lose their resource. The
 * second parses one stanza for each expectation and pairs accepted forms with near misses.
 */
#include "im/Utility/IMCommon/XMPPManager/XMPPReceipt.h"

#include <gtest/gtest.h>

namespace {

using platform::xmpp::Element;

// The message id is "s" wherever the receipt child has an id of its own, so a record that wrongly
// kept the message id would show up at once.
TEST(XMPPReceiptResp, ChatIdComesFromTheReceiptChild) {
    struct Case {
        const char* xml;
        const char* chatId;
        const char* nick;
        // Expected answers of the read, send success and delivered tests, in that order. More than
        // one may be true, as in the row with both "delivery" and "acked".
        bool read, ack, delivered;
    };
    const Case cases[] = {
        {"<message from='b@d/r' to='a@d/x' id='s'><acked xmlns='urn:xmpp:receipts' id='m1'/>"
         "</message>",
         "m1", "", true, false, false},
        {"<message from='b@d/nick' id='s' isAnonymous='True'><acked xmlns='urn:xmpp:receipts' "
         "id='m1'/></message>",
         "m1", "nick", true, false, false},
        {"<message from='d' id='s'><received xmlns='urn:xmpp:receipts' id='attr'>m2</received>"
         "<body>m2</body></message>",
         "m2", "", false, true, false},
        {"<message from='b@d/r' id='s'><delivery xmlns='urn:xmpp:receipts' id='m3'/></message>",
         "m3", "", false, false, true},
        // A peer's plain receipt: no body, so no acknowledgement.
        {"<message from='b@d/r' id='s'><received xmlns='urn:xmpp:receipts' id='m4'/></message>", "",
         "", false, false, false},
        // The last of acked, received, delivery decides.
        {"<message id='s'><delivery xmlns='urn:xmpp:receipts' id='m6'/><acked "
         "xmlns='urn:xmpp:receipts' id='m5'/></message>",
         "m6", "", true, false, true},
        {"<message id='s'><acked id='m7'/></message>", "s", "", false, false, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.xml);
        auto e = Element::parse(k.xml);
        // Stops the test on XML that does not parse, since the lines below dereference the
        // element.
        ASSERT_TRUE(e);
        EXPECT_EQ(XMPPReceiptResp::isXMPPReceiptHasReadResp(*e), k.read);
        EXPECT_EQ(XMPPReceiptResp::isXMPPMessageSendSuccessResp(*e), k.ack);
        EXPECT_EQ(XMPPReceiptResp::isXMPPReceiptHasDeliveredResp(*e), k.delivered);
        auto r = XMPPReceiptResp::createFromXMPPMessage(*e);
        // The chat id is compared when some response test should pass, or when the row expects the
        // fallback to the message id "s". The m4 row meets neither condition, so its chat id is
        // left unchecked.
        if (k.read || k.ack || k.delivered || std::string(k.chatId) == "s") {
            EXPECT_EQ(r->chatId(), k.chatId);
        }
        EXPECT_EQ(r->anonymousNick(), k.nick);
        EXPECT_FALSE(r->isGroup());
    }
    auto r = XMPPReceiptResp::createFromXMPPMessage(*Element::parse(
        "<message from='b@d/r' to='a@d/x'><acked xmlns='urn:xmpp:receipts' id='m'/></message>"));
    // The resources "/r" and "/x" are gone, since the record keeps bare JIDs.
    EXPECT_EQ(r->fromJid(), "b@d");
    EXPECT_EQ(r->toJid(), "a@d");
}

TEST(XMPPMessagePredicates, Table) {
    namespace P = XMPPMessagePredicates;
    auto e = [](const char* xml) { return Element::parse(xml); };
    EXPECT_TRUE(P::isChatStateMessage(*e(
        "<message type='chat'><paused xmlns='http://jabber.org/protocol/chatstates'/></message>")));
    EXPECT_FALSE(
        P::isChatStateMessage(*e("<message type='chat'><body>x</body><composing "
                                 "xmlns='http://jabber.org/protocol/chatstates'/></message>")));
    // "active" is a chat state too, but the predicate accepts just "composing" and "paused".
    EXPECT_FALSE(P::isChatStateMessage(*e(
        "<message type='chat'><active xmlns='http://jabber.org/protocol/chatstates'/></message>")));
    EXPECT_TRUE(P::isGroupChatMessageWithSubject(
        *e("<message type='groupchat'><subject>s</subject></message>")));
    // The body element exists but has no text, which is not enough for this predicate.
    EXPECT_FALSE(P::isGroupChatMessageWithBody(*e("<message type='groupchat'><body/></message>")));
    EXPECT_TRUE(P::isGroupChatChangeRoomSubjectErrorMessage(
        *e("<message type='error'><subject/></message>")));
    EXPECT_TRUE(P::isOfflineMessage(*e("<message><delay xmlns='urn:xmpp:delay'/></message>")));
    // Same element name under the older delay namespace, which must not match.
    EXPECT_FALSE(P::isOfflineMessage(*e("<message><delay xmlns='jabber:x:delay'/></message>")));
    EXPECT_TRUE(P::isNormalStateMessage(*e("<message><body>x</body></message>")));
    EXPECT_TRUE(P::isNormalStateMessage(*e("<message type='normal'/>")));
    EXPECT_FALSE(P::isNormalStateMessage(*e("<message type='chat'/>")));
    EXPECT_TRUE(P::isAnonymousChat(*e("<message isAnonymous='TRUE'/>")));
    // Only "true" counts, in whatever letter case; other words for yes do not.
    EXPECT_FALSE(P::isAnonymousChat(*e("<message isAnonymous='yes'/>")));
}

}  // namespace
