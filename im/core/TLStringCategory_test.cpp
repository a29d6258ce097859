/*
 * Pins down the edge cases of the text helpers and of the array search, reverse and join helpers,
 * with literal inputs and expected results. The cases share no state, so they can run in any
 * order. Non-ASCII inputs sit beside ASCII ones because several helpers work on characters, not
 * bytes.
 */
#include "im/core/TLStringCategory.h"

#include <gtest/gtest.h>

#include "im/core/TLArrayCategory.h"

namespace {

using Parts = std::vector<std::string>;

TEST(TLStringCategoryTest, ChineseUserNames) {
    struct Case {
        const char* text;
        bool chinese;
    } cases[] = {
        {"", false},      {"张三", true},   {"张三a", false}, {"张3", false},
        {"alice", false}, {"张 三", false}, {"一龥", true},   {"〇", false},  // U+3007 is outside
    };
    // The text is streamed into the message so a failing row of the table can be identified.
    for (const auto& c : cases) EXPECT_EQ(tl_isChinese(c.text), c.chinese) << c.text;
    EXPECT_TRUE(tl_isNonexistence(std::nullopt));
    EXPECT_TRUE(tl_isNonexistence(std::string()));
    EXPECT_FALSE(tl_isNonexistence(std::string(" ")));
}

TEST(TLStringCategoryTest, SplittingAndTrimming) {
    EXPECT_EQ(tl_splitOnChar("a,,b", ','), (Parts{"a", "", "b"}));
    // One separator gives two parts even when both are empty, unlike the empty text below, which
    // gives none.
    EXPECT_EQ(tl_splitOnChar(",", ','), (Parts{"", ""}));
    EXPECT_EQ(tl_splitOnChar("", ','), Parts{});
    EXPECT_EQ(tl_splitOnChar("abc", ','), Parts{"abc"});
    EXPECT_EQ(tl_splitByDelimeter("a::b::", "::"), (Parts{"a", "b", ""}));
    EXPECT_EQ(tl_trim(" \t\n x y \r\n"), "x y");
    EXPECT_EQ(tl_trimLeft("\u3000 名字 "), "名字 ");
    EXPECT_TRUE(tl_isBlank(" \n\t"));
    EXPECT_FALSE(tl_isBlank(" a "));
    // Indexes count code points: 1 is 文 and 2 is a, although each Chinese character takes three
    // bytes in UTF-8.
    EXPECT_EQ(tl_substringFrom("中文abc", 1, 3), "文a");
    EXPECT_EQ(tl_substringFrom("abc", 2, 99), "c");
    EXPECT_TRUE(tl_contains("hello", "ell"));
    EXPECT_FALSE(tl_contains("hello", "ELL"));
}

struct Item : NSArraySearchableItem {
    explicit Item(std::string n) : name(std::move(n)) {}
    std::string stringValue() const override { return name; }
    std::string name;
};

TEST(TLArrayCategoryTest, SearchReverseJoin) {
    Parts names{"Alice", "bob", "ALINA", "Carol", "malik", "Émile"};
    EXPECT_EQ(searchInArray(names, "ali", 0), (Parts{"Alice", "ALINA", "malik"}));
    EXPECT_EQ(searchInArray(names, "ali", 2), (Parts{"Alice", "ALINA"}));
    // An empty search text returns the whole array, and the limit of 1 is not applied.
    EXPECT_EQ(searchInArray(names, "", 1), names);
    // Ignoring case reaches beyond ASCII here: é finds É.
    EXPECT_EQ(searchInArray(names, "émi", 0), (Parts{"Émile"}));
    EXPECT_EQ(searchInArray(std::optional<Parts>{}, "a", 0), std::nullopt);

    // The null item must be passed over, not dereferenced.
    std::vector<std::shared_ptr<Item>> items{std::make_shared<Item>("Room A"), nullptr,
                                             std::make_shared<Item>("room b"),
                                             std::make_shared<Item>("hall")};
    // A limit of -1 lets both matches through, as 0 does above.
    auto found = searchByCritera(items, "ROOM", -1);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1]->name, "room b");

    EXPECT_EQ(reversedArray(Parts{"a", "b", "c"}), (Parts{"c", "b", "a"}));
    Parts even{"a", "b", "c", "d"};
    reverse(even);
    EXPECT_EQ(even, (Parts{"d", "c", "b", "a"}));
    EXPECT_EQ(toStringWithDelimeter({"a", "b", "c"}, ", "), "a, b, c");
}

}  // namespace
