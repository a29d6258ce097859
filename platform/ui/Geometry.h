/*
 * Plain value types for points, sizes, insets and rectangles in double coordinates, with y growing
 * downwards from the top edge. A rectangle stores its origin and size; its far edges and centre
 * are worked out on each call, so they follow a changed origin or size at once.
 */
#pragma once
// Screen geometry in points: the same numbers the screens' layouts are written in.
#include <algorithm>

namespace platform::ui {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct EdgeInsets {
    double top = 0;
    double left = 0;
    double bottom = 0;
    double right = 0;
    bool operator==(const EdgeInsets&) const = default;
};

struct Rect {
    Point origin;
    Size size;

    constexpr Rect() = default;
    constexpr Rect(double x, double y, double w, double h) : origin{x, y}, size{w, h} {}
    constexpr Rect(Point o, Size s) : origin(o), size(s) {}

    double x() const { return origin.x; }
    double y() const { return origin.y; }
    double width() const { return size.width; }
    double height() const { return size.height; }
    double minX() const { return origin.x; }
    double minY() const { return origin.y; }
    double maxX() const { return origin.x + size.width; }
    double maxY() const { return origin.y + size.height; }
    double midX() const { return origin.x + size.width / 2; }
    double midY() const { return origin.y + size.height / 2; }
    Point center() const { return {midX(), midY()}; }
    // A negative width or height counts as empty too, since the constructors store sizes as given.
    bool isEmpty() const { return size.width <= 0 || size.height <= 0; }
    // Near edges are inside and far edges outside, so rects that share an edge don't both claim a
    // point on it: Rect(0, 0, 10, 10) holds (0, 0) but not (10, 5).
    bool contains(Point p) const {
        return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
    }
    // Insets larger than the rect give size 0, not a negative one, though the origin still moves:
    // width 10 with left 8 and right 6 gives width 0 at x + 8.
    Rect inset(const EdgeInsets& e) const {
        return {origin.x + e.left, origin.y + e.top, std::max(0.0, size.width - e.left - e.right),
                std::max(0.0, size.height - e.top - e.bottom)};
    }
    // A rect of this size centred on `c`.
    Rect centeredAt(Point c) const {
        return {c.x - size.width / 2, c.y - size.height / 2, size.width, size.height};
    }
    bool operator==(const Rect&) const = default;
};

}  // namespace platform::ui
