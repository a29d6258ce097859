#pragma once
// Shared libraries the program loads on first use, so that their (and their dependencies') cost
// is not paid at start-up. A module is looked for beside the program first (an installed
// layout), then where the build put it.
#include <string>

namespace platform::foundation {

// dlopen's handle of the module, or null with the reason in `why` (may be null). Never unloaded.
void* loadModule(const char* fileName, const char* buildPath, std::string* why = nullptr);
// The module's entry point `name`, or null.
void* moduleEntry(void* handle, const char* name);

// Sets `f` to the entry point `name` of the module; answers whether it exists.
template <class F>
bool moduleEntry(void* handle, const char* name, F& f) {
    f = reinterpret_cast<F>(moduleEntry(handle, name));
    return f != nullptr;
}

}  // namespace platform::foundation
