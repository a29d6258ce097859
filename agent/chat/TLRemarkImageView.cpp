/*
 * Nests the caption label inside the picture view, so the picture's rounded clipping cuts the
 * caption's corners too and the caption is placed in the picture's own coordinates.
 */
#include "agent/chat/TLRemarkImageView.h"

namespace ui = platform::ui;

TLRemarkImageView::TLRemarkImageView(const ui::Rect& frame)
    : View(frame),
      imageView_(std::make_shared<ui::ImageView>()),
      remarkLabel_(std::make_shared<ui::Label>()) {
    imageView_->setCornerRadius(kCornerRadius);
    imageView_->setClipsToBounds(true);
    remarkLabel_->setNumberOfLines(0);
    remarkLabel_->setTextAlignment(ui::TextAlignment::Center);
    remarkLabel_->setFont(ui::Font::systemFont(kCaptionFontSize));
    remarkLabel_->setTextColor(ui::Color::white());
    remarkLabel_->setBackgroundColor(ui::Color::white(0.3).withAlpha(0.5));
    addSubview(imageView_);
    imageView_->addSubview(remarkLabel_);
    layoutSubviews();
}

void TLRemarkImageView::setRemark(const std::string& remark) {
    remarkLabel_->setText(remark);
}

void TLRemarkImageView::setImage(ui::Image image) {
    imageView_->setImage(std::move(image));
}

void TLRemarkImageView::layoutSubviews() {
    const ui::Rect b = bounds();
    // In a view of 120 by 90 the inset is 15, so the picture is 90 by 60 and the caption starts at
    // 40 and is 20 high.
    const double inset = b.height() / 6;
    imageView_->setFrame(b.inset({inset, inset, inset, inset}));
    const ui::Rect p = imageView_->bounds();
    remarkLabel_->setFrame({0, p.height() * 2 / 3, p.width(), p.height() / 3});
}
