#pragma once
// Colours as the screens write them: red, green, blue out of 255 and an alpha from 0 to 1.
#include <cstdint>

namespace platform::ui {

struct Color {
    double r = 0;  // 0..1
    double g = 0;
    double b = 0;
    double a = 0;  // the default colour is clear

    static constexpr Color rgb(int red, int green, int blue, double alpha = 1.0) {
        return {red / 255.0, green / 255.0, blue / 255.0, alpha};
    }
    static constexpr Color white(double w = 1.0, double alpha = 1.0) { return {w, w, w, alpha}; }
    static constexpr Color clear() { return {0, 0, 0, 0}; }
    static constexpr Color black() { return {0, 0, 0, 1}; }
    static constexpr Color red() { return {1, 0, 0, 1}; }
    static constexpr Color gray() { return {0.5, 0.5, 0.5, 1}; }
    static constexpr Color lightGray() { return {2.0 / 3, 2.0 / 3, 2.0 / 3, 1}; }
    static constexpr Color darkGray() { return {1.0 / 3, 1.0 / 3, 1.0 / 3, 1}; }

    Color withAlpha(double alpha) const { return {r, g, b, alpha}; }
    bool isClear() const { return a <= 0; }
    bool operator==(const Color&) const = default;
};

}  // namespace platform::ui
