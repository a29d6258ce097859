#include "agent/shell/PersonalTableViewCell.h"

#include "platform/ui/Application.h"

using namespace platform::ui;

namespace {
constexpr const char* kArrowImage = "setting_arrow";
}

PersonalTableViewCell::PersonalTableViewCell(std::string reuseIdentifier)
    : TableViewCell(TableViewCellStyle::Default, std::move(reuseIdentifier)) {
    const double w = mainScreenBounds().width();
    headView_ = std::make_shared<ImageView>(Rect(15, 10, 40, 40));
    headView_->setCornerRadius(4);
    headView_->setClipsToBounds(true);
    agentNameLab_ = std::make_shared<Label>(Rect(65, 20, w - 110, 20));
    agentNameLab_->setFont(Font::named("TrebuchetMS", 14));
    agentNameLab_->setTextColor(Color::rgb(51, 51, 51));
    arrowView_ = std::make_shared<ImageView>(Rect(w - 25, 23, 8, 14));
    arrowView_->setImage(Image::named(kArrowImage));
    contentView()->addSubview(headView_);
    contentView()->addSubview(agentNameLab_);
    contentView()->addSubview(arrowView_);
    for (double y : {0.0, 59.5}) {
        auto rule = std::make_shared<View>(Rect(0, y, w, 0.5));
        rule->setBackgroundColor(Color::rgb(184, 184, 184));
        contentView()->addSubview(rule);
    }
}
