#pragma once
// The listings' part of the headless demo walk, run after the shell's walk reached the tab bar:
// devpeer pushes a lead, the lead screen grabs it and the chat opens, then the customers, a
// requirement, its matches and the sent house card, then the house list's three tabs and one
// detail page of each kind, each saved as a PNG in the walk's folder.
#include <sys/types.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class AppDelegate;
class DemoShots;

namespace platform::ui {
class NavigationController;
class ViewController;
}  // namespace platform::ui

class ListingsDemoWalk : public std::enable_shared_from_this<ListingsDemoWalk> {
  public:
    struct Options {
        std::filesystem::path folder;
        // The run's numbered screenshots, written into `folder`.
        std::shared_ptr<DemoShots> shots;
        // The devpeer program ($HARBEK_DEVPEER, else beside the build's devserver).
        std::filesystem::path devpeer;
        std::string workerNo = "100231";
        // A seed lead whose requirement has a matching house of that agent.
        std::string lead = "5012";
        // Called once: 0 after the last screenshot, 1 when a step did not come about.
        std::function<void(int)> finished;
    };

    ListingsDemoWalk(std::shared_ptr<AppDelegate> app, Options options);
    void start();

    // The devpeer next to a build's harbek-agent, or $HARBEK_DEVPEER.
    static std::filesystem::path defaultDevPeer();
    // devpeer's options that point it at the running devstack, as the application sees it.
    static std::vector<std::string> devstackPeerOptions();

  private:
    using Step = std::function<void()>;
    // Runs `next` once `ready` holds (polled on the main queue), else fails with `what`.
    void when(std::function<bool()> ready, const std::string& what, Step next, int attempts = 300);
    void after(Step next);
    void snapshot(const std::string& name);
    void fail(const std::string& what);
    platform::ui::NavigationController* homeNav() const;
    template <class T>
    T* top() const;

    void pushLead();
    void openLeads();
    void grab();
    void openCustomers();
    void openRequirements();
    void openMatches();
    void sendCard();
    void openHouses();
    void showTab(int page);
    void openDetail(int page);
    void finish(int code);

    std::shared_ptr<AppDelegate> app_;
    Options options_;
    pid_t peer_ = -1;
    // The grabbed lead's customer, whose chat gets the house card.
    std::string customer_;
    std::shared_ptr<platform::ui::ViewController> keep_;
};
