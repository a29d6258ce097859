#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/HttpRequest.h"

namespace platform::net {

struct HttpResponse {
    // The HTTP status, or 0 when the exchange failed: refused, unknown host, time-out, TLS
    // failure, a body cut short, or cancelled.
    int status = 0;
    HttpHeaders headers;  // of the final response, in order
    std::string body;     // bytes; empty when the body went into the download file
    std::string error;    // transfer error text; empty on success
    int curlCode = 0;
    bool cancelled = false;
    int64_t bytesDownloaded = 0;  // body bytes received by this exchange

    // First value of header `name`, compared case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
    bool isSuccess() const { return status >= 200 && status < 300; }
};

}  // namespace platform::net
