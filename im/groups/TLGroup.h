#pragma once
// The group record the application sees, and the small records that travel with it. A group
// holds no state of its own: every value is read from its worker (TLGroupInternal) when asked,
// and the worker answers from its room when it has one. Lists of people hold user names.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "im/groups/TLGroupStyleSetting.h"

class TLGroup;
class TLGroupInternal;
struct TLGroupRow;

class TLGroupOccupant {
  public:
    static std::shared_ptr<TLGroupOccupant> occupantWithUsername(
        const std::string& username, std::optional<std::string> nickname = std::nullopt);
    std::string username;
    std::optional<std::string> nickname;
};

// User name -> occupant. Guarded by its own lock: room events replace it while others read it.
class TLGroupOccupantMap {
  public:
    // Each object of the JSON array gives one occupant; missing or unreadable text (or objects
    // without a user name) give nothing.
    static std::shared_ptr<TLGroupOccupantMap> occupantMapWithJSONString(
        const std::optional<std::string>& text);
    // A JSON array of {"username", "nickname"} objects by user name; an occupant without a
    // nickname is written without that key.
    std::string toJSONString() const;

    // Replaces an earlier occupant of the same user name. An occupant without a user name is
    // not stored.
    void addOccupantToMap(const std::shared_ptr<TLGroupOccupant>& occupant);
    std::shared_ptr<TLGroupOccupant> occupantWithUsername(const std::string& username) const;
    void removeAllObjects();
    std::map<std::string, std::shared_ptr<TLGroupOccupant>> occupantMap() const;
    size_t count() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<TLGroupOccupant>> map_;
};

// What every group record offers: the worker that holds its state.
class ITLGroup {
  public:
    virtual ~ITLGroup() = default;
    virtual const std::shared_ptr<TLGroupInternal>& internal() const = 0;
    virtual void setInternal(const std::shared_ptr<TLGroupInternal>& internal) = 0;
};

class TLGroup : public ITLGroup, public std::enable_shared_from_this<TLGroup> {
  public:
    // The record and its worker for `groupId`.
    static std::shared_ptr<TLGroup> initWithGroupId(const std::string& groupId);

    const std::shared_ptr<TLGroupInternal>& internal() const override { return internal_; }
    // The store replaces the worker when it rebuilds a record.
    void setInternal(const std::shared_ptr<TLGroupInternal>& internal) override {
        internal_ = internal;
    }

    std::string groupId() const;
    std::string groupSubject() const;
    std::string groupDescription() const;
    int64_t groupOccupantsCount() const;
    int64_t groupOnlineOccupantsCount() const;
    // None until a member list, the store or the room names one.
    std::optional<std::string> owner() const;
    // The members, then the admins (those who blocked the group).
    std::vector<std::string> members() const;
    // Empty while the owner is unknown; else the owner, the admins, then the members.
    std::vector<std::string> occupants() const;
    // Only for the owner (the logged-in user); none for everyone else.
    std::optional<std::vector<std::string>> bans() const;
    // Styles 0 and 1 are private; any other value (and no setting) reads as public except none.
    bool isPublic() const;
    std::shared_ptr<TLGroupStyleSetting> groupSetting() const;
    bool isPushNotificationEnabled() const;
    // The logged-in user has blocked the group's messages (holds the admin affiliation).
    bool isBlocked() const;
    std::shared_ptr<TLGroupOccupant> occupantWithUsername(const std::string& username) const;

    bool operator==(const TLGroup& other) const { return groupId() == other.groupId(); }

  private:
    std::shared_ptr<TLGroupInternal> internal_;
};

using TLGroupPtr = std::shared_ptr<TLGroup>;

// A process-wide cache of records by group id; kept for callers that want one (none does).
class TLGroupCache {
  public:
    static TLGroupCache& sharedInstance();

    // Class-level forms of the shared cache's operations.
    static void addGroupToCache(const TLGroupPtr& group) { sharedInstance().addGroup(group); }
    static TLGroupPtr groupWithGroupId(const std::string& groupId) {
        return sharedInstance().group(groupId);
    }
    static void clearCache() { sharedInstance().clear(); }
    static void addManagedObjectToCache(const TLGroupRow& row) {
        sharedInstance().addManagedObject(row);
    }

    void addGroup(const TLGroupPtr& group);
    TLGroupPtr group(const std::string& groupId) const;
    // A copy of the cached records by group id.
    std::map<std::string, TLGroupPtr> groupCache() const;
    void clear();
    // Stored rows are not cached: the cache holds only records someone built.
    void addManagedObject(const TLGroupRow&) {}

  private:
    mutable std::mutex mutex_;
    std::map<std::string, TLGroupPtr> groupCache_;
};
