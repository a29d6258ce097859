#pragma once
// Finds the web links in a text. Only http and https links count: other schemes (javascript:,
// file:, an application's own) stay plain text, so nothing a peer writes can open them.
#include <string>
#include <vector>

#include "platform/ui/AttributedText.h"

namespace platform::ui {

struct LinkMatch {
    TextRange range;  // UTF-16 units of the text
    std::string url;
    bool operator==(const LinkMatch&) const = default;
};

// The links of `text`, in order.
std::vector<LinkMatch> detectLinks(const std::string& text);

// Whether `url` is a web address that may be opened: an http or https URL with a host.
bool isOpenableLink(const std::string& url);

}  // namespace platform::ui
