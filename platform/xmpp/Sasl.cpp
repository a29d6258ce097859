/*
 * Builds the client's PLAIN and SCRAM-SHA-1 messages on top of OpenSSL's digests. An exchange runs
 * in order on one ScramSha1Client: clientFirst gives the opening message, clientFinal checks the
 * server's reply and derives the proof from the password, and verifyServerFinal compares the
 * server's answer with the signature clientFinal left behind. The digest helpers return raw bytes
 * in a std::string, which may contain NULs.
 */
#include "platform/xmpp/Sasl.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <vector>

#include "platform/foundation/Base64.h"
#include "platform/xmpp/Jid.h"

namespace platform::xmpp::sasl {

namespace base64 = platform::foundation::base64;

std::string sha1(std::string_view data) {
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string hmacSha1(std::string_view key, std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
    return std::string(reinterpret_cast<char*>(md), len);
}

std::string pbkdf2Sha1(std::string_view password, std::string_view salt, int iterations) {
    // One SHA-1 digest long, 20 bytes, which is the size SCRAM-SHA-1 needs for the salted
    // password.
    std::string out(SHA_DIGEST_LENGTH, '\0');
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()), iterations, EVP_sha1(),
                      static_cast<int>(out.size()), reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

std::string randomNonce(std::size_t bytes) {
    std::vector<unsigned char> b(bytes);
    RAND_bytes(b.data(), static_cast<int>(b.size()));
    // The default 18 bytes divide evenly by three, giving 24 characters without padding.
    std::string enc = base64::encode(std::string_view(reinterpret_cast<char*>(b.data()), b.size()));
    // The nonce must not contain ","; base64 has none.
    return enc;
}

std::string plainMessage(std::string_view user, std::string_view password) {
    std::string m;
    // Appended as a char: a "\0" literal would count as an empty string and add nothing.
    m += '\0';
    m += user;
    m += '\0';
    m += password;
    return m;
}

std::string scramName(std::string_view name) {
    std::string out;
    // One pass over the input, so the "=" of an inserted escape is not escaped again: "a=b,c"
    // becomes "a=3Db=2Cc".
    for (char c : name) {
        if (c == '=') {
            out += "=3D";
        } else if (c == ',') {
            out += "=2C";
        } else {
            out += c;
        }
    }
    return out;
}

std::map<char, std::string> scramAttributes(std::string_view message) {
    std::map<char, std::string> out;
    while (!message.empty()) {
        auto comma = message.find(',');
        std::string_view part = message.substr(0, comma);
        // Only the "=" at index 1 separates, so base64 padding in a value survives: "s=QQ==" gives
        // s as "QQ==". Parts of another shape are skipped, and a repeated name keeps its last
        // value.
        if (part.size() >= 2 && part[1] == '=') out[part[0]] = std::string(part.substr(2));
        if (comma == std::string_view::npos) break;
        message.remove_prefix(comma + 1);
    }
    return out;
}

ScramSha1Client::ScramSha1Client(std::string username, std::string password, std::string nonce)
    : username_(std::move(username)), password_(std::move(password)), nonce_(std::move(nonce)) {
    // Kept as a member because the authentication message in clientFinal must repeat these exact
    // characters.
    clientFirstBare_ = "n=" + scramName(username_) + ",r=" + nonce_;
}

// The "n,," prefix announces no channel binding and no separate authorization identity. It is left
// out of clientFirstBare_, as the signatures do not cover it in this place.
std::string ScramSha1Client::clientFirst() const { return "n,," + clientFirstBare_; }

std::optional<std::string> ScramSha1Client::clientFinal(std::string_view serverFirst,
                                                        std::string* error) {
    auto fail = [&](const char* why) -> std::optional<std::string> {
        if (error) *error = why;
        return std::nullopt;
    };
    auto attrs = scramAttributes(serverFirst);
    // "m" is reserved for extensions a client must understand, so its mere presence ends the
    // exchange.
    if (attrs.count('m')) return fail("unsupported SCRAM extension");
    // A missing attribute reads as an empty string and fails the check below. The reference
    // outlives the later lookups, since inserting into a std::map moves no element.
    const std::string& nonce = attrs['r'];
    // The server must add something of its own: for "abc" both "xyz123" and a plain "abc" are
    // refused.
    if (nonce.size() <= nonce_.size() || nonce.compare(0, nonce_.size(), nonce_) != 0) {
        return fail("server nonce does not extend the client nonce");
    }
    auto salt = base64::decode(attrs['s']);
    if (!salt || salt->empty()) return fail("bad salt");
    int iterations = 0;
    try {
        // stoi throws on an empty or non-numeric value and on one too large for int; each ends as
        // the same error.
        iterations = std::stoi(attrs['i']);
    } catch (...) {
        return fail("bad iteration count");
    }
    // The server picks this number and PBKDF2 runs that many rounds, so the upper bound limits the
    // work it can demand.
    if (iterations < 1 || iterations > 10000000) return fail("bad iteration count");

    auto prepared = stringprep::saslprep(password_);
    // A password that saslprep rejects is used unprepared, so the exchange still goes ahead.
    std::string password = prepared ? *prepared : password_;
    std::string salted = pbkdf2Sha1(password, *salt, iterations);
    std::string clientKey = hmacSha1(salted, "Client Key");
    std::string storedKey = sha1(clientKey);
    // "biws" is the base64 form of the "n,," header sent in clientFirst, so the two must change
    // together.
    std::string withoutProof = "c=biws,r=" + nonce;
    // Both sides sign this text, so serverFirst goes in exactly as received; rebuilding it from
    // attrs would change the signature.
    std::string authMessage =
        clientFirstBare_ + "," + std::string(serverFirst) + "," + withoutProof;
    std::string signature = hmacSha1(storedKey, authMessage);
    std::string proof = clientKey;
    // Both operands are 20-byte SHA-1 results. The server undoes the XOR with its own signature to
    // get the client key, and checks its hash against the stored key.
    for (std::size_t i = 0; i < proof.size(); ++i) proof[i] = static_cast<char>(proof[i] ^ signature[i]);
    std::string serverKey = hmacSha1(salted, "Server Key");
    expectedServerSignature_ = hmacSha1(serverKey, authMessage);
    return withoutProof + ",p=" + base64::encode(proof);
}

bool ScramSha1Client::verifyServerFinal(std::string_view serverFinal) const {
    // Empty until clientFinal has succeeded; without this check an empty "v" would have equal
    // length and match.
    if (expectedServerSignature_.empty()) return false;
    auto attrs = scramAttributes(serverFinal);
    auto v = base64::decode(attrs['v']);
    if (!v || v->size() != expectedServerSignature_.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < v->size(); ++i) {
        // Differences are gathered over the full length with no early exit, so the time taken does
        // not show where the first mismatch lies.
        diff |= static_cast<unsigned char>((*v)[i] ^ expectedServerSignature_[i]);
    }
    return diff == 0;
}

}  // namespace platform::xmpp::sasl
