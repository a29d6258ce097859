#pragma once
// A scripted walk for machines without a display: the login screen, a login as a seed agent, and
// then every screen that can be reached from the tab bar (the home page and what it opens, the
// messages tab, the settings and what they open, the update check), each saved as a numbered PNG
// named after its screen.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class AppDelegate;
class DemoShots;

class DemoWalk : public std::enable_shared_from_this<DemoWalk> {
  public:
    struct Options {
        std::filesystem::path folder;
        // The run's screenshots, shared with the walks that follow (made in `folder` if empty).
        std::shared_ptr<DemoShots> shots;
        std::string workerNo = "100231";
        std::string password = "123456";
        // Called once with 0 after the last screenshot, or 1 when the walk could not go on.
        std::function<void(int)> finished;
    };

    DemoWalk(std::shared_ptr<AppDelegate> app, Options options);
    // Starts on the main queue; the application's event loop must run.
    void start();

  private:
    // One screen of the walk: how to open it, when it is ready to be shot, how to leave it.
    struct Screen {
        std::string name;
        std::function<void()> open;
        std::function<bool()> ready;
        std::function<void()> leave;
    };

    void snapshot(const std::string& name);
    void typeAndLogin();
    void waitForTabBar(int attemptsLeft);
    std::vector<Screen> tabBarScreens();
    void walk(std::size_t index);
    void waitAndShoot(std::size_t index, int attemptsLeft);
    void finish(int code);

    std::shared_ptr<AppDelegate> app_;
    Options options_;
    std::vector<Screen> screens_;
};
