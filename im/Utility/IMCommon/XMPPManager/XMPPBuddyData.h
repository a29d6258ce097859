#pragma once
// How the session hands contacts to the chat manager: one roster contact, and one roster group
// (the contacts in no group form the group "default"). Addresses are bare address texts.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class XMPPBuddyData {
  public:
    std::string nickname;
    std::string jid;       // the identity of the record
    std::string resource;  // of the primary online resource; empty when offline
    bool isOnline = false;
    bool isPendingApproval = false;  // my request to the contact is unanswered
    int64_t lastResourceUpdateTime = 0;  // milliseconds since 1970; 0 when offline
    std::vector<std::string> groups;
    int64_t subscriptionState = 0;  // 0 none, 1 to, 2 from, 3 both

    bool operator==(const XMPPBuddyData& o) const { return jid == o.jid; }
};

class XMPPBuddyGroupData {
  public:
    static constexpr const char* kDefaultGroupName = "default";
    std::string groupName;
    std::vector<std::string> members;

    bool operator==(const XMPPBuddyGroupData& o) const { return groupName == o.groupName; }
};

using XMPPBuddyDataPtr = std::shared_ptr<XMPPBuddyData>;
using XMPPBuddyGroupDataPtr = std::shared_ptr<XMPPBuddyGroupData>;
