/*
 * Joins lists of texts and searches text without regard to case. For a search, both sides are
 * decoded to UTF-32 and folded one code point at a time, then compared as plain sequences.
 */
#include "im/core/TLArrayCategory.h"

#include <cwctype>
#include <locale>

#include "im/core/TLStringCategory.h"

namespace {
char32_t fold(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    // Non-ASCII letters fold through the C.UTF-8 character tables.
    static const std::locale utf8 = [] {
        // The constructor throws where this locale is not installed; the classic one then stands
        // in, and ASCII folding is unaffected because it returned earlier.
        try {
            return std::locale("C.UTF-8");
        } catch (...) {
            return std::locale::classic();
        }
    }();
    const auto& ct = std::use_facet<std::ctype<wchar_t>>(utf8);
    return static_cast<char32_t>(ct.tolower(static_cast<wchar_t>(c)));
}

std::u32string folded(const std::string& s) {
    auto u = TLUtf32FromUtf8(s);
    for (auto& c : u) c = fold(c);
    return u;
}
}  // namespace

bool TLContainsIgnoringCase(const std::string& text, const std::string& part) {
    // An empty `part` is found at position 0, so it matches any text.
    return folded(text).find(folded(part)) != std::u32string::npos;
}

std::string toStringWithDelimeter(const std::vector<std::string>& list,
                                  const std::string& delimiter) {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += delimiter;
        out += list[i];
    }
    return out;
}
