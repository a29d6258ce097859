#pragma once
// Conversions between the layer's value types and Qt's; for the layer's own sources and for
// screen code that draws with Qt directly.
#include <QColor>
#include <QFont>
#include <QRect>
#include <QRectF>
#include <QString>
#include <string>

#include "platform/ui/Color.h"
#include "platform/ui/Font.h"
#include "platform/ui/Geometry.h"

namespace platform::ui {

inline QColor toQColor(const Color& c) {
    return QColor::fromRgbF(float(c.r), float(c.g), float(c.b), float(c.a));
}
inline QRectF toQRectF(const Rect& r) {
    return {r.x(), r.y(), r.width(), r.height()};
}
// Widget geometry is whole points: edges are rounded, and a non-empty side keeps at least 1.
QRect toWidgetRect(const Rect& r);
QFont toQFont(const Font& f);
inline QString toQString(const std::string& s) {
    return QString::fromStdString(s);
}
inline std::string fromQString(const QString& s) {
    return s.toStdString();
}

}  // namespace platform::ui
