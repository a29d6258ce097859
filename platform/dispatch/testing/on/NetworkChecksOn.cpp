// Linked into the test programs where the window's code runs, or main-thread code that could
// reach the network: each of their tests fails when the main thread waits on the network (see
// NetworkChecks.h). Besides the process's own synchronous operations, which say so themselves,
// the C library's blocking connect of an internet stream socket and its address look-up
// (getaddrinfo) are checked here, whoever calls them. With HB_NETWORK_CHECKS_STACK set, each
// failure also prints the stack that made it.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>

#include "platform/dispatch/NetworkChecks.h"
#include "platform/dispatch/testing/on/FailTheTest.h"

namespace {

namespace netcheck = platform::dispatch::netcheck;

void fail(const char* what, const char* name) {
    static const bool stack = std::getenv("HB_NETWORK_CHECKS_STACK") != nullptr;
    platform::dispatch::testing::failTheTestWithStack(what, name, stack, "NETCHECK");
}

class Checks : public ::testing::Environment {
  public:
    void SetUp() override { netcheck::install(&fail); }
    void TearDown() override { netcheck::install(nullptr); }
};

[[maybe_unused]] const auto* const checks = ::testing::AddGlobalTestEnvironment(new Checks);

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

std::string addressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "";
    unsigned port = 0;
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
        port = ntohs(in->sin6_port);
    }
    return std::string(text) + ":" + std::to_string(port);
}

// A connect that waits: a datagram socket's only names its peer, and a non-blocking socket's
// returns at once (what it starts is waited for elsewhere, or not at all).
bool waitsToConnect(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
        return false;
    const int flags = fcntl(fd, F_GETFL);
    return flags != -1 && (flags & O_NONBLOCK) == 0;
}

// A name that is an address already asks nothing of the resolver.
bool isNumeric(const char* node) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, node, buffer) == 1 || inet_pton(AF_INET6, node, buffer) == 1;
}

}  // namespace

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
    static const auto real = next<int (*)(int, const sockaddr*, socklen_t)>("connect");
    if (netcheck::reporter().load(std::memory_order_relaxed) && address &&
        (address->sa_family == AF_INET || address->sa_family == AF_INET6) && waitsToConnect(fd)) {
        netcheck::networkWaitBegins(netcheck::Wait::Connect, addressText(address).c_str());
    }
    return real(fd, address, length);
}

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** found) {
    static const auto real =
        next<int (*)(const char*, const char*, const addrinfo*, addrinfo**)>("getaddrinfo");
    if (netcheck::reporter().load(std::memory_order_relaxed) && node && !isNumeric(node) &&
        !(hints && (hints->ai_flags & AI_NUMERICHOST))) {
        netcheck::networkWaitBegins(netcheck::Wait::Lookup, node);
    }
    return real(node, service, hints, found);
}
