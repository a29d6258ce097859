/*
 * Works out reachability by joining kernel data per interface name: flags and addresses from
 * getifaddrs, default routes from the two route tables, and the wireless mark from sysfs. A change
 * event, or a timer tick where events cannot be had, leads to a fresh evaluation on the serial
 * queue, whose result goes to the base class's update(). The watcher thread itself waits, reads
 * and posts but does not evaluate. Stopping ends the event source first and drains the queue last,
 * so no posted look outlives the object.
 */
#include "platform/net/LinuxReachability.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace platform::net {
namespace {

constexpr unsigned long kRouteUp = 0x0001;      // RTF_UP
constexpr unsigned long kRouteReject = 0x0200;  // RTF_REJECT

// A file that cannot be opened gives empty text, which the route parser turns into no default
// routes.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The route tables write numbers in hexadecimal without a prefix. Text that stoul rejects, or a
// value too large for unsigned long, becomes 0 instead of an exception.
unsigned long hex(const std::string& s) {
    try {
        return std::stoul(s, nullptr, 16);
    } catch (...) {
        return 0;
    }
}

// getifaddrs may list an entry without an address, hence the null check. Families other than IPv4
// and IPv6, such as link-layer entries, do not count.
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

// Announcements of links, addresses and routes coming and going.
int openRouteNetlink() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR |
                        RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

LinuxReachability::LinuxReachability() : LinuxReachability(Options{}) {}

LinuxReachability::LinuxReachability(Options options)
    : options_(std::move(options)),
      queue_(platform::dispatch::Queue::serial("platform.net.reachability")) {}

// Has to happen in this destructor: by the time the base destructor runs, the members are gone and
// stopWatching() no longer dispatches to this class.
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
            // An IPv4 default route has both destination and mask zero. Flags 0003 pass, as the up
            // bit is set and the reject bit is not.
            if (hex(dest) == 0 && hex(mask) == 0 && (fl & kRouteUp) && !(fl & kRouteReject) &&
                iface != "lo") {
                out.insert(iface);
            }
        }
    }
    {
        std::istringstream in{std::string(ipv6Routes)};
        std::string line;
        // Unlike the IPv4 table, this one has no title line, so the first line is already a route.
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string dest, destLen, src, srcLen, next, metric, refCnt, use, flags, iface;
            if (!(f >> dest >> destLen >> src >> srcLen >> next >> metric >> refCnt >> use >>
                  flags >> iface)) {
                continue;
            }
            const unsigned long fl = hex(flags);
            // The destination has 32 hex digits, too many for unsigned long, so it is tested as
            // text. hex() would overflow to 0 and take an address such as 2001:db8:: for the
            // default.
            if (dest.find_first_not_of('0') == std::string::npos && hex(destLen) == 0 &&
                (fl & kRouteUp) && !(fl & kRouteReject) && iface != "lo") {
                out.insert(iface);
            }
        }
    }
    return out;
}

std::vector<InterfaceState> LinuxReachability::interfaces() const {
    return options_.readInterfaces ? options_.readInterfaces() : hostInterfaces();
}

std::vector<InterfaceState> LinuxReachability::hostInterfaces() const {
    // getifaddrs gives a separate entry for each address of an interface; the map folds them into
    // one state per name.
    std::map<std::string, InterfaceState> byName;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
            if (i->ifa_name == nullptr) continue;
            auto& s = byName[i->ifa_name];
            s.name = i->ifa_name;
            s.up = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
            s.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
            // Once set it stays set, so a link-local entry listed after a usable address does not
            // clear it.
            s.hasAddress = s.hasAddress || usableAddress(i->ifa_addr);
        }
        freeifaddrs(list);
    }
    const auto routed = defaultRouteInterfaces(readFile(options_.procNet / "route"),
                                               readFile(options_.procNet / "ipv6_route"));
    std::vector<InterfaceState> out;
    for (auto& [name, s] : byName) {
        std::error_code ec;
        // The error_code overload reports a failed lookup as false instead of throwing.
        s.wireless = std::filesystem::exists(options_.sysClassNet / name / "wireless", ec);
        s.defaultRoute = routed.count(name) > 0;
        out.push_back(s);
    }
    return out;
}

// The conditions must all hold on one interface; an empty list, as after a failed getifaddrs,
// gives None.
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
    const int events = options_.openChangeEvents ? options_.openChangeEvents() : openRouteNetlink();
    // From here the watcher thread owns `events` and closes it when its loop ends, while stop_
    // stays with this object. If the eventfd cannot be made, `events` is closed below and the
    // timer takes over.
    if (events >= 0 && (stop_ = ::eventfd(0, EFD_CLOEXEC)) >= 0) {
        watcher_ = std::thread([this, events] { watchEvents(events, stop_); });
        return;
    }
    if (events >= 0) ::close(events);
    timer_ = platform::dispatch::TimerSource::create(queue_);
    timer_->setTimer(options_.pollInterval, options_.pollInterval);
    timer_->setEventHandler([this] { update(current(), false); });
    timer_->resume();
}

void LinuxReachability::watchEvents(int events, int stop) {
    pollfd fds[2] = {{events, POLLIN, 0}, {stop, POLLIN, 0}};
    char buffer[16384];
    while (true) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) break;
        if (fds[0].revents == 0) continue;
        // A burst of announcements is read whole and makes one look.
        const ssize_t n = ::read(events, buffer, sizeof buffer);
        if (n == 0) break;
        // ENOBUFS means the kernel dropped announcements, so it must still lead to a look. EINTR
        // and EAGAIN cost at most a look that finds nothing new.
        if (n < 0 && errno != EINTR && errno != EAGAIN && errno != ENOBUFS) break;
        queue_.async([this] { update(current(), false); });
    }
    ::close(events);
}

void LinuxReachability::stopWatching() {
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    if (watcher_.joinable()) {
        const uint64_t one = 1;
        // An eventfd takes an eight-byte integer; its non-zero count makes the watcher's poll
        // return.
        [[maybe_unused]] const auto written = ::write(stop_, &one, sizeof one);
        watcher_.join();
    }
    // Closed only after the join, because the watcher polls this descriptor until it ends.
    if (stop_ >= 0) ::close(stop_);
    stop_ = -1;
    // A look already running finishes before the monitor can go away.
    queue_.sync([] {});
}

}  // namespace platform::net
