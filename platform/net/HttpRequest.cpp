/*
 * Fills in request values and encodes their bodies; nothing is sent or read from disk here. The
 * setters change the request and return it, so calls can be chained. JSON and form bodies both end
 * in setBody, which replaces the whole body, while the multipart calls append parts after
 * toMultipart has made sure the body is of that kind.
 */
#include "platform/net/HttpRequest.h"

namespace platform::net {

namespace {
constexpr const char* kJsonType = "application/json";
constexpr const char* kFormType = "application/x-www-form-urlencoded";
}  // namespace

const char* methodName(HttpMethod m) {
    switch (m) {
        case HttpMethod::Get:
            return "GET";
        case HttpMethod::Post:
            return "POST";
        case HttpMethod::Put:
            return "PUT";
        case HttpMethod::Delete:
            return "DELETE";
    }
    // Reached only by a value outside the enumerators.
    return "GET";
}

std::string urlEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // An escaped byte takes three characters, so this covers the worst case without growing again.
    out.reserve(text.size() * 3);
    // Unsigned, so that bytes from 0x80 up give valid table indexes: 0xE4 splits into 14 and 4 and
    // becomes "%E4".
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    return out;
}

HttpRequest& HttpRequest::addHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

HttpRequest& HttpRequest::setBody(std::string bytes, std::string contentType) {
    body = HttpBody{HttpBody::Kind::Bytes, std::move(bytes), std::move(contentType), {}};
    return *this;
}

HttpRequest& HttpRequest::setJsonBody(const nlohmann::ordered_json& json) {
    // dump() throws on text that is not valid UTF-8; the body is then left as it was.
    return setBody(json.dump(), kJsonType);
}

HttpRequest& HttpRequest::setFormBody(
    const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string encoded;
    for (const auto& [key, value] : fields) {
        // An earlier field leaves at least its "=" behind, so even an empty pair is separated:
        // {"",""} and {"b","2"} give "=&b=2".
        if (!encoded.empty()) encoded += '&';
        encoded += urlEncode(key);
        encoded += '=';
        encoded += urlEncode(value);
    }
    return setBody(std::move(encoded), kFormType);
}

// Discards a raw body and its content type, but keeps a multipart body so that parts accumulate.
static void toMultipart(HttpBody& body) {
    if (body.kind != HttpBody::Kind::Multipart) {
        body = HttpBody{};
        body.kind = HttpBody::Kind::Multipart;
    }
}

HttpRequest& HttpRequest::addMultipartField(std::string name, std::string value) {
    toMultipart(body);
    MultipartPart part;
    part.name = std::move(name);
    part.value = std::move(value);
    body.parts.push_back(std::move(part));
    return *this;
}

HttpRequest& HttpRequest::addMultipartFile(std::string name, std::filesystem::path path,
                                           std::string fileName, std::string contentType) {
    toMultipart(body);
    MultipartPart part;
    part.name = std::move(name);
    // Has to come before `path` is moved from on the next line. A path of "dir/a.bin" with no name
    // given yields "a.bin".
    part.fileName = fileName.empty() ? path.filename().string() : std::move(fileName);
    part.path = std::move(path);
    part.contentType = std::move(contentType);
    part.isFile = true;
    body.parts.push_back(std::move(part));
    return *this;
}

HttpRequest& HttpRequest::addMultipartData(std::string name, std::string bytes,
                                           std::string fileName, std::string contentType) {
    toMultipart(body);
    MultipartPart part;
    part.name = std::move(name);
    part.value = std::move(bytes);
    part.fileName = std::move(fileName);
    part.contentType = std::move(contentType);
    // Marks the part as a file although `path` stays unset; its bytes are in `value`. Unlike
    // addMultipartFile, an empty file name is kept as given.
    part.isFile = true;
    body.parts.push_back(std::move(part));
    return *this;
}

}  // namespace platform::net
