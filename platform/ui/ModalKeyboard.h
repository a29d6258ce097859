#pragma once
// What keeps the keyboard inside the view that holds it over the window (see
// View::setKeyboardModal), as its dimmed background keeps the pointer.

namespace platform::ui {

class Window;

// Watches the keys of `window` from now on, for as long as the window lives.
void installModalKeyboard(Window& window);

}  // namespace platform::ui
