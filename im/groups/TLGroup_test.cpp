/*
 * Checks a group record, the text form of an occupant map and the group cache. The record tests
 * set values on the fixture's worker and read them back through the group, so the same group
 * object shows each change at once. The last two tests also touch state shared by the whole
 * process, a provider on TLGroupContext and the cache, and put it back before they end.
 */
#include "im/groups/TLGroup.h"

#include "im/groups/GroupTestSupport.h"
#include "im/store/TLGroup+TLCategory.h"

namespace {

using namespace grouptesting;
using GroupRecord = GroupTest;

TEST_F(GroupRecord, ValuesComeFromTheWorkerAndOnlyTheOwnerSeesTheBans) {
    EXPECT_TRUE(group->occupants().empty());
    worker->setMembers({"bob"});
    worker->setAdmins({"alice"});
    worker->setBans({"eve"});
    EXPECT_TRUE(group->occupants().empty());  // no owner yet
    // members() lists plain members before admins, whereas occupants() below puts the owner first,
    // then admins, then members.
    EXPECT_EQ(group->members(), (std::vector<std::string>{"bob", "alice"}));
    EXPECT_TRUE(group->isBlocked());
    EXPECT_FALSE(group->bans());
    worker->setOwner("zed");
    EXPECT_EQ(group->occupants(), (std::vector<std::string>{"zed", "alice", "bob"}));
    EXPECT_FALSE(group->bans());
    worker->setOwner("alice");
    EXPECT_EQ(group->bans(), std::vector<std::string>{"eve"});

    // This second object has the same id but none of the values set above, so equality rests on
    // the id.
    auto other = TLGroup::initWithGroupId(kGroupId);
    EXPECT_TRUE(*group == *other);
    EXPECT_FALSE(*group == *TLGroup::initWithGroupId("2"));
}

TEST_F(GroupRecord, PublicByStyleAndPushesByTheIgnoredList) {
    EXPECT_FALSE(group->isPublic());  // no setting at all
    // Only 0 and 1 are private. The values 5 and -1 pin down that a style outside 0..4 counts as
    // public.
    const std::pair<int32_t, bool> styles[] = {{0, false}, {1, false}, {2, true}, {3, true},
                                               {4, true},  {5, true},  {-1, true}};
    for (auto [style, isPublic] : styles) {
        worker->setGroupSetting(TLGroupStyleSetting::withStyle(style));
        EXPECT_EQ(group->isPublic(), isPublic) << style;
    }
    std::vector<std::string> ignored;
    // The lambda holds a reference to the local list, so the later push_back is seen without
    // setting the provider again. The provider must be reset before the list goes out of scope.
    TLGroupContext::setIgnoredGroupIdsProvider([&] { return ignored; });
    EXPECT_TRUE(group->isPushNotificationEnabled());
    ignored.push_back(kGroupId);
    EXPECT_FALSE(group->isPushNotificationEnabled());
    TLGroupContext::setIgnoredGroupIdsProvider(nullptr);
}

TEST_F(GroupRecord, OccupantMapsSurviveTheirTextAndSkipNamelessEntries) {
    auto map = std::make_shared<TLGroupOccupantMap>();
    EXPECT_EQ(map->toJSONString(), "[]");
    EXPECT_EQ(TLGroupOccupantMap::occupantMapWithJSONString("[]")->count(), 0u);
    map->addOccupantToMap(TLGroupOccupant::occupantWithUsername("bob", "Bobby"));
    map->addOccupantToMap(TLGroupOccupant::occupantWithUsername("carol"));  // no nickname
    // An entry with an empty username is lost by the end of the round trip, so three additions
    // give a count of 2.
    map->addOccupantToMap(TLGroupOccupant::occupantWithUsername("", "ghost"));
    auto back = TLGroupOccupantMap::occupantMapWithJSONString(map->toJSONString());
    EXPECT_EQ(back->count(), 2u);
    EXPECT_EQ(*back->occupantWithUsername("bob")->nickname, "Bobby");
    EXPECT_FALSE(back->occupantWithUsername("carol")->nickname);
    // Unusable text gives an empty map, not null: no text, invalid JSON, an object in place of the
    // array, and an entry without a username.
    for (const char* text : {"", "not json", "{}", "[{\"nickname\":\"x\"}]"}) {
        EXPECT_EQ(TLGroupOccupantMap::occupantMapWithJSONString(std::string(text))->count(), 0u)
            << text;
    }
}

// The class forms reach the shared cache; a stored row is never cached, nor does it replace a
// record that is.
TEST_F(GroupRecord, TheCacheHoldsBuiltRecordsOnlyAndItsClassFormsUseTheSharedOne) {
    // Records left by an earlier test would spoil the lookups below.
    TLGroupCache::clearCache();
    TLGroupCache::addGroupToCache(group);
    EXPECT_EQ(TLGroupCache::sharedInstance().group(kGroupId), group);
    EXPECT_EQ(TLGroupCache::groupWithGroupId(kGroupId), group);

    TLGroupRow row;
    row.account = "alice";
    row.groupId = "2";
    // The row for "2" leaves no entry. The row for kGroupId is then tried through both the class
    // and the instance form, and the pointer comparison proves that the same object stays cached.
    TLGroupCache::addManagedObjectToCache(row);
    EXPECT_EQ(TLGroupCache::groupWithGroupId("2"), nullptr);
    row.groupId = kGroupId;
    TLGroupCache::addManagedObjectToCache(row);
    TLGroupCache::sharedInstance().addManagedObject(row);
    EXPECT_EQ(TLGroupCache::groupWithGroupId(kGroupId), group);

    TLGroupCache::clearCache();
    EXPECT_EQ(TLGroupCache::sharedInstance().group(kGroupId), nullptr);
}

}  // namespace
