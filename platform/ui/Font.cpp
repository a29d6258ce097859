#include "platform/ui/Font.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <cmath>

#include "platform/ui/QtBridge.h"

namespace platform::ui {

namespace {
// Noto Sans CJK carries Latin and Chinese glyphs alike, so one family serves every text.
constexpr const char* kStandInFamily = "Noto Sans CJK SC";
// The colour emoji font of the face panel.
constexpr const char* kEmojiFontName = "AppleColorEmoji";
constexpr const char* kEmojiFamily = "Noto Color Emoji";
}  // namespace

std::string familyFor(const std::string& fontName) {
    if (fontName == kEmojiFontName) return kEmojiFamily;
    if (!fontName.empty() && QGuiApplication::instance() != nullptr &&
        QFontDatabase::hasFamily(QString::fromStdString(fontName))) {
        return fontName;
    }
    return kStandInFamily;
}

QRect toWidgetRect(const Rect& r) {
    int left = int(std::lround(r.minX()));
    int top = int(std::lround(r.minY()));
    int right = int(std::lround(r.maxX()));
    int bottom = int(std::lround(r.maxY()));
    if (r.width() > 0 && right <= left) right = left + 1;
    if (r.height() > 0 && bottom <= top) bottom = top + 1;
    return {left, top, std::max(0, right - left), std::max(0, bottom - top)};
}

QFont toQFont(const Font& f) {
    QFont q(QString::fromStdString(familyFor(f.name)));
    // Points of the layout are logical pixels; the window scale is applied by Qt as a whole.
    q.setPixelSize(std::max(1, int(std::lround(f.size))));
    q.setBold(f.bold);
    q.setStyleStrategy(QFont::PreferAntialias);
    return q;
}

double Font::lineHeight() const {
    return std::ceil(QFontMetricsF(toQFont(*this)).height());
}

Size measureText(const std::string& text, const Font& font, Size maxSize, LineBreak mode) {
    QFontMetricsF fm(toQFont(font));
    QString s = QString::fromStdString(text);
    if (s.isEmpty()) return {0, 0};
    QRectF r;
    if (maxSize.width > 0 && mode != LineBreak::Clip && mode != LineBreak::TruncateTail) {
        int flags = mode == LineBreak::CharWrap ? Qt::TextWrapAnywhere : Qt::TextWordWrap;
        r = fm.boundingRect(QRectF(0, 0, maxSize.width, 1e6), flags | Qt::AlignLeft, s);
    } else {
        r = fm.boundingRect(QRectF(0, 0, 1e6, 1e6), Qt::AlignLeft, s);
        if (maxSize.width > 0) r.setWidth(std::min(r.width(), maxSize.width));
    }
    double w = std::ceil(r.width());
    double h = std::ceil(r.height());
    if (maxSize.height > 0) h = std::min(h, maxSize.height);
    return {w, h};
}

}  // namespace platform::ui
