// HTTP(S) over libcurl, built as a module that platform/net (HttpModule.cpp) loads on the main
// thread, so that libcurl and the many libraries it brings cost nothing at start-up.
#include <curl/curl.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/net/HttpResponse.h"

namespace platform::net {
namespace {

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    void operator()(curl_mime* m) const { curl_mime_free(m); }
    void operator()(FILE* f) const { std::fclose(f); }
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) {
            return true;
        }
    }
    return false;
}

// The first byte of a "bytes A-B/N" Content-Range, or -1.
int64_t contentRangeStart(const HttpResponse& r) {
    auto value = r.header("Content-Range");
    if (!value) return -1;
    std::string_view v = trim(*value);
    if (v.substr(0, 6) != "bytes ") return -1;
    v.remove_prefix(6);
    int64_t start = 0;
    std::size_t i = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) start = start * 10 + (v[i] - '0');
    return (i > 0 && i < v.size() && v[i] == '-') ? start : -1;
}

struct Transfer {
    const HttpRequest& req;
    const std::atomic<bool>* cancelled;
    CURL* curl = nullptr;
    HttpResponse resp;
    int64_t resumeFrom = 0;      // bytes already in the download file when we asked for more
    int64_t progressOffset = 0;  // added to download progress when appending
    bool sinkChosen = false;
    std::unique_ptr<FILE, CurlFree> file;
    std::string failure;  // our own reason to abort the transfer
    int64_t lastUp = -1, lastUpTotal = -1, lastDown = -1, lastDownTotal = -1;
};

// Decides, once the status is known, where the body goes: a 200 replaces the download file, a 206
// that continues exactly where the file ends is appended, anything else stays in memory.
bool chooseSink(Transfer& t) {
    t.sinkChosen = true;
    if (t.req.downloadPath.empty()) return true;
    long code = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
    const char* mode = nullptr;
    if (code == 200) {
        mode = "wb";
        t.progressOffset = 0;
    } else if (code == 206 && t.resumeFrom > 0) {
        if (contentRangeStart(t.resp) != t.resumeFrom) {
            t.failure = "partial content does not continue the download file";
            return false;
        }
        mode = "ab";
        t.progressOffset = t.resumeFrom;
    } else {
        return true;
    }
    t.file.reset(std::fopen(t.req.downloadPath.c_str(), mode));
    if (!t.file) {
        t.failure = "cannot open download file " + t.req.downloadPath.string();
        return false;
    }
    return true;
}

size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t len = size * count;
    if (!t.sinkChosen && !chooseSink(t)) return 0;
    if (t.file) {
        if (std::fwrite(data, 1, len, t.file.get()) != len) {
            t.failure = "cannot write download file " + t.req.downloadPath.string();
            return 0;
        }
    } else {
        t.resp.body.append(data, len);
    }
    t.resp.bytesDownloaded += static_cast<int64_t>(len);
    return len;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t len = size * count;
    std::string_view line = trim(std::string_view(data, len));
    if (line.substr(0, 5) == "HTTP/") {
        t.resp.headers.clear();  // a new response (after 100 Continue): keep only the final one
        return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return len;
    t.resp.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                std::string(trim(line.substr(colon + 1))));
    return len;
}

void report(const ProgressHandler& h, int64_t done, int64_t total, int64_t& lastDone,
            int64_t& lastTotal) {
    if (!h || (done == lastDone && total == lastTotal)) return;
    lastDone = done;
    lastTotal = total;
    h(done, total);
}

int onProgress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
               curl_off_t ulNow) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.cancelled != nullptr && t.cancelled->load()) return 1;
    try {
        if (ulNow > 0 || ulTotal > 0)
            report(t.req.uploadProgress, ulNow, ulTotal, t.lastUp, t.lastUpTotal);
        if (dlNow > 0 || dlTotal > 0) {
            report(t.req.downloadProgress, t.progressOffset + dlNow,
                   dlTotal > 0 ? t.progressOffset + dlTotal : 0, t.lastDown, t.lastDownTotal);
        }
    } catch (...) {
        t.failure = "progress handler failed";
        return 1;
    }
    return 0;
}

HttpResponse failed(std::string error) {
    HttpResponse r;
    r.error = std::move(error);
    return r;
}

// How often a transfer that may be cancelled looks at its flag while it waits for the network.
constexpr long kCancelLookMs = 50;

// Runs the transfer. One that may be cancelled runs in a multi handle whose wait for the network
// ends every kCancelLookMs to look at `cancelled`: the easy interface calls the progress callback,
// where it would look, only about once a second while nothing moves, and a cancel must end the
// transfer (and the worker it holds) at once.
CURLcode performWatching(CURL* c, const std::atomic<bool>* cancelled) {
    if (cancelled == nullptr) return curl_easy_perform(c);
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                                curl_multi_cleanup);
    if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK) return curl_easy_perform(c);
    CURLcode result = CURLE_FAILED_INIT;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
        if (running == 0) {
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
                if (m->msg == CURLMSG_DONE && m->easy_handle == c) result = m->data.result;
            }
            break;
        }
        if (cancelled->load()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (curl_multi_poll(multi.get(), nullptr, 0, kCancelLookMs, nullptr) != CURLM_OK) break;
    }
    curl_multi_remove_handle(multi.get(), c);
    return result;
}

HttpResponse run(const HttpRequest& req, const char* caFile, const std::atomic<bool>* cancelled) {
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return failed("cannot create a transfer");
    CURL* c = curl.get();

    Transfer t{req, cancelled};
    t.curl = c;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    // Peer and host checks stay on whatever the caller asks for.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (caFile != nullptr && caFile[0] != 0) curl_easy_setopt(c, CURLOPT_CAINFO, caFile);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));

    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

    // Headers, in the caller's order; a body's content type unless the caller set one.
    std::unique_ptr<curl_slist, CurlFree> headers;
    auto append = [&headers](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next != nullptr) {
            (void)headers.release();
            headers.reset(next);
        }
    };
    for (const auto& [name, value] : req.headers) {
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    const bool sendsBody = req.method != HttpMethod::Get;
    if (sendsBody && req.body.kind == HttpBody::Kind::Bytes && !req.body.contentType.empty() &&
        !hasHeader(req.headers, "Content-Type")) {
        append("Content-Type: " + req.body.contentType);
    }
    // Without this curl waits for "100 Continue" before large bodies, which many servers never
    // send.
    if (!hasHeader(req.headers, "Expect")) append("Expect:");

    // Method and body.
    std::unique_ptr<curl_mime, CurlFree> mime;
    if (sendsBody && req.body.kind == HttpBody::Kind::Multipart) {
        mime.reset(curl_mime_init(c));
        for (const auto& p : req.body.parts) {
            curl_mimepart* part = curl_mime_addpart(mime.get());
            curl_mime_name(part, p.name.c_str());
            if (p.path) {
                std::error_code ec;
                if (!std::filesystem::is_regular_file(*p.path, ec)) {
                    return failed("cannot read " + p.path->string());
                }
                curl_mime_filedata(part, p.path->c_str());
            } else {
                curl_mime_data(part, p.value.data(), p.value.size());
            }
            if (p.isFile) curl_mime_filename(part, p.fileName.c_str());
            if (!p.contentType.empty()) curl_mime_type(part, p.contentType.c_str());
        }
        curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    } else if (sendsBody) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(req.body.bytes.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.bytes.data());
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    if (req.method == HttpMethod::Put || req.method == HttpMethod::Delete) {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, methodName(req.method));
    }

    // Resume: ask for the rest of a partial file.
    std::string range;
    if (!req.downloadPath.empty()) {
        std::error_code ec;
        auto size = std::filesystem::file_size(req.downloadPath, ec);
        if (!ec && size > 0) {
            t.resumeFrom = static_cast<int64_t>(size);
            range = std::to_string(size) + "-";
            curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
        }
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode code = performWatching(c, cancelled);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    t.file.reset();  // flush before anyone looks at the file

    HttpResponse& r = t.resp;
    r.curlCode = static_cast<int>(code);
    if (code != CURLE_OK) {
        r.status = 0;
        r.cancelled =
            code == CURLE_ABORTED_BY_CALLBACK && cancelled != nullptr && cancelled->load();
        r.error = !t.failure.empty()    ? t.failure
                  : r.cancelled         ? std::string("cancelled")
                  : errorBuffer[0] != 0 ? std::string(errorBuffer)
                                        : std::string(curl_easy_strerror(code));
        return std::move(r);
    }
    r.status = static_cast<int>(status);
    // An empty 200 body still replaces whatever partial file was there.
    if (!t.sinkChosen && !chooseSink(t)) {
        r.status = 0;
        r.error = t.failure;
        return std::move(r);
    }
    t.file.reset();
    if (req.downloadProgress && t.lastDown != t.progressOffset + r.bytesDownloaded) {
        const int64_t done = t.progressOffset + r.bytesDownloaded;
        report(req.downloadProgress, done, done, t.lastDown, t.lastDownTotal);
    }
    return std::move(r);
}


// The picture loader's download: http(s) or file addresses, redirects followed, the body cut off
// past `maxBytes`.
struct Fetch {
    std::vector<uint8_t>* body;
    std::size_t maxBytes;
};

std::size_t onFetched(char* data, std::size_t size, std::size_t n, void* user) {
    auto& f = *static_cast<Fetch*>(user);
    if (f.body->size() + size * n > f.maxBytes) return 0;
    f.body->insert(f.body->end(), data, data + size * n);
    return size * n;
}

bool fetch(const char* url, long timeoutSeconds, std::size_t maxBytes,
           const std::atomic<bool>* cancelled, std::vector<uint8_t>* body, std::string* error) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        *error = "curl init failed";
        return false;
    }
    Fetch f{body, maxBytes};
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,file");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onFetched);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f);
    CURLcode rc = performWatching(curl, cancelled);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (cancelled != nullptr && cancelled->load()) {
        *error = "cancelled";
    } else if (rc != CURLE_OK) {
        *error = curl_easy_strerror(rc);
    } else if (status >= 400) {
        *error = "HTTP status " + std::to_string(status);
    }
    if (!error->empty()) body->clear();
    return error->empty();
}

}  // namespace
}  // namespace platform::net

#define HB_HTTP_EXPORT extern "C" __attribute__((visibility("default")))

// libcurl's (and with it OpenSSL's) global set-up; 0 on success.
HB_HTTP_EXPORT int hb_http_global_init() {
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK ? 0 : -1;
}

// One exchange; `caFile` empty or null: the system's trust store.
HB_HTTP_EXPORT void hb_http_perform(const platform::net::HttpRequest* request, const char* caFile,
                                    const std::atomic<bool>* cancelled,
                                    platform::net::HttpResponse* response) {
    *response = platform::net::run(*request, caFile, cancelled);
}

HB_HTTP_EXPORT int hb_http_fetch(const char* url, long timeoutSeconds, std::size_t maxBytes,
                                 const std::atomic<bool>* cancelled, std::vector<uint8_t>* body,
                                 std::string* error) {
    return platform::net::fetch(url, timeoutSeconds, maxBytes, cancelled, body, error) ? 1 : 0;
}
