/*
 * Checks the encoder against both decoders on byte strings of growing length, then the decoders
 * against each other on a table of sound and damaged texts.
 */
#include "platform/foundation/Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::foundation::base64 {
namespace {

TEST(Base64, RoundTripsEveryLengthAndLineWidth) {
    std::string bytes;
    for (int i = 0; i < 40; ++i) {
        // Width 4 breaks after each unpadded group, while 76 exceeds the longest text here (39
        // bytes, 52 characters).
        for (unsigned width : {0u, 4u, 8u, 76u}) {
            auto text = encode(bytes, width);
            EXPECT_EQ(decode(text), bytes) << i << " w=" << width;
            EXPECT_EQ(decodeLenient(text), bytes) << i << " w=" << width;
        }
        bytes += static_cast<char>(i * 37 + 250);  // all byte values, zero and 0xFF included
    }
}

TEST(Base64, StrictAndLenientDecodingDisagreeOnlyOnBrokenText) {
    struct Case {
        const char* text;
        std::optional<std::string> strict;
        std::string lenient;
    } cases[] = {
        {"YWJj", "abc", "abc"},
        {"YW Jj\r\nZG\tVm", "abcdef", "abcdef"},
        {"YWI", std::nullopt, "ab"},     // padding missing
        {"YW!j", std::nullopt, "ah"},    // a stray character is skipped
        {"Y", std::nullopt, ""},         // one left-over character
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.text), c.strict) << c.text;
        EXPECT_EQ(decodeLenient(c.text), c.lenient) << c.text;
    }
}

}  // namespace
}  // namespace platform::foundation::base64
