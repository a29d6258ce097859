#pragma once
// Digests, credentials and random identifiers of the local services.
#include <cstdint>
#include <string>
#include <string_view>

namespace devserver {

// MD5 of the bytes as 32 lower-case hex digits (the agent login sends this form of the password).
std::string md5Hex(std::string_view data);

// A SCRAM-SHA-1 credential: what the messaging accounts keep instead of a clear password (the same
// form an XMPP server stores, so one seed entry serves both).
struct ScramCredential {
    std::string salt;
    int iterations = 4096;
    std::string storedKeyHex;
    std::string serverKeyHex;
};
ScramCredential makeScramCredential(std::string_view password, std::string salt, int iterations);
bool verifyScramPassword(const ScramCredential& cred, std::string_view password);

// Compares without an early exit, for secrets.
bool constantTimeEquals(std::string_view a, std::string_view b);

// `bytes` random bytes as base64 (may hold "+" and "/", which the agent client must escape).
std::string randomBase64(size_t bytes);
std::string randomHex(size_t bytes);
// A random RFC 4122 version-4 identifier.
std::string randomUuid();

}  // namespace devserver
