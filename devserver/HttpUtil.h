#pragma once
// Request reading and reply writing shared by the services.
#include <httplib.h>

#include <map>
#include <optional>
#include <string>

#include "devserver/Store.h"

namespace devserver {

void sendJson(httplib::Response& res, int status, const Json& body);

// The fields of a form body and of the query. `parse` reads url-encoded bodies; multipart parts
// are added as the server's reader delivers them.
class Form {
  public:
    // nullopt when the body claims to be a form but cannot be read as one.
    static std::optional<Form> parse(const httplib::Request& req, const std::string& body);
    std::optional<std::string> get(const std::string& name) const;
    void add(const std::string& name, std::string value) {
        fields_.emplace(name, std::move(value));
    }
    std::string& last() { return last_->second; }
    void addPart(const std::string& name) { last_ = fields_.emplace(name, std::string()); }

  private:
    std::multimap<std::string, std::string> fields_;
    std::multimap<std::string, std::string>::iterator last_;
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
