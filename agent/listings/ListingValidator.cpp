/*
 * Decides whether ids and addresses may go into request paths and picture downloads, by their form
 * alone and without keeping state. Addresses are split by parse() into scheme, host, port and
 * path, and isUnder() compares two such splits instead of raw text. The picture functions apply
 * that comparison to the image server from AgentSettings.
 */
#include "agent/listings/ListingValidator.h"

#include <algorithm>
#include <cctype>

#include "agent/shell/AgentSettings.h"

namespace {

constexpr size_t kMaxIdDigits = 18;

// An address as parse() splits it: scheme and host in lower case, and `path` running from the
// first "/", "?" or "#" to the end, so it includes the query.
struct Address {
    std::string scheme;
    std::string host;
    int port = 0;
    std::string path;
};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::optional<Address> parse(const std::string& url) {
    auto sep = url.find("://");
    if (sep == std::string::npos || sep == 0) return std::nullopt;
    Address a;
    a.scheme = lower(url.substr(0, sep));
    if (a.scheme != "http" && a.scheme != "https") return std::nullopt;
    const size_t start = sep + 3;
    const size_t end = url.find_first_of("/?#", start);
    std::string authority =
        url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    a.path = end == std::string::npos ? "" : url.substr(end);
    // A user part would let "http://image-host@elsewhere/" pass as the image host.
    if (authority.empty() || authority.find_first_of("@\\ ") != std::string::npos) {
        return std::nullopt;
    }
    // The default comes first, so an https address with ":443" and one with no port compare equal.
    a.port = a.scheme == "https" ? 443 : 80;
    if (auto colon = authority.rfind(':');
        colon != std::string::npos && authority.find(']') == std::string::npos) {
        const std::string digits = authority.substr(colon + 1);
        // At most five digits, and at least one, keep std::stoi from throwing.
        if (digits.empty() || digits.size() > 5 ||
            !std::all_of(digits.begin(), digits.end(),
                         [](unsigned char c) { return std::isdigit(c); })) {
            return std::nullopt;
        }
        a.port = std::stoi(digits);
        authority.resize(colon);
    }
    a.host = lower(authority);
    if (a.host.empty()) return std::nullopt;
    return a;
}

}  // namespace

bool ListingValidator::isListingId(const std::string& id) {
    return !id.empty() && id.size() <= kMaxIdDigits &&
           std::all_of(id.begin(), id.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> ListingValidator::detailPath(const std::string& path,
                                                        const std::string& id) {
    if (!isListingId(id)) return std::nullopt;
    return path + "/" + percentEncode(id);
}

// Works on bytes, so one UTF-8 character becomes several groups: "a/南" gives "a%2F%E5%8D%97".
std::string ListingValidator::percentEncode(const std::string& text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

bool ListingValidator::isUnder(const std::string& url, const std::string& base) {
    auto u = parse(url);
    auto b = parse(base);
    if (!u || !b) return false;
    if (u->scheme != b->scheme || u->host != b->host || u->port != b->port) return false;
    // A base path "/img/" is cut to "/img": "/img/a.jpg" then passes, while "/img2/a.jpg" fails
    // because "2" follows the prefix.
    std::string prefix = b->path;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    if (prefix.empty()) return true;
    if (u->path.compare(0, prefix.size(), prefix) != 0) return false;
    return u->path.size() == prefix.size() || u->path[prefix.size()] == '/' ||
           u->path[prefix.size()] == '?';
}

bool ListingValidator::isImageServerAddress(const std::string& url) {
    return isUnder(url, AgentSettings::imageServer());
}

std::string ListingValidator::pictureAddress(const nlohmann::ordered_json& value) {
    if (!value.is_string()) return {};
    const std::string& text = value.get_ref<const std::string&>();
    // Empty text stays empty here, instead of becoming the bare server address below.
    if (text.empty() || isImageServerAddress(text)) return text;
    return AgentSettings::imageServer() + text;
}
