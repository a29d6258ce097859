#include "im/core/TLLogRedactor.h"
#include "platform/foundation/Ascii.h"

#include <algorithm>
#include <cctype>
#include <regex>

namespace TLLogRedactor {
namespace {

// Names whose values are secrets wherever they appear: JSON members, form fields, "name: value".
constexpr const char* kSecretNames =
    "password|passwd|pwd|newpassword|access_token|refresh_token|token|secret|secretkey|"
    "secret_key|credential|credentials|authorization|apikey|api_key";

struct Rule {
    std::regex pattern;
    std::string replacement;
};

const std::vector<Rule>& rules() {
    static const std::vector<Rule> list = [] {
        const auto icase = std::regex::ECMAScript | std::regex::icase;
        // Compound names count too: loginToken, serverToken, thumb_secret.
        const std::string names = std::string("(\\w*(?:") + kSecretNames + "))";
        const std::string r = kRedacted;
        return std::vector<Rule>{
            // Authorization headers and bare bearer credentials.
            {std::regex(R"((\bauthorization\b\s*[:=]\s*)[^\r\n]*)", icase), "$1" + r},
            {std::regex(R"(\b(bearer)\s+[A-Za-z0-9._~+/=-]+)", icase), "$1 " + r},
            // JSON members: "password":"...", "token": "..." (escaped quotes included).
            {std::regex("(\"" + names + "\"\\s*:\\s*)\"(?:[^\"\\\\]|\\\\.)*\"", icase),
             "$1\"" + r + "\""},
            // Form fields and query parameters: password=...&
            {std::regex("(\\b" + names + "=)[^&\\s\"]*", icase), "$1" + r},
            // "password: ...", "token ..." in plain messages.
            {std::regex("(\\b" + names + "\\b\\s*:\\s*)[^\\s,;}\"]+", icase), "$1" + r},
            // XMPP: SASL auth, challenge, response and success payloads; registration and
            // password-change elements.
            {std::regex(R"((<(auth|response|challenge|success)\b[^>]*>)[^<]*(</\2>))", icase),
             "$1" + r + "$3"},
            {std::regex(R"((<(password|token|digest)\b[^>]*>)[^<]*(</\2>))", icase),
             "$1" + r + "$3"},
        };
    }();
    return list;
}

// Cheap pre-check so ordinary lines skip the expressions.
bool mayHoldSecret(std::string_view line) {
    static const char* markers[] = {"pass",   "pwd",    "token",     "secret",     "credential",
                                    "auth",   "bearer", "<response", "<challenge", "<success",
                                    "digest", "apikey", "api_key"};
    const std::string lower = platform::foundation::asciiLower(line);
    for (const char* m : markers)
        if (lower.find(m) != std::string::npos) return true;
    return false;
}

}  // namespace

std::string redact(std::string_view line) {
    std::string out(line);
    if (!mayHoldSecret(line)) return out;
    for (const auto& rule : rules()) out = std::regex_replace(out, rule.pattern, rule.replacement);
    return out;
}

}  // namespace TLLogRedactor

TLRedactingSink::TLRedactingSink(std::vector<spdlog::sink_ptr> sinks) : sinks_(std::move(sinks)) {}

void TLRedactingSink::sink_it_(const spdlog::details::log_msg& msg) {
    const std::string clean =
        TLLogRedactor::redact(std::string_view(msg.payload.data(), msg.payload.size()));
    spdlog::details::log_msg copy(msg);
    copy.payload = spdlog::string_view_t(clean.data(), clean.size());
    for (auto& sink : sinks_)
        if (sink->should_log(copy.level)) sink->log(copy);
}

void TLRedactingSink::flush_() {
    for (auto& sink : sinks_) sink->flush();
}
