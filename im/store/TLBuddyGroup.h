#pragma once
// A roster group as the application sees it: its name and its members' user names.
#include <memory>
#include <string>
#include <vector>

class TLBuddyGroup {
  public:
    // A group with that name and no member list.
    static std::shared_ptr<TLBuddyGroup> buddyGroupWithGroupName(const std::string& name) {
        auto g = std::make_shared<TLBuddyGroup>();
        g->setGroupName(name);
        return g;
    }
    const std::string& groupName() const { return groupName_; }
    void setGroupName(const std::string& v) { groupName_ = v; }
    const std::vector<std::string>& members() const { return members_; }
    void setMembers(std::vector<std::string> v) { members_ = std::move(v); }

  private:
    std::string groupName_;
    std::vector<std::string> members_;
};
