/*
 * Turns a group into its stored row and back. Writing packs the owner and the admin, member and
 * ban lists into one JSON object, and writes the occupant map only for groups of one style.
 * Reading falls back to empty or zero values for missing columns and damaged JSON, then attaches a
 * freshly filled internal twin to a new group. Both directions must use the same keys: "owner",
 * "admin", "member" and "outcast".
 */
#include "im/store/TLGroup+TLCategory.h"

#include <nlohmann/json.hpp>

#include "im/groups/TLGroupInternal.h"

namespace TLGroupCategory {
namespace {

using json = nlohmann::ordered_json;

constexpr int32_t kAnonymousNicknameStyle = 4;

// Anything but an array gives an empty list, and elements that are not strings are dropped:
// ["bob",7,"eve"] gives bob and eve.
std::vector<std::string> names(const json& j) {
    std::vector<std::string> list;
    if (!j.is_array()) return list;
    for (const auto& v : j)
        if (v.is_string()) list.push_back(v.get<std::string>());
    return list;
}

}  // namespace

std::optional<TLGroupRow> toManagedObject(const TLGroup& group, const std::string& account) {
    if (account.empty()) return std::nullopt;
    auto internal = group.internal();
    if (!internal) return std::nullopt;
    auto setting = internal->groupSetting();
    // A group without a setting is still stored, with the values of a default-made one.
    if (!setting) setting = std::make_shared<TLGroupStyleSetting>();
    TLGroupRow row;
    row.account = account;
    row.groupId = internal->groupId();
    row.groupSubject = internal->groupSubject();
    row.groupDescription = internal->groupDescription();
    row.maxUsers = setting->groupMaxUsersCount();
    row.groupStyle = setting->groupStyle();
    row.groupOccupantsCount = group.groupOccupantsCount();
    // Empty roles are left out, so owner ann with the single member bob gives
    // {"owner":"ann","member":["bob"]}.
    json occupants = json::object();
    if (auto owner = internal->owner(); owner && !owner->empty()) occupants["owner"] = *owner;
    if (auto v = internal->admins(); !v.empty()) occupants["admin"] = v;
    if (auto v = internal->members(); !v.empty()) occupants["member"] = v;
    if (auto v = internal->bans(); !v.empty()) occupants["outcast"] = v;
    // Invalid UTF-8 is replaced instead of making dump throw, so one bad name does not stop the
    // group from being stored.
    row.occupants = occupants.dump(-1, ' ', false, json::error_handler_t::replace);
    if (setting->groupStyle() == kAnonymousNicknameStyle) {
        row.occupantsMap = internal->occupantMap()->toJSONString();
    }
    return row;
}

std::shared_ptr<TLGroup> groupWithManagedObject(const TLGroupRow& row) {
    auto group = TLGroup::initWithGroupId(row.groupId);
    auto internal = TLGroupInternal::initWithGroupId(row.groupId, group);
    internal->setGroupSubject(row.groupSubject.value_or(""));
    internal->setGroupDescription(row.groupDescription.value_or(""));
    // With exceptions off, broken JSON gives a discarded value, which fails the is_object test
    // below and leaves the roles empty.
    json occupants = row.occupants ? json::parse(*row.occupants, nullptr, false) : json();
    if (occupants.is_object() && !occupants.empty()) {
        if (auto it = occupants.find("owner"); it != occupants.end()) {
            // Takes a plain string, as toManagedObject writes it, or the first element of an
            // array.
            if (it->is_string())
                internal->setOwner(it->get<std::string>());
            else if (it->is_array() && !it->empty() && it->front().is_string())
                internal->setOwner(it->front().get<std::string>());
        }
        if (auto it = occupants.find("admin"); it != occupants.end())
            internal->setAdmins(names(*it));
        if (auto it = occupants.find("member"); it != occupants.end())
            internal->setMembers(names(*it));
        if (auto it = occupants.find("outcast"); it != occupants.end())
            internal->setBans(names(*it));
    }
    auto setting = std::make_shared<TLGroupStyleSetting>();
    setting->setGroupMaxUsersCount(row.maxUsers.value_or(0));
    setting->setGroupStyle(static_cast<int32_t>(row.groupStyle.value_or(0)));
    internal->setGroupSetting(setting);
    // Missing text yields an empty map, not null.
    internal->setOccupantMap(TLGroupOccupantMap::occupantMapWithJSONString(row.occupantsMap));
    group->setInternal(internal);
    return group;
}

}  // namespace TLGroupCategory
