#pragma once
// XMPP addresses: user@domain/resource, prepared with the XMPP stringprep profiles.
#include <optional>
#include <string>
#include <string_view>

namespace platform::xmpp {

class Jid {
public:
    Jid() = default;

    // Parses and prepares an address; nullopt when a part is invalid or too long.
    static std::optional<Jid> parse(std::string_view text);
    // Builds an address from parts (each prepared); nullopt when invalid.
    static std::optional<Jid> make(std::string_view user, std::string_view domain,
                                   std::string_view resource = {});

    const std::string& user() const { return user_; }
    const std::string& domain() const { return domain_; }
    const std::string& resource() const { return resource_; }

    std::string bare() const;
    std::string full() const;
    Jid bareJid() const;
    // The same user and domain with another resource (nullopt when the resource is invalid).
    std::optional<Jid> withResource(std::string_view resource) const;

    bool empty() const { return domain_.empty(); }
    bool isBare() const { return !domain_.empty() && resource_.empty(); }
    bool isFull() const { return !domain_.empty() && !resource_.empty(); }
    bool isServer() const { return user_.empty() && resource_.empty() && !domain_.empty(); }

    bool operator==(const Jid& o) const = default;
    bool equalsBare(const Jid& o) const { return user_ == o.user_ && domain_ == o.domain_; }
    bool operator<(const Jid& o) const { return full() < o.full(); }

private:
    std::string user_, domain_, resource_;
};

namespace stringprep {
// The XMPP profiles; nullopt when the input is not allowed by the profile.
std::optional<std::string> nodeprep(std::string_view in);
std::optional<std::string> nameprep(std::string_view in);
std::optional<std::string> resourceprep(std::string_view in);
std::optional<std::string> saslprep(std::string_view in);
}  // namespace stringprep

}  // namespace platform::xmpp
