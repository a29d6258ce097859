#pragma once
#include <string>

namespace platform::foundation {

// A random (version 4) UUID in canonical upper-case form, e.g.
// "1B4E28BA-2FA1-4D2E-883F-0016D3CCA427".
std::string makeUuid();

}  // namespace platform::foundation
