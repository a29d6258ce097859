#pragma once
// A plain screen with nothing of its own, for a place that needs one.
#include "platform/ui/ViewController.h"

class ViewController : public platform::ui::ViewController {};
