/*
 * Assigns factory functions and emoticon converters to hooks that other screens call, so no screen
 * is built here: each call of the conversation list's factory makes a new one, and running this
 * again only sets the same hooks.
 */
#include "agent/chat/ChatScreensInstall.h"

#include "agent/chat/ChatListViewController.h"
#include "agent/chat/ChatViewController.h"
#include "agent/chat/Emoji.h"
#include "agent/listings/ChatScreens.h"

void installChatScreens() {
    MessageListScreen::make() = [] { return std::make_shared<ChatListViewController>(); };
    auto& chats = ChatScreens::shared();
    chats.initWithChatter = [](const std::string& chatter,
                               bool isGroup) -> std::shared_ptr<ChatScreen> {
        return ChatViewController::create(chatter, isGroup);
    };
    chats.convertToSystemEmoticons = &ConvertToCommonEmoticonsHelper::convertToSystemEmoticons;
    chats.convertToCommonEmoticons = &ConvertToCommonEmoticonsHelper::convertToCommonEmoticons;
}
