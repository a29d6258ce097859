#include "platform/xmpp/Parser.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::xmpp {
namespace {

const std::string kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='abc' from='example.com' version='1.0'>";
const std::string kStanzas =
    "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>"
    "</stream:features> \n "
    "<message from='a@b/c' type='chat' id='1'><body>h\xC3\xA9llo &amp; &lt;bye&gt;</body>"
    "<delay xmlns='urn:xmpp:delay' stamp='2020-01-01T00:00:00Z'/></message>"
    "<iq type='get' id='2'><query xmlns='jabber:iq:roster'/></iq>";

struct Collected {
    ElementPtr header;
    std::vector<ElementPtr> elements;
    bool ended = false;
    bool failed = false;
};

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

TEST(XmlStreamParser, SplitAtEveryByteBoundaryParsesTheSame) {
    const std::string input = kHeader + kStanzas;
    auto whole = parseWhole(input);
    ASSERT_EQ(whole.elements.size(), 3u);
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
    std::size_t firstStanzaEnd = input.find("</stream:features>") + 18;
    for (std::size_t i = 0; i < input.size(); ++i) {
        p.feed(input.substr(i, 1));
        c = drain(p, c);
        if (i + 1 == firstStanzaEnd) {
            EXPECT_EQ(c.elements.size(), 1u);
        }
    }
    ASSERT_EQ(c.elements.size(), 3u);
    EXPECT_TRUE(c.elements[1]->equals(*whole.elements[1]));
}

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

TEST(XmlStreamParser, LimitsTheSizeOfOneElement) {
    XmlStreamParser p(XmlStreamParser::Mode::Stream, 1000);
    p.feed(kHeader);
    p.feed("<message><body>" + std::string(2000, 'x'));
    EXPECT_TRUE(p.failed());
}

}  // namespace
}  // namespace platform::xmpp
