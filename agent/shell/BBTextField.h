#pragma once
#include "platform/ui/TextField.h"

// A single-line field whose left view always sits at (12, 12, 20, 20), whatever its bounds.
class BBTextField : public platform::ui::TextField {
  public:
    using TextField::TextField;
    platform::ui::Rect leftViewRectForBounds(const platform::ui::Rect& bounds) const override;
};
