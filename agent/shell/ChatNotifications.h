#pragma once
// The desktop notifications of a customer's messages: what each carries to open its chat, and
// their withdrawal once that chat's messages are read.
#include <memory>
#include <string>

class TLConversation;

namespace agent {

// Keys of a message notification's userInfo: the chat to open and whether it is a group's.
inline constexpr const char* kNotificationChatterKey = "chatter";
inline constexpr const char* kNotificationIsGroupKey = "isGroup";

// Takes the desktop notifications of the chat with `chatter` away.
void withdrawChatNotifications(const std::string& chatter);

// Marks the conversation's messages read and withdraws its chat's notifications with them, which
// have nothing left to tell; every place that marks a chat read goes through here. The mark takes
// the messages stored by now and is written after the caller goes on (the store may be in the
// middle of a clear's slice); the unread counts follow with their event.
void markChatRead(const std::shared_ptr<TLConversation>& conversation);

}  // namespace agent
