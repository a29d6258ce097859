#pragma once
// Lays attributed text out in lines within a width, the way a label draws it: the size it takes,
// its lines, the character under a point, and drawing. Text is laid out from the top-left corner.
#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/AttributedText.h"
#include "platform/ui/Geometry.h"

class QPainter;
class QTextLayout;

namespace platform::ui {

enum class TextAlignment;

class TextLayout {
  public:
    // `font` and `mode` apply where the text sets none; a width of 0 never wraps; `maxLines` 0
    // has no limit. A `lineHeight` above 0 puts lines that far apart, each centred on its
    // natural height (for layouts drawn for fonts with less line spacing than the stand-in).
    // Needs the application (fonts).
    TextLayout(const AttributedText& text, const Font& font, double width,
               LineBreak mode = LineBreak::WordWrap, int maxLines = 0, double lineHeight = 0);
    ~TextLayout();
    TextLayout(TextLayout&&) noexcept;
    TextLayout& operator=(TextLayout&&) noexcept;

    // Places each line within `width`: Left puts it at the paragraph's leading edge (the right
    // for right-to-left text), Center and Right as named. Lines start at the left by default.
    void alignLines(TextAlignment alignment, double width);

    // The size of the laid-out lines, rounded up to whole points.
    Size size() const { return size_; }

    struct Line {
        TextRange range;  // UTF-16 units
        Rect rect;        // x, top, natural width, height
        double ascent = 0;
        double descent = 0;
    };
    const std::vector<Line>& lines() const { return lines_; }

    // The UTF-16 index of the character under `p`, or nothing when `p` lies on no line's text
    // (both ends of a line's width count as on it).
    std::optional<int> characterIndexAtPoint(Point p) const;

    // Draws the lines with their top-left corner at `origin`; `color` where the text sets none.
    void draw(QPainter& painter, Point origin, const Color& color) const;

  private:
    std::unique_ptr<QTextLayout> layout_;
    std::vector<Line> lines_;
    Size size_;
    Color defaultColor_;
};

}  // namespace platform::ui
