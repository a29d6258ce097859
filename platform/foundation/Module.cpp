/*
 * Loads a shared library from the program's own folder or else from its build path, and looks up
 * entry points in the resulting handle.
 */
#include "platform/foundation/Module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace platform::foundation {

void* loadModule(const char* fileName, const char* buildPath, std::string* why) {
    std::vector<std::string> candidates;
    char exe[4096];
    // readlink adds no terminator, so the returned length bounds the string. If it fails, only the
    // build path is tried.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        auto dir = std::filesystem::path(std::string(exe, size_t(n))).parent_path();
        candidates.push_back((dir / fileName).string());
    }
    candidates.push_back(buildPath);
    std::string reasons;
    for (const auto& path : candidates) {
        if (void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
        if (const char* e = ::dlerror()) reasons += (reasons.empty() ? "" : "; ") + std::string(e);
    }
    if (why) *why = reasons;
    return nullptr;
}

void* moduleEntry(void* handle, const char* name) {
    // With glibc a null handle means RTLD_DEFAULT, which would search the symbols already loaded
    // in the process.
    return handle ? ::dlsym(handle, name) : nullptr;
}

}  // namespace platform::foundation
