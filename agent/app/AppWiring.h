#pragma once
// What the application installs into the shell before its first screen: the messaging client,
// the listings' screens behind the home page's buttons, and the chat's screens (the messages tab
// and the chats the listings open).
#include <memory>

#include "agent/shell/MessagingClient.h"

void installApplicationScreens();
void installApplication(std::shared_ptr<IMessagingClient> client);
