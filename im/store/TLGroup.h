/*
 * Holds a group's data in memory as two linked objects. The outer group owns the internal twin and
 * forwards its getters to it, while the twin holds the actual fields and points back weakly.
 * Changes are made through the twin's setters, so they show at once in the group. Replacing the
 * twin with setInternal swaps all of that data in one step.
 */
#pragma once
// The group record as the store keeps it: the public record over its internal twin, the style
// setting and the occupant map. The group worker's behaviour lives with the groups code.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "im/groups/TLGroupStyleSetting.h"

// Declared ahead because the twin below refers to the group only through smart pointers.
class TLGroup;


class TLGroupOccupant {
  public:
    // The key within the map: setOccupant looks entries up by it, so renaming one in place could
    // lead to a duplicate.
    std::string username;
    // None is distinct from empty: only a present nickname is written to the JSON.
    std::optional<std::string> nickname;
};

class TLGroupOccupantMap {
  public:
    // From a JSON array of {"username", "nickname"} objects; an empty map for missing or
    // unreadable text.
    static std::shared_ptr<TLGroupOccupantMap> occupantMapWithJSONString(
        const std::optional<std::string>& text);
    // The JSON array text of the occupants, in insertion order.
    std::string toJSONString() const;

    // Null when the name is unknown; the comparison is exact, so case matters.
    std::shared_ptr<TLGroupOccupant> occupantWithUsername(const std::string& username) const;
    // Replaces the occupant with the same user name, or appends.
    void setOccupant(const std::string& username, const std::optional<std::string>& nickname);
    // Gives read access to the vector itself, but its pointers still allow changing the occupants.
    const std::vector<std::shared_ptr<TLGroupOccupant>>& occupants() const { return occupants_; }

  private:
    // A vector keeps insertion order at the cost of a scan per lookup, so filling it through
    // setOccupant takes a number of comparisons that grows with the square of the occupants.
    std::vector<std::shared_ptr<TLGroupOccupant>> occupants_;
};

class TLGroupInternal {
  public:
    TLGroupInternal(std::string groupId, const std::shared_ptr<TLGroup>& group);
    static std::shared_ptr<TLGroupInternal> initWithGroupId(const std::string& groupId,
                                                            const std::shared_ptr<TLGroup>& group) {
        return std::make_shared<TLGroupInternal>(groupId, group);
    }

    const std::string& groupId() const { return groupId_; }
    // Null once the outer group has been destroyed.
    std::shared_ptr<TLGroup> group() const { return group_.lock(); }
    const std::string& groupSubject() const { return groupSubject_; }
    void setGroupSubject(const std::string& v) { groupSubject_ = v; }
    const std::string& groupDescription() const { return groupDescription_; }
    void setGroupDescription(const std::string& v) { groupDescription_ = v; }
    const std::string& owner() const { return owner_; }
    void setOwner(const std::string& v) { owner_ = v; }
    const std::vector<std::string>& admins() const { return admins_; }
    void setAdmins(const std::vector<std::string>& v) { admins_ = v; }
    const std::vector<std::string>& members() const { return members_; }
    void setMembers(const std::vector<std::string>& v) { members_ = v; }
    const std::vector<std::string>& bans() const { return bans_; }
    void setBans(const std::vector<std::string>& v) { bans_ = v; }
    // None when the group has no setting yet.
    const std::shared_ptr<TLGroupStyleSetting>& groupSetting() const { return groupSetting_; }
    void setGroupSetting(const std::shared_ptr<TLGroupStyleSetting>& v) { groupSetting_ = v; }
    // Null until setOccupantMap is called.
    const std::shared_ptr<TLGroupOccupantMap>& occupantMap() const { return occupantMap_; }
    void setOccupantMap(const std::shared_ptr<TLGroupOccupantMap>& v) { occupantMap_ = v; }
    // A count held on its own, not derived from the lists: setMembers does not change it.
    int64_t groupOccupantsCount() const { return groupOccupantsCount_; }
    void setGroupOccupantsCount(int64_t v) { groupOccupantsCount_ = v; }

  private:
    std::string groupId_;
    // Weak because the group owns this twin; a shared pointer here would form a cycle and neither
    // would be freed.
    std::weak_ptr<TLGroup> group_;
    std::string groupSubject_;
    std::string groupDescription_;
    std::string owner_;
    std::vector<std::string> admins_;
    std::vector<std::string> members_;
    std::vector<std::string> bans_;
    std::shared_ptr<TLGroupStyleSetting> groupSetting_;
    std::shared_ptr<TLGroupOccupantMap> occupantMap_;
    int64_t groupOccupantsCount_ = 0;
};

class TLGroup : public std::enable_shared_from_this<TLGroup> {
  public:
    // A group with an internal twin for the same id.
    static std::shared_ptr<TLGroup> initWithGroupId(const std::string& groupId);

    const std::shared_ptr<TLGroupInternal>& internal() const { return internal_; }
    void setInternal(const std::shared_ptr<TLGroupInternal>& internal) { internal_ = internal; }

    // The twin's id wins; the group's own copy serves only while there is no twin.
    std::string groupId() const { return internal_ ? internal_->groupId() : groupId_; }
    std::string groupSubject() const { return internal_ ? internal_->groupSubject() : ""; }
    std::string groupDescription() const { return internal_ ? internal_->groupDescription() : ""; }
    std::string owner() const { return internal_ ? internal_->owner() : ""; }
    // Returned by value, so the caller's list stays unaffected by later changes to the twin.
    std::vector<std::string> admins() const {
        return internal_ ? internal_->admins() : std::vector<std::string>{};
    }
    std::vector<std::string> members() const {
        return internal_ ? internal_->members() : std::vector<std::string>{};
    }
    std::vector<std::string> bans() const {
        return internal_ ? internal_->bans() : std::vector<std::string>{};
    }
    // Null both without a twin and without a setting.
    std::shared_ptr<TLGroupStyleSetting> groupSetting() const {
        return internal_ ? internal_->groupSetting() : nullptr;
    }
    int64_t groupOccupantsCount() const { return internal_ ? internal_->groupOccupantsCount() : 0; }
    std::shared_ptr<TLGroupOccupantMap> occupantMap() const {
        return internal_ ? internal_->occupantMap() : nullptr;
    }
    std::shared_ptr<TLGroupOccupant> occupantWithUsername(const std::string& username) const;

  private:
    std::string groupId_;
    std::shared_ptr<TLGroupInternal> internal_;
};
