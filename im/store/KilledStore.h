#pragma once
// Tests: the store's files as a killed process leaves them: copied while the store is open, with
// nothing closed or checkpointed (and whatever else lies beside it for the store), into a folder
// beside them ("killed" unless named); answers the copy's path, or a store opened on the copy.
#include <filesystem>
#include <memory>
#include <string>

#include "im/store/TLDBManager.h"

inline std::filesystem::path copyAfterAKill(const std::filesystem::path& file,
                                            const std::string& folder = "killed") {
    const auto copy = file.parent_path() / folder / file.filename();
    std::filesystem::create_directories(copy.parent_path());
    for (const char* suffix : {"", "-wal", "-clearing"}) {
        if (!std::filesystem::exists(file.string() + suffix)) continue;
        std::filesystem::copy_file(file.string() + suffix, copy.string() + suffix,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    return copy;
}

inline std::shared_ptr<TLDBManager> openAfterAKill(const std::filesystem::path& file) {
    return TLDBManager::openAt(copyAfterAKill(file));
}
