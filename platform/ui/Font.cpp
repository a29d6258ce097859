#include "platform/ui/Font.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "platform/ui/QtBridge.h"
#include "platform/ui/TextLayout.h"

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
    if (fontName.empty() || QGuiApplication::instance() == nullptr) return kStandInFamily;
    // Asking the font database walks every installed family; a screen asks for the same few
    // names each time it is built, and the application adds no fonts while it runs.
    static std::mutex mutex;
    static std::unordered_map<std::string, std::string> known;
    std::lock_guard lock(mutex);
    auto it = known.find(fontName);
    if (it == known.end()) {
        const bool installed = QFontDatabase::hasFamily(QString::fromStdString(fontName));
        it = known.emplace(fontName, installed ? fontName : kStandInFamily).first;
    }
    return it->second;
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
    QFont q;
    // Emoji come from the colour emoji font wherever text is drawn or edited, before any
    // fallback the system would choose (a black and white one).
    q.setFamilies({QString::fromStdString(familyFor(f.name)), QString(kEmojiFamily)});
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
    if (text.empty()) return {0, 0};
    const bool wraps = maxSize.width > 0 && mode != LineBreak::Clip && mode != LineBreak::TruncateTail;
    // The layout labels draw with, so a measured size holds the lines as drawn.
    TextLayout layout(AttributedText(text), font, wraps ? maxSize.width : 0,
                      wraps ? mode : LineBreak::Clip);
    Size s = layout.size();
    if (maxSize.width > 0) s.width = std::min(s.width, maxSize.width);
    if (maxSize.height > 0) s.height = std::min(s.height, maxSize.height);
    return s;
}

}  // namespace platform::ui
