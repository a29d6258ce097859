#include "agent/shell/LoginOutTableViewCell.h"

#include "platform/ui/Application.h"

using namespace platform::ui;

LoginOutTableViewCell::LoginOutTableViewCell(std::string reuseIdentifier)
    : TableViewCell(TableViewCellStyle::Default, std::move(reuseIdentifier)) {
    const double w = mainScreenBounds().width();
    loginOut_ = std::make_shared<Label>(Rect(15, 0, w - 30, 44));
    loginOut_->setClipsToBounds(true);
    loginOut_->setFont(Font::named("TrebuchetMS", 16));
    loginOut_->setCornerRadius(4);
    loginOut_->setTextColor(Color::white());
    loginOut_->setBackgroundColor(Color::rgb(255, 89, 89));
    loginOut_->setTextAlignment(TextAlignment::Center);
    contentView()->addSubview(loginOut_);
    setBackgroundColor(Color::clear());
}
