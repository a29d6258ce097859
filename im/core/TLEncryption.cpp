/*
 * Converts texts and byte buffers to and from Base64 and AES-256, and makes MD5 digests. The text
 * functions turn their input into bytes and call the buffer functions, which end in aes(), the
 * platform's Base64 or OpenSSL's digest. Forms without a key fetch TLPackageKey() on each call and
 * pass it to the matching form with a key. Failure travels up as an empty optional, which the AES
 * text functions partly turn into an empty string.
 */
#include "im/core/TLEncryption.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "platform/foundation/Base64.h"
#include "platform/foundation/Bundle.h"

namespace {
constexpr const char* kAesKeySetting = "TALVANE_AES_KEY";
constexpr const char* kDefaultPackageKey = "QuillBerryNovaTrekWindyPoxFlamGz";
constexpr size_t kKeySize = 32;
TLBytes toBytes(const std::string& s) {
    return TLBytes(s.begin(), s.end());
}
std::string toString(const TLBytes& b) {
    return std::string(b.begin(), b.end());
}

std::optional<TLBytes> aes(const TLBytes& data, const TLBytes& key, bool encrypt) {
    // The cipher reads exactly 32 bytes, so the key is copied into a zeroed array of that size: a
    // short key is filled up with zeros and a longer one is cut. Passing key.data() directly would
    // read past the end of a short key.
    std::array<unsigned char, kKeySize> k{};
    std::copy_n(key.begin(), std::min(key.size(), kKeySize), k.begin());
    // The deleter frees the context on each return path, including the early ones.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, k.data(), nullptr,
                                  encrypt ? 1 : 0) != 1) {
        return std::nullopt;
    }
    // Padding adds 1 to 16 bytes, so 5 bytes encrypt to 16, and 16 bytes to 32.
    TLBytes out(data.size() + 16);
    int len = 0, tail = 0;
    // The final call writes the last block after the first len bytes, so it must come second. When
    // decrypting it also checks the padding, and a mismatch makes the whole result none.
    if (EVP_CipherUpdate(ctx.get(), out.data(), &len, data.data(), int(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
        return std::nullopt;
    }
    out.resize(size_t(len + tail));
    return out;
}
}  // namespace

TLBytes TLPackageKey() {
    std::string key = kDefaultPackageKey;
    auto setting = platform::foundation::Bundle::main().objectForInfoDictionaryKey(kAesKeySetting);
    // A missing, non-string or empty entry leaves the default in place.
    if (setting && setting->is_string() && !setting->get<std::string>().empty()) {
        key = setting->get<std::string>();
    }
    TLBytes bytes = toBytes(key);
    // Only cuts; a shorter key is returned as it is and filled up later in aes().
    if (bytes.size() > kKeySize) bytes.resize(kKeySize);
    return bytes;
}

std::optional<TLBytes> tl_dataWithBase64EncodedString(const std::string& text) {
    std::string bytes = platform::foundation::base64::decodeLenient(text);
    // An empty result counts as failure, so a text that encodes no bytes also gives none.
    if (bytes.empty()) return std::nullopt;
    return toBytes(bytes);
}

std::string tl_base64EncodedStringWithWrapWidth(const TLBytes& data, unsigned width) {
    return platform::foundation::base64::encode(
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), width);
}

std::string tl_base64EncodedString(const TLBytes& data) {
    return tl_base64EncodedStringWithWrapWidth(data, 0);
}

std::optional<TLBytes> TLAES256EncryptWithKey(const TLBytes& data, const TLBytes& key) {
    return aes(data, key, true);
}
std::optional<TLBytes> TLAES256DecryptWithKey(const TLBytes& data, const TLBytes& key) {
    return aes(data, key, false);
}
std::optional<TLBytes> TLAES256Encrypt(const TLBytes& data) {
    return TLAES256EncryptWithKey(data, TLPackageKey());
}
std::optional<TLBytes> TLAES256Decrypt(const TLBytes& data) {
    return TLAES256DecryptWithKey(data, TLPackageKey());
}

TLBytes TLMD5Digest(const TLBytes& data) {
    // Sized for the largest digest OpenSSL can produce, then cut to the length reported, 16 bytes
    // for MD5.
    TLBytes digest(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_md5(), nullptr);
    digest.resize(len);
    return digest;
}

std::string TLMD5HexDigest(const TLBytes& data) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : TLMD5Digest(data)) {
        // High half first, so the byte 0x3A gives "3A".
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// The lead byte gives the sequence length and the first bits of the code point, and each following
// byte adds six more. An empty string is valid.
bool TLIsValidUtf8(std::string_view s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Checked before the following bytes are read, so a sequence cut off at the end fails
        // without reading past the view.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Indexed by sequence length, with the first two entries as filler. A code point below its
        // minimum was written longer than needed: C0 80 decodes to 0, under 0x80, and is refused.
        // Surrogates and values above 0x10FFFF are refused too.
        static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::optional<std::string> tl_stringWithBase64EncodedString(const std::string& text) {
    auto data = tl_dataWithBase64EncodedString(text);
    if (!data) return std::nullopt;
    auto s = toString(*data);
    if (!TLIsValidUtf8(s)) return std::nullopt;
    return s;
}

std::string tl_base64EncodedStringWithWrapWidth(const std::string& text, unsigned width) {
    return tl_base64EncodedStringWithWrapWidth(toBytes(text), width);
}
std::string tl_base64EncodedString(const std::string& text) {
    return tl_base64EncodedStringWithWrapWidth(text, 0);
}
std::optional<std::string> tl_base64DecodedString(const std::string& text) {
    return tl_stringWithBase64EncodedString(text);
}
std::optional<TLBytes> tl_base64DecodedData(const std::string& text) {
    return tl_dataWithBase64EncodedString(text);
}

std::string TLAES256Base64EncryptWithKey(const std::string& text, const TLBytes& key) {
    auto cipher = TLAES256EncryptWithKey(toBytes(text), key);
    if (!cipher) return "";
    return tl_base64EncodedString(*cipher);
}

std::optional<std::string> TLAES256Base64DecryptWithKey(const std::string& text,
                                                        const TLBytes& key) {
    auto data = tl_dataWithBase64EncodedString(text);
    // An empty string, not none: callers can tell a failed decode or decryption from plain bytes
    // that are not UTF-8.
    if (!data) return std::string();
    auto plain = TLAES256DecryptWithKey(*data, key);
    if (!plain) return std::string();
    while (!plain->empty() && plain->back() == 0) plain->pop_back();
    // The trailing zeros had to go first, because zero is valid UTF-8 and would stay in the text.
    // A text that really ended in zero bytes therefore comes back without them.
    auto s = toString(*plain);
    if (!TLIsValidUtf8(s)) return std::nullopt;
    return s;
}

std::string TLAES256Base64Encrypt(const std::string& text) {
    return TLAES256Base64EncryptWithKey(text, TLPackageKey());
}
std::optional<std::string> TLAES256Base64Decrypt(const std::string& text) {
    return TLAES256Base64DecryptWithKey(text, TLPackageKey());
}

// The argument type decides the meaning: a std::string is decoded from Base64 before hashing,
// while TLBytes are hashed as they are. Text that decodes to nothing gives the digest of empty
// input.
std::string TLMD5HexDigest(const std::string& base64Text) {
    return TLMD5HexDigest(tl_dataWithBase64EncodedString(base64Text).value_or(TLBytes{}));
}
