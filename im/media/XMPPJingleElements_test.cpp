/*
 * Pins down the XML that the Jingle builders write and what the readers make of parsed stanzas.
 * Builder results are mostly compared as whole serialized strings, so a changed attribute order,
 * child order or namespace fails a test. Reader and reply tests run through tables of cases, fed
 * by one helper that wraps a Jingle fragment in an IQ with a fixed sender and id.
 */
#include "im/media/XMPPJingleElements.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using platform::xmpp::Element;
using platform::xmpp::ElementPtr;
using platform::xmpp::Jid;

// The text in inner starts inside the opening jingle tag, so it supplies the attributes and must
// close the element itself, with "/>" or with a content and "</jingle>". Passing another ns makes
// a stanza that should not be taken for Jingle.
ElementPtr jingleIq(const std::string& inner, const std::string& ns = kJingleNamespace) {
    return Element::parse("<iq xmlns='jabber:client' type='set' from='a@x/r' id='i1'><jingle xmlns='" +
                          ns + "' " + inner + "</iq>");
}

TEST(JingleElements, TheJingleElementCarriesTheNamespaceValueWithItsPrefix) {
    auto jingle = XMPPElementXEP166::jingleElementWithAction(
        XMPPJingleActionSessionInitiate, Jid::parse("me@x/phone"), Jid::parse("you@x/desk"), "s1");
    EXPECT_EQ(jingle->compactString(),
              "<jingle xmlns=\"xmlns=urn:xmpp:jingle:1\" action=\"session-initiate\" "
              "initiator=\"me@x/phone\" responder=\"you@x/desk\" sid=\"s1\"/>");
    // No action text, no addresses: only a fresh sid.
    for (int action : {0, 16, -1}) {
        // The codes sit at the edges of the table: 0 is the null slot, 16 is one past the last
        // entry and -1 is below it.
        auto bare = XMPPElementXEP166::jingleElementWithAction(action, std::nullopt, std::nullopt,
                                                               std::nullopt);
        auto attributes = bare->attributes();
        // An assertion rather than an expectation, because the next lines index the first
        // attribute.
        ASSERT_EQ(attributes.size(), 1u) << action;
        EXPECT_EQ(attributes[0].first, "sid");
        EXPECT_EQ(attributes[0].second.size(), 16u);
    }
    // Disposition and senders are absent and must leave no empty attributes behind.
    EXPECT_EQ(XMPPElementXEP166::jingleContentWithCreator("initiator", std::nullopt, "voice",
                                                          std::nullopt)
                  ->compactString(),
              "<content creator=\"initiator\" name=\"voice\"/>");
    EXPECT_EQ(XMPPElementXEP166::jingleContentDescription()->xmlns(), kJingleRtpNamespace);
    EXPECT_EQ(XMPPElementXEP166::jingleContentSecurity()->xmlns(), kJingleSecurityNamespace);
    // 15 is the last action, so this also catches an entry lost from the middle of the table.
    EXPECT_EQ(XMPPElementXEP166::actionType2String(15), "transport-replace");
    EXPECT_EQ(XMPPElementXEP166::actionType2String(0), std::nullopt);
}

TEST(JingleElements, SessionIdsAreUnpredictable) {
    std::set<std::string> ids;
    // With 64 random bits per id, a clash among 200 ids has a chance of about 1 in 10^15, so a
    // failure here points to the generator and not to bad luck.
    for (int i = 0; i < 200; ++i) {
        auto id = XMPPElementXEP166::generateJingleSID();
        // An empty id would pass this check, but repeated empty ids collapse into one entry of the
        // set and fail the count below.
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 200u) << "ids made in the same millisecond differ";
}

TEST(JingleItems, ReadingAnIq) {
    // An action of 0 means Jingle whose action is missing or not read, and an item is still made.
    // No action at all means the stanza is not Jingle and gives no item.
    struct Case {
        const char* name;
        ElementPtr iq;
        std::optional<int> action;  // none: not Jingle
        int media;
        bool sdp;
    };
    const std::string transport =
        "<transport xmlns='urn:xmpp:jingle:transports:ice-udp:1' ufrag='u' pwd='p'>"
        "<candidate id='0' ip='192.0.2.1' port='5' type='host'/></transport>";
    // The audio case has a content without a transport and still expects an sdp, while the
    // terminate case has no content and expects none. So a null sdp in an item tells that there
    // was no content.
    const Case cases[] = {
        {"video initiate",
         jingleIq("action='session-initiate' sid='s9'><content name='video'><description "
                  "xmlns='urn:xmpp:jingle:apps:rtp:1' media='video'/>" +
                  transport + "</content></jingle>"),
         1, 1, true},
        {"audio accept", jingleIq("action='session-accept' sid='s9'><content><description "
                                  "xmlns='urn:xmpp:jingle:apps:rtp:1' media='audio'/></content></jingle>"),
         2, 0, true},
        {"terminate without content", jingleIq("action='session-terminate' sid='s9'/>"), 3, 0, false},
        {"transport-info is no action read", jingleIq("action='transport-info' sid='s9'/>"), 0, 0,
         false},
        {"missing action", jingleIq("sid='s9'/>"), 0, 0, false},
        {"the plain namespace is not Jingle",
         jingleIq("action='session-initiate' sid='s9'/>", "urn:xmpp:jingle:1"), std::nullopt, 0,
         false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.iq) << c.name;
        auto item = XMPPIQXEP166::toJingleItem(c.iq);
        EXPECT_EQ(XMPPIQXEP166::isJingleIQ(c.iq), c.action.has_value()) << c.name;
        // A stanza that is not Jingle also reads as action 0, so only the isJingleIQ check above
        // tells it apart from a missing action.
        EXPECT_EQ(XMPPIQXEP166::jingleActionForIQ(c.iq), c.action.value_or(0)) << c.name;
        // There is no item to look into, so the field checks below are skipped.
        if (!c.action) {
            EXPECT_FALSE(item) << c.name;
            continue;
        }
        ASSERT_TRUE(item) << c.name;
        EXPECT_EQ(item->action, *c.action) << c.name;
        EXPECT_EQ(item->sid, "s9") << c.name;
        EXPECT_EQ(item->mediaType, c.media) << c.name;
        EXPECT_EQ(item->sdp != nullptr, c.sdp) << c.name;
    }
    // The first case is the one that carries a transport, so the parsed contents are checked on
    // it.
    auto item = XMPPIQXEP166::toJingleItem(cases[0].iq);
    EXPECT_EQ(item->sdp->ufrag, "u");
    ASSERT_EQ(item->sdp->candidates->size(), 1u);
    EXPECT_EQ((*item->sdp->candidates)[0]->ip, "192.0.2.1");
    // A transport beyond the bounds makes no item.
    std::string flood = "action='session-initiate' sid='s'><content><transport "
                        "xmlns='urn:xmpp:jingle:transports:ice-udp:1'>";
    // Forty candidates exceed what the description accepts. The whole item must then be refused,
    // not returned with a null sdp as for a stanza without content.
    for (int i = 0; i < 40; ++i) flood += "<candidate ip='10.0.0.1'/>";
    // The flood text leaves its elements open, and the closing tags are added here so that the
    // stanza parses.
    EXPECT_FALSE(XMPPIQXEP166::toJingleItem(jingleIq(flood + "</transport></content></jingle>")));
}

TEST(JingleItems, RepliesAndReasons) {
    auto iq = jingleIq("action='session-initiate' sid='s9'/>");
    // For kind 0 the expected text is the whole reply; for the others it is the error child alone.
    struct Case {
        int kind;
        const char* expected;
    };
    // Kind 9 is outside XMPPJingleAckError and exercises the default branch, which still answers,
    // with an empty error.
    const Case cases[] = {
        {0, "<iq type=\"result\" to=\"a@x/r\" id=\"i1\"/>"},
        {1, "<error type=\"cancel\"><service-unavailable "
            "xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></error>"},
        {2, "<error type=\"modify\"><redirect "
            "xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\">xmpp:b@x</redirect></error>"},
        {3, "<error type=\"wait\"><resource-constraint "
            "xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></error>"},
        {4, "<error type=\"cancel\"><bad-request xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></error>"},
        {5, "<error type=\"cancel\"><unknown-session xmlns=\"urn:xmpp:jingle:errors:1\"/>"
            "<item-not-found xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></error>"},
        {9, "<error/>"},
    };
    for (const auto& c : cases) {
        // The info text goes to every kind, so the expected strings also show that only the
        // redirect uses it.
        auto reply = XMPPIQXEP166::ackForIQ(*iq, c.kind, std::string("xmpp:b@x"));
        // A result has no error child to compare. Its text shows the request's sender turned into
        // the recipient and the id kept.
        if (c.kind == 0) {
            EXPECT_EQ(reply->compactString(), c.expected);
            continue;
        }
        EXPECT_EQ(reply->attribute("type"), "error");
        EXPECT_EQ(reply->attribute("id"), "i1");
        // Stops here if the child is missing, since the next line dereferences it.
        ASSERT_TRUE(reply->child("error")) << c.kind;
        EXPECT_EQ(reply->child("error")->compactString(), c.expected) << c.kind;
    }
    EXPECT_EQ(XMPPJinglePrivate::actionReason2Str(16), "unsupported-applications");
    // 17 is the first code past the table, right after the last valid one checked above.
    EXPECT_EQ(XMPPJinglePrivate::actionReason2Str(17), std::nullopt);
    EXPECT_EQ(XMPPJinglePrivate::sessionInfoNode(1), nullptr);
    EXPECT_EQ(XMPPJinglePrivate::sessionInfoNode(0)->compactString(),
              "<ringing xmlns=\"urn:xmpp:jingle:apps:rtp:1:info\"/>");
    // Reason 5 names the outer element, and the given sid element must end up inside it unchanged.
    auto reason = XMPPJinglePrivate::jingleReason(5, Element::make("sid", {}, "old"));
    EXPECT_EQ(reason->compactString(), "<alternative-session><sid>old</sid></alternative-session>");
}

}  // namespace
