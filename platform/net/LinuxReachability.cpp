#include "platform/net/LinuxReachability.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace platform::net {
namespace {

constexpr unsigned long kRouteUp = 0x0001;      // RTF_UP
constexpr unsigned long kRouteReject = 0x0200;  // RTF_REJECT

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

unsigned long hex(const std::string& s) {
    try {
        return std::stoul(s, nullptr, 16);
    } catch (...) {
        return 0;
    }
}

bool usableAddress(const sockaddr* sa) {
    if (sa == nullptr) return false;
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        const uint32_t a = ntohl(in->sin_addr.s_addr);
        // Not loopback (127/8) and not link-local (169.254/16).
        return (a >> 24) != 127 && (a >> 16) != 0xa9fe && a != 0;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        return !IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) && !IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) &&
               !IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr);
    }
    return false;
}

}  // namespace

LinuxReachability::LinuxReachability() : LinuxReachability(Options{}) {}

LinuxReachability::LinuxReachability(Options options)
    : options_(std::move(options)),
      queue_(platform::dispatch::Queue::serial("platform.net.reachability")) {}

LinuxReachability::~LinuxReachability() {
    stop();
}

std::set<std::string> LinuxReachability::defaultRouteInterfaces(std::string_view ipv4Routes,
                                                                std::string_view ipv6Routes) {
    std::set<std::string> out;
    {
        std::istringstream in{std::string(ipv4Routes)};
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string iface, dest, gateway, flags, refCnt, use, metric, mask;
            if (!(f >> iface >> dest >> gateway >> flags >> refCnt >> use >> metric >> mask)) {
                continue;
            }
            const unsigned long fl = hex(flags);
            if (hex(dest) == 0 && hex(mask) == 0 && (fl & kRouteUp) && !(fl & kRouteReject) &&
                iface != "lo") {
                out.insert(iface);
            }
        }
    }
    {
        std::istringstream in{std::string(ipv6Routes)};
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string dest, destLen, src, srcLen, next, metric, refCnt, use, flags, iface;
            if (!(f >> dest >> destLen >> src >> srcLen >> next >> metric >> refCnt >> use >>
                  flags >> iface)) {
                continue;
            }
            const unsigned long fl = hex(flags);
            if (dest.find_first_not_of('0') == std::string::npos && hex(destLen) == 0 &&
                (fl & kRouteUp) && !(fl & kRouteReject) && iface != "lo") {
                out.insert(iface);
            }
        }
    }
    return out;
}

std::vector<InterfaceState> LinuxReachability::interfaces() const {
    std::map<std::string, InterfaceState> byName;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
            if (i->ifa_name == nullptr) continue;
            auto& s = byName[i->ifa_name];
            s.name = i->ifa_name;
            s.up = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
            s.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
            s.hasAddress = s.hasAddress || usableAddress(i->ifa_addr);
        }
        freeifaddrs(list);
    }
    const auto routed = defaultRouteInterfaces(readFile(options_.procNet / "route"),
                                               readFile(options_.procNet / "ipv6_route"));
    std::vector<InterfaceState> out;
    for (auto& [name, s] : byName) {
        std::error_code ec;
        s.wireless = std::filesystem::exists(options_.sysClassNet / name / "wireless", ec);
        s.defaultRoute = routed.count(name) > 0;
        out.push_back(s);
    }
    return out;
}

ReachabilityStatus LinuxReachability::evaluate(const std::vector<InterfaceState>& interfaces) {
    bool reachable = false;
    for (const auto& i : interfaces) {
        if (i.up && !i.loopback && i.hasAddress && i.defaultRoute) {
            // Wireless or wired, both are reported as Wi-Fi: only mobile data is metered.
            reachable = true;
        }
    }
    return reachable ? ReachabilityStatus::WiFi : ReachabilityStatus::None;
}

ReachabilityStatus LinuxReachability::current() const {
    return evaluate(interfaces());
}

void LinuxReachability::startWatching() {
    timer_ = platform::dispatch::TimerSource::create(queue_);
    timer_->setTimer(options_.pollInterval, options_.pollInterval);
    timer_->setEventHandler([this] { update(current(), false); });
    timer_->resume();
}

void LinuxReachability::stopWatching() {
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    // A poll already running finishes before the monitor can go away.
    queue_.sync([] {});
}

}  // namespace platform::net
