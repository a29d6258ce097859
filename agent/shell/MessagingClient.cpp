#include "agent/shell/MessagingClient.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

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

void DeviceDelegateList::addDelegate(const std::shared_ptr<IDeviceManagerDelegate>& delegate,
                                     std::optional<platform::dispatch::Queue>) {
    if (!delegate) return;
    std::lock_guard lock(mutex_);
    std::erase_if(delegates_, [](const auto& d) { return d.expired(); });
    for (const auto& d : delegates_) {
        if (d.lock() == delegate) return;
    }
    delegates_.push_back(delegate);
}

void DeviceDelegateList::removeDelegate(const IDeviceManagerDelegate* delegate) {
    std::lock_guard lock(mutex_);
    std::erase_if(delegates_, [delegate](const auto& d) {
        auto live = d.lock();
        return !live || live.get() == delegate;
    });
}

std::size_t DeviceDelegateList::delegateCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(delegates_.begin(), delegates_.end(),
                                                  [](const auto& d) { return !d.expired(); }));
}
