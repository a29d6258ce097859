#pragma once
// Screens of the layers above the shell that the home page opens: the listings install them at
// start-up; until then (and in the shell's own tests) a placeholder stands in.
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
