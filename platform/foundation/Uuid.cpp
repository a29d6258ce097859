/*
 * Turns 16 random bytes into UUID text, overwriting the six bits that mark version and variant.
 */
#include "platform/foundation/Uuid.h"

#include <array>
#include <cstdint>

#include "platform/foundation/Random.h"

namespace platform::foundation {

std::string makeUuid() {
    std::array<uint8_t, 16> b{};
    randomBytes(b);
    // Keeps the low four bits: 0xAB becomes 0x4B.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    // Keeps the low six bits: 0xFF becomes 0xBF.
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(36);
    for (size_t i = 0; i < b.size(); ++i) {
        // Gives groups of 8-4-4-4-12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += kHex[b[i] >> 4];
        s += kHex[b[i] & 0x0F];
    }
    return s;
}

}  // namespace platform::foundation
