#pragma once
// Text helpers: the user-name checks of login and registration, and trimming and splitting.
#include <optional>
#include <string>
#include <vector>

// True when the text is not empty and every character lies in U+4E00..U+9FA5.
bool tl_isChinese(const std::string& text);
// True for none and for the empty text.
bool tl_isNonexistence(const std::optional<std::string>& text);
bool tl_isNonexistence(const std::string& text);

// Leading / trailing white space removed (Unicode white space, line breaks included).
std::string tl_trimLeft(const std::string& text);
std::string tl_trimRight(const std::string& text);
std::string tl_trim(const std::string& text);
std::string tl_stringByStrippingWhitespace(const std::string& text);
bool tl_isBlank(const std::string& text);
bool tl_contains(const std::string& text, const std::string& part);
// n separators give n + 1 parts; an empty text gives no parts.
std::vector<std::string> tl_splitOnChar(const std::string& text, char separator);
// Splits at every occurrence of `delimiter`.
std::vector<std::string> tl_splitByDelimeter(const std::string& text, const std::string& delimiter);
// Characters (code points) from `from` up to, not including, `to`; indexes are clamped.
std::string tl_substringFrom(const std::string& text, size_t from, size_t to);

// Decodes UTF-8 into code points; malformed bytes become U+FFFD.
std::u32string TLUtf32FromUtf8(const std::string& text);
std::string TLUtf8FromUtf32(const std::u32string& text);
