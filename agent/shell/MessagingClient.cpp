#include "agent/shell/MessagingClient.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

std::mutex gClientMutex;
std::shared_ptr<IMessagingClient> gClient;

}  // namespace

IMessagingClient& messagingClient() {
    std::lock_guard lock(gClientMutex);
    if (!gClient) {
        // The application installs its client before the first screen, and every test that
        // reaches the messaging client installs one: asking before that is a wiring fault.
        std::fputs("harbek: the messaging client was asked for before one was installed\n", stderr);
        std::abort();
    }
    return *gClient;
}

void setMessagingClient(std::shared_ptr<IMessagingClient> client) {
    std::lock_guard lock(gClientMutex);
    gClient = std::move(client);
}
