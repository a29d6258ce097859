/*
 * Answers the same 20 by 20 rectangle whatever bounds come in.
 */
#include "agent/shell/BBTextField.h"

platform::ui::Rect BBTextField::leftViewRectForBounds(const platform::ui::Rect&) const {
    return {12, 12, 20, 20};
}
