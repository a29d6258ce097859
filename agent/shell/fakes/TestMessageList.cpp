/*
 * Shows a network-state header across the top of the messages tab; offline_ holds the state, so a
 * change made before the view loads is applied when viewDidLoad builds the header.
 */
#include "agent/shell/fakes/TestMessageList.h"

#include "platform/ui/Application.h"

namespace {
constexpr double kHeaderHeight = 44;
}

void TestMessageList::viewDidLoad() {
    view()->setBackgroundColor(platform::ui::Color::rgb(245, 245, 245));
    header_ = std::make_shared<platform::ui::Label>(
        platform::ui::Rect(0, 0, platform::ui::mainScreenBounds().width(), kHeaderHeight));
    header_->setText(kNetworkStateText);
    header_->setTextAlignment(platform::ui::TextAlignment::Center);
    header_->setFont(platform::ui::Font::named("TrebuchetMS", 14));
    header_->setTextColor(platform::ui::Color::rgb(102, 102, 102));
    header_->setBackgroundColor(platform::ui::Color::rgb(255, 223, 224));
    header_->setHidden(!offline_);
    view()->addSubview(header_);
}

void TestMessageList::showNetworkState(bool show) {
    offline_ = show;
    // Before the view loads there is no header, and only the flag changes.
    if (header_) header_->setHidden(!show);
}
