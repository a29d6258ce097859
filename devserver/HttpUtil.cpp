/*
 * Turns the raw parts of a request into plain values and writes JSON replies. withBody wraps a
 * handler so that readBody drains the content reader first, and the handler runs only once the
 * body has come complete, found in `body` or `files`. Form::parse then gathers query and
 * url-encoded fields, decoding each name and value through formDecode and percentDecode. The
 * header and number helpers answer nullopt for input they cannot use, which leaves the choice of
 * reply to the caller.
 */
#include "devserver/HttpUtil.h"
#include "platform/foundation/Ascii.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace devserver {

void sendJson(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    // The replace handler puts U+FFFD where a string holds invalid UTF-8; the library's default
    // would throw from dump instead. The indent of -1 keeps the text on one line.
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace),
                    "application/json; charset=utf-8");
}

Body readBody(const httplib::Request& req, const httplib::ContentReader& reader) {
    Body body;
    bool complete = false;
    if (req.is_multipart_form_data()) {
        httplib::MultipartFormData* part = nullptr;
        complete = reader(
            [&](const httplib::MultipartFormData& header) {
                // Content arrives in pieces after its header, so `part` remembers where to append.
                // The map is a multimap: parts of the same name are all kept, and later insertions
                // do not move the element pointed to.
                part = &body.parts.emplace(header.name, header)->second;
                return true;
            },
            [&](const char* data, size_t n) {
                if (part) part->content.append(data, n);
                return true;
            });
    } else {
        complete = reader([&](const char* data, size_t n) {
            body.text.append(data, n);
            return true;
        });
    }
    // What was read before the failure stays in `body`, so callers must look at `outcome` before
    // using it.
    if (!complete) body.outcome = Body::Outcome::Malformed;
    return body;
}

httplib::Server::HandlerWithContentReader withBody(httplib::Server::Handler handler) {
    return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& reader) {
        Body body = readBody(req, reader);
        if (body.outcome != Body::Outcome::Whole) {
            res.status = 400;
            return;
        }
        // Its matches still point into `req`'s path, which outlives the call.
        httplib::Request withItsBody = req;
        // The handler takes a const request, so the body goes into a copy; moving the text and
        // parts spares copying them again.
        withItsBody.body = std::move(body.text);
        withItsBody.files = std::move(body.parts);
        handler(withItsBody, res);
    };
}

namespace {

// The plus signs are replaced before percent-decoding, so an encoded plus survives: "a+b%2Bc"
// gives "a b+c". The other order would turn it into a space.
std::string formDecode(const std::string& s) {
    std::string plus = s;
    for (auto& c : plus)
        if (c == '+') c = ' ';
    return percentDecode(plus);
}

}  // namespace

std::optional<Form> Form::parse(const httplib::Request& req, const std::string& body) {
    Form form;
    // Query fields go in first, and emplace on the multimap keeps a body field of the same name
    // beside them.
    for (const auto& [k, v] : req.params) form.fields_.emplace(k, v);
    std::string type = req.get_header_value("Content-Type");
    const std::string lowerType = platform::foundation::asciiLower(type);
    if (lowerType.rfind("multipart/form-data", 0) == 0) {
        // Parts are added by the caller.
    } else if (lowerType.rfind("application/x-www-form-urlencoded", 0) == 0 || lowerType.empty()) {
        // A body without a Content-Type is read this way too. Empty pairs are skipped and a name
        // without "=" gets an empty value: "a=1&&b" gives a="1" and b="".
        size_t pos = 0;
        while (pos < body.size()) {
            size_t end = body.find('&', pos);
            if (end == std::string::npos) end = body.size();
            std::string pair = body.substr(pos, end - pos);
            if (!pair.empty()) {
                size_t eq = pair.find('=');
                form.fields_.emplace(
                    formDecode(pair.substr(0, eq)),
                    eq == std::string::npos ? "" : formDecode(pair.substr(eq + 1)));
            }
            pos = end + 1;
        }
    } else if (!body.empty()) {
        // An empty body of another type is no error; the form then holds just the query's fields.
        return std::nullopt;
    }
    return form;
}

std::optional<std::string> Form::get(const std::string& name) const {
    auto it = fields_.find(name);
    if (it == fields_.end()) return std::nullopt;
    return it->second;
}

std::string percentDecode(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Both digits must be present and hexadecimal, otherwise the percent sign is copied as it
        // stands: "%41" gives "A", while "%4" and "%zz" stay unchanged.
        if (s[i] == '%' && i + 2 < s.size() &&
            std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out.push_back(static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::optional<std::string> headerPart(const std::string& header, const std::string& key) {
    size_t pos = 0;
    while (pos <= header.size()) {
        size_t end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        std::string part = header.substr(pos, end - pos);
        size_t a = part.find_first_not_of(" \t");
        size_t eq = part.find('=');
        // Skips a piece without "=" or without a name before it.
        if (a != std::string::npos && eq != std::string::npos && eq > a) {
            std::string k = part.substr(a, eq - a);
            while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.pop_back();
            if (k == key) {
                // Only the first "=" separates, so "k=a=b" gives "a=b".
                std::string v = part.substr(eq + 1);
                size_t b = v.find_first_not_of(" \t");
                size_t e = v.find_last_not_of(" \t");
                return b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
            }
        }
        pos = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> bearerToken(const httplib::Request& req) {
    if (!req.has_header("Authorization")) return std::nullopt;
    std::string h = req.get_header_value("Authorization");
    static const std::string kPrefix = "Bearer ";
    // The prefix is matched with its case, and a header with nothing after it counts as having no
    // token.
    if (h.size() <= kPrefix.size() || h.compare(0, kPrefix.size(), kPrefix) != 0)
        return std::nullopt;
    return h.substr(kPrefix.size());
}

std::optional<int64_t> parseInt(const std::string& s) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars reports overflow through `ec` and stops at the first foreign character, so "12x"
    // is refused by the pointer check.
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::optional<double> parseDouble(const std::string& s) {
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // Refuses trailing text, and also "inf", "nan" and overflowing values such as "1e999", which
    // strtod itself accepts.
    if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace devserver
