#pragma once
// The messaging client's synchronous JSON client for its REST service. Every operation runs the
// whole exchange on the caller's thread: server errors are resent with growing time-outs, an
// expired access token is refreshed once, and, when allowed, the fall-back host is tried when no
// answer came.
//
// Result: the reply's JSON object, an empty object for 204, or none (refused address, empty or
// non-object body). The final status goes to `responseCode`: the HTTP status, 0 when no response
// arrived, -1 when the address was refused before sending.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/net/HttpRequest.h"
#include "platform/net/HttpResponse.h"

// Each dictionary maps header names to values.
using HttpUtilsHeaders = std::vector<nlohmann::ordered_json>;
using HttpUtilsResult = std::optional<nlohmann::ordered_json>;

class HttpUtils {
  public:
    HttpUtils() = delete;

    // One exchange, as every operation below describes it.
    struct Exchange {
        platform::net::HttpMethod method = platform::net::HttpMethod::Get;
        std::string url;
        HttpUtilsHeaders headers;
        nlohmann::ordered_json parameter;  // null: no body
        std::string credential;            // bearer
        std::string username, password;    // basic
        bool basic = false;
        int64_t timeout = 0;  // seconds; 0 or less keeps the 10-second default
        bool retry = false;
        // Off for the token request itself, whose 401 must not ask for a new token.
        bool refreshTokenOn401 = true;
        // The exchange ends soon after a stop is requested (no response: status 0), and nothing
        // is sent again.
        std::stop_token stop;
        // The caller times the exchange with `stop` on its own clock: the transfer then has no
        // time-out of its own and is never resent after one.
        bool timedByStop = false;
    };

#define HTTPUTILS_DECLARE(name)                                                           \
    static HttpUtilsResult name(const std::string& url, const HttpUtilsHeaders& headers,  \
                                const nlohmann::ordered_json& parameter,                  \
                                const std::string& credential, int32_t* responseCode,     \
                                int64_t timeout, bool retry);                             \
    static HttpUtilsResult name(const std::string& url, const HttpUtilsHeaders& headers,  \
                                const nlohmann::ordered_json& parameter,                  \
                                const std::string& username, const std::string& password, \
                                int32_t* responseCode, int64_t timeout, bool retry);

    // Over https when the configuration's usingHttps is on, else with the address as given.
    HTTPUTILS_DECLARE(httpGet)
    HTTPUTILS_DECLARE(httpPost)
    HTTPUTILS_DECLARE(httpPut)
    HTTPUTILS_DECLARE(httpDelete)
    // Every "http://" of the address becomes "https://".
    HTTPUTILS_DECLARE(httpsGet)
    HTTPUTILS_DECLARE(httpsPost)
    HTTPUTILS_DECLARE(httpsPut)
    HTTPUTILS_DECLARE(httpsDelete)
    // The exchange with the address as given.
    HTTPUTILS_DECLARE(_httpGet)
    HTTPUTILS_DECLARE(_httpPost)
    HTTPUTILS_DECLARE(_httpPut)
    HTTPUTILS_DECLARE(_httpDelete)
#undef HTTPUTILS_DECLARE

    // Applies the usingHttps switch to `exchange.url`, then runs it.
    static HttpUtilsResult send(Exchange exchange, int32_t* responseCode);
    // Runs `exchange` with its address as given.
    static HttpUtilsResult perform(const Exchange& exchange, int32_t* responseCode);

    // False when the address contains "(null)", the trace of an absent value.
    static bool validateUri(const std::string& uri);
    static bool _validateUri(const std::string& uri);
    // The address with the configured REST host replaced by the fall-back host.
    static std::string _transformToIP(const std::string& uri);
    static std::string httpHeaderUserAgent();

    // Tests: every request goes through `transport` (nullptr restores the HTTP client).
    using Transport = std::function<platform::net::HttpResponse(const platform::net::HttpRequest&)>;
    static void setTransportForTesting(Transport transport);
};
