#pragma once
// Puts the chat screens in place in the application: the messages tab's conversation list.
void installChatScreens();
