/*
 * Exercises Element through its public handles: trees are built or parsed, changed, then checked
 * through lookups, serialised text or equals(). Several tests write a tree out and parse it again,
 * which ties the serialiser and the parser together. Handles that outlive their parent or move to
 * another tree check the ownership rules. Parse results are asserted first wherever the test goes
 * on to use them, because a refused input gives nullptr.
 */
#include "platform/xmpp/Element.h"

#include <gtest/gtest.h>

#include "platform/xmpp/Parser.h"

namespace platform::xmpp {
namespace {

TEST(Element, BuildsAndSerialisesCompactly) {
    auto m = Element::make("message", ns::kClient);
    m->setAttribute("to", "bob@example.com");
    m->setAttribute("id", "a<b");
    // In text content the quotes stay as they are; only the ampersand and the angle bracket need
    // escaping.
    m->addChild("body", {}, "x < y & \"z\"");
    m->addChild("received", "urn:xmpp:receipts")->setAttribute("id", "7");
    EXPECT_EQ(m->compactString(),
              "<message xmlns=\"jabber:client\" to=\"bob@example.com\" id=\"a&lt;b\">"
              "<body>x &lt; y &amp; \"z\"</body><received xmlns=\"urn:xmpp:receipts\" id=\"7\"/>"
              "</message>");
    auto back = Element::parse(m->compactString());
    ASSERT_TRUE(back);
    // Equality compares namespaces, so the body added with an empty xmlns must count as being in
    // its parent's jabber:client, as the parsed one does.
    EXPECT_TRUE(back->equals(*m));
    EXPECT_EQ(back->childText("body"), "x < y & \"z\"");
}

TEST(Element, FindsChildrenByNameAndNamespace) {
    auto e = Element::parse(
        "<message xmlns='jabber:client' type='chat'><body>hi</body>"
        "<x xmlns='http://jabber.org/protocol/muc#user'><invite from='a@b'/></x>"
        "<x xmlns='jabber:x:conference'/><composing xmlns='http://jabber.org/protocol/chatstates'/>"
        "</message>");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->xmlns(), "jabber:client");
    // Children inherit the default namespace of the stanza.
    EXPECT_EQ(e->child("body")->xmlns(), "jabber:client");
    EXPECT_TRUE(e->child("body", "jabber:client"));
    EXPECT_FALSE(e->child("body", "urn:other"));
    // Without a namespace both x elements match, although each declares a different one.
    EXPECT_EQ(e->children("x").size(), 2u);
    auto user = e->child("x", "http://jabber.org/protocol/muc#user");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->child("invite")->attributeOr("from"), "a@b");
    EXPECT_TRUE(e->childInNamespace("http://jabber.org/protocol/chatstates"));
    EXPECT_EQ(e->attributeOr("missing", "dflt"), "dflt");
    // Counts direct children only: body, two x and composing. The invite inside the first x is
    // left out.
    EXPECT_EQ(e->childCount(), 4u);
}

TEST(Element, PrefixedNames) {
    auto err = Element::make("stream:error");
    EXPECT_EQ(err->name(), "stream:error");
    EXPECT_EQ(err->localName(), "error");
    // No namespace was passed to make(), yet the stream prefix alone must resolve to the streams
    // URI.
    EXPECT_EQ(err->xmlns(), ns::kStreams);
    auto parsed = Element::parse(
        "<stream:error xmlns:stream='http://etherx.jabber.org/streams'><conflict "
        "xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->name(), "stream:error");
    EXPECT_TRUE(parsed->hasChild("conflict", ns::kStreamErrors));
}

TEST(Element, IntegerAttributesReadLikeLegacyCodes) {
    auto e = Element::parse("<error code='404' a='12abc' b='x' c=' -3'/>");
    EXPECT_EQ(e->attributeInt("code"), 404);
    // Reading stops at the first non-digit, so "12abc" gives 12, and leading white space is
    // skipped, so " -3" gives -3.
    EXPECT_EQ(e->attributeInt("a"), 12);
    EXPECT_EQ(e->attributeInt("b"), 0);
    EXPECT_EQ(e->attributeInt("c"), -3);
    EXPECT_EQ(e->attributeInt("none", 5), 5);
}

TEST(Element, DetachedChildOutlivesItsParentAndKeepsItsNamespaces) {
    ElementPtr child;
    {
        // The prefix p is declared on iq, outside the query that gets detached, so detaching must
        // carry that declaration along.
        auto parent = Element::parse(
            "<iq xmlns='jabber:client' xmlns:p='urn:p'><query xmlns='urn:q'><p:item a='1'/>"
            "</query></iq>");
        child = parent->child("query");
        child->detach();
        EXPECT_EQ(parent->childCount(), 0u);
    }
    EXPECT_EQ(child->xmlns(), "urn:q");
    EXPECT_EQ(child->child("item")->xmlns(), "urn:p");
    // The detached query must also serialise with p declared, or the item would not read back in
    // urn:p.
    auto again = Element::parse(child->compactString());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->equals(*child));
}

TEST(Element, AppendMovesRootsAndCopiesAttachedElements) {
    auto a = Element::make("a");
    auto b = Element::make("b", "urn:b");
    // Taken before b moves, so this handle has to follow its node into the tree of a.
    auto grandchild = b->addChild("c", {}, "text");
    auto appended = a->addChild(b);
    EXPECT_EQ(appended, b);  // a root moves in: the same handle
    b->setAttribute("k", "v");
    EXPECT_EQ(a->child("b")->attributeOr("k"), "v");
    b.reset();
    a.reset();
    // A handle into the moved tree keeps the whole tree alive.
    EXPECT_EQ(grandchild->text(), "text");

    auto x = Element::make("x");
    auto y = Element::make("y");
    auto inner = x->addChild("inner");
    y->addChild(inner);  // attached elsewhere: copied
    // The count of x stays at 1 because inner was copied, not moved.
    EXPECT_EQ(x->childCount(), 1u);
    EXPECT_EQ(y->childCount(), 1u);
}

TEST(Element, EqualityIgnoresFormatting) {
    auto a = Element::parse("<a xmlns='u' x='1' y='2'>\n  <b>t</b>\n  <c/>\n</a>");
    // Differs from a in prefix, attribute order and indentation, none of which may matter; the
    // expanded names are the same.
    auto b = Element::parse("<p:a xmlns:p='u' y='2' x='1'><p:b>t</p:b><p:c/></p:a>");
    auto c = Element::parse("<a xmlns='u' x='1' y='2'><b>t2</b><c/></a>");
    ASSERT_TRUE(a && b && c);
    EXPECT_TRUE(a->equals(*b));
    EXPECT_FALSE(a->equals(*c));
}

TEST(Element, SetTextReplacesContentAndRemoveChildren) {
    auto e = Element::parse("<a><b/><c/><b/></a>");
    // Both b elements go, including the one after c.
    e->removeChildren("b");
    EXPECT_EQ(e->compactString(), "<a><c/></a>");
    e->setText("plain & simple");
    EXPECT_EQ(e->compactString(), "<a>plain &amp; simple</a>");
}

// A peer's namespace URI may hold characters that are markup or white space in an attribute: the
// text written reads back as the same element.
TEST(Element, NamespaceUrisWithMarkupOrWhiteSpaceSurviveTheRoundTrip) {
    // These are XML source forms that the parser decodes: "a&#9;b" becomes a, tab, b. Written back
    // as a raw tab it would be normalised to a space on the next parse, so the serialiser must
    // emit a character reference.
    for (const char* uri : {"a&#9;b", "a&amp;b", "a&lt;b", "a&#10;b&#13;", "a&quot;b'c"}) {
        // The URI is declared both for a prefix and as the default, so both kinds of declaration
        // are written out.
        auto e = Element::parse(std::string("<x xmlns:p=\"") + uri + "\" xmlns=\"" + uri +
                                "\"><p:y/></x>");
        ASSERT_TRUE(e) << uri;
        auto text = e->compactString();
        auto again = Element::parse(text);
        ASSERT_TRUE(again) << uri << " written as " << text;
        EXPECT_TRUE(again->equals(*e)) << uri << " written as " << text;
        EXPECT_EQ(again->xmlns(), e->xmlns()) << uri;
    }
}

TEST(Element, ParseRefusesBrokenInput) {
    EXPECT_FALSE(Element::parse("<a><b></a>"));
    EXPECT_FALSE(Element::parse(""));
    // The entity is declared and the document well-formed, but input with a DOCTYPE is refused all
    // the same.
    EXPECT_FALSE(Element::parse("<!DOCTYPE a [<!ENTITY x 'y'>]><a>&x;</a>"));
}

}  // namespace
}  // namespace platform::xmpp
