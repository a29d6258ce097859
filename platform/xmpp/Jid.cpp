/*
 * Turns text into prepared addresses and derives other forms from them. parse only splits the
 * text; make prepares each part with its own profile and gives up on the whole address if one
 * fails. A Jid from either therefore has a non-empty domain and normalized parts, which is why
 * addresses can be compared as plain strings.
 */
#include "platform/xmpp/Jid.h"

#include <stringprep.h>

#include <cctype>
#include <vector>

namespace platform::xmpp {

namespace stringprep {
namespace {

constexpr std::size_t kMaxPart = 1023;

std::optional<std::string> prep(std::string_view in, const Stringprep_profile* profile) {
    // Checked before preparation, this also bounds the buffer to 1023 * 4 + 16 = 4108 bytes. The
    // second check below is needed because mapping can lengthen the text.
    if (in.size() > kMaxPart) return std::nullopt;
    // The result may grow by case folding; libidn works in place in a sized buffer.
    std::vector<char> buf(in.size() * 4 + 16);
    std::copy(in.begin(), in.end(), buf.begin());
    buf[in.size()] = '\0';
    // A result that does not fit the buffer is reported as an error too, so it is refused rather
    // than cut short.
    if (::stringprep(buf.data(), buf.size(), static_cast<Stringprep_profile_flags>(0), profile) !=
        STRINGPREP_OK) {
        return std::nullopt;
    }
    std::string out(buf.data());
    if (out.size() > kMaxPart) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> nodeprep(std::string_view in) { return prep(in, stringprep_xmpp_nodeprep); }
std::optional<std::string> nameprep(std::string_view in) { return prep(in, stringprep_nameprep); }
std::optional<std::string> resourceprep(std::string_view in) {
    return prep(in, stringprep_xmpp_resourceprep);
}
std::optional<std::string> saslprep(std::string_view in) { return prep(in, stringprep_saslprep); }

}  // namespace stringprep

std::optional<Jid> Jid::make(std::string_view user, std::string_view domain,
                             std::string_view resource) {
    if (domain.empty()) return std::nullopt;
    // A trailing dot names the same domain.
    if (domain.back() == '.') domain.remove_suffix(1);
    Jid j;
    if (!user.empty()) {
        auto u = stringprep::nodeprep(user);
        // Some characters map to nothing, so a non-empty input can prepare to an empty string.
        // Accepting that would turn a user's address into the address of the server.
        if (!u || u->empty()) return std::nullopt;
        j.user_ = std::move(*u);
    }
    auto d = stringprep::nameprep(domain);
    // The domain "." also ends here, since removing its dot left nothing.
    if (!d || d->empty()) return std::nullopt;
    // Host names and address literals only: no separators of the address itself.
    for (unsigned char ch : *d) {
        // Bytes from 0x80 up belong to non-ASCII characters and pass. Refusing '@' is what rejects
        // "a@b@c", which parse splits into "a" and "b@c".
        if (ch < 0x80 && !std::isalnum(ch) && ch != '-' && ch != '.' && ch != '_' && ch != ':' &&
            ch != '[' && ch != ']') {
            return std::nullopt;
        }
    }
    j.domain_ = std::move(*d);
    if (!resource.empty()) {
        auto r = stringprep::resourceprep(resource);
        if (!r || r->empty()) return std::nullopt;
        j.resource_ = std::move(*r);
    }
    return j;
}

std::optional<Jid> Jid::parse(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view user, domain, resource;
    // The slash is looked for before the '@' because a resource may contain both: "a/b@c" is the
    // domain "a" with the resource "b@c".
    auto slash = text.find('/');
    std::string_view head = text;
    if (slash != std::string_view::npos) {
        resource = text.substr(slash + 1);
        head = text.substr(0, slash);
        if (resource.empty()) return std::nullopt;
    }
    auto at = head.find('@');
    if (at != std::string_view::npos) {
        user = head.substr(0, at);
        domain = head.substr(at + 1);
        if (user.empty()) return std::nullopt;
    } else {
        domain = head;
    }
    return make(user, domain, resource);
}

std::string Jid::bare() const {
    if (user_.empty()) return domain_;
    return user_ + "@" + domain_;
}

std::string Jid::full() const {
    if (resource_.empty()) return bare();
    return bare() + "/" + resource_;
}

Jid Jid::bareJid() const {
    Jid j = *this;
    j.resource_.clear();
    return j;
}

std::optional<Jid> Jid::withResource(std::string_view resource) const {
    if (resource.empty()) return bareJid();
    // Only the new resource needs preparing; user and domain are copied as they are.
    auto r = stringprep::resourceprep(resource);
    if (!r || r->empty()) return std::nullopt;
    Jid j = *this;
    j.resource_ = std::move(*r);
    return j;
}

}  // namespace platform::xmpp
