#pragma once
// Lets a tap anywhere on a screen's background close the keyboard.
#include "platform/ui/ViewController.h"

struct DismissKeyboard {
    DismissKeyboard() = delete;
    // A tap on the screen's root view ends editing there; controls keep their own taps.
    static void setupForDismissKeyboard(platform::ui::ViewController& screen);
    static void tapAnywhereToDismissKeyboard(platform::ui::ViewController& screen);
};
