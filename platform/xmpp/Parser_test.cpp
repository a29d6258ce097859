/*
 * Feeds the stream parser text that is whole, cut in two, one byte at a time or in 4 KiB pieces,
 * drains its event queue and checks the elements, the end mark and the failure mark. A shared
 * header and three well-formed stanzas are the common input, and the result of parsing them whole
 * is the yardstick for the split runs. Other tests cover namespaces inherited from the stream,
 * input that must fail, and the bounds on elements, tags and attributes.
 */
#include "platform/xmpp/Parser.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::xmpp {
namespace {

// Leaves the stream element open, so that tests can append stanzas to it. The message and iq below
// declare no namespace of their own and take on its default, jabber:client.
const std::string kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='abc' from='example.com' version='1.0'>";
// The whitespace between the first two children must not be reported as an element. The body holds
// a two-byte character and entities, so the test that cuts at every byte also cuts inside those.
const std::string kStanzas =
    "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>"
    "</stream:features> \n "
    "<message from='a@b/c' type='chat' id='1'><body>h\xC3\xA9llo &amp; &lt;bye&gt;</body>"
    "<delay xmlns='urn:xmpp:delay' stamp='2020-01-01T00:00:00Z'/></message>"
    "<iq type='get' id='2'><query xmlns='jabber:iq:roster'/></iq>";

// The sum of the events of one stream. Elements keep the order of their events, and a mark once
// set stays set over later drains.
struct Collected {
    ElementPtr header;
    std::vector<ElementPtr> elements;
    bool ended = false;
    bool failed = false;
};

// Empties the queue into `c` and returns it. A test that feeds in pieces passes its earlier result
// back in and so gathers everything in one place.
Collected drain(XmlStreamParser& p, Collected c = {}) {
    XmlStreamParser::Event ev;
    while (p.next(ev)) {
        switch (ev.kind) {
            case XmlStreamParser::Event::Kind::StreamStart: c.header = ev.element; break;
            case XmlStreamParser::Event::Kind::Element: c.elements.push_back(ev.element); break;
            case XmlStreamParser::Event::Kind::StreamEnd: c.ended = true; break;
            case XmlStreamParser::Event::Kind::Error: c.failed = true; break;
        }
    }
    return c;
}

// The parser is destroyed on return, so the elements in the result have to outlive it. finish() is
// not called: the parser is never told that the input ends here.
Collected parseWhole(const std::string& text) {
    XmlStreamParser p;
    p.feed(text);
    return drain(p);
}

TEST(XmlStreamParser, ReportsHeaderStanzasAndEnd) {
    auto c = parseWhole(kHeader + kStanzas + "</stream:stream>");
    ASSERT_TRUE(c.header);
    EXPECT_FALSE(c.failed);
    EXPECT_EQ(c.header->attributeOr("id"), "abc");
    EXPECT_EQ(c.header->name(), "stream:stream");
    ASSERT_EQ(c.elements.size(), 3u);
    EXPECT_EQ(c.elements[0]->name(), "stream:features");
    // The message carries no xmlns itself; this value comes from the stream header.
    EXPECT_EQ(c.elements[1]->xmlns(), "jabber:client");
    EXPECT_EQ(c.elements[1]->childText("body"), "h\xC3\xA9llo & <bye>");
    EXPECT_TRUE(c.elements[1]->child("delay", "urn:xmpp:delay"));
    EXPECT_TRUE(c.ended);
    // A finished stanza stands alone: it serialises with its namespaces.
    auto again = Element::parse(c.elements[2]->compactString());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->xmlns(), "jabber:client");
    EXPECT_TRUE(again->child("query", "jabber:iq:roster"));
}

TEST(XmlStreamParser, AStanzaTakesAlongTheNamespacesDeclaredOnTheStream) {
    const std::string header =
        "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
        "xmlns:db='jabber:server:dialback' version='1.0'>";
    // The prefix db is declared on the stream, used by the message and its child, and bound to
    // another name on y. A stanza taken out of the stream has to bring the first binding along
    // without disturbing the second.
    const std::string stanza =
        "<message xml:lang='en' db:type='valid' xml:id='m1'><db:result>k</db:result>"
        "<x xmlns='urn:x' a='&#38;&amp;&lt;'><y xmlns:db='urn:other' db:z='1'/></x>"
        "<stream:error/></message>";
    auto c = parseWhole(header + stanza + "</stream:stream>");
    ASSERT_FALSE(c.failed);
    ASSERT_EQ(c.elements.size(), 1u);
    auto m = c.elements[0];
    EXPECT_EQ(m->xmlns(), "jabber:client");
    EXPECT_EQ(m->attributeOr("xml:lang"), "en");
    EXPECT_EQ(m->child("result", "jabber:server:dialback")->text(), "k");
    EXPECT_EQ(m->child("error", ns::kStreams)->name(), "stream:error");
    auto x = m->child("x", "urn:x");
    ASSERT_TRUE(x);
    EXPECT_EQ(x->attributeOr("a"), "&&<");
    // y inherits urn:x from its parent. Its xmlns:db declaration is not listed as an attribute, so
    // db:z is the only one.
    EXPECT_EQ(x->child("y", "urn:x")->attributes(),
              (std::vector<std::pair<std::string, std::string>>{{"db:z", "1"}}));
    // Alone, it reads back the same, and the same as the stanza parsed on its own.
    auto again = Element::parse(m->compactString());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->equals(*m));
    // substr(8) drops the 8 characters of `<message`; the new start tag declares the stream's
    // three namespaces itself.
    auto alone = Element::parse(
        "<message xmlns='jabber:client' xmlns:db='jabber:server:dialback' "
        "xmlns:stream='http://etherx.jabber.org/streams'" + stanza.substr(8));
    ASSERT_TRUE(alone);
    EXPECT_TRUE(alone->equals(*m));
    EXPECT_EQ(again->compactString(), m->compactString());
}

TEST(XmlStreamParser, SplitAtEveryByteBoundaryParsesTheSame) {
    const std::string input = kHeader + kStanzas;
    auto whole = parseWhole(input);
    ASSERT_EQ(whole.elements.size(), 3u);
    // The cut runs from 1 to size - 1, so neither half is empty. Draining between the halves shows
    // that events taken early and those still to come add up to the same three elements.
    for (std::size_t cut = 1; cut < input.size(); ++cut) {
        XmlStreamParser p;
        p.feed(input.substr(0, cut));
        auto c = drain(p);
        p.feed(input.substr(cut));
        c = drain(p, c);
        ASSERT_FALSE(c.failed) << "cut at " << cut;
        ASSERT_EQ(c.elements.size(), 3u) << "cut at " << cut;
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_TRUE(c.elements[i]->equals(*whole.elements[i])) << "cut at " << cut;
        }
    }
    // And one byte at a time: each stanza is reported as soon as its end tag is complete.
    XmlStreamParser p;
    Collected c;
    // 18 is the length of `</stream:features>`, so this is the count of bytes up to and including
    // its '>'.
    std::size_t firstStanzaEnd = input.find("</stream:features>") + 18;
    for (std::size_t i = 0; i < input.size(); ++i) {
        p.feed(input.substr(i, 1));
        c = drain(p, c);
        // i + 1 bytes have been fed by now. The element must be there at exactly this byte,
        // without waiting for the next one.
        if (i + 1 == firstStanzaEnd) {
            EXPECT_EQ(c.elements.size(), 1u);
        }
    }
    ASSERT_EQ(c.elements.size(), 3u);
    EXPECT_TRUE(c.elements[1]->equals(*whole.elements[1]));
}

// The cases are, in order, an end tag that skips an open child, a DTD ahead of the stream, an
// entity that was never declared, and an end tag with the wrong name.
TEST(XmlStreamParser, RefusesBrokenAndHostileInput) {
    const std::vector<std::string> bad = {
        kHeader + "<message><body></message>",
        "<!DOCTYPE x [<!ENTITY a 'aaaa'>]>" + kHeader,
        kHeader + "<message>&undefined;</message>",
        "<stream:stream xmlns:stream='x'><a></b>",
    };
    for (const auto& text : bad) {
        auto c = parseWhole(text);
        EXPECT_TRUE(c.failed) << text;
    }
}

TEST(XmlStreamParser, NamespaceNamesThatAreNotUrisAreOnlyWarnings) {
    // The call signalling namespace as peers send it is no absolute URI; libxml2 reports it as
    // an error, yet the stream is well-formed.
    const std::string jingle =
        "<iq type='set' id='j1'><jingle xmlns='xmlns=urn:xmpp:jingle:1' action='session-initiate' "
        "sid='s1'><content name='audio'/></jingle></iq>";
    auto c = parseWhole(kHeader + jingle + "<message xmlns:p='relative/x'><p:x/></message>");
    EXPECT_FALSE(c.failed);
    ASSERT_EQ(c.elements.size(), 2u);
    // The odd namespace name must be kept letter for letter, since the lookup compares it with
    // this exact string.
    auto j = c.elements[0]->child("jingle", "xmlns=urn:xmpp:jingle:1");
    ASSERT_TRUE(j);
    EXPECT_EQ(j->attributeOr("sid"), "s1");
    auto again = Element::parse(c.elements[0]->compactString());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->equals(*c.elements[0]));

    // Namespace errors that break the document stay fatal.
    for (const std::string stanza : {
             "<m a:b='1'/>",                    // undefined prefix
             "<m xmlns:a=''/>",                 // empty prefixed namespace
             "<m xmlns:p='u' xmlns:q='u' p:a='1' q:a='2'/>",  // one attribute twice
         }) {
        EXPECT_TRUE(parseWhole(kHeader + stanza).failed) << stanza;
    }
}

// Inputs that once made libxml2 read its freed input buffer: the parser was stopped from inside
// a callback while the rest of the start tag was still being read. The sanitizer pass sees a
// relapse; here each must simply fail, whole or split anywhere.
TEST(XmlStreamParser, ErrorsInsideAStartTagEndTheStreamCleanly) {
    // The stream's root and an element inside a stanza are built apart: both are covered.
    for (const std::string& bad : std::vector<std::string>{
             "<m xml:id='' x='1'>",
             "<m a:b='1' x='1' y='2'>",
             "<m xml:id='1a' xmlns:a='' a:x='1' b='2'>",
             kHeader + "<m><n xml:id='' x='1'>",
             kHeader + "<m xml:id='1a' x='1'>",
             kHeader + "<m a:b='1' x='1' y='2'>",
         }) {
        // The cut runs from 0 to the full size: at both ends one feed is empty and the other
        // carries the whole text.
        for (std::size_t cut = 0; cut <= bad.size(); ++cut) {
            XmlStreamParser p;
            p.feed(bad.substr(0, cut));
            p.feed(bad.substr(cut));
            // A complete element fed after the failure. It must be ignored, which the check for an
            // empty element list covers.
            p.feed("<more x='1'/>");
            auto c = drain(p);
            EXPECT_TRUE(c.failed) << bad << " cut at " << cut;
            EXPECT_TRUE(c.elements.empty());
        }
    }
}

// Inputs run against the default bounds of 65536 tag bytes and 256 attributes unless a case lowers
// the element bound. In the attribute bomb the 256th attribute ends about 2200 bytes into the tag,
// so the attribute bound is passed long before the tag bound. The last case has exactly 256
// attributes in some 12200 bytes, cut at 4096 and 8192, and stays within both. The 70000 bytes
// inside a comment or character data pass because they are not part of a tag.
TEST(XmlStreamParser, BoundsElementTagAndAttributes) {
    struct Case {
        const char* name;
        std::string input;
        bool fails;
        std::size_t elementBytes = XmlStreamParser::Limits{}.elementBytes;
    } cases[] = {
        {"element over the byte bound", "<message><body>" + std::string(2000, 'x'), true, 1000},
        {"attribute bomb", "<message" + [] {
             std::string a;
             for (int i = 0; i < 100000; ++i) a += " a" + std::to_string(i) + "='x'";
             return a;
         }(), true},
        {"one huge attribute", "<message to='" + std::string(70000, 'x') + "'/>", true},
        {"huge end tag", "<a></a" + std::string(70000, ' ') + ">", true},
        {"'>' and '=' inside quotes are values",
         "<message a='>=>' b=\"'='\"><body>=</body></message>", false},
        {"a comment and character data hold anything",
         "<message><!-- <x a='1' " + std::string(70000, '=') + " --><body><![CDATA[<" +
             std::string(70000, '=') + "]]></body></message>",
         false},
        {"many attributes within the bound", "<message" + [] {
             std::string a;
             for (int i = 0; i < 200; ++i) a += " a" + std::to_string(i) + "='x'";
             return a + "/>";
         }(), false},
        {"attributes up to the bound, split inside names and values", "<message" + [] {
             std::string a;
             for (int i = 0; i < 256; ++i) {
                 a += " a" + std::to_string(i) + (i % 2 ? "='" : "=\"") + std::string(40, '>') +
                      (i % 2 ? "'" : "\"");
             }
             return a + "/>";
         }(), false},
    };
    for (auto& tc : cases) {
        XmlStreamParser::Limits limits;
        limits.elementBytes = tc.elementBytes;
        // Split into pieces as a socket would deliver them; the bound holds across pieces.
        XmlStreamParser p(XmlStreamParser::Mode::Stream, limits);
        p.feed(kHeader);
        for (std::size_t i = 0; i < tc.input.size(); i += 4096) p.feed(tc.input.substr(i, 4096));
        auto c = drain(p);
        EXPECT_EQ(c.failed, tc.fails) << tc.name;
        if (!tc.fails) {
            EXPECT_EQ(c.elements.size(), 1u) << tc.name;
        }
    }
    // The unfinished tag is 70008 bytes long, over the bound of 65536, so the error must come
    // without its '>'. The loop passes over the events ahead of the error; the condition then
    // tells a passed bound from broken XML.
    XmlStreamParser p;
    p.feed(kHeader + "<message" + std::string(70000, ' '));
    XmlStreamParser::Event ev;
    while (p.next(ev) && ev.kind != XmlStreamParser::Event::Kind::Error) {
    }
    EXPECT_EQ(ev.condition, XmlStreamParser::kPolicyViolation);
}

}  // namespace
}  // namespace platform::xmpp
