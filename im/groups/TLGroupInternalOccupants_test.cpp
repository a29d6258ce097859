// The worker's several-user affiliation change, the member entries handed to it, and the room's
// joined flag set through it.
#include "im/groups/GroupTestSupport.h"
#include "im/groups/TLGroupInternal.h"

namespace {

using namespace grouptesting;
using Names = std::vector<std::string>;

// The parse result is dereferenced without a test, so user has to be a name that forms a valid
// address. Leaving out nick gives an entry with no nickname at all, which is not the same as an
// empty one.
XMPPRoomOccupantTalvane entry(const std::string& user, const std::string& affiliation,
                              std::optional<std::string> nick = std::nullopt) {
    return {*Jid::parse(address(user)), affiliation, std::move(nick)};
}

TEST_F(GroupTest, SeveralUsersChangeAffiliationInOneRequest) {
    // The call blocks until the room answers, so it runs beside the test, which plays the room.
    auto f = start([&] {
        TLErrorPtr e;
        bool ok = worker->changeAffiliation(TLGroupAffiliationAdmin, Names{"bob", "", "carol"}, &e);
        EXPECT_EQ(ok, e == nullptr);
        return e;
    });
    ASSERT_TRUE(sentAtLeast(1));
    auto items = lastSent()->child("query", mucns::kAdmin)->children("item");
    ASSERT_EQ(items.size(), 2u);  // the empty name gives no address
    EXPECT_EQ(items[0]->attributeOr("jid"), address("bob"));
    EXPECT_EQ(items[1]->attributeOr("jid"), address("carol"));
    for (const auto& item : items) EXPECT_EQ(item->attributeOr("affiliation"), "admin");
    answer();
    EXPECT_FALSE(f.get());

    // Without clearing, sentAtLeast(1) would be satisfied by the first request and the answer
    // could go out too early.
    sent->clear();
    auto g = start([&] {
        TLErrorPtr e;
        worker->changeAffiliation(TLGroupAffiliationMember, Names{"bob", "carol"}, &e);
        return e;
    });
    ASSERT_TRUE(sentAtLeast(1));
    // For an affiliation change 405 is reported as it came; it is not translated as it is for
    // blocking.
    answer({}, 405);
    auto refused = g.get();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->errorCode(), 405u);

    sent->clear();
    TLErrorPtr e;
    // Called directly, without start: with no usable name left it fails with 1026 before sending,
    // so there is no answer to wait for.
    EXPECT_FALSE(worker->changeAffiliation(TLGroupAffiliationMember, Names{"", ""}, &e));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->errorCode(), 1026u);
    EXPECT_EQ(sent->count(), 0u);
}

TEST_F(GroupTest, InjectedMemberEntriesBecomeTheListsAndNicknames) {
    // Values set beforehand, to show that injected entries replace the lists and are not merged
    // into them: zed and mallory must be gone afterwards.
    worker->setOwner("zed");
    worker->setBans({"mallory"});
    worker->injectOccupants({entry("alice", "owner", "Al"), entry("bob", "member", "B"),
                             entry("carol", "admin"), entry("dave", "outcast")});
    EXPECT_EQ(group->owner(), "alice");
    EXPECT_EQ(worker->members(), std::vector<std::string>{"bob"});
    EXPECT_EQ(worker->admins(), std::vector<std::string>{"carol"});
    EXPECT_EQ(worker->bans(), std::vector<std::string>{"dave"});
    EXPECT_EQ(group->occupantWithUsername("alice")->nickname, "Al");
    EXPECT_EQ(group->occupantWithUsername("bob")->nickname, "B");
    EXPECT_FALSE(group->occupantWithUsername("zed"));
    // The room keeps the outcast too, so the count is four although dave is no member of the
    // group.
    EXPECT_EQ(worker->xmppRoom()->allMembers().size(), 4u);
}

TEST_F(GroupTest, TheJoinedFlagSetThroughTheWorkerIsTheRooms) {
    worker->setIsJoined(true);
    EXPECT_TRUE(worker->isJoined());
    EXPECT_TRUE(worker->xmppRoom()->isJoined());
    // Joined already: a join sends nothing.
    EXPECT_FALSE(worker->joinWithNick(std::nullopt));
    EXPECT_EQ(sent->count(), 0u);
    worker->setIsJoined(false);
    EXPECT_FALSE(worker->isJoined());
}

}  // namespace
