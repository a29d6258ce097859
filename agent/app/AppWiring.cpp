#include "agent/app/AppWiring.h"

#include "agent/chat/ChatScreensInstall.h"
#include "agent/listings/ListingScreens.h"

void installApplicationScreens() {
    ListingScreens::install();
    installChatScreens();
}

void installApplication(std::shared_ptr<IMessagingClient> client) {
    setMessagingClient(std::move(client));
    installApplicationScreens();
}
