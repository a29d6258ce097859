/*
 * Keeps one room's state in memory behind a single mutex: the last presence of each occupant, the
 * messages in both directions, and our own membership. The handlers store copies of the stanzas,
 * and the getters return copies of the containers, so a caller can walk them without holding the
 * lock.
 */
#include "platform/xmpp/RoomStorage.h"

#include "platform/xmpp/Stanza.h"

namespace platform::xmpp {

bool MemoryRoomStorage::configure(const void* room, platform::dispatch::Queue) {
    std::lock_guard lock(mutex_);
    // Binding the same room again succeeds, so configure may be repeated; the first non-null room
    // stays bound.
    if (room_ && room_ != room) return false;
    room_ = room;
    return true;
}

void MemoryRoomStorage::handlePresence(const Element& presence) {
    auto from = stanza::from(presence);
    // Without a resource the address names the room and no occupant.
    if (!from || from->resource().empty()) return;
    std::lock_guard lock(mutex_);
    // A presence of another type, "error" included, drops the occupant.
    if (stanza::presenceType(presence) == "available") {
        occupants_[from->full()] = presence.copy();
    } else {
        occupants_.erase(from->full());
    }
}

void MemoryRoomStorage::handleIncomingMessage(const Element& message) {
    std::lock_guard lock(mutex_);
    messages_.push_back({message.copy(), false});
}

void MemoryRoomStorage::handleOutgoingMessage(const Element& message) {
    std::lock_guard lock(mutex_);
    messages_.push_back({message.copy(), true});
}

void MemoryRoomStorage::handleDidJoinRoom(const std::string& nickname) {
    std::lock_guard lock(mutex_);
    joined_ = true;
    nickname_ = nickname;
}

void MemoryRoomStorage::handleDidLeaveRoom() {
    std::lock_guard lock(mutex_);
    joined_ = false;
    // The nickname and messages outlast the stay.
    occupants_.clear();
}

bool MemoryRoomStorage::isJoined() const {
    std::lock_guard lock(mutex_);
    return joined_;
}

std::string MemoryRoomStorage::nickname() const {
    std::lock_guard lock(mutex_);
    return nickname_;
}

std::map<std::string, ElementPtr> MemoryRoomStorage::occupants() const {
    std::lock_guard lock(mutex_);
    return occupants_;
}

std::vector<MemoryRoomStorage::StoredMessage> MemoryRoomStorage::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

}  // namespace platform::xmpp
