#include "agent/chat/ChatScreensInstall.h"

#include "agent/chat/ChatListViewController.h"

void installChatScreens() {
    MessageListScreen::make() = [] { return std::make_shared<ChatListViewController>(); };
}
