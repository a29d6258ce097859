#pragma once
// The chat's part of the headless demo walk, run after the listings' walk: a devpeer customer
// greets the agent and saves what it receives; the walk opens the conversation from the messages
// tab and answers with a text, a picture, a voice message (held to talk over a WAV file on the
// file audio back-end), a location and a house card, waiting for the customer's report of each
// and saving a PNG of the screen after every step.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class AppDelegate;
class DemoShots;
class ChatViewController;
class ChatListViewController;

class ChatDemoWalk : public std::enable_shared_from_this<ChatDemoWalk> {
  public:
    struct Options {
        std::filesystem::path folder;
        // The run's numbered screenshots, written into `folder`.
        std::shared_ptr<DemoShots> shots;
        std::filesystem::path devpeer;
        std::string workerNo = "100231";
        // A seed customer of that agent.
        std::string customer = "fcwtl13813800100";
        // Called once: 0 after the last screenshot, 1 when a step did not come about.
        std::function<void(int)> finished;
    };

    ChatDemoWalk(std::shared_ptr<AppDelegate> app, Options options);
    ~ChatDemoWalk();
    void start();

    // The customer's greeting, as devpeer sends it.
    static constexpr const char* kGreeting = "您好，我想了解一下房源。";

  private:
    // One step: what it does, then the condition (polled) that shows it came about, and the
    // screenshot taken once it did.
    struct Step {
        std::string shot;
        std::function<void()> act;
        std::function<bool()> done;
        std::string what;
    };

    std::vector<Step> steps();
    void run(std::size_t index);
    void wait(std::size_t index, std::chrono::steady_clock::time_point deadline);
    void snapshot(const std::string& name);
    void finish(int code);
    bool startCustomer();
    // Whether one of the customer's reports contains every one of `parts`.
    bool customerReported(const std::vector<std::string>& parts) const;
    ChatListViewController* conversations() const;
    ChatViewController* chat() const;

    std::shared_ptr<AppDelegate> app_;
    Options options_;
    std::vector<Step> steps_;
    pid_t peer_ = -1;
    std::filesystem::path peerLog_;
    // The title of the house whose card the walk sent.
    std::string sentHouseTitle_;
};
