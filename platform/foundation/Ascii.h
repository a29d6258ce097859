#pragma once
// ASCII case for names, addresses, keys and protocol words: only A to Z change, so UTF-8 text
// and the current locale never alter the result.
#include <string>
#include <string_view>

namespace platform::foundation {

inline std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace platform::foundation
