#pragma once
// Fonts by the names the screens use, and text measurement.
//
// Linux has none of the phone's named families; familyFor() is the one place that picks the
// installed family that stands in (a CJK-capable one, so Chinese text always has glyphs).
#include <string>

#include "platform/ui/Geometry.h"

namespace platform::ui {

struct Font {
    std::string name;  // the screen's font name ("TrebuchetMS"); empty for the system font
    double size = 17;  // in points
    bool bold = false;

    static Font named(std::string name, double size) { return {std::move(name), size, false}; }
    static Font systemFont(double size) { return {"", size, false}; }
    static Font boldSystemFont(double size) { return {"", size, true}; }

    double lineHeight() const;
    bool operator==(const Font&) const = default;
};

// The installed family drawn for a font name.
std::string familyFor(const std::string& fontName);

enum class LineBreak { WordWrap, CharWrap, Clip, TruncateTail };

// The size `text` takes in `font` when wrapped within `maxSize.width` (no wrap when the width is
// 0) and cut at `maxSize.height` (no limit when 0). Widths and heights are rounded up to whole
// points, as layouts that use the result expect.
Size measureText(const std::string& text, const Font& font, Size maxSize = {},
                 LineBreak mode = LineBreak::WordWrap);

}  // namespace platform::ui
