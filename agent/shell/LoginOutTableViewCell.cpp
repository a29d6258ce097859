/*
 * Builds the row's label once and refits it to the cell's width on every layout pass.
 */
#include "agent/shell/LoginOutTableViewCell.h"

#include "platform/ui/Application.h"

using namespace platform::ui;

LoginOutTableViewCell::LoginOutTableViewCell(std::string reuseIdentifier)
    : TableViewCell(TableViewCellStyle::Default, std::move(reuseIdentifier)) {
    // A first width taken from the screen; layoutSubviews replaces it with the cell's own.
    loginOut_ = std::make_shared<Label>(Rect(15, 0, mainScreenBounds().width() - 30, 44));
    loginOut_->setClipsToBounds(true);
    loginOut_->setFont(Font::named("TrebuchetMS", 16));
    loginOut_->setCornerRadius(4);
    loginOut_->setTextColor(Color::white());
    loginOut_->setBackgroundColor(Color::rgb(255, 89, 89));
    loginOut_->setTextAlignment(TextAlignment::Center);
    contentView()->addSubview(loginOut_);
    setBackgroundColor(Color::clear());
}

void LoginOutTableViewCell::layoutSubviews() {
    TableViewCell::layoutSubviews();
    if (!loginOut_) return;  // laid out once built
    // 15 points stay free on each side: a 320-wide row gives a 290-wide label.
    loginOut_->setFrame(Rect(15, 0, contentView()->bounds().width() - 30, 44));
}
