/*
 * Writes and recognises message ids; the check works back from the end, where the random part has
 * a fixed length, because the time part has not.
 */
#include "im/store/TLMessageId.h"

#include <array>
#include <cstdio>

#include "platform/foundation/Random.h"

namespace {

constexpr size_t kRandomDigits = 16;

bool isLowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

std::string TLMakeMessageId(int64_t creationMilliseconds) {
    std::array<uint8_t, kRandomDigits / 2> random{};
    platform::foundation::randomBytes(random);
    // At most 16 digits, a dash and the terminator, so n always fits.
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%llx-",
                          static_cast<unsigned long long>(creationMilliseconds));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id(buf, static_cast<size_t>(n));
    for (uint8_t b : random) {
        id += kHex[b >> 4];
        id += kHex[b & 0x0F];
    }
    return id;
}

bool TLIsUnguessableMessageId(const std::string& id) {
    // At least one time digit and the dash; this also keeps the subtraction below from wrapping.
    if (id.size() < kRandomDigits + 2) return false;
    const size_t dash = id.size() - kRandomDigits - 1;
    if (id[dash] != '-') return false;
    for (size_t i = 0; i < id.size(); ++i) {
        if (i != dash && !isLowerHex(id[i])) return false;
    }
    return true;
}
