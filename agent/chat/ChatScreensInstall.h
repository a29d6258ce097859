#pragma once
// Puts the chat screens in place in the application: the messages tab's conversation list, and
// the chat screen and emoticon conversion the listings open chats with.
void installChatScreens();
