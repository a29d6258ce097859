/*
 * Runs synchronous JSON exchanges with a REST service on the calling thread. The generated public
 * operations fill an Exchange and pass through run, which settles the scheme, to perform, which
 * checks the address, sends, and parses the reply. Sending builds a fresh request for each
 * attempt, and one attempt counter is shared by the server-error resends, the send after a token
 * refresh and the fall-back host. The bearer token is attached only when the address names a
 * configured host, and that is decided anew when the address changes. The replaceable transport is
 * the state kept here, guarded by a mutex.
 */
#include "im/Utility/network/HttpUtils/HttpUtils.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "im/core/TLEncryption.h"
#include "im/core/TLSDKInfoCenter.h"
#include "platform/dispatch/NetworkChecks.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/net/HttpClient.h"

namespace {

using Json = nlohmann::ordered_json;
using platform::net::HttpMethod;
using platform::net::HttpRequest;
using platform::net::HttpResponse;

// Serves two ends: an address containing it is refused, and the User-Agent shows it when no
// version is configured.
constexpr const char* kNullMarker = "(null)";
constexpr const char* kUserAgentFormat = "Talvane-SDK(iOS) ";
constexpr const char* kContentType = "Content-Type";
constexpr const char* kJsonContentType = "application/json";
constexpr const char* kFormContentType = "application/x-www-form-urlencoded";
constexpr const char* kAuthorization = "Authorization";
constexpr std::chrono::seconds kDefaultTimeout{10};
// Compared with the counter after it is raised, so attempts 1, 2 and 3 are sent and 4 ends the
// loop.
constexpr int kMaxSends = 3;

std::mutex gTransportMutex;
HttpUtils::Transport gTransport;

std::shared_ptr<spdlog::logger> log() {
    return platform::foundation::logger("talvane.http");
}

// The function is copied under the lock and called outside it. A slow exchange therefore does not
// block setTransportForTesting, and replacing the transport cannot destroy the one in use.
HttpResponse transport(const HttpRequest& request) {
    HttpUtils::Transport t;
    {
        std::lock_guard lock(gTransportMutex);
        t = gTransport;
    }
    if (!t) return platform::net::HttpClient::perform(request);
    // A test's stand-in of the network is checked as the network would be.
    platform::dispatch::netcheck::SynchronousExchange exchange(request.url.c_str());
    return t(request);
}

// The search goes on behind the inserted text. Without that step a replacement containing the
// searched text, such as "a" to "aa", would never end. An empty search text would match
// everywhere, so it changes nothing.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts are needed since std::tolower is undefined for negative char values.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Header names match without regard to case and the last value set wins, while the spelling of the
// first one stays. buildRequest depends on this to let later headers override earlier ones.
void setHeader(platform::net::HttpHeaders& headers, const std::string& name, std::string value) {
    for (auto& h : headers) {
        if (equalsIgnoringCase(h.first, name)) {
            h.second = std::move(value);
            return;
        }
    }
    headers.emplace_back(name, std::move(value));
}

// A string is used without its JSON quotes, and other values as their JSON text, so 5 becomes "5".
std::string textForm(const Json& value) {
    return value.is_string() ? value.get<std::string>() : platform::foundation::jsonText(value);
}

// "host[:port]" of an address.
std::string authorityOf(const std::string& url) {
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
    if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    return authority;
}

// The access token goes only to the configured messaging hosts.
bool isMessagingHost(const std::string& url) {
    auto config = TLSDKInfoCenter::sharedInstance().configInfo();
    const std::string authority = authorityOf(url);
    for (const auto& host : {config->api(), config->apiWithoutPort(), config->candidateAPIUrl(),
                             config->candidateAPIUrlWithoutPort()}) {
        // The whole authority must match, port included, so "h:80" does not match a configured
        // "h". Empty entries are skipped, as they would equal the authority of an address that has
        // none.
        if (host && !host->empty() && equalsIgnoringCase(*host, authority)) return true;
    }
    return false;
}

// Form encoding needs a POST without basic credentials and a caller header with exactly this name
// and value. Another letter case or an added charset leaves the body as JSON.
bool wantsFormBody(const HttpUtils::Exchange& ex) {
    if (ex.method != HttpMethod::Post || ex.basic) return false;
    for (const auto& dict : ex.headers) {
        if (!dict.is_object()) continue;
        auto it = dict.find(kContentType);
        if (it != dict.end() && it->is_string() && it->get<std::string>() == kFormContentType)
            return true;
    }
    return false;
}

// Builds the request anew for each attempt, because the time-out depends on the attempt number.
// The exchange itself stays unchanged.
HttpRequest buildRequest(const HttpUtils::Exchange& ex, const std::string& url, int attempt,
                         bool sendCredential) {
    HttpRequest req(ex.method, url);
    req.stop = ex.stop;
    // A given time-out grows with the attempt: 5 seconds become 5, 10 and 15. The 10-second
    // default does not grow.
    req.timeout = ex.timeout > 0 ? std::chrono::seconds(ex.timeout * attempt) : kDefaultTimeout;
    if (ex.timedByStop) req.timeout = std::chrono::milliseconds(0);  // none
    req.connectTimeout = req.timeout;

    platform::net::HttpHeaders headers;
    // The order decides who wins: defaults first, then the credential, then the caller's headers.
    // A caller can thus replace Content-Type, User-Agent or Authorization.
    setHeader(headers, kContentType, kJsonContentType);
    setHeader(headers, "User-Agent", HttpUtils::httpHeaderUserAgent());
    if (ex.basic) {
        // With both name and password empty no Authorization header is added, though the exchange
        // still counts as basic.
        if (!ex.username.empty() || !ex.password.empty()) {
            setHeader(headers, kAuthorization,
                      "Basic " + tl_base64EncodedString(ex.username + ":" + ex.password));
        }
    } else if (!ex.credential.empty() && sendCredential) {
        setHeader(headers, kAuthorization, "Bearer " + ex.credential);
    }
    for (const auto& dict : ex.headers) {
        if (!dict.is_object()) continue;
        for (const auto& [name, value] : dict.items()) setHeader(headers, name, textForm(value));
    }

    // GET ignores the parameter altogether: it goes neither into a body nor into the address.
    if (ex.method != HttpMethod::Get && !ex.parameter.is_null()) {
        if (wantsFormBody(ex)) {
            // Keys and values are escaped so that "&", "=" and non-ASCII text survive.
            std::string body;
            // A parameter that is not an object has no pairs, so the form body is then empty.
            if (ex.parameter.is_object()) {
                for (const auto& [key, value] : ex.parameter.items()) {
                    // Even an empty key with an empty value leaves "=" in the body, so this test
                    // reliably finds the first pair.
                    if (!body.empty()) body += '&';
                    body += platform::net::urlEncode(key) + "=" +
                            platform::net::urlEncode(textForm(value));
                }
            }
            req.setBody(std::move(body), kFormContentType);
        } else {
            try {
                req.setBody(ex.parameter.dump(), kJsonContentType);
            } catch (const nlohmann::json::exception&) {
                // Not writable as JSON (invalid UTF-8): the request goes without a body.
            }
        }
    }
    // Replaces the request's header list as a whole, so the list built above decides what is sent.
    req.headers = std::move(headers);
    return req;
}

// Sends until a status other than a 5xx, or until the call's third send. `attempt` lives for
// the whole call, so later sends continue from what was reached.
HttpResponse sendWithRetries(const HttpUtils::Exchange& ex, const std::string& url, int& attempt,
                             bool sendCredential) {
    for (;;) {
        HttpRequest req = buildRequest(ex, url, attempt, sendCredential);
        HttpResponse res = transport(req);
        // A stopped exchange is not sent again.
        if (ex.stop.stop_requested()) return res;
        // A timed-out request is resent once when retrying is on (and the time is its own).
        if (ex.retry && !ex.timedByStop && res.status == 0 &&
            res.curlCode == CURLE_OPERATION_TIMEDOUT)
            res = transport(req);
        // The resend after a time-out uses the same request with the same time-out and does not
        // raise the attempt. Only the outcome of that second send is logged.
        log()->debug("{} {} -> {}", platform::net::methodName(ex.method), url, res.status);
        if (!ex.retry) return res;
        if (res.status >= 500 && res.status <= 599) {
            // The counter belongs to the caller. After 503, 503 and 401, the send that follows a
            // token refresh starts at attempt 3, so one more 5xx ends it.
            ++attempt;
            if (attempt <= kMaxSends) continue;
        }
        return res;
    }
}

// Refreshes the token after a 401 and resends once when the refresh succeeded.
void refreshAfter401(const HttpUtils::Exchange& ex, const std::string& url, int& attempt,
                     bool sendCredential, HttpResponse& res) {
    // Nothing is refreshed when the token was withheld from this host, since a new token would not
    // change that answer.
    if (res.status != 401 || !ex.refreshTokenOn401 || !sendCredential) return;
    TLErrorPtr error;
    TLSDKInfoCenter::sharedInstance().updateTokenWithError(&error);
    // A failed refresh leaves the 401 as the result. A second 401 after the resend is returned as
    // it is, with no further refresh in this call.
    if (!error) res = sendWithRetries(ex, url, attempt, sendCredential);
}

}  // namespace

// Sends to the given address first and to the fall-back host only if no answer came. The status is
// reported before the body is judged, so a call can return none and still deliver an HTTP status.
// responseCode may be null.
HttpUtilsResult HttpUtils::perform(const Exchange& ex, int32_t* responseCode) {
    if (!validateUri(ex.url)) {
        if (responseCode) *responseCode = -1;
        return std::nullopt;
    }
    int attempt = 1;
    std::string url = ex.url;
    // Decided for each address and computed again after the switch to the fall-back host.
    bool toMessagingHost = isMessagingHost(url);
    if (!ex.basic && !ex.credential.empty() && !toMessagingHost)
        log()->warn("access token withheld from a host that is not the messaging service");

    HttpResponse res = sendWithRetries(ex, url, attempt, toMessagingHost);
    refreshAfter401(ex, url, attempt, toMessagingHost, res);
    // Status 0 means no response, so an error answer such as 503 does not lead to the fall-back
    // host. An unchanged address means that there is no usable fall-back or that the configured
    // host does not occur in it. A stopped exchange ends here too.
    if (res.status == 0 && !ex.stop.stop_requested() &&
        TLSDKInfoCenter::sharedInstance().configInfo()->enableIPAccess() &&
        _transformToIP(url) != url && validateUri(_transformToIP(url))) {
        url = _transformToIP(url);
        toMessagingHost = isMessagingHost(url);
        // Goes on with the same counter, so time-outs already grown stay grown on the fall-back
        // host.
        res = sendWithRetries(ex, url, attempt, toMessagingHost);
        refreshAfter401(ex, url, attempt, toMessagingHost, res);
    }

    if (responseCode) *responseCode = res.status;
    // Must come before parsing: a 204 has no body, and an empty body would give none instead of
    // the empty object.
    if (res.status == 204) return Json::object();
    // Without exceptions a parse error gives a discarded value, which the next line turns into
    // none. Arrays and plain values end as none too.
    Json body = Json::parse(res.body, nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded() || !body.is_object()) return std::nullopt;
    return body;
}

HttpUtilsResult HttpUtils::send(Exchange ex, int32_t* responseCode) {
    if (TLSDKInfoCenter::sharedInstance().configInfo()->usingHttps())
        replaceAll(ex.url, "http://", "https://");
    return perform(ex, responseCode);
}

bool HttpUtils::validateUri(const std::string& uri) {
    return _validateUri(uri);
}

bool HttpUtils::_validateUri(const std::string& uri) {
    return uri.find(kNullMarker) == std::string::npos;
}

// Works on the text, so the host is replaced wherever it occurs, in the path or query as well.
// perform takes an unchanged result as "no fall-back".
std::string HttpUtils::_transformToIP(const std::string& uri) {
    auto config = TLSDKInfoCenter::sharedInstance().configInfo();
    auto from = config->apiWithoutPort();
    auto to = config->candidateAPIUrlWithoutPort();
    // Without both hosts there is nothing to fall back to.
    if (!from || from->empty() || !to || to->empty()) return uri;
    std::string out = uri;
    replaceAll(out, *from, *to);
    return out;
}

// With no version configured this gives "Talvane-SDK(iOS) (null)". The marker does no harm here,
// as only addresses are checked for it.
std::string HttpUtils::httpHeaderUserAgent() {
    auto version = TLSDKInfoCenter::sharedInstance().configInfo()->sdkVersion();
    return std::string(kUserAgentFormat) + version.value_or(kNullMarker);
}

// Applies from the next request on, since a request already running holds its own copy.
void HttpUtils::setTransportForTesting(Transport t) {
    std::lock_guard lock(gTransportMutex);
    gTransport = std::move(t);
}

namespace {

// Configured leaves the choice to the usingHttps switch, Https rewrites the address in any case,
// and AsGiven leaves it alone.
enum class Scheme { Configured, Https, AsGiven };

// Sets the method, which the generated operations do not fill in. Only Configured goes through
// send; the other two call perform directly and so skip the usingHttps switch.
HttpUtilsResult run(HttpMethod method, Scheme scheme, HttpUtils::Exchange ex, int32_t* code) {
    ex.method = method;
    if (scheme == Scheme::Https) replaceAll(ex.url, "http://", "https://");
    if (scheme == Scheme::Configured) return HttpUtils::send(std::move(ex), code);
    return HttpUtils::perform(ex, code);
}

}  // namespace

// Defines two overloads per name, one with a bearer token and one with user name and password. The
// second sets basic even for empty strings, which also rules out a form body. Fields not set here
// keep their defaults: a 401 triggers a token refresh, and the empty stop token can never request
// a stop.
#define HTTPUTILS_DEFINE(name, method, scheme)                                               \
    HttpUtilsResult HttpUtils::name(const std::string& url, const HttpUtilsHeaders& headers, \
                                    const Json& parameter, const std::string& credential,    \
                                    int32_t* responseCode, int64_t timeout, bool retry) {    \
        Exchange ex;                                                                         \
        ex.url = url;                                                                        \
        ex.headers = headers;                                                                \
        ex.parameter = parameter;                                                            \
        ex.credential = credential;                                                          \
        ex.timeout = timeout;                                                                \
        ex.retry = retry;                                                                    \
        return run(method, scheme, std::move(ex), responseCode);                             \
    }                                                                                        \
    HttpUtilsResult HttpUtils::name(const std::string& url, const HttpUtilsHeaders& headers, \
                                    const Json& parameter, const std::string& username,      \
                                    const std::string& password, int32_t* responseCode,      \
                                    int64_t timeout, bool retry) {                           \
        Exchange ex;                                                                         \
        ex.url = url;                                                                        \
        ex.headers = headers;                                                                \
        ex.parameter = parameter;                                                            \
        ex.username = username;                                                              \
        ex.password = password;                                                              \
        ex.basic = true;                                                                     \
        ex.timeout = timeout;                                                                \
        ex.retry = retry;                                                                    \
        return run(method, scheme, std::move(ex), responseCode);                             \
    }

// Each name pairs a method with a scheme rule: plain http names follow the configuration, https
// names force https, and names with a leading underscore keep the address.
HTTPUTILS_DEFINE(httpGet, HttpMethod::Get, Scheme::Configured)
HTTPUTILS_DEFINE(httpPost, HttpMethod::Post, Scheme::Configured)
HTTPUTILS_DEFINE(httpPut, HttpMethod::Put, Scheme::Configured)
HTTPUTILS_DEFINE(httpDelete, HttpMethod::Delete, Scheme::Configured)
HTTPUTILS_DEFINE(httpsGet, HttpMethod::Get, Scheme::Https)
HTTPUTILS_DEFINE(httpsPost, HttpMethod::Post, Scheme::Https)
HTTPUTILS_DEFINE(httpsPut, HttpMethod::Put, Scheme::Https)
HTTPUTILS_DEFINE(httpsDelete, HttpMethod::Delete, Scheme::Https)
HTTPUTILS_DEFINE(_httpGet, HttpMethod::Get, Scheme::AsGiven)
HTTPUTILS_DEFINE(_httpPost, HttpMethod::Post, Scheme::AsGiven)
HTTPUTILS_DEFINE(_httpPut, HttpMethod::Put, Scheme::AsGiven)
HTTPUTILS_DEFINE(_httpDelete, HttpMethod::Delete, Scheme::AsGiven)

#undef HTTPUTILS_DEFINE
