/*
 * Turns pointer movement into an open or closed cell. The watcher measures a drag from its press
 * point, swiped picks the direction from the sign, and the show and hide methods change state_
 * after asking the delegate. layoutSubviews then derives the content offset and the visibility of
 * the button strip from state_. Swipes work once setRightUtilityButtons has been called, since
 * that installs the watcher.
 */
#include "platform/ui/SwipeableTableViewCell.h"

#include <cmath>

namespace platform::ui {

namespace {
// A drag this far sideways, more sideways than up or down, is a swipe.
constexpr double kSwipeDistance = 20;
}  // namespace

SwipeableTableViewCell::SwipeableTableViewCell(TableViewCellStyle style,
                                               std::string reuseIdentifier)
    : TableViewCell(style, std::move(reuseIdentifier)),
      buttonsView_(std::make_shared<View>()) {}

void SwipeableTableViewCell::setRightUtilityButtons(std::vector<UtilityButton> buttons,
                                                    double buttonWidth) {
    buttons_ = std::move(buttons);
    buttonWidth_ = buttonWidth;
    // Walks a copy of the list, because removing a view changes the list it came from.
    for (auto& sub : std::vector(buttonsView_->subviews())) sub->removeFromSuperview();
    for (size_t i = 0; i < buttons_.size(); ++i) {
        auto b = std::make_shared<Button>();
        b->setTitle(buttons_[i].title);
        b->setTitleColor(Color::white());
        b->setBackgroundColor(buttons_[i].color);
        int index = int(i);
        b->addTarget(
            this, [this, index](Control&) { triggerRightUtilityButton(index); },
            ControlEvent::TouchUpInside);
        buttonsView_->addSubview(b);
    }
    watch();
    setNeedsLayout();
}

double SwipeableTableViewCell::revealWidth() const {
    return buttonWidth_ * double(buttons_.size());
}

// Needs the cell to be held by a shared_ptr already, because of shared_from_this, so it cannot run
// in the constructor. Later calls keep the first watcher.
void SwipeableTableViewCell::watch() {
    if (watcher_) return;
    auto self = std::static_pointer_cast<View>(shared_from_this());
    watcher_ = std::make_unique<PointerWatcher>(self, [this](PointerWatcher::Phase phase, Point p) {
        if (phase == PointerWatcher::Phase::Pressed) {
            pressPoint_ = p;
            swiping_ = true;
            return;
        }
        if (!swiping_) return;
        double dx = p.x - pressPoint_.x;
        double dy = p.y - pressPoint_.y;
        // A drag of dx -25, dy 10 opens the cell; dx -25, dy 30 does not, but tracking goes on
        // until release. Clearing swiping_ limits one press to one swipe.
        if (std::abs(dx) >= kSwipeDistance && std::abs(dx) > std::abs(dy)) {
            swiping_ = false;
            swiped(dx);
        } else if (phase == PointerWatcher::Phase::Released) {
            swiping_ = false;
        }
    });
}

void SwipeableTableViewCell::swiped(double dx) {
    if (dx < 0)
        showRightUtilityButtons();
    else
        hideUtilityButtons();
}

void SwipeableTableViewCell::showRightUtilityButtons(bool) {
    if (buttons_.empty() || state_ == SwipeCellState::Right) return;
    if (delegate_ && !delegate_->canSwipeToState(*this, SwipeCellState::Right)) return;
    if (delegate_ && delegate_->shouldHideUtilityButtonsOnSwipe(*this)) {
        // Close the table's other open cells.
        for (View* v = superview(); v; v = v->superview()) {
            if (auto* table = dynamic_cast<TableView*>(v)) {
                for (auto& cell : table->visibleCells()) {
                    auto* other = dynamic_cast<SwipeableTableViewCell*>(cell.get());
                    if (other && other != this) other->hideUtilityButtons();
                }
                break;
            }
        }
    }
    state_ = SwipeCellState::Right;
    // Laid out directly rather than through setNeedsLayout, so the new state takes effect before
    // returning.
    layoutSubviews();
}

void SwipeableTableViewCell::hideUtilityButtons(bool) {
    if (state_ == SwipeCellState::Center) return;
    // The delegate can refuse closing too; state_ then stays Right.
    if (delegate_ && !delegate_->canSwipeToState(*this, SwipeCellState::Center)) return;
    state_ = SwipeCellState::Center;
    layoutSubviews();
}

void SwipeableTableViewCell::triggerRightUtilityButton(int index) {
    if (index < 0 || index >= int(buttons_.size())) return;
    // Holds the cell during the callback, whose handler may drop other references to it, for
    // example by deleting the row.
    auto keep = shared_from_this();
    if (delegate_) delegate_->didTriggerRightUtilityButtonWithIndex(*this, index);
}

void SwipeableTableViewCell::layoutSubviews() {
    // Must run first: it resets the content frame, so the shift below starts from the unshifted
    // position and does not add up over repeated layouts.
    TableViewCell::layoutSubviews();
    if (buttonsView_->superview() != this) insertSubview(buttonsView_, 0);
    sendSubviewToBack(buttonsView_.get());
    Rect b = bounds();
    double w = revealWidth();
    // Two 80-point buttons in a 320-point cell give a strip from x 160 to 320, and the open
    // content moves left by 160.
    buttonsView_->setFrame({b.width() - w, 0, w, b.height()});
    for (size_t i = 0; i < buttonsView_->subviews().size(); ++i) {
        buttonsView_->subviews()[i]->setFrame({double(i) * buttonWidth_, 0, buttonWidth_, b.height()});
    }
    buttonsView_->setHidden(state_ == SwipeCellState::Center);
    Rect c = contentView()->frame();
    if (state_ == SwipeCellState::Right) c.origin.x -= w;
    contentView()->setFrame(c);
}

}  // namespace platform::ui
