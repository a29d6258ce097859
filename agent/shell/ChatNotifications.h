#pragma once
// The desktop notifications of a customer's messages: what each carries to open its chat, and
// their withdrawal once that chat's messages are read.
#include <string>

namespace agent {

// Keys of a message notification's userInfo: the chat to open and whether it is a group's.
inline constexpr const char* kNotificationChatterKey = "chatter";
inline constexpr const char* kNotificationIsGroupKey = "isGroup";

// Takes the desktop notifications of the chat with `chatter` away.
void withdrawChatNotifications(const std::string& chatter);

}  // namespace agent
