#pragma once
// Base64, AES-256 and MD5 on texts and byte buffers.
//
// AES is AES-256 in ECB mode with PKCS#7 padding and no IV, and Base64 decoding is lenient
// (anything outside the alphabet is skipped, "=" included): stored rows, the configuration resource
// and peers' enciphered messages are written that way, so both are kept exactly.
// The forms without a key use the package key, read from the information dictionary entry
// "TALVANE_AES_KEY" with the long-standing default.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using TLBytes = std::vector<uint8_t>;

// The key of the key-less forms: the first 32 bytes of the configured key.
TLBytes TLPackageKey();

// ---- byte buffers ----
std::optional<TLBytes> tl_dataWithBase64EncodedString(const std::string& text);
// `width` is rounded down to a multiple of 4; below 4 means one line. Lines end in "\r\n".
std::string tl_base64EncodedStringWithWrapWidth(const TLBytes& data, unsigned width);
std::string tl_base64EncodedString(const TLBytes& data);

// One pass over the whole buffer; none when the cipher fails (bad padding, for instance). A key
// shorter than 32 bytes is padded with zero bytes.
std::optional<TLBytes> TLAES256EncryptWithKey(const TLBytes& data, const TLBytes& key);
std::optional<TLBytes> TLAES256DecryptWithKey(const TLBytes& data, const TLBytes& key);
std::optional<TLBytes> TLAES256Encrypt(const TLBytes& data);
std::optional<TLBytes> TLAES256Decrypt(const TLBytes& data);

TLBytes TLMD5Digest(const TLBytes& data);
// 32 upper-case hexadecimal digits.
std::string TLMD5HexDigest(const TLBytes& data);

// ---- texts (UTF-8) ----
// Decodes and reads the bytes as UTF-8; none when nothing decodes or the bytes are not UTF-8.
std::optional<std::string> tl_stringWithBase64EncodedString(const std::string& text);
std::string tl_base64EncodedStringWithWrapWidth(const std::string& text, unsigned width);
std::string tl_base64EncodedString(const std::string& text);
std::optional<std::string> tl_base64DecodedString(const std::string& text);
std::optional<TLBytes> tl_base64DecodedData(const std::string& text);

// Encrypts the UTF-8 bytes and Base64-encodes them on one line; "" when encryption fails.
std::string TLAES256Base64EncryptWithKey(const std::string& text, const TLBytes& key);
// Decodes, decrypts and drops trailing zero bytes; "" when decoding or decryption fails, none
// when the plain bytes are not UTF-8.
std::optional<std::string> TLAES256Base64DecryptWithKey(const std::string& text,
                                                        const TLBytes& key);
std::string TLAES256Base64Encrypt(const std::string& text);
std::optional<std::string> TLAES256Base64Decrypt(const std::string& text);

// The MD5 hex form of the bytes that Base64-decoding `base64Text` gives (the text is Base64).
std::string TLMD5HexDigest(const std::string& base64Text);

// True when `bytes` are well-formed UTF-8.
bool TLIsValidUtf8(std::string_view bytes);
