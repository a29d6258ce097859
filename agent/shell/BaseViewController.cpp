/*
 * Gives pushed screens their title bar, tab bar handling, loading indicator and toast. HUD_ holds
 * the one loading indicator: startLoadingInView fills it, stopLoading only begins the hide, and
 * hudWasHidden empties it when the indicator reports back as its delegate. Until then a further
 * start is ignored. Toasts are separate indicators that do not touch HUD_.
 */
#include "agent/shell/BaseViewController.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/TabBarController.h"

namespace {

constexpr const char* kBackImage = "nav_back";
constexpr const char* kBarImage = "nav_btn_bg";
constexpr const char* kFont = "TrebuchetMS";
constexpr platform::ui::Color kBarBlue = platform::ui::Color::rgb(85, 164, 242);
constexpr double kToastSeconds = 1.2;
constexpr double kToastMargin = 10;
// Kept free on each side of a bar's title for its buttons.
constexpr double kTitleMargin = 60;

}  // namespace

using namespace platform::ui;

// The view shares ownership of the indicator and can keep it longer than this screen lives, so the
// delegate must not go on pointing here.
BaseViewController::~BaseViewController() {
    if (HUD_) HUD_->setDelegate(nullptr);
}

void BaseViewController::setNavBarWith(const std::string& title) {
    if (auto* nav = navigationController()) {
        nav->navigationBar().setBarTintColor(kBarBlue);
        nav->navigationBar().setTranslucent(false);
    }
    navigationItem().setTitleView(navigationTitleLabel(title));

    auto back = std::make_shared<Button>(Rect(0, 0, 10, 20));
    back->setImage(Image::named(kBackImage));
    // backClick is virtual, so a subclass that overrides it changes what the arrow does.
    back->addTarget(
        this, [this](Control&) { backClick(); }, ControlEvent::TouchUpInside);
    navigationItem().setLeftBarButtonItem(std::make_shared<BarButtonItem>(back));
}

std::shared_ptr<Label> navigationTitleLabel(const std::string& title) {
    auto label = std::make_shared<Label>(Rect(0, 0, 100, 30));
    label->setText(title);
    label->setFont(Font::named(kFont, 18));
    label->setTextColor(Color::white());
    label->setBackgroundColor(Color::clear());
    label->setTextAlignment(TextAlignment::Center);
    // Wider than 100 for a longer title, as far as the bar leaves room between its buttons.
    const double room = mainScreenBounds().width() - 2 * kTitleMargin;
    // Rounded up so that a fraction of a point does not cut the text. On a 320 point screen room
    // is 200: a text of 143.2 gets 144, one of 60 gets 100 and one of 400 gets 200. std::clamp
    // needs room to be at least 100, so a screen of 220 points or more.
    const double width = std::clamp(std::ceil(label->sizeThatFits({}).width), 100.0, room);
    label->setFrame(Rect(0, 0, width, 30));
    return label;
}

void BaseViewController::backClick() {
    if (auto* nav = navigationController()) nav->popViewController(true);
}

void BaseViewController::startLoadingInView(View& view, const std::string& text) {
    if (HUD_) return;
    HUD_ = std::make_shared<Hud>(view);
    HUD_->setDelegate(this);
    HUD_->setLabelText(text);
    view.addSubview(HUD_);
    HUD_->show(true);
}

void BaseViewController::stopLoading() {
    if (HUD_) HUD_->hide(true);
}

void BaseViewController::hudWasHidden(Hud& hud) {
    if (HUD_.get() != &hud) return;
    // Keep the indicator alive until this call has returned to it.
    auto done = std::move(HUD_);
    // HUD_ is already empty here, so a second report for the same indicator would end at the check
    // above.
    done->setDelegate(nullptr);
    done->removeFromSuperview();
}

void BaseViewController::showToastWith(const std::string& text) {
    auto toast = std::make_shared<Hud>(*view());
    toast->setMode(HudMode::Text);
    toast->setLabelText(text);
    toast->setMargin(kToastMargin);
    toast->setLabelFont(Font::systemFont(10));
    toast->setYOffset(0);
    // No member keeps the toast: the view holds it, and this flag has it taken out once hidden.
    toast->setRemoveFromSuperViewOnHide(true);
    view()->addSubview(toast);
    toast->show(true);
    toast->hide(true, kToastSeconds);
}

void BaseViewController::viewWillAppear(bool animated) {
    ViewController::viewWillAppear(animated);
    if (auto* tabs = tabBarController()) tabs->setTabBarHidden(true, false);
}

void BaseViewController::viewWillDisappear(bool animated) {
    if (auto* tabs = tabBarController()) tabs->setTabBarHidden(false, false);
    ViewController::viewWillDisappear(animated);
}

void installNavigationBarImage() {
    // Without the picture the shared appearance stays as it was.
    if (auto image = Image::named(kBarImage)) NavigationBar::appearance().backgroundImage = image;
}
