#pragma once
// A red price line whose price, after a two-character prefix, is larger than the prefix.
#include <string>

#include "platform/ui/View.h"

class RichView : public platform::ui::View {
  public:
    using View::View;

    const std::string& totolString() const { return totolString_; }
    void setTotolString(std::string s);
    const std::string& priceString() const { return priceString_; }
    void setPriceString(std::string s);

    struct Run {
        std::string text;
        double fontSize;
    };
    // The line as drawn: the prefix at 12 points, the price part at 18, the rest at 12.
    std::vector<Run> runs() const;

  protected:
    void draw(QPainter& painter, const platform::ui::Rect& bounds) override;

  private:
    std::string totolString_, priceString_;
};
