#pragma once
// A strip of equal-width tab buttons with thin separators between them and an underline under
// the selected one: titles in one colour when selected and another otherwise. A tap calls
// onSelect with the tab's index; selecting moves the underline (the owner decides what else).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Button.h"
#include "platform/ui/View.h"

namespace platform::ui {

struct SegmentedTabStyle {
    Color background = Color::rgb(240, 245, 249);
    Color selectedTitle = Color::rgb(85, 164, 242);
    Color normalTitle = Color::rgb(153, 153, 153);
    Color separator = Color::rgb(218, 227, 234);
    Color underline = Color::rgb(85, 164, 242);
    Color bottomRule = Color::rgb(184, 184, 184);
    Font titleFont = Font::systemFont(14);
    double underlineHeight = 2;
};

class SegmentedTabHeader : public View {
  public:
    SegmentedTabHeader(const Rect& frame, std::vector<std::string> titles,
                       SegmentedTabStyle style = {});

    std::size_t count() const { return buttons_.size(); }
    std::size_t selectedIndex() const { return selected_; }
    // Colours the titles and moves the underline (out-of-range indexes are ignored).
    void setSelectedIndex(std::size_t index);
    void setTitle(std::size_t index, const std::string& title);
    Button* button(std::size_t index) const;
    const std::shared_ptr<View>& underline() const { return underline_; }
    // The underline's frame for tab `index`.
    Rect underlineFrame(std::size_t index) const;

    std::function<void(std::size_t index)> onSelect;

  protected:
    void layoutSubviews() override;

  private:
    SegmentedTabStyle style_;
    std::vector<std::shared_ptr<Button>> buttons_;
    std::vector<std::shared_ptr<View>> separators_;
    std::shared_ptr<View> rule_, underline_;
    std::size_t selected_ = 0;
};

}  // namespace platform::ui
