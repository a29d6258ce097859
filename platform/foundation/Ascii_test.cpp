#include "platform/foundation/Ascii.h"

#include <gtest/gtest.h>

namespace platform::foundation {
namespace {

TEST(AsciiTest, OnlyAsciiLettersChange) {
    EXPECT_EQ(asciiLower("Pelor#Ducat_FCWTL13800"), "pelor#ducat_fcwtl13800");
    // UTF-8 bytes (and anything outside A to Z) stay as they are.
    EXPECT_EQ(asciiLower("Ä王Z[@]"), "Ä王z[@]");
    EXPECT_EQ(asciiLower(""), "");
}

}  // namespace
}  // namespace platform::foundation
