#pragma once
// Request reading and reply writing shared by the services.
#include <httplib.h>

#include <map>
#include <optional>
#include <string>

#include "devserver/Store.h"

namespace devserver {

void sendJson(httplib::Response& res, int status, const Json& body);

// Bodies come whole and within the limit (HttpFront.h refuses the others before any route).
struct Body {
    enum class Outcome { Whole, Malformed };
    Outcome outcome = Outcome::Whole;
    std::string text;                     // a body that is not a multipart form
    httplib::MultipartFormDataMap parts;  // a multipart form's fields and files
};

// Reads the body of `req` through `reader`. A multipart body without parts comes out Malformed
// with no parts.
Body readBody(const httplib::Request& req, const httplib::ContentReader& reader);

// A route handler that gets the request with its body read by readBody (in `body`, or `files`
// for a multipart form); a malformed one is answered 400 (worded by the service's error
// handler), without calling `handler`.
httplib::Server::HandlerWithContentReader withBody(httplib::Server::Handler handler);

// The fields of a form body and of the query. `parse` reads url-encoded bodies; multipart parts
// are added by the caller.
class Form {
  public:
    // nullopt when the body claims to be a form but cannot be read as one.
    static std::optional<Form> parse(const httplib::Request& req, const std::string& body);
    std::optional<std::string> get(const std::string& name) const;
    void add(const std::string& name, std::string value) {
        fields_.emplace(name, std::move(value));
    }

  private:
    std::multimap<std::string, std::string> fields_;
};

// Percent-decoding ("+" stays a plus: cookies and tokens are not form-encoded).
std::string percentDecode(const std::string& s);

// The value of `key` in a "k1=v1;k2=v2" header.
std::optional<std::string> headerPart(const std::string& header, const std::string& key);

// A bearer credential from "Authorization: Bearer <token>".
std::optional<std::string> bearerToken(const httplib::Request& req);

// Strict numbers of request texts: the whole text must be the number.
std::optional<int64_t> parseInt(const std::string& s);
std::optional<double> parseDouble(const std::string& s);

}  // namespace devserver
