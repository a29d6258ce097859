#pragma once
// A text view that shows a placeholder as its own text, in the placeholder colour, while it is
// empty and not being edited; the placeholder goes when editing begins and comes back when
// editing ends with nothing typed. Its text is empty while the placeholder shows.
#include <string>

#include "platform/ui/TextView.h"

class TLTextView : public platform::ui::TextView {
  public:
    explicit TLTextView(const platform::ui::Rect& frame = {});

    const std::string& placeholder() const { return placeholder_; }
    void setPlaceholder(const std::string& placeholder);
    const platform::ui::Color& realTextColor() const { return realTextColor_; }
    void setRealTextColor(const platform::ui::Color& color);
    const platform::ui::Color& placeholderColor() const { return placeholderColor_; }
    void setPlaceholderColor(const platform::ui::Color& color);

    bool isShowingPlaceholder() const { return showingPlaceholder_; }
    // What was typed: empty while the placeholder shows.
    std::string text() const;
    void setText(const std::string& text) override;

    // Editing begins and ends (the editor's focus).
    void beginEditing();
    void endEditing();

  private:
    void showPlaceholderIfEmpty();

    std::string placeholder_;
    platform::ui::Color realTextColor_ = platform::ui::Color::black();
    platform::ui::Color placeholderColor_ = platform::ui::Color::lightGray();
    bool showingPlaceholder_ = false;
};
