/*
 * Reads and writes the occupant map as JSON and wires a new group to its internal twin. Parsing
 * feeds setOccupant, whose lookup by user name avoids a second entry for the same name, and
 * writing walks the same vector, so the order survives a round trip.
 */
#include "im/store/TLGroup.h"

#include <nlohmann/json.hpp>

using json = nlohmann::ordered_json;

std::shared_ptr<TLGroupOccupantMap> TLGroupOccupantMap::occupantMapWithJSONString(
    const std::optional<std::string>& text) {
    auto map = std::make_shared<TLGroupOccupantMap>();
    if (!text) return map;
    json array = json::parse(*text, nullptr, false);
    if (!array.is_array()) return map;
    for (const auto& item : array) {
        // One malformed entry is skipped without losing the others.
        if (!item.is_object()) continue;
        auto name = item.find("username");
        if (name == item.end() || !name->is_string()) continue;
        auto nick = item.find("nickname");
        // A repeated name keeps its first position but takes the last nickname, and a later entry
        // without one clears it.
        map->setOccupant(name->get<std::string>(),
                         nick != item.end() && nick->is_string()
                             ? std::optional<std::string>(nick->get<std::string>())
                             : std::nullopt);
    }
    return map;
}

std::string TLGroupOccupantMap::toJSONString() const {
    json array = json::array();
    for (const auto& o : occupants_) {
        json item = json::object();
        item["username"] = o->username;
        // Left out when absent, which reads back as none, while an empty nickname is written and
        // kept.
        if (o->nickname) item["nickname"] = *o->nickname;
        array.push_back(std::move(item));
    }
    return array.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A linear search; the returned pointer shares the map's own entry, so changes to it show in the
// map.
std::shared_ptr<TLGroupOccupant> TLGroupOccupantMap::occupantWithUsername(
    const std::string& username) const {
    for (const auto& o : occupants_)
        if (o->username == username) return o;
    return nullptr;
}

void TLGroupOccupantMap::setOccupant(const std::string& username,
                                     const std::optional<std::string>& nickname) {
    if (auto o = occupantWithUsername(username)) {
        o->nickname = nickname;
        return;
    }
    auto o = std::make_shared<TLGroupOccupant>();
    o->username = username;
    o->nickname = nickname;
    occupants_.push_back(std::move(o));
}

TLGroupInternal::TLGroupInternal(std::string groupId, const std::shared_ptr<TLGroup>& group)
    : groupId_(std::move(groupId)), group_(group) {}

std::shared_ptr<TLGroup> TLGroup::initWithGroupId(const std::string& groupId) {
    // The group must already be owned by a shared_ptr, because the twin keeps a weak_ptr to it.
    auto group = std::make_shared<TLGroup>();
    group->groupId_ = groupId;
    group->internal_ = TLGroupInternal::initWithGroupId(groupId, group);
    return group;
}

std::shared_ptr<TLGroupOccupant> TLGroup::occupantWithUsername(const std::string& username) const {
    auto map = occupantMap();
    return map ? map->occupantWithUsername(username) : nullptr;
}
