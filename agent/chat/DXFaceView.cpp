/*
 * Lays out one page of emoji buttons with a delete and a send button, and turns taps into delegate
 * calls. A button's tag carries the choice: an emoji's index, or a separate value for delete. Taps
 * pass through two delegates, from the grid to the panel around it and from there to the panel's
 * own delegate, where picking and deleting become one call with a flag.
 */
#include "agent/chat/DXFaceView.h"

#include <algorithm>

#include "agent/chat/Emoji.h"

namespace ui = platform::ui;

FacialView::FacialView(const ui::Rect& frame) : View(frame), faces_(Emoji::allEmoji()) {}

// Meant to run once per grid, as each call adds a new set of buttons and removes none.
void FacialView::loadFacialView(int, ui::Size) {
    const double w = frame().width() / 8;
    const double h = frame().height() / 5;

    auto del = std::make_shared<ui::Button>(ui::Rect(7 * w, 4 * h, w, h));
    del->setBackgroundColor(ui::Color::clear());
    del->setImage(ui::Image::named(kDeleteImage));
    del->setTag(kDeleteTag);
    del->addTarget(this, &FacialView::selected, ui::ControlEvent::TouchUpInside);
    addSubview(del);

    // Send fills the cell left of delete and reaches 10 points further left: with cells 38.75 wide
    // it runs from 222.5 to 271.25.
    auto send = std::make_shared<ui::Button>(ui::Rect(6 * w - 10, 4 * h + 5, w + 10, h - 10));
    send->setTitle(kSendTitle);
    send->setTitleColor(ui::Color::white());
    send->setBackgroundColor(ui::Color::rgb(10, 82, 104));
    send->addTarget(this, &FacialView::sendAction, ui::ControlEvent::TouchUpInside);
    addSubview(send);

    for (int row = 0; row < 5; ++row) {
        for (int col = 0; col < 8; ++col) {
            int i = row * 8 + col;
            // This ends the current row only; a later row then stops at its first column. With 35
            // emoji the last row holds indexes 32 to 34, which leaves the cells of send and delete
            // free.
            if (i >= int(faces_.size())) break;
            auto b = std::make_shared<ui::Button>(ui::Rect(col * w, row * h, w, h));
            b->setBackgroundColor(ui::Color::clear());
            b->setTitle(faces_[size_t(i)]);
            b->setTitleFont(ui::Font::named(kFaceFont, 29));
            b->setTag(i);
            b->addTarget(this, &FacialView::selected, ui::ControlEvent::TouchUpInside);
            addSubview(b);
        }
    }
}

void FacialView::selected(ui::Button* button) {
    if (delegate_ == nullptr || button == nullptr) return;
    if (button->tag() == kDeleteTag) {
        delegate_->deleteSelected(std::nullopt);
    } else if (button->tag() >= 0 && button->tag() < int(faces_.size())) {
        delegate_->selectedFacialView(faces_[size_t(button->tag())]);
    }
}

void FacialView::sendAction(ui::Button*) {
    if (delegate_) delegate_->sendFace();
}

DXFaceView::DXFaceView(const ui::Rect& frame) : View(frame) {
    facialView_ = std::make_shared<FacialView>(
        ui::Rect(5, 5, frame.width() - 10, frame.height() - 10));
    facialView_->loadFacialView(1, {30, 30});
    facialView_->setDelegate(this);
    addSubview(facialView_);
}

DXFaceView::~DXFaceView() {
    // The grid is shared through facialView() and may outlive this panel, so its raw pointer back
    // is cleared here.
    facialView_->setDelegate(nullptr);
}

void DXFaceView::selectedFacialView(const std::string& face) {
    if (delegate_) delegate_->selectedFacialView(std::optional<std::string>(face), false);
}

void DXFaceView::deleteSelected(const std::optional<std::string>& text) {
    if (delegate_) delegate_->selectedFacialView(text, true);
}

void DXFaceView::sendFace() {
    if (delegate_) delegate_->sendFace();
}

bool DXFaceView::stringIsFace(const std::string& text) {
    static const std::vector<std::string> faces = Emoji::allEmoji();
    return std::find(faces.begin(), faces.end(), text) != faces.end();
}
