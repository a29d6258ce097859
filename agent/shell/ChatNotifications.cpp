/*
 * Ties reading a chat to its desktop alerts: markChatRead marks the messages, then has the local
 * notifications that carry the same chatter withdrawn.
 */
#include "agent/shell/ChatNotifications.h"

#include <nlohmann/json.hpp>

#include "im/store/TLConversation.h"
#include "platform/services/DeviceAlerts.h"

namespace agent {

void withdrawChatNotifications(const std::string& chatter) {
    platform::services::DeviceAlerts::shared().withdrawLocalNotifications(
        [&chatter](const platform::services::LocalNotification& n) {
            const auto& info = n.userInfo;
            if (!info.is_object()) return false;
            const auto named = info.find(kNotificationChatterKey);
            // The string check must come before get_ref, which throws on a value of another type.
            return named != info.end() && named->is_string() &&
                   named->get_ref<const std::string&>() == chatter;
        });
}

void markChatRead(const std::shared_ptr<TLConversation>& conversation) {
    if (!conversation) return;
    conversation->markMessagesAsReadLater();
    withdrawChatNotifications(conversation->chatter());
}

}  // namespace agent
