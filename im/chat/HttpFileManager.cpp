/*
 * Moves chat files and logs between local paths and the messaging service over HTTP, blocking the
 * caller until the outcome is known. A call checks its parameters, builds and normalizes the
 * address, refuses hosts that are not the service's, and then sends through perform(), which
 * repeats timeouts. Single transfers go through runWithRecovery and batches through runBatchPass;
 * both deal with a 401 by way of a token refresh and with a missing answer by way of a fall-back
 * host. Configuration and token come from the shared TLSDKInfoCenter and are read while requests
 * are built. Errors go out through the TLErrorPtr argument, which each pass clears first.
 */
#include "im/chat/HttpFileManager.h"
#include "platform/foundation/Ascii.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "im/Utility/network/HttpUtils/HttpUtils.h"
#include "im/core/TLErrorCodes.h"
#include "im/core/TLSDKInfoCenter.h"
#include "platform/foundation/Log.h"
#include "platform/net/HttpClient.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using platform::net::HttpClient;
using platform::net::HttpMethod;
using platform::net::HttpRequest;
using platform::net::HttpResponse;

// Takes the place of a configuration value that is not set when an address is put together;
// _isValidUri later finds it and refuses the address. It has to stay in lower case, because it is
// searched for in lowered text.
constexpr const char* kNullMarker = "(null)";
constexpr const char* kFileField = "file";
constexpr const char* kUploadAttachmentsFailed = "upload attachments failed.";
constexpr std::chrono::seconds kRequestTimeout{120};
// Resends of a request that timed out.
constexpr int kTimeoutResends = 3;

std::shared_ptr<spdlog::logger> log() {
    return platform::foundation::logger("talvane.files");
}

TLSDKConfigInfoPtr config() {
    return TLSDKInfoCenter::sharedInstance().configInfo();
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    // An empty pattern is found at every position, so the loop below would insert for ever.
    if (from.empty()) return;
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
        text.replace(pos, from.size(), to);
        // Goes on behind the inserted text; otherwise a replacement that contains the pattern
        // would be matched again without end.
        pos += to.size();
    }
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

// Gives 0 to 15 for a hex digit in either case and -1 for anything else, which _normalizedUri uses
// to tell a real escape from a stray percent sign.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Characters an address cannot carry as they are.
bool needsEscape(unsigned char c) {
    // Covers control characters, the space, DEL and every byte of a multi-byte UTF-8 character.
    // The parameter is unsigned so that those high bytes compare as 0x80 and above and not as
    // negative numbers.
    if (c <= 0x20 || c >= 0x7f) return true;
    static const std::string unsafe = "\"%<>\\^`{|}";
    return unsafe.find(static_cast<char>(c)) != std::string::npos;
}

// Keeps a fraction within 0 to 1. The comparison is false for NaN too, so that also comes out as
// 0.
float clampFraction(double f) {
    return f > 0.0 ? static_cast<float>(std::min(f, 1.0)) : 0.0f;
}

// Success is judged by the error alone. Callers repeat a request only when this returns true, so a
// failed refresh leaves the 401 as the final answer.
bool refreshToken() {
    TLErrorPtr error;
    TLSDKInfoCenter::sharedInstance().updateTokenWithError(&error);
    return !error;
}

// Parses without exceptions: malformed text and valid JSON of another kind, such as an array or a
// number, both give nullopt.
std::optional<Json> jsonObject(const std::string& text) {
    Json body = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded() || !body.is_object()) return std::nullopt;
    return body;
}

// Uploads: 204 is an empty dictionary, otherwise the reply when it is a JSON object.
std::optional<Json> uploadResult(const HttpResponse& res) {
    if (res.status == 204) return Json::object();
    return jsonObject(res.body);
}

// Downloads: the reply text went to the file, so anything but a JSON object reads as empty.
Json downloadResult(const HttpResponse& res) {
    if (res.status == 204) return Json::object();
    return jsonObject(res.body).value_or(Json::object());
}

// Sends again only when there was no status, nobody cancelled and curl reports a timeout, so one
// call makes at most four sends: the first and three repeats. Other connection failures return at
// once and are left to the caller's fall-back host. The same request object is reused, so its
// progress handler can start over from a lower value.
HttpResponse perform(const HttpRequest& request) {
    HttpResponse res = HttpClient::perform(request);
    for (int i = 0; i < kTimeoutResends && res.status == 0 && !res.cancelled &&
                    res.curlCode == CURLE_OPERATION_TIMEDOUT;
         ++i) {
        res = HttpClient::perform(request);
    }
    log()->debug("{} {} -> {}", platform::net::methodName(request.method), request.url, res.status);
    return res;
}

// Reports the progress of a batch of `count` requests run one after the other.
struct BatchProgress {
    HttpFileManager::Progress progress;
    HttpFileManager::ProgressBlock block;
    size_t count = 1;

    void report(double fraction) const {
        float f = clampFraction(fraction);
        if (progress) progress->setProgress(f);
        if (block) block(f);
    }
    platform::net::ProgressHandler forItem(size_t index) const {
        // With nobody listening the request gets an empty handler and no reporting work is done.
        if (!progress && !block) return {};
        // The handler holds a copy, because it is kept in the request and must not depend on how
        // long this object lives.
        BatchProgress self = *this;
        return [self, index](int64_t done, int64_t total) {
            // A total of zero or less means the size is not known, so there is no fraction to
            // report.
            if (total <= 0) return;
            double item = static_cast<double>(done) / static_cast<double>(total);
            // Each item owns an equal share whatever its size: with four items, the second one
            // half done reports (1 + 0.5) / 4 = 0.375. An item is capped at 1 so that it cannot
            // run into the next one's share, and the count is at least 1 so that the division is
            // defined.
            self.report((static_cast<double>(index) + std::min(item, 1.0)) /
                        static_cast<double>(std::max<size_t>(self.count, 1)));
        };
    }
};

// A single transfer: after a 401 the token is refreshed once and the pass runs again; when no
// answer came and the fall-back host is allowed, one pass goes there (with its own refresh).
template <class Pass>
HttpResponse runWithRecovery(const std::string& uri, const Pass& pass) {
    std::string address = uri;
    HttpResponse res = pass(address);
    if (res.status == 401 && refreshToken()) res = pass(address);
    if (res.status == 0 && config()->enableIPAccess()) {
        std::string fallback =
            HttpFileManager::_transformHttp(HttpFileManager::_transformToIP(uri));
        // An unchanged address would only repeat the request that has just failed, and one holding
        // the marker of an unset value leads nowhere.
        if (fallback != address && HttpFileManager::_isValidUri(fallback)) {
            address = fallback;
            res = pass(address);
            if (res.status == 401 && refreshToken()) res = pass(address);
        }
    }
    return res;
}

// An address this client may send a chat-file request (and its token) to.
bool isUsableChatFileUri(const std::string& uri) {
    if (!HttpFileManager::_isValidUri(uri)) return false;
    if (!HttpFileManager::_isMessagingHost(uri)) {
        log()->warn("chat-file address refused: not a messaging host");
        return false;
    }
    return true;
}

// Directories do not count as files. The error_code overload reports an unreadable path as false
// where the other one would throw.
bool fileExists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
}

void addCommonHeaders(HttpRequest& req, const std::string& uri) {
    // The host is judged for the address actually used, so a request built for the fall-back host
    // carries the token only if that host is also one of the configured ones. Without a stored
    // token the Authorization header is left out and the request still goes.
    if (HttpFileManager::_isMessagingHost(uri)) {
        if (auto token = TLSDKInfoCenter::sharedInstance().loginInfo().string(kTLLoginInfoToken))
            req.addHeader("Authorization", "Bearer " + *token);
    }
    req.addHeader("User-Agent", HttpFileManager::httpHeaderUserAgent());
}

// Items with a missing file or a refused address are dropped before a pass, so a position in the
// batch is not a position in the caller's lists; `index` keeps the latter. If files 0 and 2 of
// three are usable, the second item has index 2.
struct BatchItem {
    size_t index;
    std::string uri;
};

// One pass over a batch: every item in turn, then the fall-back host for those that got no
// answer. Stops at the first 401; returns whether the token wants a refresh.
template <class MakeRequest, class OnSuccess, class OnFailure>
bool runBatchPass(const std::vector<BatchItem>& items, const BatchProgress& batch,
                  platform::net::ProgressHandler HttpRequest::*progressOf,
                  const MakeRequest& request, const OnSuccess& succeeded,
                  const OnFailure& failed) {
    // Replies are collected first and judged afterwards, so responses[k] belongs to items[k]. A
    // 401 ends the judging below, not the sending here, and the fall-back host is tried only once
    // every item has had its turn at the usual address.
    std::vector<HttpResponse> responses;
    for (size_t k = 0; k < items.size(); ++k) {
        HttpRequest req = request(items[k], items[k].uri);
        req.*progressOf = batch.forItem(k);
        responses.push_back(perform(req));
    }
    bool needsRefresh = false;
    for (size_t k = 0; k < items.size(); ++k) {
        const HttpResponse& res = responses[k];
        if (res.status == 401) {
            failed(401);
            // Items behind this one are reported neither as succeeded nor as failed; the caller
            // learns from the return value that a new pass may be worthwhile.
            return true;
        }
        if (res.isSuccess()) {
            succeeded(res);
            continue;
        }
        const std::string fallback =
            HttpFileManager::_transformHttp(HttpFileManager::_transformToIP(items[k].uri));
        // Needs all three: no answer at all, a configuration that allows the other host, and an
        // address that really differs. Otherwise the first status is the item's result.
        if (res.status == 0 && config()->enableIPAccess() && fallback != items[k].uri) {
            // Built anew for the other address so that its headers fit that host. It gets no
            // progress handler, so this second try does not move the reported progress.
            HttpResponse retry = perform(request(items[k], fallback));
            if (retry.isSuccess()) {
                succeeded(retry);
            } else {
                failed(retry.status);
                // Unlike a 401 in the first round, one from the fall-back host does not end the
                // loop: the remaining items are still judged and the wish for a refresh is
                // remembered.
                needsRefresh = needsRefresh || retry.status == 401;
            }
        } else {
            failed(res.status);
        }
    }
    return needsRefresh;
}

}  // namespace

// --- addresses ----------------------------------------------------------------------------------

std::string HttpFileManager::uriUploadForCategory(const std::string& category) {
    auto c = config();
    std::string appkey = c->appkey().value_or(kNullMarker);
    // The key's '#' would start a fragment and cut off the rest of the address, so "org#app" with
    // the category "files" becomes the path "/org/app/files".
    std::replace(appkey.begin(), appkey.end(), '#', '/');
    return std::string(c->usingHttps() ? "https://" : "http://") + c->api().value_or(kNullMarker) +
           "/" + appkey + "/" + category;
}

std::string HttpFileManager::uriDownloadForCategory(const std::string& category) {
    return uriUploadForCategory(category);
}

std::string HttpFileManager::uriDeleteForCategory(const std::string& category) {
    return uriUploadForCategory(category);
}

std::string HttpFileManager::httpHeaderUserAgent() {
    return HttpUtils::httpHeaderUserAgent();
}

bool HttpFileManager::_isValidUri(const std::string& uri) {
    // The marker survives _normalizedUri, since parentheses are not among the characters that get
    // escaped, so the check works before and after normalizing.
    return platform::foundation::asciiLower(uri).find(kNullMarker) == std::string::npos;
}

std::string HttpFileManager::_transformToIP(const std::string& uri) {
    return HttpUtils::_transformToIP(uri);
}

std::string HttpFileManager::_transformHttp(const std::string& uri) {
    std::string out = uri;
    if (config()->usingHttps()) {
        // "https:" does not contain "http:", so an address that already has the wanted scheme
        // passes through unchanged.
        replaceAll(out, "http:", "https:");
    } else {
        replaceAll(out, "https:", "http:");
    }
    return out;
}

// Decodes every complete escape and then escapes again what needs it, so that raw and already
// escaped input end up alike: "a b" and "a%20b" both give "a%20b". Escaping without decoding first
// would turn the second into "a%2520b".
std::string HttpFileManager::_normalizedUri(const std::string& uri) {
    std::string decoded;
    decoded.reserve(uri.size());
    for (size_t i = 0; i < uri.size(); ++i) {
        // A percent sign counts as an escape only with two hex digits behind it. "50%" keeps its
        // sign here and leaves the second loop as "50%25".
        if (uri[i] == '%' && i + 2 < uri.size() && hexValue(uri[i + 1]) >= 0 &&
            hexValue(uri[i + 2]) >= 0) {
            decoded.push_back(static_cast<char>(hexValue(uri[i + 1]) * 16 + hexValue(uri[i + 2])));
            i += 2;
        } else {
            decoded.push_back(uri[i]);
        }
    }
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(decoded.size());
    for (unsigned char c : decoded) {
        // Works byte by byte, so a two-byte UTF-8 character becomes two escapes; the high half of
        // the byte is written first, for example 0x20 as "%20".
        if (needsEscape(c)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

bool HttpFileManager::_isMessagingHost(const std::string& uri) {
    auto c = config();
    const std::string authority = platform::foundation::asciiLower(authorityOf(uri));
    if (authority.empty()) return false;
    for (const auto& host :
         {c->api(), c->apiWithoutPort(), c->candidateAPIUrl(), c->candidateAPIUrlWithoutPort()}) {
        // The whole authority has to match, port included and letter case aside. Neither a
        // subdomain nor another port of a configured host is accepted, and configuration values
        // that are unset or empty match nothing.
        if (host && !host->empty() && platform::foundation::asciiLower(*host) == authority) return true;
    }
    return false;
}

// --- requests -----------------------------------------------------------------------------------

HttpRequest HttpFileManager::_formDataRequestForURI(const std::string& uri,
                                                    const std::string& filePath,
                                                    bool restrictAccess) {
    HttpRequest req(HttpMethod::Post, uri);
    req.timeout = kRequestTimeout;
    req.addMultipartFile(kFileField, filePath);
    addCommonHeaders(req, uri);
    if (restrictAccess) req.addHeader("restrict-access", "true");
    return req;
}

HttpRequest HttpFileManager::_requestForURI(const std::string& uri,
                                            const std::string& localFilePath,
                                            const std::string& secretKey, bool serverThumb) {
    HttpRequest req(HttpMethod::Get, uri);
    req.timeout = kRequestTimeout;
    // The reply body is written to this path and not kept in memory, which is why downloadResult
    // usually finds no JSON to read.
    req.downloadPath = localFilePath;
    // An empty key means the file has no share secret, and the header is then left out altogether.
    if (!secretKey.empty()) req.addHeader("share-secret", secretKey);
    addCommonHeaders(req, uri);
    req.addHeader("Accept", "application/octet-stream");
    if (serverThumb) req.addHeader("thumbnail", "true");
    return req;
}

// --- uploads ------------------------------------------------------------------------------------

HttpFileManager::Result HttpFileManager::uploadFile(const std::string& localPath,
                                                    const std::string& category,
                                                    bool restrictAccess, const Progress& progress,
                                                    TLErrorPtr* error) {
    // The checks run from cheap to costly and each sets its own error, so nothing is sent unless
    // category, local file and address are all usable.
    if (category.empty()) {
        TLSetError(error, TLErrors::unknownCategory());
        return std::nullopt;
    }
    if (!fileExists(localPath)) {
        TLSetError(error, TLErrors::fileDoesNotExist(localPath));
        return std::nullopt;
    }
    const std::string uri = _normalizedUri(uriUploadForCategory(category));
    if (!isUsableChatFileUri(uri)) {
        TLSetError(error, TLErrors::invalidUrl(uri));
        return std::nullopt;
    }
    BatchProgress batch{progress, nullptr, 1};
    HttpResponse res = runWithRecovery(uri, [&](const std::string& address) {
        TLSetError(error, nullptr);
        // Built inside the pass because the address can change between passes and the token is
        // read from the login info at this moment, which lets a repeat after a refresh use the
        // current one.
        HttpRequest req = _formDataRequestForURI(address, localPath, restrictAccess);
        req.uploadProgress = batch.forItem(0);
        return perform(req);
    });
    if (!res.isSuccess()) {
        TLSetError(error, TLErrors::unableToUploadFile(res.status, localPath));
        return std::nullopt;
    }
    return uploadResult(res);
}

HttpFileManager::Results HttpFileManager::uploadFiles(const std::vector<std::string>& localPaths,
                                                      const std::vector<std::string>& categories,
                                                      const std::vector<bool>& restrictAccess,
                                                      const Progress& progress, TLErrorPtr* error) {
    // The three lists are read side by side by index, so unequal lengths are refused before
    // anything is sent.
    if (localPaths.size() != categories.size() || localPaths.size() != restrictAccess.size()) {
        TLSetError(error, TLErrors::parameterCountMismatch());
        return std::nullopt;
    }
    std::vector<Json> results;
    // One refresh per call: a service that keeps answering 401 must not loop for ever.
    for (bool refreshed = false;;) {
        TLSetError(error, nullptr);
        // A second pass sends the whole batch again, so results of the first are dropped; keeping
        // them would list a file twice.
        results.clear();
        std::vector<BatchItem> items;
        for (size_t i = 0; i < localPaths.size(); ++i) {
            std::string uri = _normalizedUri(uriUploadForCategory(categories[i]));
            // Unusable entries are left out without ending the batch. Results hold only the
            // uploads that went through, in order, so their positions need not match those of the
            // input.
            if (fileExists(localPaths[i]) && isUsableChatFileUri(uri)) items.push_back({i, uri});
        }
        const bool needsRefresh = runBatchPass(
            items, BatchProgress{progress, nullptr, items.size()}, &HttpRequest::uploadProgress,
            [&](const BatchItem& item, const std::string& uri) {
                return _formDataRequestForURI(uri, localPaths[item.index],
                                              restrictAccess[item.index]);
            },
            [&](const HttpResponse& res) {
                if (auto dict = uploadResult(res)) results.push_back(std::move(*dict));
            },
            [&](int status) {
                // Each failure overwrites the one before it, so the caller sees the last. The
                // results are still returned beside it, which means that an error here does not
                // rule out finished uploads.
                TLSetError(error, TLError::errorWithCode(status, kUploadAttachmentsFailed));
            });
        // The order matters: the token is refreshed only if a pass asked for it and none was
        // refreshed in this call. A failed refresh falls through and returns what the pass
        // achieved.
        if (needsRefresh && !refreshed && refreshToken()) {
            refreshed = true;
            continue;
        }
        return results;
    }
}

HttpFileManager::Result HttpFileManager::uploadLog(const std::string& localPath,
                                                   const std::string& apiURLPath,
                                                   TLErrorPtr* error) {
    if (localPath.empty()) {
        TLSetError(error, TLErrors::emptyFilePath());
        return std::nullopt;
    }
    if (!fileExists(localPath)) {
        TLSetError(error, TLErrors::fileDoesNotExist(localPath));
        return std::nullopt;
    }
    if (apiURLPath.empty()) {
        TLSetError(error, TLErrors::emptyLogApi());
        return std::nullopt;
    }
    auto c = config();
    std::string path = apiURLPath;
    // Slashes at the joint are taken from both sides so that exactly one remains: "api.example/"
    // and "//logs/up" give "api.example/logs/up". For a path of slashes alone the search gives
    // npos and erase empties it.
    path.erase(0, path.find_first_not_of('/'));
    std::string api = c->api().value_or(kNullMarker);
    while (!api.empty() && api.back() == '/') api.pop_back();
    const std::string uri =
        std::string(c->usingHttps() ? "https://" : "http://") + api + "/" + path;
    // Catches an API host that is not configured, which was replaced by the marker above.
    if (!_isValidUri(uri)) {
        TLSetError(error, TLErrors::invalidUrl(uri));
        return std::nullopt;
    }
    HttpResponse res = runWithRecovery(uri, [&](const std::string& address) {
        TLSetError(error, nullptr);
        // Neither token nor user agent: the collector takes files from anyone.
        HttpRequest req(HttpMethod::Post, address);
        req.timeout = kRequestTimeout;
        req.addMultipartFile(kFileField, localPath);
        return perform(req);
    });
    if (!res.isSuccess()) {
        TLSetError(error, TLErrors::unableToUploadFile(res.status, localPath));
        return std::nullopt;
    }
    return uploadResult(res);
}

// --- downloads ----------------------------------------------------------------------------------

HttpFileManager::Result HttpFileManager::downloadFile(
    const std::string& remotePath, const std::string& secretKey, const std::string& localFilePath,
    bool isDownloadServerGeneratedThumbnail, const Progress& progress,
    const ProgressBlock& progressBlock, TLErrorPtr* error) {
    if (remotePath.empty() || localFilePath.empty()) {
        TLSetError(error, TLErrors::lackOfParameters());
        return std::nullopt;
    }
    // The scheme is brought in line with the configuration before the host check, so the address
    // that is checked is the one that is sent.
    const std::string uri = _transformHttp(_normalizedUri(remotePath));
    if (!isUsableChatFileUri(uri)) {
        TLSetError(error, TLErrors::invalidUrl(uri));
        return std::nullopt;
    }
    BatchProgress batch{progress, progressBlock, 1};
    HttpResponse res = runWithRecovery(uri, [&](const std::string& address) {
        TLSetError(error, nullptr);
        HttpRequest req =
            _requestForURI(address, localFilePath, secretKey, isDownloadServerGeneratedThumbnail);
        req.downloadProgress = batch.forItem(0);
        return perform(req);
    });
    // A successful status is not enough: without a regular file at the local path the call counts
    // as failed, and the error then carries that successful status.
    if (res.isSuccess() && fileExists(localFilePath)) return downloadResult(res);
    TLSetError(error, TLErrors::downloadFailed(res.status));
    return std::nullopt;
}

HttpFileManager::Result HttpFileManager::downloadFile(const std::string& remotePath,
                                                      const std::string& secretKey,
                                                      const std::string& localFilePath,
                                                      bool isDownloadServerGeneratedThumbnail,
                                                      const Progress& progress, TLErrorPtr* error) {
    // The explicit empty ProgressBlock selects the full overload above; BatchProgress skips
    // whichever target is empty.
    return downloadFile(remotePath, secretKey, localFilePath, isDownloadServerGeneratedThumbnail,
                        progress, ProgressBlock{}, error);
}

HttpFileManager::Result HttpFileManager::downloadFile(const std::string& remotePath,
                                                      const std::string& secretKey,
                                                      const std::string& localFilePath,
                                                      bool isDownloadServerGeneratedThumbnail,
                                                      const ProgressBlock& progressBlock,
                                                      TLErrorPtr* error) {
    return downloadFile(remotePath, secretKey, localFilePath, isDownloadServerGeneratedThumbnail,
                        Progress{}, progressBlock, error);
}

HttpFileManager::Results HttpFileManager::downloadFiles(
    const std::vector<std::string>& remotePaths, const std::vector<std::string>& secretKeys,
    const std::vector<std::string>& localFilePaths,
    const std::vector<bool>& isDownloadServerGeneratedThumbnails, const Progress& progress,
    const ProgressBlock& progressBlock, TLErrorPtr* error) {
    const size_t count = remotePaths.size();
    // All four lists describe the same downloads by index, so a difference in length is refused
    // before any request.
    if (secretKeys.size() != count || localFilePaths.size() != count ||
        isDownloadServerGeneratedThumbnails.size() != count) {
        TLSetError(error, TLErrors::parameterCountMismatch());
        return std::nullopt;
    }
    std::vector<Json> results;
    // Lives outside the loop and holds the last failure any pass reported. It stays 0 when no
    // request got an answer or when every address was refused.
    int lastFailingStatus = 0;
    const bool https = config()->usingHttps();
    for (bool refreshed = false;;) {
        TLSetError(error, nullptr);
        results.clear();
        std::vector<BatchItem> items;
        for (size_t i = 0; i < count; ++i) {
            std::string uri = _normalizedUri(remotePaths[i]);
            // The token never travels in clear when the configuration asks for HTTPS.
            if (https) replaceAll(uri, "http:", "https:");
            // A refused address is not requested and not reported by itself; it shows up as a
            // missing result in the size check at the end. Progress is divided among the items
            // that remain, so it can still reach 1.
            if (isUsableChatFileUri(uri)) items.push_back({i, uri});
        }
        const bool needsRefresh = runBatchPass(
            items, BatchProgress{progress, progressBlock, items.size()},
            &HttpRequest::downloadProgress,
            [&](const BatchItem& item, const std::string& uri) {
                return _requestForURI(uri, localFilePaths[item.index], secretKeys[item.index],
                                      isDownloadServerGeneratedThumbnails[item.index]);
            },
            [&](const HttpResponse& res) { results.push_back(downloadResult(res)); },
            [&](int status) { lastFailingStatus = status; });
        // This covers every local path of the call, also those whose download went through,
        // because the next pass fetches all of them again.
        if (needsRefresh && !refreshed) {
            // The next pass starts clean: nothing of a refused pass is resumed.
            for (const auto& path : localFilePaths) {
                // A file that cannot be removed is passed over; the error code only keeps remove()
                // from throwing.
                std::error_code ec;
                if (fileExists(path)) fs::remove(path, ec);
            }
            if (refreshToken()) {
                refreshed = true;
                continue;
            }
        }
        // Any shortfall sets the error, yet the finished downloads are still returned: with three
        // asked for and one answered 404, the caller gets two results and an error with 404. An
        // empty request list gives an empty result and no error.
        if (results.size() != count) TLSetError(error, TLErrors::downloadFailed(lastFailingStatus));
        return results;
    }
}

HttpFileManager::Results HttpFileManager::downloadFiles(
    const std::vector<std::string>& remotePaths, const std::vector<std::string>& secretKeys,
    const std::vector<std::string>& localFilePaths,
    const std::vector<bool>& isDownloadServerGeneratedThumbnails, const Progress& progress,
    TLErrorPtr* error) {
    return downloadFiles(remotePaths, secretKeys, localFilePaths,
                         isDownloadServerGeneratedThumbnails, progress, ProgressBlock{}, error);
}

HttpFileManager::Results HttpFileManager::downloadFiles(
    const std::vector<std::string>& remotePaths, const std::vector<std::string>& secretKeys,
    const std::vector<std::string>& localFilePaths,
    const std::vector<bool>& isDownloadServerGeneratedThumbnails,
    const ProgressBlock& progressBlock, TLErrorPtr* error) {
    return downloadFiles(remotePaths, secretKeys, localFilePaths,
                         isDownloadServerGeneratedThumbnails, Progress{}, progressBlock, error);
}

// --- deletes ------------------------------------------------------------------------------------

HttpFileManager::Result HttpFileManager::deleteFile(const std::string&, const std::string&,
                                                    const Progress&, TLErrorPtr*) {
    return std::nullopt;
}

HttpFileManager::Results HttpFileManager::deleteFiles(const std::vector<std::string>&,
                                                      const std::vector<std::string>&,
                                                      const Progress&, TLErrorPtr*) {
    return std::nullopt;
}
