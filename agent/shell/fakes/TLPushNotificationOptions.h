#pragma once
// The account's push settings as the messaging service keeps them: how detailed a notice is and
// the do-not-disturb hours.
#include <cstdint>
#include <limits>
#include <string>

struct TLPushNotificationOptions {
    // All bits set: no do-not-disturb hours chosen.
    static constexpr uint64_t kNoHour = std::numeric_limits<uint64_t>::max();

    std::string nickname;
    // 1: notices show the sender and the message; anything else a summary.
    int32_t displayStyle = 0;
    bool noDisturbing = false;
    uint64_t noDisturbingStartH = kNoHour;
    uint64_t noDisturbingEndH = kNoHour;

    bool operator==(const TLPushNotificationOptions&) const = default;
};
