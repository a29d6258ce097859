#pragma once
// Numbers read from outside (JSON replies, stored rows, pushes) turned into integers safely.
#include <cmath>
#include <cstdint>
#include <limits>

namespace platform::foundation {

// 2^63: the first double past the 64-bit integers.
inline constexpr double kInt64Limit = 9223372036854775808.0;

// A number as a 64-bit integer, the fraction dropped; out of range, the range's nearest end
// (NaN is 0). A plain cast of an out-of-range double is undefined behaviour.
inline int64_t saturatedInt64(double d) {
    if (std::isnan(d)) return 0;
    if (d >= kInt64Limit) return std::numeric_limits<int64_t>::max();
    if (d < -kInt64Limit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

}  // namespace platform::foundation
