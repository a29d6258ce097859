/*
 * Checks the form and distinctness of many generated UUIDs.
 */
#include "platform/foundation/Uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace platform::foundation {
namespace {

TEST(Uuid, IsRandomVersionFourInUpperCase) {
    // The third group must start with 4 and the fourth with 8, 9, A or B.
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        auto u = makeUuid();
        ASSERT_TRUE(std::regex_match(u, form)) << u;
        seen.insert(u);
    }
    // The set drops duplicates, so a repeat would lower the count.
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace platform::foundation
