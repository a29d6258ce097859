/*
 * Turns a hexadecimal setting into the bytes of a device token and reports the result as the
 * outcome of a registration. Each registration stores its mask, reads the setting afresh and
 * queues one task that calls at most one handler. The mask is kept even when no token is found.
 */
#include "platform/services/RemoteNotifications.h"

#include <atomic>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"

namespace platform::services {

namespace {
constexpr const char* kTokenKey = "RemoteNotificationDeviceToken";
constexpr const char* kNoToken = "no device token is configured";
std::atomic<int> gTypes{0};

// Returns -1 for a character that is no hexadecimal digit, since 0 is a valid result.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<std::vector<uint8_t>> RemoteNotifications::configuredDeviceToken() {
    auto value = foundation::Bundle::main().objectForInfoDictionaryKey(kTokenKey);
    if (!value || !value->is_string()) return std::nullopt;
    std::string hex;
    for (char c : value->get<std::string>()) {
        // Drops the spaces and angle brackets of a printed token: "<0aff 10>" becomes "0aff10".
        if (c != ' ' && c != '<' && c != '>') hex += c;
    }
    // The even length also guarantees that hex[i + 1] exists in the loop below.
    if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> token;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = hexValue(hex[i]);
        int lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The high digit comes first: "ff" gives 15 * 16 + 15 = 255, the largest value a byte
        // holds.
        token.push_back(uint8_t(hi * 16 + lo));
    }
    return token;
}

int RemoteNotifications::registeredTypes() {
    return gTypes;
}

void RemoteNotifications::registerForRemoteNotifications(int types, TokenHandler onToken,
                                                         ErrorHandler onError) {
    gTypes = types;
    auto token = configuredDeviceToken();
    // The token identifies the device to the push service; it is not written to the log.
    foundation::logger("services")
        ->info("remote notifications registered (types {}), {}", types,
               token ? "token configured" : kNoToken);
    dispatch::Queue::main().async([token, onToken, onError] {
        if (token) {
            if (onToken) onToken(*token);
        } else if (onError) {
            onError(kNoToken);
        }
    });
}

}  // namespace platform::services
