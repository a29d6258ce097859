#pragma once
// What the listing screens need of the chat screens: open a chat with a customer, hand it a
// house card, and the chat's emoticon conversion. The chat screens install their own.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/ui/ViewController.h"

// A chat screen opened by the matching screen hears the confirmed card here.
class MatchDelegate {
  public:
    virtual ~MatchDelegate() = default;
    virtual void postMatchHouse(const nlohmann::ordered_json& card) = 0;
};

// A chat screen opened by the my-houses screen hears the tapped house's card here.
class WTwoViewControllerDelegate {
  public:
    virtual ~WTwoViewControllerDelegate() = default;
    virtual void postDicValue(const nlohmann::ordered_json& card) = 0;
};

class ChatScreen : public MatchDelegate, public WTwoViewControllerDelegate {
  public:
    // Set before the screen loads: sent once, as a house card, right after its first page of
    // messages.
    virtual void setHouseDic(const nlohmann::ordered_json& card) = 0;
    // Sends `text` to the chatter (a house card's JSON text when `isHouse`), reporting the first
    // response to a lead first when the conversation's latest message carries "requireId".
    virtual void sendTextMessage(const std::string& text, bool isHouse) = 0;
    // The screen to push.
    virtual std::shared_ptr<platform::ui::ViewController> viewController() = 0;
};

struct ChatScreens {
    using Make =
        std::function<std::shared_ptr<ChatScreen>(const std::string& chatter, bool isGroup)>;
    using Convert = std::function<std::string(const std::string& text)>;

    // A new chat screen with `chatter` (a customer's user name, or a group id).
    Make initWithChatter;
    // The chat's bracket emoticon codes to emoji, and back.
    Convert convertToSystemEmoticons;
    Convert convertToCommonEmoticons;

    // The installed chat side; until one is installed no chat opens and text passes unchanged.
    static ChatScreens& shared();
};
