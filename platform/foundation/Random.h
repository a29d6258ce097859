#pragma once
#include <cstdint>
#include <span>

namespace platform::foundation {

// Fills `out` from the system's source of random numbers, fit for secrets.
void randomBytes(std::span<uint8_t> out);

}  // namespace platform::foundation
