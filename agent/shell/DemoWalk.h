#pragma once
// A scripted walk along the main road for machines without a display: the login screen, a login
// as a seed agent, and the tab bar with each of its tabs, each saved as a PNG in a folder.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class AppDelegate;

class DemoWalk : public std::enable_shared_from_this<DemoWalk> {
  public:
    struct Options {
        std::filesystem::path folder;
        std::string workerNo = "100231";
        std::string password = "123456";
        // Called once with 0 after the last screenshot, or 1 when the login did not succeed.
        std::function<void(int)> finished;
    };

    DemoWalk(std::shared_ptr<AppDelegate> app, Options options);
    // Starts on the main queue; the application's event loop must run.
    void start();

  private:
    void snapshot(const std::string& name);
    void typeAndLogin();
    void waitForTabBar(int attemptsLeft);
    void walkTabs();
    void finish(int code);

    std::shared_ptr<AppDelegate> app_;
    Options options_;
};
