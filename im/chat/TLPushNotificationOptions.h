#pragma once
// The account's push settings as the messaging service keeps them: the nickname shown in pushes,
// the display style and the do-not-disturb switch and hours. The push manager hands out copies
// that no one changes; a caller changes a copy of its own and hands it to an update.
#include <cstdint>
#include <optional>
#include <string>

class TLPushNotificationOptions {
  public:
    std::optional<std::string> nickname;
    // Passed through to the service; the application reads 1 as "show sender and text".
    int32_t displayStyle = 0;
    bool noDisturbing = false;
    uint64_t noDisturbingStartH = 0;
    // The minutes are read from the service and never sent.
    uint64_t noDisturbingStartM = 0;
    uint64_t noDisturbingEndH = 0;
    uint64_t noDisturbingEndM = 0;
};
