/*
 * Checks address parsing against a table of accepted inputs and a list of refused ones, then
 * comparison and the forms derived from an address.
 */
#include "platform/xmpp/Jid.h"

#include <gtest/gtest.h>

namespace platform::xmpp {
namespace {

TEST(Jid, ParsesPartsAndForms) {
    // The expected values show the normalization: user and domain are folded to lower case, the
    // resource keeps its case, and a trailing dot on the domain disappears.
    struct Case {
        const char* in;
        const char* user;
        const char* domain;
        const char* resource;
        const char* bare;
        const char* full;
    } cases[] = {
        {"alice@example.com/phone", "alice", "example.com", "phone", "alice@example.com",
         "alice@example.com/phone"},
        {"example.com", "", "example.com", "", "example.com", "example.com"},
        {"example.com/res", "", "example.com", "res", "example.com", "example.com/res"},
        {"Alice@EXAMPLE.com/Phone", "alice", "example.com", "Phone", "alice@example.com",
         "alice@example.com/Phone"},
        {"room@conf.example.com/nick/with/slash", "room", "conf.example.com", "nick/with/slash",
         "room@conf.example.com", "room@conf.example.com/nick/with/slash"},
        {"k_app_user@example.com.", "k_app_user", "example.com", "", "k_app_user@example.com",
         "k_app_user@example.com"},
    };
    for (const auto& c : cases) {
        auto j = Jid::parse(c.in);
        // Stops the test here, since the checks below dereference the result.
        ASSERT_TRUE(j) << c.in;
        EXPECT_EQ(j->user(), c.user) << c.in;
        EXPECT_EQ(j->domain(), c.domain) << c.in;
        EXPECT_EQ(j->resource(), c.resource) << c.in;
        EXPECT_EQ(j->bare(), c.bare) << c.in;
        EXPECT_EQ(j->full(), c.full) << c.in;
    }
}

TEST(Jid, RefusesInvalidAddresses) {
    // A separator with nothing beside it is refused, although user and resource may be left out
    // together with their separators.
    for (const char* in : {"", "@example.com", "a@", "a@b/", "a b@example.com", "a\"b@x",
                           "a@b@c", "/res"}) {
        EXPECT_FALSE(Jid::parse(in)) << in;
    }
    // 1100 bytes exceed the limit of 1023 for one part.
    EXPECT_FALSE(Jid::parse(std::string(1100, 'a') + "@example.com"));
}

TEST(Jid, BareComparisonAndResources) {
    auto a = *Jid::parse("a@x/1");
    auto b = *Jid::parse("A@X/2");
    // "A@X" folds to "a@x", so the bare forms match while the resources 1 and 2 still differ.
    EXPECT_TRUE(a.equalsBare(b));
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a.isFull());
    EXPECT_TRUE(a.bareJid().isBare());
    EXPECT_EQ(a.withResource("r")->full(), "a@x/r");
    EXPECT_TRUE(Jid::parse("x")->isServer());
}

}  // namespace
}  // namespace platform::xmpp
