/*
 * Checks that formatting keeps long texts whole and that JSON output survives broken UTF-8.
 */
#include "platform/foundation/Text.h"

#include <gtest/gtest.h>

namespace {

using platform::foundation::formatText;
using platform::foundation::jsonText;

TEST(Text, FormattedTextsKeepLongNamesWhole) {
    std::string name;
    for (int i = 0; i < 400; ++i) name += "南山";  // 2,400 bytes
    const std::string text = formatText("%s%s  %d室%d厅", name.c_str(), "蛇口", 3, 2);
    EXPECT_EQ(text, name + "蛇口  3室2厅");
    EXPECT_EQ(formatText("%s", ""), "");
    EXPECT_EQ(formatText("%lld", 9223372036854775807LL), "9223372036854775807");
}

TEST(Text, JsonTextOfBrokenUtf8NeverThrows) {
    // "南" cut after its first two bytes.
    const nlohmann::ordered_json card = {{"describe", std::string("\xe5\x8d")}, {"n", 1}};
    // Shows that the plain dump does throw on this value, so the next check proves the
    // replacement.
    EXPECT_THROW((void)card.dump(), nlohmann::json::type_error);
    // Both stray bytes together become one U+FFFD, the three bytes EF BF BD.
    EXPECT_EQ(jsonText(card), "{\"describe\":\"\xef\xbf\xbd\",\"n\":1}");
    EXPECT_EQ(jsonText(nlohmann::json{{"a", "b"}}, 1), "{\n \"a\": \"b\"\n}");
}

}  // namespace
