#pragma once
// A label that shows attributed text over any number of lines and answers which character lies
// under a point, for text with tappable parts.
#include <optional>

#include "platform/ui/AttributedText.h"
#include "platform/ui/Label.h"
#include "platform/ui/TextLayout.h"

namespace platform::ui {

class RichTextLabel : public View {
  public:
    explicit RichTextLabel(const Rect& frame = {});

    const AttributedText& attributedText() const { return text_; }
    void setAttributedText(AttributedText text);
    // Plain text in the label's font and colour.
    void setText(const std::string& text) { setAttributedText(AttributedText(text)); }
    const std::string& text() const { return text_.string(); }
    const Font& font() const { return font_; }
    void setFont(Font font);
    const Color& textColor() const { return textColor_; }
    void setTextColor(const Color& c);
    int numberOfLines() const { return numberOfLines_; }
    void setNumberOfLines(int n);
    LineBreak lineBreakMode() const { return lineBreak_; }
    void setLineBreakMode(LineBreak m);
    // Distance between lines; 0 (the default) for the font's own.
    double lineHeight() const { return lineHeight_; }
    void setLineHeight(double h);

    // The UTF-16 index of the character under `p` (this view's points), or nothing. The text is
    // laid out within the bounds' width, vertically centred as it is drawn.
    std::optional<int> characterIndexAtPoint(Point p) const;

    Size sizeThatFits(Size size) const override;

  protected:
    void draw(QPainter& painter, const Rect& bounds) override;
    void didChangeSize() override { layout_.reset(); }

  private:
    const TextLayout& layout() const;
    double topInset() const;

    AttributedText text_;
    Font font_ = Font::systemFont(17);
    Color textColor_ = Color::black();
    int numberOfLines_ = 1;
    LineBreak lineBreak_ = LineBreak::TruncateTail;
    double lineHeight_ = 0;
    mutable std::optional<TextLayout> layout_;
};

}  // namespace platform::ui
