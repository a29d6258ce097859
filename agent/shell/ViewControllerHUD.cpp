/*
 * Keeps spinners outside the screen classes, in one table keyed by the screen's address, and puts
 * short texts on the key window. showHudInView stores its spinner through setHUD, and hideHud
 * finds it again through HUD. Both showHint forms go through hint and leave the table alone, so
 * hideHud does not reach a text hint.
 */
#include "agent/shell/ViewControllerHUD.h"

#include <QCoreApplication>
#include <map>

#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

namespace {

constexpr double kTallScreenHeight = 568;
constexpr double kTallOffset = 200;
constexpr double kShortOffset = 150;
constexpr double kHintSeconds = 1;
constexpr double kOffsetHintSeconds = 2;

struct Entry {
    // Tells whether the screen still lives without keeping it alive; the map's key alone is a bare
    // address.
    std::weak_ptr<const platform::ui::ViewController> screen;
    std::shared_ptr<platform::ui::Hud> hud;
};

// Screens are main-thread objects; the table is only touched there. Entries of screens that
// went away are dropped on the next write.
std::map<const platform::ui::ViewController*, Entry>& table() {
    static std::map<const platform::ui::ViewController*, Entry> t;
    // The indicators go with the application: views must not outlive the Qt application (their
    // widgets would ask it for fonts as the process ends).
    static const bool releasedAtQuit = [] {
        auto* app = QCoreApplication::instance();
        if (app == nullptr) return false;
        QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { table().clear(); });
        return true;
    }();
    (void)releasedAtQuit;
    return t;
}

std::shared_ptr<platform::ui::Hud> hint(const std::string& text, double extraOffset,
                                        double seconds) {
    // Only a height of exactly 568 takes the larger base: with a yOffset of 20 the hint gets 220
    // there, and 170 on a 667-point screen.
    double base =
        platform::ui::mainScreenBounds().height() == kTallScreenHeight ? kTallOffset : kShortOffset;
    return platform::ui::Toast::show(platform::ui::Window::keyWindow(), text, seconds,
                                     base + extraOffset);
}

}  // namespace

std::shared_ptr<platform::ui::Hud> ViewControllerHUD::HUD(
    const platform::ui::ViewController& screen) {
    auto it = table().find(&screen);
    // A new screen can get the address of a destroyed one; the expired check keeps it from being
    // handed the old spinner.
    if (it == table().end() || it->second.screen.expired()) return nullptr;
    return it->second.hud;
}

void ViewControllerHUD::setHUD(const platform::ui::ViewController& screen,
                               std::shared_ptr<platform::ui::Hud> hud) {
    auto& t = table();
    for (auto it = t.begin(); it != t.end();) {
        it = it->second.screen.expired() ? t.erase(it) : std::next(it);
    }
    if (!hud) {
        t.erase(&screen);
        return;
    }
    // The screen must already be owned by a shared_ptr: otherwise weak_from_this is empty, the
    // entry counts as expired at once and HUD answers null.
    t[&screen] = Entry{screen.weak_from_this(), std::move(hud)};
}

void ViewControllerHUD::showHudInView(platform::ui::ViewController& screen,
                                      platform::ui::View& view, const std::string& hint) {
    auto hud = std::make_shared<platform::ui::Hud>(view);
    hud->setLabelText(hint);
    view.addSubview(hud);
    hud->show(true);
    setHUD(screen, std::move(hud));
}

void ViewControllerHUD::hideHud(platform::ui::ViewController& screen) {
    // The entry stays after hiding, so HUD still answers the spinner.
    if (auto hud = HUD(screen)) hud->hide(true);
}

std::shared_ptr<platform::ui::Hud> ViewControllerHUD::showHint(platform::ui::ViewController&,
                                                               const std::string& text) {
    return hint(text, 0, kHintSeconds);
}

std::shared_ptr<platform::ui::Hud> ViewControllerHUD::showHint(platform::ui::ViewController&,
                                                               const std::string& text,
                                                               float yOffset) {
    return hint(text, yOffset, kOffsetHintSeconds);
}
