#pragma once
// The key that enciphers the stored login information and settings: the information dictionary's
// "TALVANE_LOGININFO_KEY" when set, otherwise a random key made once per installation and kept in
// a file that only its owner may read (Library/"talvane.key", mode 0600).
#include <filesystem>
#include <optional>

#include "im/core/TLEncryption.h"

namespace TLInfoCenterKey {

// The 32-byte key; none when neither a setting nor a usable key file can be had.
std::optional<TLBytes> key();
// Where the per-installation key is kept.
std::filesystem::path keyFile();

}  // namespace TLInfoCenterKey
