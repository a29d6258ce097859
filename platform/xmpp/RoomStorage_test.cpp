#include "platform/xmpp/RoomStorage.h"

#include <gtest/gtest.h>

namespace platform::xmpp {
namespace {

TEST(MemoryRoomStorage, ServesOneRoomOnly) {
    MemoryRoomStorage storage;
    int room = 0, other = 0;
    auto q = platform::dispatch::Queue::serial("room");
    EXPECT_TRUE(storage.configure(&room, q));
    EXPECT_TRUE(storage.configure(&room, q));
    EXPECT_FALSE(storage.configure(&other, q));
}

TEST(MemoryRoomStorage, TracksOccupantsMessagesAndMembership) {
    MemoryRoomStorage storage;
    storage.handleDidJoinRoom("me");
    EXPECT_TRUE(storage.isJoined());
    EXPECT_EQ(storage.nickname(), "me");

    // Occupants are keyed by their full room address; a bare address is the room itself.
    storage.handlePresence(
        *Element::parse("<presence from='r@conf.x/ann'><show>away</show></presence>"));
    storage.handlePresence(*Element::parse("<presence from='r@conf.x/bob'/>"));
    storage.handlePresence(*Element::parse("<presence from='r@conf.x'/>"));
    storage.handlePresence(*Element::parse("<presence from='r@conf.x/ann'/>"));
    auto occupants = storage.occupants();
    ASSERT_EQ(occupants.size(), 2u);
    EXPECT_FALSE(occupants["r@conf.x/ann"]->hasChild("show"));  // the latest presence counts
    storage.handlePresence(*Element::parse("<presence from='r@conf.x/bob' type='unavailable'/>"));
    EXPECT_EQ(storage.occupants().count("r@conf.x/bob"), 0u);

    // Messages are stored as copies, in order, with their direction.
    auto in =
        Element::parse("<message from='r@conf.x/ann' type='groupchat'><body>hi</body></message>");
    storage.handleIncomingMessage(*in);
    storage.handleOutgoingMessage(*Element::parse("<message to='r@conf.x' type='groupchat'/>"));
    in->setAttribute("type", "chat");
    auto messages = storage.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_FALSE(messages[0].outgoing);
    EXPECT_EQ(messages[0].message->attributeOr("type"), "groupchat");
    EXPECT_TRUE(messages[1].outgoing);

    // Leaving forgets who is in the room but keeps the history.
    storage.handleDidLeaveRoom();
    EXPECT_FALSE(storage.isJoined());
    EXPECT_TRUE(storage.occupants().empty());
    EXPECT_EQ(storage.messages().size(), 2u);
}

}  // namespace
}  // namespace platform::xmpp
