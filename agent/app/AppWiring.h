#pragma once
// What the application installs into the shell before its first screen: the messaging client,
// the listings' screens behind the home page's buttons, and the chat's screens (the messages tab
// and the chats the listings open); and the hand-over of opened addresses between its starts.
#include <memory>
#include <string>

#include "agent/shell/MessagingClient.h"
#include "platform/services/SingleInstance.h"

class AppDelegate;

// The application's name on the session bus.
inline constexpr const char* kApplicationBusName = "org.harbek.Agent";

void installApplicationScreens();
void installApplication(std::shared_ptr<IMessagingClient> client);

enum class StartKind {
    First,       // this start owns the name; addresses handed over later reach the delegate
    HandedOver,  // another start runs and took this start's address: this one ends
    Alone,       // no session bus, or the running start did not answer: this one runs alone
};
StartKind claimOrHandOver(platform::services::SingleInstance& instance, const std::string& url,
                          std::weak_ptr<AppDelegate> delegate);
