// Stretchable pictures: the caps keep their size, the middle stretches (a nine-part drawing).
#include <QPainter>
#include <algorithm>

#include "platform/ui/ImageView.h"
#include "platform/ui/QtBridge.h"

namespace platform::ui {

Image Image::stretchableImage(double leftCap, double topCap) const {
    Image out = *this;
    Size s = size();
    EdgeInsets caps;
    caps.left = std::clamp(leftCap, 0.0, s.width);
    caps.top = std::clamp(topCap, 0.0, s.height);
    // As on the phone: the stretched part is the single column and row after the caps.
    caps.right = leftCap > 0 ? std::max(0.0, s.width - caps.left - 1) : 0;
    caps.bottom = topCap > 0 ? std::max(0.0, s.height - caps.top - 1) : 0;
    out.caps_ = caps;
    return out;
}

void drawStretchableImage(QPainter& p, const Image& image, const Rect& rect) {
    const EdgeInsets& c = *image.capInsets();
    const double k = image.scale();
    const QImage& q = image.qImage();
    // Point edges of the source (in pixels) and of the target; caps shrink when the target is
    // smaller than both caps together.
    double sl = c.left * k, sr = c.right * k, st = c.top * k, sb = c.bottom * k;
    double sw = q.width(), sh = q.height();
    double fx = std::min(1.0, rect.width() / std::max(1e-9, c.left + c.right));
    double fy = std::min(1.0, rect.height() / std::max(1e-9, c.top + c.bottom));
    double tl = c.left * fx, tr = c.right * fx, tt = c.top * fy, tb = c.bottom * fy;
    const double sxs[4] = {0, sl, sw - sr, sw};
    const double sys[4] = {0, st, sh - sb, sh};
    const double txs[4] = {rect.minX(), rect.minX() + tl, rect.maxX() - tr, rect.maxX()};
    const double tys[4] = {rect.minY(), rect.minY() + tt, rect.maxY() - tb, rect.maxY()};
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            QRectF source(sxs[col], sys[row], sxs[col + 1] - sxs[col], sys[row + 1] - sys[row]);
            QRectF target(txs[col], tys[row], txs[col + 1] - txs[col], tys[row + 1] - tys[row]);
            if (source.width() <= 0 || source.height() <= 0) continue;
            if (target.width() <= 0 || target.height() <= 0) continue;
            p.drawImage(target, q, source);
        }
    }
}

}  // namespace platform::ui
