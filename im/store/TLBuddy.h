#pragma once
// A contact of the account: a roster entry or a blocked user.
#include <cstdint>
#include <memory>
#include <string>

// The roster subscription between the account and a contact.
enum TLBuddyFollowState : int64_t {
    TLBuddyFollowStateNone = 0,
    TLBuddyFollowStateTo = 1,    // the account receives the contact's presence
    TLBuddyFollowStateFrom = 2,  // the contact receives the account's presence
    TLBuddyFollowStateBoth = 3,
};

// What a block stops: everything, or only the user's messages ("from"). Other values read as both.
enum TLBuddyBlockRelationship : int32_t {
    TLBuddyBlockRelationshipBoth = 0,
    TLBuddyBlockRelationshipFrom = 1,
    TLBuddyBlockRelationshipTo = 2,
};

class TLBuddy {
  public:
    // Follow state 0 (none), no pending approval.
    static std::shared_ptr<TLBuddy> buddyWithUsername(const std::string& username) {
        auto b = std::make_shared<TLBuddy>();
        b->setUsername(username);
        return b;
    }
    const std::string& username() const { return username_; }
    void setUsername(const std::string& v) { username_ = v; }
    // Roster subscription: 0 none, 1 to, 2 from, 3 both.
    int64_t followState() const { return followState_; }
    void setFollowState(int64_t v) { followState_ = v; }
    bool isPendingApproval() const { return isPendingApproval_; }
    void setIsPendingApproval(bool v) { isPendingApproval_ = v; }

  private:
    std::string username_;
    int64_t followState_ = 0;
    bool isPendingApproval_ = false;
};
