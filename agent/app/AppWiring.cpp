#include "agent/app/AppWiring.h"

#include "platform/ui/Application.h"

#include "agent/chat/ChatScreensInstall.h"
#include "agent/listings/ListingScreens.h"
#include "agent/shell/AppDelegate.h"
#include "platform/foundation/Log.h"

void installApplicationScreens() {
    ListingScreens::install();
    installChatScreens();
}

void installApplication(std::shared_ptr<IMessagingClient> client) {
    setMessagingClient(std::move(client));
    installApplicationScreens();
}

StartKind claimOrHandOver(platform::services::SingleInstance& instance, const std::string& url,
                          std::weak_ptr<AppDelegate> delegate) {
    auto log = platform::foundation::logger("app");
    std::string why;
    const bool owns = instance.claim(
        [delegate](const std::string& handed) {
            // Started again: the running window comes up in front, as a click on its entry in
            // the task bar would bring it.
            if (auto* application = platform::ui::Application::shared()) application->activate();
            auto app = delegate.lock();
            if (app && !handed.empty()) app->openURL(handed);
        },
        &why);
    if (owns) return StartKind::First;
    // Another start owns the name: it takes this start's address (an empty one only tells it
    // that the application was started again). Without a bus that answers there is nobody to
    // hand it to.
    if (instance.anotherOwns() && instance.handOver(url, &why)) return StartKind::HandedOver;
    log->warn("running alone: {}", why);
    return StartKind::Alone;
}
