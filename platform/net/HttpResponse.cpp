/*
 * Scans the headers linearly; the length test comes first because strncasecmp over k.size()
 * characters alone would accept mere prefixes.
 */
#include "platform/net/HttpResponse.h"

#include <strings.h>

namespace platform::net {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) {
            return v;
        }
    }
    return std::nullopt;
}

}  // namespace platform::net
