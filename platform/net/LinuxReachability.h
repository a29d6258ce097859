#pragma once
// Reachability from the kernel's view: an interface that is up and running, has a non-loopback
// address and carries a default route means the outside is reachable. Wired links count as Wi-Fi,
// since callers only tell "none", "Wi-Fi" and "mobile data" apart. While started, the state is
// looked at again whenever the kernel announces a change of links, addresses or routes (a
// netlink socket); only where that socket cannot be had is it polled.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/dispatch/TimerSource.h"
#include "platform/net/ReachabilityMonitor.h"

namespace platform::net {

struct InterfaceState {
    std::string name;
    bool up = false;  // administratively up and with carrier
    bool loopback = false;
    bool hasAddress = false;  // a global or private IPv4/IPv6 address (not link-local)
    bool wireless = false;
    bool defaultRoute = false;
};

class LinuxReachability : public ReachabilityMonitor {
  public:
    struct Options {
        // How often the state is looked at while started when no change events can be had (on
        // the dispatch clock).
        std::chrono::milliseconds pollInterval{std::chrono::seconds(2)};
        std::filesystem::path sysClassNet = "/sys/class/net";
        std::filesystem::path procNet = "/proc/net";
        // Opens the descriptor that becomes readable at each change (the monitor closes it);
        // default: the kernel's routing netlink. Below zero: none to be had.
        std::function<int()> openChangeEvents;
        // The host's interfaces; default: read from the kernel.
        std::function<std::vector<InterfaceState>()> readInterfaces;
    };

    LinuxReachability();
    explicit LinuxReachability(Options options);
    ~LinuxReachability() override;

    ReachabilityStatus current() const override;

    // What the host's interfaces look like now.
    std::vector<InterfaceState> interfaces() const;

    static ReachabilityStatus evaluate(const std::vector<InterfaceState>& interfaces);
    // Interfaces named by default routes in the text of /proc/net/route and /proc/net/ipv6_route.
    static std::set<std::string> defaultRouteInterfaces(std::string_view ipv4Routes,
                                                        std::string_view ipv6Routes);

  protected:
    void startWatching() override;
    void stopWatching() override;

  private:
    std::vector<InterfaceState> hostInterfaces() const;
    void watchEvents(int events, int stop);

    Options options_;
    platform::dispatch::Queue queue_;
    std::shared_ptr<platform::dispatch::TimerSource> timer_;
    std::thread watcher_;
    int stop_ = -1;  // an eventfd that ends the watcher
};

}  // namespace platform::net
