/*
 * Builds service addresses from plain user names and group ids, and strips them back. Each
 * conversion takes a fresh snapshot of the application key and domains, then either joins the
 * pieces or removes them with the case-insensitive remover. The echo robot bypasses this: its name
 * and its address map directly to each other.
 */
#include "im/core/TLUsernameConverter.h"

#include <cctype>

#include "im/core/TLSDKInfoCenter.h"

namespace {

struct AddressParts {
    std::string appkey;
    std::string chatDomain;
    std::string groupDomain;
};

// Read on every call: the configuration may be replaced while the process runs.
AddressParts addressParts() {
    AddressParts parts;
    // Without a configuration the three parts stay empty, so the user name "x" becomes "_x@".
    if (auto config = TLSDKInfoCenter::sharedInstance().configInfo()) {
        parts.appkey = config->appkey().value_or("");
        parts.chatDomain = config->chatDomain().value_or("");
        parts.groupDomain = config->groupDomain().value_or("");
    }
    return parts;
}

bool equalsIgnoringCaseAt(const std::string& text, size_t at, const std::string& part) {
    // Needs `at` <= text.size(), otherwise the unsigned subtraction wraps; the loop in the caller
    // keeps to that.
    if (text.size() - at < part.size()) return false;
    for (size_t i = 0; i < part.size(); ++i) {
        // The casts matter: std::tolower is undefined for negative values, which UTF-8 bytes can
        // be where char is signed.
        if (std::tolower(static_cast<unsigned char>(text[at + i])) !=
            std::tolower(static_cast<unsigned char>(part[i])))
            return false;
    }
    return true;
}

}  // namespace

std::string TLRemoveOccurrencesIgnoringCase(const std::string& text, const std::string& part) {
    // An empty part would match everywhere and advance by zero, so the loop would never end.
    if (part.empty()) return text;
    std::string out;
    out.reserve(text.size());
    // One pass from left to right, and joined remains are not scanned again: removing "ab" from
    // "aabb" leaves "ab".
    for (size_t i = 0; i < text.size();) {
        if (equalsIgnoringCaseAt(text, i, part)) {
            i += part.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string TLUsernameConverter::username2Key(const std::string& username,
                                              const nlohmann::ordered_json&) {
    if (username.empty()) return {};
    if (username == kEchoRobotUsername) return kEchoRobotAddress;
    const auto parts = addressParts();
    return parts.appkey + "_" + username + "@" + parts.chatDomain;
}

std::string TLUsernameConverter::key2Username(const std::string& key,
                                              const nlohmann::ordered_json&) {
    if (key.empty()) return {};
    if (key == kEchoRobotAddress) return kEchoRobotUsername;
    const auto parts = addressParts();
    // With key "k" and domain "d", "k_tom@d/phone" becomes "k_tom/phone" here and "tom/phone"
    // after the next step.
    std::string name = TLRemoveOccurrencesIgnoringCase(key, "@" + parts.chatDomain);
    return TLRemoveOccurrencesIgnoringCase(name, parts.appkey + "_");
}

std::string TLUsernameConverter::groupId2Key(const std::string& groupId,
                                             const nlohmann::ordered_json&) {
    if (groupId.empty()) return {};
    const auto parts = addressParts();
    return parts.appkey + "_" + groupId + "@" + parts.groupDomain;
}

std::string TLUsernameConverter::groupId2Key(const std::string& groupId,
                                             const std::string& nickname,
                                             const nlohmann::ordered_json&) {
    if (groupId.empty() || nickname.empty()) return {};
    const auto parts = addressParts();
    // The nickname survives the way back: "k_7@g/amy" gives "7/amy" in key2GroupId, not "7".
    return parts.appkey + "_" + groupId + "@" + parts.groupDomain + "/" + nickname;
}

std::string TLUsernameConverter::key2GroupId(const std::string& key,
                                             const nlohmann::ordered_json&) {
    if (key.empty()) return {};
    const auto parts = addressParts();
    std::string id = TLRemoveOccurrencesIgnoringCase(key, parts.appkey + "_");
    return TLRemoveOccurrencesIgnoringCase(id, "@" + parts.groupDomain);
}
