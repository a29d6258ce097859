/*
 * Keeps the title from construction until the view loads, then puts it in the navigation bar and
 * adds one centred line of text.
 */
#include "agent/shell/PlaceholderViewController.h"

#include "platform/ui/Application.h"

using namespace platform::ui;

PlaceholderViewController::PlaceholderViewController(std::string screenTitle)
    : screenTitle_(std::move(screenTitle)) {}

void PlaceholderViewController::viewDidLoad() {
    BaseViewController::viewDidLoad();
    setNavBarWith(screenTitle_);
    view()->setBackgroundColor(Color::rgb(245, 245, 245));
    // Leaves 20 on either side: a screen 320 wide gives a label of 280.
    label_ = std::make_shared<Label>(Rect(20, 120, mainScreenBounds().width() - 40, 40));
    label_->setText(kComingText);
    label_->setTextAlignment(TextAlignment::Center);
    label_->setFont(Font::named("TrebuchetMS", 16));
    label_->setTextColor(Color::rgb(102, 102, 102));
    view()->addSubview(label_);
}
