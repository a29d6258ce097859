#include "agent/listings/ChatScreens.h"

ChatScreens& ChatScreens::shared() {
    static ChatScreens screens{
        // No chat screen until the chat side installs one: the listings then open nothing.
        [](const std::string&, bool) -> std::shared_ptr<ChatScreen> { return nullptr; },
        [](const std::string& text) { return text; }, [](const std::string& text) { return text; }};
    return screens;
}
