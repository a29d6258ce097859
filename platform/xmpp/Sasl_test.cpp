/*
 * Checks the SCRAM client against a known exchange with a fixed nonce, then the replies it must
 * refuse, and last the name escaping and the PLAIN layout.
 */
#include "platform/xmpp/Sasl.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::xmpp::sasl {
namespace {

// The worked example of RFC 5802.
TEST(ScramSha1Client, MatchesTheReferenceExchange) {
    // The nonce is passed in because the default one is random and would change the proof.
    ScramSha1Client c("user", "pencil", "fyko+d2lbbFgONRv9qkxdawL");
    EXPECT_EQ(c.clientFirst(), "n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL");
    std::string error;
    auto final = c.clientFinal(
        "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096", &error);
    ASSERT_TRUE(final) << error;
    EXPECT_EQ(*final,
              "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=");
    EXPECT_TRUE(c.verifyServerFinal("v=rmF9pqV8S7suAoZWja4dJRkFsKQ="));
    EXPECT_FALSE(c.verifyServerFinal("v=AAAAAAAAAAAAAAAAAAAAAAAAAAA="));
}

TEST(ScramSha1Client, RefusesAServerThatDoesNotExtendTheNonce) {
    ScramSha1Client c("user", "pencil", "abc");
    std::string error;
    // "xyz123" does not begin with "abc".
    EXPECT_FALSE(c.clientFinal("r=xyz123,s=QSXCR+Q6sek8bf92,i=4096", &error));
    // The nonce is fine here, but the salt is empty.
    EXPECT_FALSE(c.clientFinal("r=abc123,s=,i=4096", &error));
    // Zero iterations fall below the minimum of one.
    EXPECT_FALSE(c.clientFinal("r=abc123,s=QSXCR+Q6sek8bf92,i=0", &error));
    // Without a completed exchange no server signature is accepted.
    EXPECT_FALSE(c.verifyServerFinal("v=rmF9pqV8S7suAoZWja4dJRkFsKQ="));
}

TEST(Sasl, NamesAndPlainMessage) {
    EXPECT_EQ(scramName("a=b,c"), "a=3Db=2Cc");
    // The explicit length keeps the NULs; without it the string would end before its first
    // character.
    EXPECT_EQ(plainMessage("u", "p"), std::string("\0u\0p", 4));
}

}  // namespace
}  // namespace platform::xmpp::sasl
