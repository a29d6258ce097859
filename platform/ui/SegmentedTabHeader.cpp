/*
 * Builds a strip of equal-width buttons whose geometry is worked out in two places that must
 * agree: layoutSubviews for the buttons and underlineFrame for the marker. A tap just reports its
 * index through onSelect; the selection changes when something calls setSelectedIndex.
 * layoutSubviews puts the underline back under selected_, so a resize keeps the marker in place.
 */
#include "platform/ui/SegmentedTabHeader.h"

namespace platform::ui {

SegmentedTabHeader::SegmentedTabHeader(const Rect& frame, std::vector<std::string> titles,
                                       SegmentedTabStyle style)
    : View(frame), style_(std::move(style)) {
    setBackgroundColor(style_.background);
    for (std::size_t i = 0; i < titles.size(); ++i) {
        auto b = std::make_shared<Button>();
        b->setTitle(titles[i]);
        b->setTitleFont(style_.titleFont);
        // The index is captured by value, so a button keeps its own number. onSelect is read at
        // tap time and may be set after construction.
        b->addTarget(
            this,
            [this, i](Control&) {
                if (onSelect) onSelect(i);
            },
            ControlEvent::TouchUpInside);
        addSubview(b);
        buttons_.push_back(b);
        if (i > 0) {
            auto sep = std::make_shared<View>();
            sep->setBackgroundColor(style_.separator);
            addSubview(sep);
            separators_.push_back(sep);
        }
    }
    rule_ = std::make_shared<View>();
    rule_->setBackgroundColor(style_.bottomRule);
    addSubview(rule_);
    underline_ = std::make_shared<View>();
    underline_->setBackgroundColor(style_.underline);
    addSubview(underline_);
    layoutSubviews();
    setSelectedIndex(0);
}

void SegmentedTabHeader::layoutSubviews() {
    // The divisor is at least 1, so a strip without titles does not divide by zero.
    const double w = frame().width() / double(std::max<std::size_t>(buttons_.size(), 1));
    const double h = frame().height();
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        buttons_[i]->setFrame({double(i) * w, 0, w, h});
        // There is one separator fewer than buttons, hence i - 1. Each straddles its boundary:
        // with 100-point tabs the first covers 99.75 to 100.25.
        if (i > 0) separators_[i - 1]->setFrame({double(i) * w - 0.25, 0, 0.5, h});
    }
    rule_->setFrame({0, h - 0.5, frame().width(), 0.5});
    underline_->setFrame(underlineFrame(selected_));
}

Rect SegmentedTabHeader::underlineFrame(std::size_t index) const {
    const double w = frame().width() / double(std::max<std::size_t>(buttons_.size(), 1));
    return {double(index) * w, frame().height() - style_.underlineHeight, w,
            style_.underlineHeight};
}

void SegmentedTabHeader::setSelectedIndex(std::size_t index) {
    // Without titles the constructor's own call returns here and selected_ stays 0.
    if (index >= buttons_.size()) return;
    selected_ = index;
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        buttons_[i]->setTitleColor(i == index ? style_.selectedTitle : style_.normalTitle);
    }
    underline_->setFrame(underlineFrame(index));
}

void SegmentedTabHeader::setTitle(std::size_t index, const std::string& title) {
    if (index < buttons_.size()) buttons_[index]->setTitle(title);
}

Button* SegmentedTabHeader::button(std::size_t index) const {
    return index < buttons_.size() ? buttons_[index].get() : nullptr;
}

}  // namespace platform::ui
