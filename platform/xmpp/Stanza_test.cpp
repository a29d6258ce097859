/*
 * Feeds small stanzas, parsed from text, to the stanza helpers and checks what they read back.
 * Message kinds, chat states, delay stamps, date-times and errors are covered, along with the
 * shape of a generated UUID. Each test builds its own elements and shares no state with the
 * others, so they can run in any order. Times are compared as whole milliseconds since the Unix
 * epoch, which keeps the clock's own tick size out of the results.
 */
#include "platform/xmpp/Stanza.h"

#include <gtest/gtest.h>

namespace platform::xmpp {
namespace {

TEST(Stanza, MessageTests) {
    auto chat = Element::parse("<message type='chat'><body>x</body></message>");
    auto state = Element::parse(
        "<message type='chat'><paused xmlns='http://jabber.org/protocol/chatstates'/></message>");
    auto group = Element::parse("<message type='groupchat'/>");
    EXPECT_TRUE(stanza::isChatMessageWithBody(*chat));
    // A chat message that carries only a chat state has no body, so the type alone must not be
    // enough to count it as text.
    EXPECT_FALSE(stanza::isChatMessageWithBody(*state));
    EXPECT_EQ(stanza::chatState(*state), stanza::ChatState::Paused);
    EXPECT_EQ(stanza::chatState(*chat), stanza::ChatState::None);
    EXPECT_TRUE(stanza::isGroupchatMessage(*group));
    EXPECT_FALSE(stanza::hasBody(*group));
}

TEST(Stanza, DelayStamps) {
    auto m = Element::parse(
        "<message><delay xmlns='urn:xmpp:delay' stamp='2020-01-02T03:04:05.678Z'/></message>");
    auto t = stanza::delayStamp(*m);
    ASSERT_TRUE(t);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count(),
              1577934245678);
    // The first three texts name the same instant: 05:04:05 at +02:00 is 03:04:05 UTC, and the
    // legacy form without a zone is read as UTC.
    struct {
        const char* text;
        long long ms;
    } ok[] = {{"2020-01-02T03:04:05Z", 1577934245000},
              {"2020-01-02T05:04:05+02:00", 1577934245000},
              {"20200102T03:04:05", 1577934245000},
              {"2099-01-01T00:00:00Z", 4070908800000}};
    for (auto& c : ok) {
        auto p = parseDateTime(c.text);
        ASSERT_TRUE(p) << c.text;
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(p->time_since_epoch()).count(),
                  c.ms)
            << c.text;
    }
    // Years the clock cannot hold are refused rather than wrapped into another century.
    for (const char* bad : {"", "2020-01-02", "2020-13-02T03:04:05Z", "2020-01-02T03:04:05X",
                            "9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z"}) {
        EXPECT_FALSE(parseDateTime(bad)) << bad;
    }
    // Parsing and formatting must round-trip, with the milliseconds kept.
    EXPECT_EQ(formatDateTime(*parseDateTime("2020-01-02T03:04:05.678Z")), "2020-01-02T03:04:05.678Z");
    EXPECT_FALSE(stanza::delayStamp(*Element::parse("<message/>")));

    // Only the delay its author is named for counts: a sender's own delay element, first or
    // not, and one without an author are passed over.
    auto relayed = Element::parse(
        "<message><delay xmlns='urn:xmpp:delay' stamp='2099-01-01T00:00:00Z'/>"
        "<delay xmlns='urn:xmpp:delay' from='bob@localhost' stamp='2098-01-01T00:00:00Z'/>"
        "<delay xmlns='urn:xmpp:delay' from='room@conference.localhost' "
        "stamp='2020-01-02T03:04:05Z'/></message>");
    auto byRoom = stanza::delayStampBy(*relayed, *Jid::parse("room@conference.localhost"));
    ASSERT_TRUE(byRoom);
    EXPECT_EQ(
        std::chrono::duration_cast<std::chrono::milliseconds>(byRoom->time_since_epoch()).count(),
        1577934245000);
    // The room's delay must not answer for the bare server address, although its domain ends in
    // the same name.
    EXPECT_FALSE(stanza::delayStampBy(*relayed, *Jid::parse("localhost")));
}

TEST(Stanza, ErrorsWithLegacyCodes) {
    auto e = stanza::readError(*Element::parse(
        "<message type='error'><error code='404' type='cancel'><item-not-found "
        "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/><text "
        "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>gone</text></error></message>"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 404);
    EXPECT_EQ(e->condition, "item-not-found");
    EXPECT_EQ(e->text, "gone");
    // An empty error element still gives a StanzaError with default fields; only a missing one
    // gives nullopt.
    auto bare = stanza::readError(*Element::parse("<message type='error'><error/></message>"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->code, 0);
    EXPECT_EQ(bare->text, "");
    EXPECT_FALSE(stanza::readError(*Element::parse("<message/>")));
}

TEST(Stanza, UuidsAreDistinctVersion4) {
    auto a = generateUuid(), b = generateUuid();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    // In the 8-4-4-4-12 layout the third group starts at index 8+1+4+1 = 14, and its first digit
    // is the version.
    EXPECT_EQ(a[14], '4');
}

}  // namespace
}  // namespace platform::xmpp
