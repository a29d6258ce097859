#pragma once
// The stored form of a group: the group row and the conversions between it and a TLGroup.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "im/groups/TLGroup.h"

struct TLGroupRow {
    std::string account;
    std::string groupId;
    std::optional<std::string> groupSubject;
    std::optional<std::string> groupDescription;
    std::optional<std::string> password;
    std::optional<int64_t> maxUsers;
    std::optional<int64_t> groupStyle;
    int64_t groupOccupantsCount = 0;
    std::optional<std::string> occupants;
    // Written only for groups of style 4; none leaves the stored text as it was.
    std::optional<std::string> occupantsMap;
};

namespace TLGroupCategory {

// The row for `group` under `account`; none for an empty account.
std::optional<TLGroupRow> toManagedObject(const TLGroup& group, const std::string& account);
// A new group from a row.
std::shared_ptr<TLGroup> groupWithManagedObject(const TLGroupRow& row);

}  // namespace TLGroupCategory
