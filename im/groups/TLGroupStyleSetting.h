#pragma once
// A group's style and its maximum number of users. The style fixes the room configuration a group
// gets at creation:
//   0 owner invites only, 1 members may invite (both private), 2 public by approval,
//   3 public with free joining, 4 public with anonymous nicknames.
#include <algorithm>
#include <cstdint>
#include <memory>

class TLGroupStyleSetting {
  public:
    static constexpr int64_t kDefaultMaxUsers = 200;
    static constexpr int64_t kMinMaxUsers = 3;
    static constexpr int64_t kMaxMaxUsers = 500;

    int32_t groupStyle() const { return groupStyle_; }
    void setGroupStyle(int32_t v) { groupStyle_ = v; }
    int64_t groupMaxUsersCount() const { return groupMaxUsersCount_; }
    // Stores the value unchanged: a maximum read from the server or the store is kept as it is.
    void setGroupMaxUsersCount(int64_t v) { groupMaxUsersCount_ = v; }
    // The caller's choice, clamped to 3..500.
    void setgroupMaxUsersCount(int64_t v) {
        groupMaxUsersCount_ = std::clamp(v, kMinMaxUsers, kMaxMaxUsers);
    }

    static std::shared_ptr<TLGroupStyleSetting> withStyle(int32_t style) {
        auto s = std::make_shared<TLGroupStyleSetting>();
        s->setGroupStyle(style);
        return s;
    }

  private:
    int32_t groupStyle_ = 0;
    int64_t groupMaxUsersCount_ = kDefaultMaxUsers;
};

// The group styles by name.
enum TLGroupStyle : int32_t {
    TLGroupStyleOwnerInvitesOnly = 0,
    TLGroupStyleMembersMayInvite = 1,
    TLGroupStylePublicByApproval = 2,
    TLGroupStylePublicFreeJoin = 3,
    TLGroupStyleAnonymousNicknames = 4,
};
