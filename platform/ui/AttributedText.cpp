/*
 * Stores attributes as a list of spans in the order they were added and resolves them only when
 * asked. The constructor and addAttributes append clipped spans; attributesAt folds those covering
 * an index, so a later span wins field by field; runs calls attributesAt once per stretch between
 * span edges. Positions throughout are UTF-16 units, not bytes of the stored UTF-8.
 */
#include "platform/ui/AttributedText.h"

#include <QString>
#include <algorithm>

namespace platform::ui {

// A character outside the basic plane takes four UTF-8 bytes but counts as 2 here.
int utf16Length(const std::string& text) {
    return int(QString::fromStdString(text).size());
}

TextAttributes TextAttributes::merged(const TextAttributes& over) const {
    TextAttributes out = *this;
    if (over.font) out.font = over.font;
    if (over.color) out.color = over.color;
    if (over.underline) out.underline = over.underline;
    if (over.lineBreak) out.lineBreak = over.lineBreak;
    return out;
}

AttributedText::AttributedText(std::string text, TextAttributes attributes)
    : text_(std::move(text)), length_(utf16Length(text_)) {
    if (attributes != TextAttributes{}) addAttributes(attributes);
}

void AttributedText::addAttributes(const TextAttributes& attributes, TextRange range) {
    int start = std::clamp(range.location, 0, length_);
    // Using start as the lower bound keeps the clamp valid: {-2, 5} becomes 0 to 3, and a range
    // past the end becomes empty and is dropped.
    int end = std::clamp(range.end(), start, length_);
    if (end > start) spans_.push_back({{start, end - start}, attributes});
}

TextAttributes AttributedText::attributesAt(int index) const {
    TextAttributes out;
    for (const auto& s : spans_) {
        if (s.range.contains(index)) out = out.merged(s.attributes);
    }
    return out;
}

std::vector<AttributedText::Run> AttributedText::runs() const {
    // Attributes change only at span edges.
    std::vector<int> cuts{0, length_};
    for (const auto& s : spans_) {
        cuts.push_back(s.range.location);
        cuts.push_back(s.range.end());
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<Run> out;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        TextAttributes a = attributesAt(cuts[i]);
        // Neighbours that resolve to equal attributes are joined, so a span that changes nothing
        // makes no extra run. Empty text leaves the single cut 0 and gives no runs.
        if (!out.empty() && out.back().attributes == a) {
            out.back().range.length += cuts[i + 1] - cuts[i];
        } else {
            out.push_back({{cuts[i], cuts[i + 1] - cuts[i]}, a});
        }
    }
    return out;
}

}  // namespace platform::ui
