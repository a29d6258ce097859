#pragma once
// What the application accepts from a peer or a reply before it reaches a request path or a
// picture download: listing ids must be digits, and pictures of house cards must come from the
// configured image server. The detail screens, the house bubble and a card's tap all check here.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

class ListingValidator {
  public:
    ListingValidator() = delete;

    // 1 to 18 ASCII digits: what the agent server uses as listing and requirement ids.
    static bool isListingId(const std::string& id);
    // `path` + "/" + id for a valid id; nothing otherwise.
    static std::optional<std::string> detailPath(const std::string& path, const std::string& id);
    // Every byte outside the unreserved set as %XX, so a value never changes a path's shape.
    static std::string percentEncode(const std::string& text);

    // Whether `url` lies under `base`: the same scheme, host and port (default ports filled in,
    // scheme and host compared without case), no user part, and the base's path as a prefix that
    // ends at a "/" (or the end).
    static bool isUnder(const std::string& url, const std::string& base);
    // Under the configured image server.
    static bool isImageServerAddress(const std::string& url);

    // The listing screens' picture address: null or a non-text is empty; an address under the
    // image server is used as it is; anything else is a path on the image server.
    static std::string pictureAddress(const nlohmann::ordered_json& value);
};
