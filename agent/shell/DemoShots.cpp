/*
 * Saves numbered pictures of the key window, laying it out first so that pending changes are in
 * the picture.
 */
#include "agent/shell/DemoShots.h"

#include <cstdio>

#include "platform/foundation/Log.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

DemoShots::DemoShots(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
}

std::filesystem::path DemoShots::take(const std::string& name) {
    char prefix[16];
    // The number is used up even if the write then fails, so a gap in the sequence marks a lost
    // picture.
    std::snprintf(prefix, sizeof prefix, "%02d-", ++taken_);
    auto file = folder_ / (prefix + name + ".png");
    auto& window = platform::ui::Window::keyWindow();
    window.layoutIfNeeded();
    auto log = platform::foundation::logger("demo");
    if (!platform::ui::saveSnapshot(window, file)) {
        log->warn("could not write {}", file.string());
        return {};
    }
    log->info("screenshot {}", file.string());
    return file;
}
