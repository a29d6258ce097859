#pragma once
// A table cell that shows buttons at its right edge when swiped to the left (the content slides
// aside); a tap on one tells the delegate its index. A swipe back, or hideUtilityButtons, closes
// it.
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Button.h"
#include "platform/ui/PointerWatcher.h"
#include "platform/ui/TableView.h"

namespace platform::ui {

class SwipeableTableViewCell;

enum class SwipeCellState { Center, Right };

class SwipeableTableViewCellDelegate {
  public:
    virtual ~SwipeableTableViewCellDelegate() = default;
    virtual void didTriggerRightUtilityButtonWithIndex(SwipeableTableViewCell&, int /*index*/) {}
    virtual bool canSwipeToState(SwipeableTableViewCell&, SwipeCellState) { return true; }
    // Whether opening this cell closes the other open cells of its table.
    virtual bool shouldHideUtilityButtonsOnSwipe(SwipeableTableViewCell&) { return false; }
};

struct UtilityButton {
    std::string title;
    Color color;
};

class SwipeableTableViewCell : public TableViewCell {
  public:
    explicit SwipeableTableViewCell(TableViewCellStyle style = TableViewCellStyle::Default,
                                    std::string reuseIdentifier = {});

    void setRightUtilityButtons(std::vector<UtilityButton> buttons, double buttonWidth);
    const std::vector<UtilityButton>& rightUtilityButtons() const { return buttons_; }
    // Not owned; cleared by the owner before it goes away.
    void setDelegate(SwipeableTableViewCellDelegate* d) { delegate_ = d; }
    SwipeableTableViewCellDelegate* delegate() const { return delegate_; }

    SwipeCellState cellState() const { return state_; }
    // What a swipe to the left does, when the delegate allows it.
    void showRightUtilityButtons(bool animated = false);
    void hideUtilityButtons(bool animated = false);
    // What a tap on the button at `index` does.
    void triggerRightUtilityButton(int index);

    void layoutSubviews() override;
    void prepareForReuse() override { hideUtilityButtons(); }

  private:
    void watch();
    void swiped(double dx);
    double revealWidth() const;

    std::vector<UtilityButton> buttons_;
    double buttonWidth_ = 0;
    std::shared_ptr<View> buttonsView_;
    SwipeableTableViewCellDelegate* delegate_ = nullptr;
    SwipeCellState state_ = SwipeCellState::Center;
    std::unique_ptr<PointerWatcher> watcher_;
    Point pressPoint_;
    bool swiping_ = false;
};

}  // namespace platform::ui
