#pragma once
// SASL mechanisms of the stream: SCRAM-SHA-1 (preferred) and PLAIN.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform::xmpp::sasl {

inline constexpr const char* kScramSha1 = "SCRAM-SHA-1";
inline constexpr const char* kPlain = "PLAIN";

std::string sha1(std::string_view data);
std::string hmacSha1(std::string_view key, std::string_view data);
std::string pbkdf2Sha1(std::string_view password, std::string_view salt, int iterations);
std::string randomNonce(std::size_t bytes = 18);

// The SASL PLAIN message: authzid (empty), NUL, user, NUL, password.
std::string plainMessage(std::string_view user, std::string_view password);

// "=" and "," escaped as SCRAM asks for names.
std::string scramName(std::string_view name);
// "a=1,b=2" into its attributes (the first "=" splits a pair).
std::map<char, std::string> scramAttributes(std::string_view message);

// The client side of one SCRAM-SHA-1 exchange without channel binding.
class ScramSha1Client {
public:
    ScramSha1Client(std::string username, std::string password, std::string nonce = randomNonce());

    std::string clientFirst() const;
    // The final client message for the server's first message; nullopt (and `error`) when the
    // server's message is unusable.
    std::optional<std::string> clientFinal(std::string_view serverFirst, std::string* error);
    // Checks the server's signature in its final message ("v=...").
    bool verifyServerFinal(std::string_view serverFinal) const;

private:
    std::string username_, password_, nonce_;
    std::string clientFirstBare_;
    std::string expectedServerSignature_;
};

}  // namespace platform::xmpp::sasl
