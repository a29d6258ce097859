/*
 * Builds the subviews of the profile row once in the constructor and leaves their placing to
 * layoutSubviews, which derives the frames from the current content width. The picture is the
 * exception: its frame is fixed from the start.
 */
#include "agent/shell/PersonalTableViewCell.h"

#include "platform/ui/Application.h"

using namespace platform::ui;

namespace {
constexpr const char* kArrowImage = "setting_arrow";
}

PersonalTableViewCell::PersonalTableViewCell(std::string reuseIdentifier)
    : TableViewCell(TableViewCellStyle::Default, std::move(reuseIdentifier)) {
    headView_ = std::make_shared<ImageView>(Rect(15, 10, 40, 40));
    headView_->setCornerRadius(4);
    // The corner radius shapes the picture itself only when the view clips its content.
    headView_->setClipsToBounds(true);
    agentNameLab_ = std::make_shared<Label>();
    agentNameLab_->setFont(Font::named("TrebuchetMS", 14));
    agentNameLab_->setTextColor(Color::rgb(51, 51, 51));
    arrowView_ = std::make_shared<ImageView>();
    arrowView_->setImage(Image::named(kArrowImage));
    contentView()->addSubview(headView_);
    contentView()->addSubview(agentNameLab_);
    contentView()->addSubview(arrowView_);
    for (auto* rule : {&topRule_, &bottomRule_}) {
        *rule = std::make_shared<View>();
        (*rule)->setBackgroundColor(Color::rgb(184, 184, 184));
        contentView()->addSubview(*rule);
    }
}

void PersonalTableViewCell::layoutSubviews() {
    TableViewCell::layoutSubviews();
    // bottomRule_ is created last, so once it is set the other subviews exist too.
    if (!bottomRule_) return;  // laid out once built
    const double w = contentView()->bounds().width();
    // At a width of 320 the name runs from 65 to 275 and the arrow starts at 295.
    agentNameLab_->setFrame(Rect(65, 20, w - 110, 20));
    arrowView_->setFrame(Rect(w - 25, 23, 8, 14));
    topRule_->setFrame(Rect(0, 0, w, 0.5));
    bottomRule_->setFrame(Rect(0, 59.5, w, 0.5));
}
