#pragma once
// Checks on texts that the screens may ask for.
#include <string>

struct Valid {
    Valid() = delete;

    // Whether the text is not empty and every character is a common Chinese character
    // (U+4E00 to U+9FA5).
    static bool isChinese(const std::string& text);
};
