#pragma once
// The hint operations every screen has, whether or not it derives from BaseViewController: a
// remembered spinner per screen, and short text hints on the application window.
#include <memory>
#include <string>

#include "platform/ui/Hud.h"
#include "platform/ui/ViewController.h"

struct ViewControllerHUD {
    ViewControllerHUD() = delete;

    // A spinner with `hint` in `view`, remembered for hideHud (replacing an earlier one).
    static void showHudInView(platform::ui::ViewController& screen, platform::ui::View& view,
                              const std::string& hint);
    // Hides the remembered spinner; it stays in its view, hidden.
    static void hideHud(platform::ui::ViewController& screen);
    // A text-only hint on the window for 1 second, 200 points below the centre on a 568-point
    // screen and 150 otherwise.
    static std::shared_ptr<platform::ui::Hud> showHint(platform::ui::ViewController& screen,
                                                       const std::string& hint);
    // The same moved down by `yOffset` more, for 2 seconds.
    static std::shared_ptr<platform::ui::Hud> showHint(platform::ui::ViewController& screen,
                                                       const std::string& hint, float yOffset);

    static std::shared_ptr<platform::ui::Hud> HUD(const platform::ui::ViewController& screen);
    static void setHUD(const platform::ui::ViewController& screen,
                       std::shared_ptr<platform::ui::Hud> hud);
};
