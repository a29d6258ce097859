/*
 * Converts occupant lists to and from JSON, answers questions about a group from its worker, and
 * keeps group records by id. The record's getters check for a worker first and fall back to a
 * fixed answer, so a record that has none yet can still be asked. Combined lists and the answers
 * that depend on the logged-in user are put together here from several worker calls. The occupant
 * map and the cache each guard their container with a mutex and return copies of it, though the
 * copied pointers still lead to the same shared objects.
 */
#include "im/groups/TLGroup.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "im/groups/TLGroupContext.h"
#include "im/groups/TLGroupInternal.h"

using json = nlohmann::ordered_json;

// --- occupants ----------------------------------------------------------------------------------

std::shared_ptr<TLGroupOccupant> TLGroupOccupant::occupantWithUsername(
    const std::string& username, std::optional<std::string> nickname) {
    auto o = std::make_shared<TLGroupOccupant>();
    o->username = username;
    o->nickname = std::move(nickname);
    return o;
}

std::shared_ptr<TLGroupOccupantMap> TLGroupOccupantMap::occupantMapWithJSONString(
    const std::optional<std::string>& text) {
    auto map = std::make_shared<TLGroupOccupantMap>();
    if (!text || text->empty()) return map;
    // With exceptions turned off, unreadable text such as "[{" yields a discarded value, which is
    // not an array, so the next check returns the empty map.
    json array = json::parse(*text, nullptr, false);
    if (!array.is_array()) return map;
    for (const auto& item : array) {
        // A bad entry is passed over without losing the rest:
        // [{"username":"u1"},7,{"nickname":"n"}] gives one occupant, u1.
        if (!item.is_object()) continue;
        auto name = item.find("username");
        if (name == item.end() || !name->is_string()) continue;
        auto nick = item.find("nickname");
        // A nickname that is not a string counts as none. Adding through addOccupantToMap also
        // drops empty user names and lets the later of two equal names win.
        map->addOccupantToMap(TLGroupOccupant::occupantWithUsername(
            name->get<std::string>(), nick != item.end() && nick->is_string()
                                          ? std::optional<std::string>(nick->get<std::string>())
                                          : std::nullopt));
    }
    return map;
}

std::string TLGroupOccupantMap::toJSONString() const {
    json array = json::array();
    std::lock_guard l(mutex_);
    for (const auto& [name, o] : map_) {
        json item = json::object();
        item["username"] = name;
        if (o->nickname) item["nickname"] = *o->nickname;
        array.push_back(std::move(item));
    }
    // Writes one compact line, "[]" for an empty map. The replace handler substitutes invalid
    // UTF-8 in a name; the default handler would throw.
    return array.dump(-1, ' ', false, json::error_handler_t::replace);
}

void TLGroupOccupantMap::addOccupantToMap(const std::shared_ptr<TLGroupOccupant>& occupant) {
    if (!occupant || occupant->username.empty()) return;
    std::lock_guard l(mutex_);
    map_[occupant->username] = occupant;
}

std::shared_ptr<TLGroupOccupant> TLGroupOccupantMap::occupantWithUsername(
    const std::string& username) const {
    std::lock_guard l(mutex_);
    auto it = map_.find(username);
    return it == map_.end() ? nullptr : it->second;
}

void TLGroupOccupantMap::removeAllObjects() {
    std::lock_guard l(mutex_);
    map_.clear();
}

std::map<std::string, std::shared_ptr<TLGroupOccupant>> TLGroupOccupantMap::occupantMap() const {
    std::lock_guard l(mutex_);
    // Copied while the lock is held, so the caller can walk the result without it and does not see
    // later additions or removals.
    return map_;
}

size_t TLGroupOccupantMap::count() const {
    std::lock_guard l(mutex_);
    return map_.size();
}

// --- the record ---------------------------------------------------------------------------------

std::shared_ptr<TLGroup> TLGroup::initWithGroupId(const std::string& groupId) {
    // The record has to exist before its worker, because the worker's factory takes it as an
    // argument.
    auto group = std::make_shared<TLGroup>();
    group->internal_ = TLGroupInternal::initWithGroupId(groupId, group);
    return group;
}

std::string TLGroup::groupId() const {
    return internal_ ? internal_->groupId() : std::string();
}
std::string TLGroup::groupSubject() const {
    return internal_ ? internal_->groupSubject() : std::string();
}
std::string TLGroup::groupDescription() const {
    return internal_ ? internal_->groupDescription() : std::string();
}
int64_t TLGroup::groupOccupantsCount() const {
    return internal_ ? internal_->groupOccupantsCount() : 0;
}
int64_t TLGroup::groupOnlineOccupantsCount() const {
    return internal_ ? internal_->groupOnlineOccupantsCount() : 0;
}
std::optional<std::string> TLGroup::owner() const {
    return internal_ ? internal_->owner() : std::nullopt;
}

// The order differs from occupants(): with owner a, admin c and member b, this gives b, c while
// occupants() gives a, c, b. The owner is not added here.
std::vector<std::string> TLGroup::members() const {
    std::vector<std::string> out;
    if (!internal_) return out;
    auto members = internal_->members();
    auto admins = internal_->admins();
    out.insert(out.end(), members.begin(), members.end());
    out.insert(out.end(), admins.begin(), admins.end());
    return out;
}

std::vector<std::string> TLGroup::occupants() const {
    std::vector<std::string> out;
    auto o = owner();
    // Also covers a record without a worker, since owner() is none then; that is why internal_ can
    // be used below without another check.
    if (!o) return out;
    out.push_back(*o);
    auto admins = internal_->admins();
    auto members = internal_->members();
    out.insert(out.end(), admins.begin(), admins.end());
    out.insert(out.end(), members.begin(), members.end());
    return out;
}

std::optional<std::vector<std::string>> TLGroup::bans() const {
    if (!internal_) return std::nullopt;
    auto me = TLGroupContext::loginUsername();
    auto o = internal_->owner();
    // An empty owner is turned away before the comparison, so it cannot match an empty login name.
    // None means the caller may not see the bans; a list with nobody in it is a different answer.
    if (!o || o->empty() || *o != me) return std::nullopt;
    return internal_->bans();
}

bool TLGroup::isPublic() const {
    auto setting = groupSetting();
    // Without a setting the group reads as not public. The pointer is fetched once, so both
    // comparisons below look at the same setting object.
    if (!setting) return false;
    return setting->groupStyle() != TLGroupStyleOwnerInvitesOnly &&
           setting->groupStyle() != TLGroupStyleMembersMayInvite;
}

std::shared_ptr<TLGroupStyleSetting> TLGroup::groupSetting() const {
    return internal_ ? internal_->groupSetting() : nullptr;
}

bool TLGroup::isPushNotificationEnabled() const {
    // Unlike the other yes-or-no answers here, this one is true without a worker: notifications
    // count as on until a worker says otherwise.
    return internal_ ? internal_->isPushNotificationEnabled() : true;
}

bool TLGroup::isBlocked() const {
    if (!internal_) return false;
    auto me = TLGroupContext::loginUsername();
    auto admins = internal_->admins();
    // Being on the admin list is the mark of having blocked the group: with admins a and b, the
    // answer is true for a logged-in b and false for c.
    return std::find(admins.begin(), admins.end(), me) != admins.end();
}

std::shared_ptr<TLGroupOccupant> TLGroup::occupantWithUsername(const std::string& username) const {
    return internal_ ? internal_->occupantWithUsername(username) : nullptr;
}

// --- cache --------------------------------------------------------------------------------------

TLGroupCache& TLGroupCache::sharedInstance() {
    // Built on first use; the language guarantees a single initialization even when several
    // threads arrive together.
    static TLGroupCache cache;
    return cache;
}

void TLGroupCache::addGroup(const TLGroupPtr& group) {
    if (!group) return;
    std::lock_guard l(mutex_);
    // The id is read once, when the record is added, and a later record with the same id replaces
    // the earlier one. Records without a worker all have the empty id and so share one entry.
    groupCache_[group->groupId()] = group;
}

TLGroupPtr TLGroupCache::group(const std::string& groupId) const {
    std::lock_guard l(mutex_);
    auto it = groupCache_.find(groupId);
    return it == groupCache_.end() ? nullptr : it->second;
}

std::map<std::string, TLGroupPtr> TLGroupCache::groupCache() const {
    std::lock_guard l(mutex_);
    return groupCache_;
}

void TLGroupCache::clear() {
    std::lock_guard l(mutex_);
    // Drops only the cache's own references; a record that someone else still holds lives on.
    groupCache_.clear();
}
