#pragma once
// The one error value of the messaging client: a numeric code and a text.
//
// Errors travel as TLErrorPtr (a shared, immutable-by-convention pointer) so that an error can sit
// in a response dictionary, be handed to several delegates and be kept by callers without copies.
// Fallible operations take `TLErrorPtr* error` last: it may be null, and it is set only on failure.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>

class TLError;
using TLErrorPtr = std::shared_ptr<TLError>;

class TLError {
  public:
    TLError() = default;
    TLError(uint64_t code, std::string description)
        : errorCode_(code), description_(std::move(description)) {}

    static TLErrorPtr errorWithCode(uint64_t code, std::string description);
    // Signed codes (-1, platform errors) are kept as their two's complement.
    static TLErrorPtr errorWithCode(int64_t code, std::string description) {
        return errorWithCode(static_cast<uint64_t>(code), std::move(description));
    }
    static TLErrorPtr errorWithCode(int code, std::string description) {
        return errorWithCode(static_cast<uint64_t>(static_cast<int64_t>(code)),
                             std::move(description));
    }
    // Takes over a platform error: its code, and its full text form ("domain:code message").
    static TLErrorPtr errorWithNSError(const std::error_code& platformError);

    uint64_t errorCode() const { return errorCode_; }
    void setErrorCode(uint64_t code) { errorCode_ = code; }
    // The code read as signed: -1 and negative platform codes come back as they were given.
    int64_t signedErrorCode() const { return static_cast<int64_t>(errorCode_); }

    const std::string& description() const { return description_; }
    void setDescription(std::string description) { description_ = std::move(description); }

    bool operator==(const TLError&) const = default;

  private:
    uint64_t errorCode_ = 0;
    std::string description_;
};

// Printing an error shows its text.
std::ostream& operator<<(std::ostream& os, const TLError& error);

// Stores `error` into the out-argument when the caller gave one.
inline void TLSetError(TLErrorPtr* out, TLErrorPtr error) {
    if (out) *out = std::move(error);
}
