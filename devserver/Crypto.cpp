/*
 * Derives password credentials, digests and random identifiers on top of OpenSSL.
 * makeScramCredential turns a password into two salted keys, and verifyScramPassword repeats that
 * derivation with the stored salt and iteration count, then compares the results. The random
 * functions draw on one helper that throws when OpenSSL cannot deliver. Digests, keys and
 * identifiers pass through one hex encoder, so equal bytes give equal text.
 */
#include "devserver/Crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>
#include <vector>

#include "platform/foundation/Base64.h"

namespace devserver {
namespace {

std::string toHex(const unsigned char* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

std::vector<unsigned char> randomBytes(size_t n) {
    std::vector<unsigned char> buf(n);
    // RAND_bytes reports success only as 1; without the check the zero-filled buffer would go out
    // as if it were random.
    if (n > 0 && RAND_bytes(buf.data(), static_cast<int>(n)) != 1) {
        throw std::runtime_error("no random bytes");
    }
    return buf;
}

}  // namespace

std::string md5Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
    return toHex(digest, len);
}

ScramCredential makeScramCredential(std::string_view password, std::string salt, int iterations) {
    unsigned char salted[SHA_DIGEST_LENGTH];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()), iterations, EVP_sha1(), sizeof salted, salted);
    unsigned char clientKey[SHA_DIGEST_LENGTH];
    unsigned char serverKey[SHA_DIGEST_LENGTH];
    unsigned int len = 0;
    static const std::string kClient = "Client Key";
    static const std::string kServer = "Server Key";
    // Both labels are fixed by SCRAM; changing either makes credentials that no longer match those
    // already stored.
    HMAC(EVP_sha1(), salted, sizeof salted, reinterpret_cast<const unsigned char*>(kClient.data()),
         kClient.size(), clientKey, &len);
    HMAC(EVP_sha1(), salted, sizeof salted, reinterpret_cast<const unsigned char*>(kServer.data()),
         kServer.size(), serverKey, &len);
    unsigned char storedKey[SHA_DIGEST_LENGTH];
    // Only the hash of the client key is kept, as 40 hex digits; the key itself cannot be read
    // back from the credential.
    SHA1(clientKey, sizeof clientKey, storedKey);
    ScramCredential c;
    c.salt = std::move(salt);
    c.iterations = iterations;
    c.storedKeyHex = toHex(storedKey, sizeof storedKey);
    c.serverKeyHex = toHex(serverKey, sizeof serverKey);
    return c;
}

bool verifyScramPassword(const ScramCredential& cred, std::string_view password) {
    // A default credential has 4096 iterations but no stored key, so it matches no password.
    if (cred.iterations <= 0 || cred.storedKeyHex.empty()) return false;
    auto probe = makeScramCredential(password, cred.salt, cred.iterations);
    return constantTimeEquals(probe.storedKeyHex, cred.storedKeyHex);
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        // A differing bit stays set in diff, wherever it occurs.
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

std::string randomBase64(size_t bytes) {
    auto raw = randomBytes(bytes);
    return platform::foundation::base64::encode(
        std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

std::string randomHex(size_t bytes) {
    auto raw = randomBytes(bytes);
    return toHex(raw.data(), raw.size());
}

std::string randomUuid() {
    auto b = randomBytes(16);
    // Puts the version in the high four bits and keeps the low ones: 0xab becomes 0x4b.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    // The top two bits become 10, so this group starts with 8, 9, a or b: 0xff becomes 0xbf.
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string h = toHex(b.data(), b.size());
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20);
}

}  // namespace devserver
