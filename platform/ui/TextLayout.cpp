#include "platform/ui/TextLayout.h"

#include <QPainter>
#include <QTextLayout>
#include <cmath>

#include "platform/ui/Label.h"
#include "platform/ui/QtBridge.h"

namespace platform::ui {

namespace {

QTextOption::WrapMode wrapFor(LineBreak mode, double width) {
    if (width <= 0) return QTextOption::NoWrap;
    switch (mode) {
        // Both break where the Unicode line-breaking rules allow (between words, never before
        // closing punctuation or inside a number), and inside a word only when it is longer than
        // the line.
        case LineBreak::WordWrap:
        case LineBreak::CharWrap:
            return QTextOption::WrapAtWordBoundaryOrAnywhere;
        case LineBreak::Clip:
        case LineBreak::TruncateTail:
            return QTextOption::NoWrap;
    }
    return QTextOption::WrapAtWordBoundaryOrAnywhere;
}

}  // namespace

TextLayout::TextLayout(const AttributedText& text, const Font& font, double width, LineBreak mode,
                       int maxLines, double lineHeight) {
    // A line layout breaks lines only at the Unicode line separator; it keeps the indexes.
    QString s = toQString(text.string());
    s.replace(QChar('\n'), QChar::LineSeparator);
    layout_ = std::make_unique<QTextLayout>(s, toQFont(font));
    QList<QTextLayout::FormatRange> formats;
    for (const auto& run : text.runs()) {
        const TextAttributes& a = run.attributes;
        if (!a.font && !a.color && !a.underline) continue;
        QTextLayout::FormatRange r;
        r.start = run.range.location;
        r.length = run.range.length;
        if (a.font) r.format.setFont(toQFont(*a.font));
        if (a.color) r.format.setForeground(toQColor(*a.color));
        if (a.underline) r.format.setFontUnderline(*a.underline);
        formats.push_back(r);
    }
    layout_->setFormats(formats);
    // The paragraph's own line-break mode wins over the caller's.
    if (!text.empty()) {
        if (auto own = text.attributesAt(0).lineBreak) mode = *own;
    }
    QTextOption option;
    option.setWrapMode(wrapFor(mode, width));
    // Lines are placed by alignLines; each draws from its own left end, in either direction.
    option.setAlignment(Qt::AlignLeft | Qt::AlignAbsolute);
    layout_->setTextOption(option);
    layout_->setCacheEnabled(true);

    double y = 0;
    double maxWidth = 0;
    layout_->beginLayout();
    for (;;) {
        if (maxLines > 0 && int(lines_.size()) >= maxLines) break;
        QTextLine line = layout_->createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width > 0 ? width : 1e7);
        const double advance = lineHeight > 0 ? lineHeight : line.height();
        line.setPosition(QPointF(0, y + (advance - line.height()) / 2));
        Line l;
        l.range = {line.textStart(), line.textLength()};
        l.rect = {0, y, line.naturalTextWidth(), advance};
        l.ascent = line.ascent();
        l.descent = line.descent();
        lines_.push_back(l);
        maxWidth = std::max(maxWidth, line.naturalTextWidth());
        y += advance;
    }
    layout_->endLayout();
    if (!text.empty()) size_ = {std::ceil(maxWidth), std::ceil(y)};
}

TextLayout::~TextLayout() = default;
TextLayout::TextLayout(TextLayout&&) noexcept = default;
TextLayout& TextLayout::operator=(TextLayout&&) noexcept = default;

void TextLayout::alignLines(TextAlignment alignment, double width) {
    if (width <= 0) return;
    // Left is the paragraph's leading edge: right-to-left text starts at the right.
    if (alignment == TextAlignment::Left && layout_->text().isRightToLeft())
        alignment = TextAlignment::Right;
    for (size_t i = 0; i < lines_.size(); ++i) {
        Line& l = lines_[i];
        const double room = std::max(0.0, width - l.rect.width());
        const double x = alignment == TextAlignment::Center  ? room / 2
                         : alignment == TextAlignment::Right ? room
                                                             : 0;
        QTextLine line = layout_->lineAt(int(i));
        line.setPosition(QPointF(x, line.position().y()));
        l.rect.origin.x = x;
    }
}

std::optional<int> TextLayout::characterIndexAtPoint(Point p) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
        const Line& l = lines_[i];
        if (p.y < l.rect.minY()) return std::nullopt;
        if (p.y >= l.rect.maxY()) continue;
        if (p.x < l.rect.minX() || p.x > l.rect.maxX()) return std::nullopt;
        QTextLine line = layout_->lineAt(int(i));
        int index = line.xToCursor(p.x, QTextLine::CursorOnCharacter);
        // A point on the right end of the line lies on its last character.
        if (index >= l.range.end() && l.range.length > 0) index = l.range.end() - 1;
        return index;
    }
    return std::nullopt;
}

void TextLayout::draw(QPainter& painter, Point origin, const Color& color) const {
    painter.save();
    painter.setPen(toQColor(color));
    layout_->draw(&painter, QPointF(origin.x, origin.y));
    painter.restore();
}

}  // namespace platform::ui
