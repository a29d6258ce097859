// Attributed text, line layout with its hit test, link detection and the label built on them.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/ui/Application.h"
#include "platform/ui/AttributedText.h"
#include "platform/ui/Label.h"
#include "platform/ui/LinkDetector.h"
#include "platform/ui/RichTextLabel.h"
#include "platform/ui/TextField.h"
#include "platform/ui/TextLayout.h"
#include "platform/ui/TextView.h"

namespace platform::ui {
namespace {

class TextLayoutTest : public ::testing::Test {
  protected:
    void SetUp() override { Application::ensure(); }
};

TEST(AttributedTextTest, LaterAttributesWinFieldByFieldAndRunsMergeEqualNeighbours) {
    AttributedText t("abcdef", {.font = Font::systemFont(14)});
    t.addAttributes({.color = Color::red()}, {1, 3});
    t.addAttributes({.color = Color::black(), .underline = true}, {2, 10});  // clipped to the end
    EXPECT_EQ(t.attributesAt(0), (TextAttributes{.font = Font::systemFont(14)}));
    EXPECT_EQ(t.attributesAt(1).color, Color::red());
    EXPECT_EQ(t.attributesAt(3).color, Color::black());
    EXPECT_EQ(t.attributesAt(3).font, Font::systemFont(14));
    auto runs = t.runs();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].range, (TextRange{0, 1}));
    EXPECT_EQ(runs[1].range, (TextRange{1, 1}));
    EXPECT_EQ(runs[2].range, (TextRange{2, 4}));
    // Lengths count UTF-16 units: an emoji outside the basic plane is two.
    EXPECT_EQ(AttributedText("好😊").length(), 3);
}

TEST_F(TextLayoutTest, WrapsWithinTheWidthAndCharacterWrapBreaksInsideWords) {
    const Font font = Font::systemFont(14);
    AttributedText one("hello");
    TextLayout single(one, font, 200);
    ASSERT_EQ(single.lines().size(), 1u);
    EXPECT_GT(single.size().width, 0);
    EXPECT_LE(single.size().width, 200);

    AttributedText words("aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll");
    TextLayout wrapped(words, font, 100, LineBreak::WordWrap);
    EXPECT_GT(wrapped.lines().size(), 2u);
    for (const auto& line : wrapped.lines()) {
        EXPECT_LE(line.rect.width(), 100);
        // Word wrapping starts every line at a word.
        EXPECT_NE(words.string()[size_t(line.range.location)], ' ');
    }
    EXPECT_EQ(wrapped.size().height, std::ceil(wrapped.lines().back().rect.maxY()));

    AttributedText longWord(std::string(60, 'w'));
    TextLayout chars(longWord, font, 100, LineBreak::CharWrap);
    EXPECT_GT(chars.lines().size(), 1u);
    TextLayout limited(longWord, font, 100, LineBreak::CharWrap, 2);
    EXPECT_EQ(limited.lines().size(), 2u);
    TextLayout noWidth(longWord, font, 0);
    EXPECT_EQ(noWidth.lines().size(), 1u);
    // A set line height spaces the lines evenly.
    TextLayout spaced(longWord, font, 100, LineBreak::CharWrap, 0, 17);
    ASSERT_GT(spaced.lines().size(), 1u);
    EXPECT_EQ(spaced.lines()[1].rect.y(), 17);
    EXPECT_EQ(spaced.size().height, 17 * double(spaced.lines().size()));
}

// Lines break where the Unicode rules allow, in either wrap mode (chat bubbles ask for character
// wrapping): a word that fits on a line is never cut, nor a number, and closing punctuation
// never starts a line. Measured sizes are those of the lines drawn.
TEST_F(TextLayoutTest, LinesBreakBetweenWordsInEveryScript) {
    const Font font = Font::systemFont(15);
    struct Case {
        const char* name;
        std::string text;
        std::string fits;  // the width: this prefix's, which ends inside a word
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"English", "server down", "server d", {"server ", "down"}},
        {"number", "12 123", "12 12", {"12 ", "123"}},
        {"Chinese comma", "你好你好你好，再见", "你好你好你好", {"你好你好你", "好，再见"}},
        {"Hebrew", "שלום עולם", "שלום עו", {"שלום ", "עולם"}},
        {"Arabic", "مرحبا بالعالم", "مرحبا بالع", {"مرحبا ", "بالعالم"}},
    };
    for (LineBreak mode : {LineBreak::WordWrap, LineBreak::CharWrap}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (mode == LineBreak::CharWrap ? " char" : " word"));
            const double width = TextLayout(AttributedText(c.fits), font, 0).lines()[0].rect.width();
            AttributedText text(c.text);
            TextLayout layout(text, font, width, mode);
            const QString all = QString::fromStdString(c.text);
            std::vector<std::string> lines;
            for (const auto& l : layout.lines())
                lines.push_back(all.mid(l.range.location, l.range.length).toStdString());
            EXPECT_EQ(lines, c.lines);
            EXPECT_EQ(measureText(c.text, font, {width, 0}, mode), layout.size());
        }
    }
}

// Right-to-left text runs from the right: its first character is at the right end, and a line
// aligned to the leading edge sits at the right of its width.
TEST_F(TextLayoutTest, RightToLeftTextStartsAtTheRight) {
    AttributedText text("שלום עולם");
    TextLayout layout(text, Font::systemFont(15), 300);
    ASSERT_EQ(layout.lines().size(), 1u);
    const auto& line = layout.lines()[0];
    EXPECT_EQ(layout.characterIndexAtPoint({line.rect.maxX() - 1, line.rect.midY()}), 0);
    EXPECT_EQ(layout.characterIndexAtPoint({line.rect.minX() + 1, line.rect.midY()}),
              text.length() - 1);
    layout.alignLines(TextAlignment::Left, 300);
    EXPECT_DOUBLE_EQ(layout.lines()[0].rect.maxX(), 300);
    EXPECT_EQ(layout.characterIndexAtPoint({299, line.rect.midY()}), 0);
}

// Emoji are drawn in colour in every label, not only in the face panel's font.
// An emoji comes out in colour in a label, in a one-line field and in a text view alike.
TEST_F(TextLayoutTest, EmojiAreDrawnInColour) {
    auto label = std::make_shared<Label>(Rect(0, 0, 60, 40));
    label->setFont(Font::systemFont(24));
    label->setText("😀");
    auto field = std::make_shared<TextField>(Rect(0, 0, 60, 40));
    field->setFont(Font::systemFont(24));
    field->setText("😀");
    auto text = std::make_shared<TextView>(Rect(0, 0, 60, 40));
    text->setFont(Font::systemFont(24));
    text->setText("😀");
    const std::pair<const char*, std::shared_ptr<View>> views[] = {
        {"label", label}, {"field", field}, {"text view", text}};
    for (const auto& [name, view] : views) {
        view->setBackgroundColor(Color::white());
        QImage image(60, 40, QImage::Format_ARGB32);
        image.fill(Qt::white);
        view->widget()->render(&image);
        int coloured = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                QColor c = image.pixelColor(x, y);
                coloured += std::max({c.red(), c.green(), c.blue()}) -
                                std::min({c.red(), c.green(), c.blue()}) > 80;
            }
        }
        EXPECT_GT(coloured, 50) << name;
    }
}

TEST_F(TextLayoutTest, CharacterUnderAPointCountsUtf16AndIsNoneOffTheText) {
    const Font font = Font::systemFont(14);
    AttributedText text("ab😊cd\nsecond line");
    TextLayout layout(text, font, 300);
    ASSERT_EQ(layout.lines().size(), 2u);
    const auto& first = layout.lines()[0];
    double y = first.rect.midY();
    EXPECT_EQ(layout.characterIndexAtPoint({1, y}), 0);
    EXPECT_EQ(layout.characterIndexAtPoint({first.rect.maxX(), y}), first.range.end() - 1);
    // "c" follows the two units of the emoji.
    double cx = 0;
    for (double x = 0; x < first.rect.maxX(); x += 0.5) {
        if (layout.characterIndexAtPoint({x, y}) == 4) {
            cx = x;
            break;
        }
    }
    EXPECT_GT(cx, 0);
    EXPECT_EQ(layout.characterIndexAtPoint({1, layout.lines()[1].rect.midY()}), 7);
    EXPECT_EQ(layout.characterIndexAtPoint({first.rect.maxX() + 5, y}), std::nullopt);
    EXPECT_EQ(layout.characterIndexAtPoint({1, -1}), std::nullopt);
    EXPECT_EQ(layout.characterIndexAtPoint({1, layout.size().height + 1}), std::nullopt);
}

TEST(LinkDetectorTest, FindsOnlyWebLinks) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<LinkMatch> links;
    };
    const std::vector<Case> cases = {
        {"http", "看 http://example.com/a?b=1 吧", {{{2, 24}, "http://example.com/a?b=1"}}},
        {"https upper case", "HTTPS://Example.com", {{{0, 19}, "HTTPS://Example.com"}}},
        {"sentence end", "see https://a.cn/x.", {{{4, 14}, "https://a.cn/x"}}},
        {"Chinese punctuation ends it", "链接https://a.cn，谢谢", {{{2, 12}, "https://a.cn"}}},
        {"two links", "http://a.com and http://b.com",
         {{{0, 12}, "http://a.com"}, {{17, 12}, "http://b.com"}}},
        {"javascript", "javascript:alert(1)", {}},
        {"file", "file:///etc/passwd", {}},
        {"custom scheme", "harbek://open?x=1 tel:10086 mailto:a@b.c", {}},
        {"scheme glued to a word", "xhttp://evil.com", {}},
        {"no host", "http://", {}},
        {"after an emoji", "😊http://a.com", {{{2, 12}, "http://a.com"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(detectLinks(c.text), c.links) << c.name;

    EXPECT_TRUE(isOpenableLink("https://a.com/x"));
    EXPECT_FALSE(isOpenableLink("javascript:alert(1)"));
    EXPECT_FALSE(isOpenableLink("file:///tmp/x"));
    EXPECT_FALSE(isOpenableLink("harbek://x"));
    EXPECT_FALSE(isOpenableLink(""));
}

TEST_F(TextLayoutTest, RichTextLabelHitTestsTheTextAsDrawnCentredInItsBounds) {
    auto label = std::make_shared<RichTextLabel>(Rect(0, 0, 200, 100));
    label->setFont(Font::systemFont(14));
    label->setNumberOfLines(0);
    label->setText("abc");
    Size fit = label->sizeThatFits({200, 0});
    ASSERT_GT(fit.height, 0);
    double top = (100 - fit.height) / 2;
    EXPECT_EQ(label->characterIndexAtPoint({1, top + fit.height / 2}), 0);
    EXPECT_EQ(label->characterIndexAtPoint({1, top - 2}), std::nullopt);
    EXPECT_EQ(label->characterIndexAtPoint({1, 150}), std::nullopt);
}

}  // namespace
}  // namespace platform::ui
