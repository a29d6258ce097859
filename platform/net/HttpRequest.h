#pragma once
// An HTTP request as a value: method, URL, ordered headers, one kind of body, time-outs, an
// optional download file and progress callbacks.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::net {

enum class HttpMethod { Get, Post, Put, Delete };

const char* methodName(HttpMethod m);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~), byte by byte,
// so UTF-8 text and "&=+" survive form and query encoding.
std::string urlEncode(std::string_view text);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// (bytes done, bytes expected; 0 while unknown). Called on the thread running the transfer.
using ProgressHandler = std::function<void(int64_t done, int64_t total)>;

struct MultipartPart {
    std::string name;
    std::string value;                          // the field's text, or a file part's bytes
    std::optional<std::filesystem::path> path;  // a file part read from disk
    std::string fileName;                       // set for file parts
    std::string contentType;                    // empty for plain fields
    bool isFile = false;
};

struct HttpBody {
    enum class Kind { None, Bytes, Multipart };
    Kind kind = Kind::None;
    std::string bytes;
    std::string contentType;
    std::vector<MultipartPart> parts;
};

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    HttpHeaders headers;  // sent in order; a name may repeat
    HttpBody body;        // not sent with GET

    // The whole exchange, and the connection phase alone. Zero means no limit.
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};

    // When set, a successful body goes into this file instead of the response. An existing
    // partial file is resumed with a Range request.
    std::filesystem::path downloadPath;

    ProgressHandler uploadProgress;
    ProgressHandler downloadProgress;

    // Trust anchors for HTTPS; empty uses HttpClient's process-wide default, then the system's.
    std::filesystem::path caFile;

    // A synchronous exchange (HttpClient::perform) ends soon after a stop is requested here, as
    // one cancelled.
    std::stop_token stop;

    HttpRequest() = default;
    HttpRequest(HttpMethod m, std::string u) : method(m), url(std::move(u)) {}

    HttpRequest& addHeader(std::string name, std::string value);

    // Raw bytes with their content type.
    HttpRequest& setBody(std::string bytes, std::string contentType);
    // Serialised JSON as "application/json".
    HttpRequest& setJsonBody(const nlohmann::ordered_json& json);
    // URL-encoded fields in the given order as "application/x-www-form-urlencoded".
    HttpRequest& setFormBody(const std::vector<std::pair<std::string, std::string>>& fields);

    // Multipart form data; each call appends one part in order.
    HttpRequest& addMultipartField(std::string name, std::string value);
    // A file part read from `path`; `fileName` defaults to the path's last component.
    HttpRequest& addMultipartFile(std::string name, std::filesystem::path path,
                                  std::string fileName = {},
                                  std::string contentType = "application/octet-stream");
    HttpRequest& addMultipartData(std::string name, std::string bytes, std::string fileName,
                                  std::string contentType = "application/octet-stream");
};

}  // namespace platform::net
