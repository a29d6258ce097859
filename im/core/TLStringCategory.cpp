/*
 * Tests, trims, splits and cuts UTF-8 text. Work that depends on whole characters (trimming, the
 * Chinese test, substrings) decodes to UTF-32 first and, where it answers text, encodes the result
 * again, while searching and splitting compare bytes directly. Decoding puts U+FFFD in place of
 * malformed bytes, so trimming or cutting damaged text can change more than its ends.
 */
#include "im/core/TLStringCategory.h"

#include <algorithm>

namespace {
// A fixed set that does not depend on the locale. The range covers U+2000 to U+200A, so the
// zero-width space U+200B is not white and survives a trim.
bool isWhite(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}
}  // namespace

std::u32string TLUtf32FromUtf8(const std::string& s) {
    std::u32string out;
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80             ? 1
                     : (c & 0xE0) == 0xC0 ? 2
                     : (c & 0xF0) == 0xE0 ? 3
                     : (c & 0xF8) == 0xF0 ? 4
                                          : 0;
        // Either no valid lead byte or a sequence cut off by the end. Only one byte is skipped, so
        // decoding picks up at the next possible start: "A" followed by E4 B8 gives "A" and two
        // U+FFFD.
        if (len == 0 || i + len > s.size()) {
            out += U'\uFFFD';
            ++i;
            continue;
        }
        // The mask keeps the payload bits of the lead byte. For E4 B8 AD, len is 3 and the mask
        // 0x0F, leaving 4; the two following bytes add six bits each, giving 0x138 and then
        // 0x4E2D.
        char32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (!ok) {
            out += U'\uFFFD';
            ++i;
            continue;
        }
        out += cp;
        i += len;
    }
    return out;
}

// The limits are what one, two and three bytes can hold: 7, 11 and 16 bits. U+00E9 takes two, C3
// A9.
std::string TLUtf8FromUtf32(const std::u32string& text) {
    std::string out;
    for (char32_t c : text) {
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// An empty text answers false, though all_of alone would say true. One letter, digit or
// punctuation mark outside the range is enough for false.
bool tl_isChinese(const std::string& text) {
    auto u = TLUtf32FromUtf8(text);
    return !u.empty() &&
           std::all_of(u.begin(), u.end(), [](char32_t c) { return c >= 0x4E00 && c <= 0x9FA5; });
}

// Spaces count as content here; tl_isBlank is the test that ignores them.
bool tl_isNonexistence(const std::optional<std::string>& text) {
    return !text || text->empty();
}
bool tl_isNonexistence(const std::string& text) {
    return text.empty();
}

std::string tl_trimLeft(const std::string& text) {
    auto u = TLUtf32FromUtf8(text);
    auto it = std::find_if_not(u.begin(), u.end(), isWhite);
    return TLUtf8FromUtf32(std::u32string(it, u.end()));
}

// Removes whole code points, so an ideographic space (U+3000) goes with all three of its bytes.
std::string tl_trimRight(const std::string& text) {
    auto u = TLUtf32FromUtf8(text);
    while (!u.empty() && isWhite(u.back())) u.pop_back();
    return TLUtf8FromUtf32(u);
}

std::string tl_trim(const std::string& text) {
    return tl_trimRight(tl_trimLeft(text));
}
std::string tl_stringByStrippingWhitespace(const std::string& text) {
    return tl_trim(text);
}
bool tl_isBlank(const std::string& text) {
    return tl_stringByStrippingWhitespace(text).empty();
}
bool tl_contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::vector<std::string> tl_splitOnChar(const std::string& text, char separator) {
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    size_t start = 0;
    // Runs one past the last byte so that the end closes the final part: "a,,b," gives "a", "",
    // "b" and "". An empty text gives no parts, while tl_splitByDelimeter answers one empty part
    // for it.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == separator) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

std::vector<std::string> tl_splitByDelimeter(const std::string& text,
                                             const std::string& delimiter) {
    // An empty delimiter would be found at start each time without moving it on, and the loop
    // would never end.
    if (delimiter.empty()) return {text};
    std::vector<std::string> parts;
    size_t start = 0, at;
    while ((at = text.find(delimiter, start)) != std::string::npos) {
        parts.push_back(text.substr(start, at - start));
        start = at + delimiter.size();
    }
    parts.push_back(text.substr(start));
    return parts;
}

// Positions count code points, and `to` is exclusive and cut to the length: 1 to 3 of "中文ab" is
// "文a". A start at or past the end gives an empty text.
std::string tl_substringFrom(const std::string& text, size_t from, size_t to) {
    auto u = TLUtf32FromUtf8(text);
    to = std::min(to, u.size());
    if (from >= to) return {};
    return TLUtf8FromUtf32(u.substr(from, to - from));
}
