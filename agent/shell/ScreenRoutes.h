#pragma once
// Screens of the layers above the shell that the home page opens: the application installs the
// listings' at start-up (the shell's own tests install stand-ins). A missing one is a wiring fault.
#include <functional>
#include <memory>

#include "platform/ui/ViewController.h"

struct ScreenRoutes {
    using Make = std::function<std::shared_ptr<platform::ui::ViewController>()>;
    Make myHouses;
    Make customers;
    Make dataStatistics;
    Make leads;

    static ScreenRoutes& shared() {
        static ScreenRoutes routes;
        return routes;
    }
};
