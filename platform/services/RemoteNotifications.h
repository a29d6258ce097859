#pragma once
// Remote-notification registration. There is no push service on the desktop: the device token
// comes from the settings ("RemoteNotificationDeviceToken", hexadecimal text, in the main
// bundle's information dictionary). Without one the registration fails.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::services {

enum NotificationType : int { Badge = 1, Sound = 2, Alert = 4 };

class RemoteNotifications {
  public:
    using TokenHandler = std::function<void(const std::vector<uint8_t>& deviceToken)>;
    using ErrorHandler = std::function<void(const std::string& error)>;

    // `types` is a mask of NotificationType. One of the handlers runs on the main queue.
    static void registerForRemoteNotifications(int types, TokenHandler onToken,
                                               ErrorHandler onError);
    // The mask of the last registration (0 before any).
    static int registeredTypes();
    // The configured token, when the setting holds valid hexadecimal text.
    static std::optional<std::vector<uint8_t>> configuredDeviceToken();
};

}  // namespace platform::services
