// The rich text views: RichView, AttributedLabel and the keyboard dismissal.
#include <QPainter>
#include <QTextLayout>
#include <algorithm>

#include "agent/shell/AttributedLabel.h"
#include "agent/shell/DismissKeyboard.h"
#include "agent/shell/RichView.h"
#include "platform/ui/QtBridge.h"

using namespace platform::ui;

namespace {

constexpr const char* kFontName = "TrebuchetMS";
const Color kPriceRed = Color::rgb(250, 0, 0);

// Draws `text` with per-character formats, wrapped within `bounds`, from the top.
void drawFormatted(QPainter& painter, const Rect& bounds, const QString& text,
                   const QList<QTextLayout::FormatRange>& formats, const QFont& base) {
    // Format positions here count UTF-16 units, as QTextLayout expects, so callers convert from
    // code points first.
    QTextLayout layout(text, base);
    layout.setFormats(formats);
    layout.beginLayout();
    double y = 0;
    // createLine gives an invalid line once the text is used up, which ends the loop; an empty
    // text ends without drawing glyphs. The height of the bounds is not checked, so long text runs
    // on below them.
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        // The width comes first because setting it decides which characters fit on the line. Only
        // then is the height known, and the next line starts after those characters.
        line.setLineWidth(bounds.width());
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    // Lines are positioned from 0,0 within the layout; the origin of the bounds is added once,
    // here.
    layout.draw(&painter, QPointF(bounds.x(), bounds.y()));
}

// Code points of `s` up to each index, as UTF-16 offsets for Qt.
int utf16Offset(const QString& s, int codePoints) {
    // Walks one code point at a time. For "a😀b" and 2 code points the offset goes 0, 1, 3, since
    // the emoji takes two units. It stops at the end of the string, and a lone high surrogate
    // there counts as one unit, so the result never exceeds the size.
    int offset = 0;
    for (int i = 0; i < codePoints && offset < s.size(); ++i) {
        offset += s.at(offset).isHighSurrogate() && offset + 1 < s.size() ? 2 : 1;
    }
    return offset;
}

// Counts characters rather than bytes: "é5" is three bytes in UTF-8 but gives 2.
int codePointCount(const std::string& s) {
    return static_cast<int>(QString::fromStdString(s).toUcs4().size());
}

std::string codePointSlice(const std::string& s, int from, int count) {
    auto ucs = QString::fromStdString(s).toUcs4();
    // `from` is clamped before `count`, so the room left is never negative. For "12345" with from
    // 3 and count 9, count becomes 2 and the result is "45".
    from = std::clamp(from, 0, static_cast<int>(ucs.size()));
    count = std::clamp(count, 0, static_cast<int>(ucs.size()) - from);
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(ucs.constData()) + from, count)
        .toStdString();
}

}  // namespace

// --- RichView
// -------------------------------------------------------------------------------------

void RichView::setTotolString(std::string s) {
    totolString_ = std::move(s);
    setNeedsDisplay();
}

void RichView::setPriceString(std::string s) {
    priceString_ = std::move(s);
    setNeedsDisplay();
}

// Only the length of the price string matters; its text is not looked up in the line. With "A:350
// each" and price "350", total is 10, priceStart 2 and priceEnd 5, giving "A:" at 12, "350" at 18
// and " each" at 12.
std::vector<RichView::Run> RichView::runs() const {
    const int total = codePointCount(totolString_);
    const int priceLength = codePointCount(priceString_);
    // Both ends are capped at the line's length, so a one-character line is all prefix and a price
    // longer than the line stops at its end.
    const int priceStart = std::min(2, total);
    const int priceEnd = std::min(total, priceStart + priceLength);
    std::vector<Run> out;
    auto add = [&](int from, int to, double size) {
        // Empty parts are left out, so an empty line gives no runs at all.
        if (to > from) out.push_back({codePointSlice(totolString_, from, to - from), size});
    };
    add(0, priceStart, 12);
    add(priceStart, priceEnd, 18);
    add(priceEnd, total, 12);
    return out;
}

void RichView::draw(QPainter& painter, const Rect& bounds) {
    View::draw(painter, bounds);
    QString text;
    QList<QTextLayout::FormatRange> formats;
    for (const auto& run : runs()) {
        QTextLayout::FormatRange r;
        // Taken before the part is appended, so it is the part's first position. QString sizes are
        // already UTF-16 units, so no conversion is needed here.
        r.start = static_cast<int>(text.size());
        const QString part = QString::fromStdString(run.text);
        r.length = static_cast<int>(part.size());
        r.format.setFont(toQFont(Font::named(kFontName, run.fontSize)));
        r.format.setForeground(toQColor(kPriceRed));
        formats.push_back(r);
        text += part;
    }
    drawFormatted(painter, bounds, text, formats, toQFont(Font::named(kFontName, 12)));
}

// --- AttributedLabel ----------------------------------------------------------------------------

int AttributedString::length() const {
    return codePointCount(text);
}

// Ranges are applied in the order added, each end exclusive, and a later one replaces only the
// attributes it sets. With red on 0 to 4 and then a font on 2 to 3, index 2 has both.
AttributedString::Attributes AttributedString::attributesAt(int index) const {
    Attributes out;
    for (const auto& r : ranges) {
        if (index < r.location || index >= r.location + r.length) continue;
        if (r.attributes.color) out.color = r.attributes.color;
        if (r.attributes.font) out.font = r.attributes.font;
        if (r.attributes.underlineStyle) out.underlineStyle = r.attributes.underlineStyle;
    }
    return out;
}

void AttributedLabel::setText(std::string text) {
    // The base class gets a copy first, because the string is moved from further down. New text
    // starts with no ranges, so attributes must be set after the text, and again whenever it
    // changes.
    Label::setText(text);
    if (text.empty()) {
        attString_.reset();
    } else {
        attString_ = AttributedString{std::move(text), {}};
    }
    setNeedsDisplay();
}

void AttributedLabel::addAttributes(const AttributedString::Attributes& a, int start, int length) {
    if (!attString_ || length <= 0) return;
    // A range that does not lie wholly within the text changes nothing.
    const long long textLength = attString_->length();
    // The sum is taken in long long, so a huge length cannot overflow int and slip through. For a
    // text of 5, start 3 with length 2 is accepted (5 is not above 5), and length 3 is refused.
    if (start < 0 || start >= textLength || 1LL * start + length > textLength) return;
    attString_->ranges.push_back({start, length, a});
    setNeedsDisplay();
}

void AttributedLabel::setColor(const Color& color, int start, int length) {
    addAttributes({color, std::nullopt, std::nullopt}, start, length);
}

void AttributedLabel::setFont(const Font& font, int start, int length) {
    addAttributes({std::nullopt, font, std::nullopt}, start, length);
}

// Style 0 is a set value, not an absent one: it turns off an underline from an earlier range. Any
// other value draws the same plain underline.
void AttributedLabel::setStyle(int underlineStyle, int start, int length) {
    addAttributes({std::nullopt, std::nullopt, underlineStyle}, start, length);
}

void AttributedLabel::draw(QPainter& painter, const Rect& bounds) {
    // The background and border only: the attributed text replaces the plain one, drawn once
    // per pass.
    View::draw(painter, bounds);
    if (!attString_) return;
    const QString text = QString::fromStdString(attString_->text);
    QList<QTextLayout::FormatRange> formats;
    for (const auto& r : attString_->ranges) {
        QTextLayout::FormatRange f;
        f.start = utf16Offset(text, r.location);
        // Both ends are converted and subtracted, since the length also differs in UTF-16. In
        // "a😀b", location 1 and length 1 become start 1, end 3, length 2.
        f.length = utf16Offset(text, r.location + r.length) - f.start;
        if (r.attributes.color) f.format.setForeground(toQColor(*r.attributes.color));
        if (r.attributes.font) f.format.setFont(toQFont(*r.attributes.font));
        if (r.attributes.underlineStyle)
            f.format.setFontUnderline(*r.attributes.underlineStyle != 0);
        formats.push_back(f);
    }
    // The pen colours the characters whose ranges set no colour.
    painter.setPen(toQColor(textColor()));
    drawFormatted(painter, bounds, text, formats, toQFont(font()));
}

// --- DismissKeyboard ----------------------------------------------------------------------------

void DismissKeyboard::setupForDismissKeyboard(ViewController& screen) {
    // The action is kept by the screen's own view, so a strong pointer would form a cycle. The
    // screen must already be owned by a shared_ptr; otherwise the weak pointer is empty and taps
    // do nothing.
    std::weak_ptr<ViewController> weak = screen.weak_from_this();
    screen.view()->addTapAction([weak] {
        if (auto s = weak.lock()) tapAnywhereToDismissKeyboard(*s);
    });
}

void DismissKeyboard::tapAnywhereToDismissKeyboard(ViewController& screen) {
    screen.view()->endEditing(true);
}
