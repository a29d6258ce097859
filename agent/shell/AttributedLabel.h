#pragma once
// A label whose text can be coloured, sized and underlined by character range.
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Label.h"

// Text with attributes over ranges of characters (Unicode code points).
struct AttributedString {
    struct Attributes {
        std::optional<platform::ui::Color> color;
        std::optional<platform::ui::Font> font;
        std::optional<int> underlineStyle;
    };
    struct Range {
        int location = 0;
        int length = 0;
        Attributes attributes;
    };
    std::string text;
    std::vector<Range> ranges;

    int length() const;
    // The attributes at character `index`: later ranges override earlier ones.
    Attributes attributesAt(int index) const;
};

class AttributedLabel : public platform::ui::Label {
  public:
    using Label::Label;

    // Sets the text and starts a new attributed text without attributes (none for no text).
    void setText(std::string text);
    const std::optional<AttributedString>& attString() const { return attString_; }

    // Each gives the range (start, length) its attribute; a range that does not lie wholly
    // within the text (negative start, start past the last character, or running past the end)
    // changes nothing.
    void setColor(const platform::ui::Color& color, int start, int length);
    void setFont(const platform::ui::Font& font, int start, int length);
    void setStyle(int underlineStyle, int start, int length);

  protected:
    void draw(QPainter& painter, const platform::ui::Rect& bounds) override;

  private:
    void addAttributes(const AttributedString::Attributes& a, int start, int length);
    std::optional<AttributedString> attString_;
};
