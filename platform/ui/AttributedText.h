#pragma once
// Text with attributes over ranges: font, colour, underline and the line-break mode of its
// paragraphs. Indexes and ranges count UTF-16 units, as text editors and hit tests report them.
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Color.h"
#include "platform/ui/Font.h"

namespace platform::ui {

struct TextRange {
    int location = 0;
    int length = 0;
    int end() const { return location + length; }
    bool contains(int index) const { return index >= location && index < end(); }
    bool operator==(const TextRange&) const = default;
};

struct TextAttributes {
    std::optional<Font> font;
    std::optional<Color> color;
    std::optional<bool> underline;
    std::optional<LineBreak> lineBreak;
    bool operator==(const TextAttributes&) const = default;
    // These attributes with every field that `over` sets taken from it.
    TextAttributes merged(const TextAttributes& over) const;
};

class AttributedText {
  public:
    AttributedText() = default;
    explicit AttributedText(std::string text, TextAttributes attributes = {});

    const std::string& string() const { return text_; }
    // Length in UTF-16 units.
    int length() const { return length_; }
    bool empty() const { return text_.empty(); }

    // Sets the fields of `attributes` over `range` (clipped to the text); later calls win.
    void addAttributes(const TextAttributes& attributes, TextRange range);
    void addAttributes(const TextAttributes& attributes) { addAttributes(attributes, {0, length_}); }
    // Every field set at `index`.
    TextAttributes attributesAt(int index) const;

    struct Run {
        TextRange range;
        TextAttributes attributes;
    };
    // The text cut into the longest ranges of equal attributes, in order.
    std::vector<Run> runs() const;

    bool operator==(const AttributedText&) const = default;

  private:
    std::string text_;
    int length_ = 0;
    std::vector<Run> spans_;
};

// The UTF-16 length of UTF-8 text.
int utf16Length(const std::string& text);

}  // namespace platform::ui
