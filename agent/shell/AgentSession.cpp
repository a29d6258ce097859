/*
 * Ends the agent's session in two ways. Both log the messaging account off first and act in its
 * completion: logOut clears the stored keys, the badge and the login state only on success, while
 * forcedLogOff reports back whatever the outcome.
 */
#include "agent/shell/AgentSession.h"

#include "agent/shell/AgentNotifications.h"
#include "agent/shell/MessagingClient.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"

void AgentSession::removeSessionKeys() {
    auto& defaults = platform::foundation::UserDefaults::standard();
    for (const char* key : kSessionKeys) defaults.remove(key);
    defaults.synchronize();
}

void AgentSession::logOut(std::function<void(const TLErrorPtr&)> done) {
    messagingClient().chatManager().asyncLogoffWithCompletion(
        [done = std::move(done)](const nlohmann::ordered_json&, const TLErrorPtr& error) {
            if (!error) {
                // The keys go before the notification is posted, so observers that read the
                // defaults already find no session.
                removeSessionKeys();
                if (auto* app = platform::ui::Application::shared()) app->setIconBadgeNumber(0);
                platform::foundation::NotificationCenter::defaultCenter().postNotification(
                    agent::kLoginStateChange, agent::boolObject(false), nlohmann::ordered_json());
            }
            if (done) done(error);
        },
        std::nullopt);
}

void AgentSession::forcedLogOff(std::function<void()> done) {
    messagingClient().chatManager().asyncLogoffWithCompletion(
        [done = std::move(done)](const nlohmann::ordered_json&, const TLErrorPtr&) {
            if (done) done();
        },
        std::nullopt);
}
