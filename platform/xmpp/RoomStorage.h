#pragma once
// In-memory storage of one multi-user room: its occupants (from the room's presences), the chat
// messages seen in and out, and whether and under which nickname we are in the room.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/xmpp/Element.h"
#include "platform/xmpp/Jid.h"

namespace platform::xmpp {

class MemoryRoomStorage {
public:
    struct StoredMessage {
        ElementPtr message;
        bool outgoing = false;
    };

    // Binds the storage to one room (any object standing for it); false for a second room.
    bool configure(const void* room, platform::dispatch::Queue queue);

    void handlePresence(const Element& presence);
    void handleIncomingMessage(const Element& message);
    void handleOutgoingMessage(const Element& message);
    void handleDidJoinRoom(const std::string& nickname);
    void handleDidLeaveRoom();

    bool isJoined() const;
    std::string nickname() const;
    // Occupant addresses (room@service/nick) with their last presence.
    std::map<std::string, ElementPtr> occupants() const;
    std::vector<StoredMessage> messages() const;

private:
    mutable std::mutex mutex_;
    const void* room_ = nullptr;
    bool joined_ = false;
    std::string nickname_;
    std::map<std::string, ElementPtr> occupants_;
    std::vector<StoredMessage> messages_;
};

}  // namespace platform::xmpp
