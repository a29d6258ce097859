/*
 * Builds a row of four picture buttons with captions and passes each tap on to a delegate. The
 * constructor makes the buttons through one helper, which binds a button to a member function,
 * stores it with its caption and lays the row out again. Layout works from the stored pairs and
 * the current width, so a resized panel spreads its buttons anew. Without a delegate a tap has no
 * effect.
 */
#include "agent/chat/DXChatBarMoreView.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace ui = platform::ui;

DXChatBarMoreView::DXChatBarMoreView(const ui::Rect& frame, int typw) : View(frame) {
    photoButton_ = addButton(0, "chatBar_more_photo", "图片", &DXChatBarMoreView::photoAction);
    locationButton_ =
        addButton(1, "chatBar_more_location", "位置", &DXChatBarMoreView::locationAction);
    takePicButton_ = addButton(2, "chatBar_more_camera", "拍照", &DXChatBarMoreView::takePicAction);
    videoButton_ = addButton(3, "chatBar_more_house", "房源", &DXChatBarMoreView::takeVideoAction);
    setBackgroundColor(ui::Color::clear());
    // Only the height depends on the type. Origin and width stay as given, so the x positions
    // already laid out still hold.
    ui::Rect f = frame;
    if (typw == 0) f.size.height = 150;
    if (typw == 1) f.size.height = kPanelHeight;
    setFrame(f);
}

std::shared_ptr<ui::Button> DXChatBarMoreView::addButton(int index, const char* image,
                                                        const char* title,
                                                        void (DXChatBarMoreView::*action)()) {
    (void)index;  // placed by layoutSubviews, in the order added
    auto button = std::make_shared<ui::Button>(ui::Rect(0, 10, kButtonSize, kButtonSize));
    button->setImage(ui::Image::named(image));
    // The pressed look is found by name: "chatBar_more_photo" leads to
    // "chatBar_more_photoSelected".
    button->setImage(ui::Image::named(std::string(image) + "Selected"),
                     ui::ControlState::Highlighted);
    button->addTarget(
        this, [this, action](ui::Control&) { (this->*action)(); }, ui::ControlEvent::TouchUpInside);
    addSubview(button);
    // The caption under its button, as high as a line of its font and no lower than the
    // 80-point panel's edge, so it shows whole.
    const ui::Font font = ui::Font::named("TrebuchetMS", 14);
    const double height = std::ceil(font.lineHeight());
    // The caption starts 2 points below the button, at 62, unless its height would carry it past
    // 80: a height of 17 allows 63 and leaves 62, while 20 gives 60.
    const double y = std::min(10 + kButtonSize + 2, kPanelHeight - height);
    auto label = std::make_shared<ui::Label>(ui::Rect(0, y, kButtonSize, height));
    label->setText(title);
    label->setTextAlignment(ui::TextAlignment::Center);
    label->setFont(font);
    label->setTextColor(ui::Color::darkGray());
    addSubview(label);
    items_.emplace_back(button, label);
    layoutSubviews();
    return button;
}

void DXChatBarMoreView::layoutSubviews() {
    // Four buttons with equal gaps across the panel's width, each caption under its button.
    const double gap = (frame().width() - 4 * kButtonSize) / 5;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        // On a width of 320 the gap is (320 - 200) / 5 = 24, so the buttons start at 24, 98, 172
        // and 246. The gap counts four from the start, so earlier buttons stay put while later
        // ones are added.
        const double x = gap * double(i + 1) + kButtonSize * double(i);
        auto& [button, label] = items_[i];
        button->setFrame({x, button->frame().y(), kButtonSize, kButtonSize});
        label->setFrame({x, label->frame().y(), kButtonSize, label->frame().height()});
    }
}

void DXChatBarMoreView::photoAction() {
    if (delegate_) delegate_->moreViewPhotoAction(*this);
}
void DXChatBarMoreView::locationAction() {
    if (delegate_) delegate_->moreViewLocationAction(*this);
}
void DXChatBarMoreView::takePicAction() {
    if (delegate_) delegate_->moreViewTakePicAction(*this);
}
void DXChatBarMoreView::takeVideoAction() {
    if (delegate_) delegate_->moreViewVideoAction(*this);
}
void DXChatBarMoreView::takeAudioCallAction() {
    if (delegate_) delegate_->moreViewAudioCallAction(*this);
}
