/*
 * Checks the zlib stream compressor and the negotiation wrapper around it, using literal XML
 * elements and real deflate data, with no network. The data tests pair two prepared compressors,
 * one deflating and the other inflating, so the state each side keeps must advance in step from
 * the first byte. They cover the 256-byte inflate step, arbitrary read boundaries, output larger
 * than the buffer, and empty or broken input. The last test walks the wrapper through request,
 * refusal, acceptance and reset.
 */
#include "im/Utility/IMCommon/XMPPManager/XMPPZIPCompressor.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using platform::xmpp::Element;

// Turns a missing result into an empty string so that callers can append it. A test that must tell
// "no input" from "nothing decoded" has to call unzip itself.
std::string inflateAll(XMPPZIPCompressor& c, std::string_view data) {
    auto out = c.unzip(data);
    return out ? *out : std::string();
}

// The same seed gives the same text, so a failure can be repeated. Whole words are added until n
// is reached and the excess is then cut, which makes the length exactly n.
std::string text(std::size_t n, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::string s;
    const char* words[] = {"<message ", "to='bob@localhost' ", "id='",      "'><body>",
                           "hello ",    "</body></message>",   "{\"a\":1}", "x"};
    while (s.size() < n) s += words[rng() % 8] + std::to_string(rng() % 1000);
    s.resize(n);
    return s;
}

// Two compressors talk to each other, as client and server do.
struct Pair {
    // Both sides are prepared before the first write. Use a new Pair for each stream, since the
    // states carry over from one call to the next.
    Pair() {
        a.prepareCompression();
        b.prepareCompression();
    }
    XMPPZIPCompressor a, b;
};

TEST(XMPPZIPCompressor, NegotiationElements) {
    XMPPZIPCompressor c;
    auto request = c.generateCompressionRequest();
    EXPECT_EQ(request->compactString(),
              "<compress xmlns=\"http://jabber.org/protocol/compress\"><method>zlib</method>"
              "</compress>");
    // zlib is listed second here, so the check has to look past the first method.
    auto features = Element::parse(
        "<stream:features xmlns:stream='http://etherx.jabber.org/streams'><compression "
        "xmlns='http://jabber.org/features/compress'><method>lzw</method><method>zlib</method>"
        "</compression></stream:features>");
    EXPECT_TRUE(c.isSupportCompression(*features));
    EXPECT_TRUE(c.isSupportCompressionNode(*features->children().front()));
    auto lzwOnly = Element::parse(
        "<features><compression xmlns='http://jabber.org/features/compress'><method>lzw"
        "</method></compression></features>");
    EXPECT_FALSE(c.isSupportCompression(*lzwOnly));

    auto ok = Element::parse("<compressed xmlns='http://jabber.org/protocol/compress'/>");
    // The element name is right but the namespace is the one of the feature, not of the protocol,
    // which must not count as success.
    auto wrongNs = Element::parse("<compressed xmlns='http://jabber.org/features/compress'/>");
    auto failure = Element::parse(
        "<failure xmlns='http://jabber.org/protocol/compress'><setup-failed/></failure>");
    EXPECT_TRUE(c.isSetupCompressionSuccess(*ok));
    EXPECT_FALSE(c.isSetupCompressionSuccess(*wrongNs));
    EXPECT_FALSE(c.isSetupCompressionSuccess(*failure));
    EXPECT_TRUE(c.isSetupCompressionFailureReasonNode(*failure));
    // The reason is the name of the failure element itself, not of its setup-failed child.
    EXPECT_EQ(c.setupCompressionFailureReason(*failure), "failure");
    EXPECT_EQ(c.setupCompressionFailureReason(*ok), std::nullopt);
}

TEST(XMPPZIPCompressor, ThousandBytesInflateInFourChunks) {
    Pair p;
    // Incompressible input gives about as many compressed bytes as it has.
    std::mt19937 rng(7);
    std::string plain;
    std::string deflated;
    // The loop counts compressed bytes, one plain byte per write, and stops at the first write
    // that reaches 1000.
    while (deflated.size() < 1000) {
        std::string more(1, static_cast<char>(rng()));
        auto d = p.a.zip(more);
        ASSERT_TRUE(d);
        plain += more;
        deflated += *d;
    }
    // Trim to exactly 1000 bytes by moving the excess into a second read.
    std::string first = deflated.substr(0, 1000), rest = deflated.substr(1000);
    std::string out = inflateAll(p.b, first);
    // 1000 bytes make three full steps of 256 (768) and one of 232. The count is read before the
    // second inflate, which would add to it.
    EXPECT_EQ(p.b.inflateSteps(), 4u);
    out += inflateAll(p.b, rest);
    EXPECT_EQ(out, plain);
}

TEST(XMPPZIPCompressor, RoundTripsAcrossArbitraryReadSplits) {
    // 255, 256 and 257 lie around the inflate step, and 1 cuts inside every write longer than a
    // byte. The 40 pieces add up to 77,660 plain bytes.
    for (std::size_t split : {1u, 3u, 255u, 256u, 257u, 1000u, 70000u}) {
        Pair p;
        std::string plain, wire;
        for (int i = 0; i < 40; ++i) {
            auto piece = text(50 + 97 * i, i);
            plain += piece;
            wire += *p.a.zip(piece);
        }
        std::string out;
        for (std::size_t o = 0; o < wire.size(); o += split) {
            out += inflateAll(p.b, std::string_view(wire).substr(o, split));
        }
        EXPECT_EQ(out, plain) << "split " << split;
    }
}

TEST(XMPPZIPCompressor, EachWriteDecodesAsSoonAsItArrives) {
    Pair p;
    auto w1 = p.a.zip("<presence/>");
    ASSERT_TRUE(w1);
    EXPECT_EQ(inflateAll(p.b, *w1), "<presence/>");
    // A single byte must come out at once too, decoded with the state left by the first write.
    auto space = p.a.zip(" ");
    EXPECT_EQ(inflateAll(p.b, *space), " ");
}

TEST(XMPPZIPCompressor, OutputLargerThanTheBufferIsNotLost) {
    Pair p;
    // 500,003 plain bytes are nearly five output buffers of 102,400. The "end" tail shows that the
    // last bytes arrive as well.
    std::string plain(500000, 'a');
    plain += "end";
    auto wire = p.a.zip(plain);
    ASSERT_TRUE(wire);
    ASSERT_LT(wire->size(), 2000u);
    EXPECT_EQ(inflateAll(p.b, *wire), plain);
}

TEST(XMPPZIPCompressor, EmptyAndBrokenInput) {
    Pair p;
    // No input gives none, while broken input gives a string that is present but empty.
    EXPECT_EQ(p.b.unzip(""), std::nullopt);
    auto broken = p.b.unzip(std::string("\xff\xff\xff\xff garbage", 12));
    ASSERT_TRUE(broken);
    EXPECT_TRUE(broken->empty());
}

TEST(XMPPStreamCompression, OffMeansNoRequestAndNoDeflate) {
    auto features = Element::parse(
        "<features><compression xmlns='http://jabber.org/features/compress'><method>zlib"
        "</method></compression></features>");
    XMPPStreamCompression off(false);
    EXPECT_EQ(off.requestFor(*features), nullptr);
    EXPECT_EQ(off.compress("abc"), "abc");

    XMPPStreamCompression on(true);
    ASSERT_NE(on.requestFor(*features), nullptr);
    EXPECT_EQ(on.compressionMethod(), 0);
    EXPECT_FALSE(on.handleResponse(
        *Element::parse("<failure xmlns='http://jabber.org/protocol/compress'/>")));
    // A refusal leaves the method at 0, and the stream may ask again with a new request. Only the
    // accepted answer switches deflating on, and reset returns to passing text through.
    EXPECT_EQ(on.compressionMethod(), 0);
    ASSERT_NE(on.requestFor(*features), nullptr);
    EXPECT_TRUE(on.handleResponse(
        *Element::parse("<compressed xmlns='http://jabber.org/protocol/compress'/>")));
    EXPECT_EQ(on.compressionMethod(), 1);
    EXPECT_NE(on.compress("abcabcabc"), "abcabcabc");
    on.reset();
    EXPECT_EQ(on.compressionMethod(), 0);
    EXPECT_EQ(on.compress("abc"), "abc");
}

}  // namespace
