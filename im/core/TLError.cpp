/*
 * Builds shared error values, folding a platform error into one code and one text, and prints only
 * the text.
 */
#include "im/core/TLError.h"

TLErrorPtr TLError::errorWithCode(uint64_t code, std::string description) {
    return std::make_shared<TLError>(code, std::move(description));
}

TLErrorPtr TLError::errorWithNSError(const std::error_code& platformError) {
    // Value -32 in the generic category gives a text that starts with generic:-32.
    std::string text = std::string(platformError.category().name()) + ":" +
                       std::to_string(platformError.value()) + " " + platformError.message();
    return errorWithCode(static_cast<int64_t>(platformError.value()), std::move(text));
}

std::ostream& operator<<(std::ostream& os, const TLError& error) {
    return os << error.description();
}
