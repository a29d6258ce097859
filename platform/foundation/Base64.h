#pragma once
// Base64 (standard alphabet, "=" padding) on OpenSSL's codec: the one used everywhere.
#include <optional>
#include <string>
#include <string_view>

namespace platform::foundation::base64 {

// One line; with `lineWidth` (rounded down to a multiple of 4, ignored below 4) a "\r\n" follows
// every full line.
std::string encode(std::string_view bytes, unsigned lineWidth = 0);

// Strict: white space is skipped, anything else outside the alphabet or a length that is not a
// multiple of four gives nothing.
std::optional<std::string> decode(std::string_view text);

// Lenient, as stored rows and peers' texts were written: every character outside the alphabet is
// skipped ("=" included, so it does not end the data), and a last group of two or three
// characters gives its one or two bytes; a single left-over character gives none.
std::string decodeLenient(std::string_view text);

}  // namespace platform::foundation::base64
