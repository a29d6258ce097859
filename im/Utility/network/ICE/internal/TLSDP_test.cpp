/*
 * Pins down how ICE candidates and whole descriptions are read from text lines and from XML
 * elements, and how they are written back. Inputs are literals held in memory, so no network or
 * engine takes part. Tables of rows drive the line cases, while the element cases compare the
 * written XML exactly. The refusal tests expect a null result together with an error object, and
 * the accepting ones separate a field that is absent from one that is present but empty.
 */
#include "im/Utility/network/ICE/internal/TLSDP.h"

#include <gtest/gtest.h>

#include "im/core/TLErrorCodes.h"

namespace {

using platform::xmpp::Element;

// One row of expected values, in the order in which a candidate line gives its six leading fields,
// followed by the keyed ones. A null pointer in any place means the field must be absent.
struct Fields {
    const char* foundation;
    const char* component;
    const char* protocol;
    const char* priority;
    const char* ip;
    const char* port;
    const char* type;
    const char* raddr;  // nullptr: none
    const char* rport;
    const char* generation;
};

// The label, which is the input line, is attached to each expectation so that a failure inside a
// table loop names its row.
void expectFields(const TLCandidate& c, const Fields& f, const std::string& label) {
    // Turns a null pointer into nullopt, so an absent field is not mistaken for an empty string.
    auto opt = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    EXPECT_EQ(c.foundation, opt(f.foundation)) << label;
    EXPECT_EQ(c.component, opt(f.component)) << label;
    EXPECT_EQ(c.protocol, opt(f.protocol)) << label;
    EXPECT_EQ(c.priority, opt(f.priority)) << label;
    EXPECT_EQ(c.ip, opt(f.ip)) << label;
    EXPECT_EQ(c.port, opt(f.port)) << label;
    EXPECT_EQ(c.type, opt(f.type)) << label;
    EXPECT_EQ(c.raddr, opt(f.raddr)) << label;
    EXPECT_EQ(c.rport, opt(f.rport)) << label;
    EXPECT_EQ(c.generation, opt(f.generation)) << label;
}

TEST(TLCandidateLines, ReadInAnyKeyOrderAndCase) {
    struct Case {
        const char* line;
        Fields fields;
    };
    const Case cases[] = {
        {"a=candidate:1 1 udp 2130706431 192.168.1.4 40000 typ host generation 0",
         {"1", "1", "udp", "2130706431", "192.168.1.4", "40000", "host", nullptr, nullptr, "0"}},
        {"a=candidate:Sc0a8 1 UDP 1694498815 203.0.113.9 51000 raddr 192.168.1.4 rport 40000 typ "
         "srflx generation 0",
         {"sc0a8", "1", "udp", "1694498815", "203.0.113.9", "51000", "srflx", "192.168.1.4",
          "40000", "0"}},
        {"a=candidate:Sc0a8 1 UDP 1694498815 203.0.113.9 51000 TYP SRFLX RADDR 192.168.1.4 RPORT "
         "40000",
         {"sc0a8", "1", "udp", "1694498815", "203.0.113.9", "51000", "srflx", "192.168.1.4",
          "40000", nullptr}},
        // An unknown key is stepped over alone; a trailing key is dropped.
        {"a=candidate:2 1 udp 5 10.0.0.1 9 network-id 3 typ relay generation",
         {"2", "1", "udp", "5", "10.0.0.1", "9", "relay", nullptr, nullptr, nullptr}},
        // Without the prefix there is no foundation; doubled spaces leave a piece empty.
        {"candidate:7 1  udp 5 10.0.0.1 9 typ host",
         {nullptr, "1", nullptr, "udp", "5", "10.0.0.1", "host", nullptr, nullptr, nullptr}},
    };
    for (const auto& c : cases) {
        TLErrorPtr error;
        auto candidate = TLCandidate::initWithString(c.line, &error);
        // Stops the test here on null, since the next step dereferences the candidate.
        ASSERT_NE(candidate, nullptr) << c.line;
        expectFields(*candidate, c.fields, c.line);
        // The network value does not come from the line: even the row carrying network-id 3 gives
        // 1.
        EXPECT_EQ(candidate->network, "1");
        EXPECT_EQ(error, nullptr);
    }
}

TEST(TLCandidateLines, MalformedLinesAreRefused) {
    // The last line is built with an explicit length of 42 because it holds a NUL after 10.0.
    // Without the length the string would end there at 26 characters and be refused for its
    // missing port instead of for the NUL.
    const std::string lines[] = {"", "a=candidate:1 1 udp 5 10.0.0.1",
                                 "a=candidate:1 1 udp 5 10.0.0.1 " + std::string(1100, '9'),
                                 // A field the element form would refuse.
                                 "a=candidate:" + std::string(256, 'f') + " 1 udp 5 10.0.0.1 9",
                                 "a=candidate:1 1 udp 5 10.0.0.1 9 typ " + std::string(256, 'h'),
                                 std::string("a=candidate:1 1 udp 5 10.0\0.0.1 9 typ host", 42)};
    for (const auto& line : lines) {
        TLErrorPtr error;
        EXPECT_EQ(TLCandidate::initWithString(line, &error), nullptr) << line;
        ASSERT_NE(error, nullptr) << line;
        EXPECT_EQ(error->errorCode(), TLErrorCode::kInvalidParameter);
    }
}

TEST(TLCandidateLines, WrittenAsLineAndElement) {
    auto c = TLCandidate::initWithString(
        "a=candidate:3 1 udp 16777215 198.51.100.7 50000 raddr 192.0.2.10 rport 40001 typ relay "
        "generation 0");
    ASSERT_TRUE(c);
    // The related address, its port and the generation were read but are not written to the line;
    // the element below does carry them.
    EXPECT_EQ(c->toString(), "a=candidate:3 1 udp 16777215 198.51.100.7 50000 typ relay");
    // A line has no id of its own, so the test sets one for the element form to show.
    c->cand_id = "0";
    EXPECT_EQ(c->toElement()->compactString(),
              "<candidate component=\"1\" foundation=\"3\" generation=\"0\" id=\"0\" "
              "ip=\"198.51.100.7\" network=\"1\" port=\"50000\" priority=\"16777215\" "
              "protocol=\"udp\" rel-addr=\"192.0.2.10\" rel-port=\"40001\" type=\"relay\"/>");
    // An empty related address counts like a missing one: the attribute is left out, not written
    // empty.
    c->raddr = "";
    c->rport.reset();
    EXPECT_EQ(c->toElement()->attribute("rel-addr"), std::nullopt);

    // From an element: nothing is lower-cased, and the line says nothing of the related address.
    auto node = Element::parse(
        "<candidate component='1' foundation='F' ip='192.0.2.1' port='5' priority='9' "
        "protocol='UDP' type='srflx' rel-addr='10.0.0.1' rel-port='7' id='c9' network='0'/>");
    auto read = TLCandidate::initWithCandidateNode(node);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->protocol, "UDP");
    EXPECT_EQ(read->cand_id, "c9");
    EXPECT_EQ(read->toString(), "a=candidate:F 1 UDP 9 192.0.2.1 5 typ srflx");
    // A null node gives a candidate with its default fields, not a null result.
    EXPECT_EQ(*TLCandidate::initWithCandidateNode(nullptr), TLCandidate{});
}

TEST(TLSDPRead, LinesGiveTheDescriptionAndCountTheCandidates) {
    // Covers a trailing carriage return that must be dropped, a password that contains colons and
    // so must be split at the first one only, and a repeated ufrag of which the last wins.
    auto sdp = TLSDP::initWithSDPArray({"v=0", "o=- 3414953978 3414953978 IN IP4 localhost",
                                        "s=ice", "t=0 0\r", "a=ice-ufrag:ab12", "a=ice-pwd:pw:with:colons",
                                        "m=audio 40000 RTP/AVP 0", "c=IN IP4 192.0.2.10",
                                        "a=candidate:1 1 udp 9 192.0.2.10 40000 typ host",
                                        "a=rtcp:40001 IN IP4 192.0.2.10",
                                        "a=candidate:2 1 udp 8 192.0.2.11 40002 typ host",
                                        "a=candidate:3 1 udp 7 192.0.2.12 40004 typ host",
                                        // Too short to be a candidate: left out, alone.
                                        "a=candidate:4 1 udp 6 192.0.2.13",
                                        "a=candidate:",
                                        "a=ice-ufrag:later"});
    ASSERT_TRUE(sdp);
    EXPECT_EQ(sdp->ufrag, "later");
    EXPECT_EQ(sdp->pwd, "pw:with:colons");
    EXPECT_EQ(sdp->v, "0");
    EXPECT_EQ(sdp->o, "- 3414953978 3414953978 IN IP4 localhost");
    EXPECT_EQ(sdp->s, "ice");
    EXPECT_EQ(sdp->t, "0 0");
    EXPECT_EQ(sdp->m, "audio 40000 RTP/AVP 0");
    EXPECT_EQ(sdp->c, "IN IP4 192.0.2.10");
    ASSERT_EQ(sdp->candidates->size(), 3u);
    // Ids number the accepted candidates from 0. The rtcp line between the first and second uses
    // up no number, so they run 0, 1, 2.
    for (int i = 0; i < 3; ++i) EXPECT_EQ((*sdp->candidates)[i]->cand_id, std::to_string(i));
    auto empty = TLSDP::initWithSDPArray({});
    // No lines still give a list of candidates, an empty one, unlike a null transport node, which
    // leaves the list itself absent.
    ASSERT_TRUE(empty && empty->candidates);
    EXPECT_TRUE(empty->candidates->empty());
}

TEST(TLSDPRead, InputBeyondTheBoundsIsRefused) {
    std::vector<std::string> many(TLSDP::kMaxLines + 1, "a=rtcp:1 IN IP4 10.0.0.1");
    std::vector<std::string> candidates;
    // The inclusive bound makes 33 candidates, one over the limit of 32 yet well under the 64
    // lines allowed, so it is the candidate limit that refuses them.
    for (size_t i = 0; i <= TLSDP::kMaxCandidates; ++i)
        candidates.push_back("a=candidate:1 1 udp 9 10.0.0.1 " + std::to_string(i) + " typ host");
    // The other rows break one rule each: 65 lines, a 300 character password against a limit of
    // 255, an overlong line, and a control character in the ufrag. The hex escape there takes all
    // three digits, making the single character 0x1F.
    const std::vector<std::vector<std::string>> cases = {
        many,
        candidates,
        {"a=ice-pwd:" + std::string(300, 'p')},
        {"s=" + std::string(1100, 's')},
        {"a=ice-ufrag:u\x01f"},
    };
    for (const auto& lines : cases) {
        TLErrorPtr error;
        EXPECT_EQ(TLSDP::initWithSDPArray(lines, &error), nullptr);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->errorCode(), TLErrorCode::kInvalidParameter);
    }
    std::string transport = "<transport xmlns='urn:xmpp:jingle:transports:ice-udp:1' pwd='p'>";
    // Again 33 candidates, this time as elements.
    for (size_t i = 0; i <= TLSDP::kMaxCandidates; ++i) transport += "<candidate ip='10.0.0.1'/>";
    TLErrorPtr error;
    EXPECT_EQ(TLSDP::initWithTransportNode(Element::parse(transport + "</transport>"), &error),
              nullptr);
    EXPECT_NE(error, nullptr);
}

TEST(TLSDPRead, TransportElementsBothWays) {
    auto node = Element::parse(
        "<transport xmlns='urn:xmpp:jingle:transports:ice-udp:1' pwd='secretpw' ufrag='uf'>"
        "<candidate id='k1' ip='192.0.2.1' port='1'/><other/><candidate id='k2' ip='192.0.2.2'/>"
        "</transport>");
    auto sdp = TLSDP::initWithTransportNode(node);
    ASSERT_TRUE(sdp);
    EXPECT_EQ(sdp->ufrag, "uf");
    EXPECT_EQ(sdp->pwd, "secretpw");
    ASSERT_EQ(sdp->candidates->size(), 2u);
    EXPECT_EQ((*sdp->candidates)[1]->cand_id, "k2");
    // The transport element has no place for the SDP header values, so they stay absent.
    EXPECT_FALSE(sdp->v);
    auto out = sdp->toElement();
    EXPECT_EQ(out->xmlns(), kIceUdpNamespace);
    EXPECT_EQ(out->attributes(),
              (std::vector<std::pair<std::string, std::string>>{{"pwd", "secretpw"}, {"ufrag", "uf"}}));
    EXPECT_EQ(out->children("candidate").size(), 2u);

    auto none = TLSDP::initWithTransportNode(nullptr);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->ufrag || none->pwd || none->candidates || none->m);
    // An element without candidates gives an empty list; only a missing element leaves it absent.
    auto bare = TLSDP::initWithTransportNode(
        Element::parse("<transport xmlns='urn:xmpp:jingle:transports:ice-udp:1'/>"));
    ASSERT_TRUE(bare && bare->candidates);
    EXPECT_TRUE(bare->candidates->empty());
    // A password that is not given leaves out the attribute altogether.
    EXPECT_EQ(XMPPElementXEP176::jingleContentTransportWithPwd(std::nullopt, "u")->compactString(),
              "<transport xmlns=\"urn:xmpp:jingle:transports:ice-udp:1\" ufrag=\"u\"/>");
}

}  // namespace
