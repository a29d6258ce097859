// devpeer: simulated outside parties of the messaging service (see devserver/peers/DevPeer.h).
#include <signal.h>

#include <iostream>

#include "devserver/peers/DevPeer.h"
#include "platform/dispatch/ProcessThreads.h"

int main(int argc, char** argv) {
    // The worker pool and the I/O thread end with this, before main returns.
    platform::dispatch::ProcessThreads threads;
    // Blocked before any thread starts, so only the wait below ever takes these signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::vector<std::string> args(argv + 1, argv + argc);
    return devserver::peers::runDevPeer(args, std::cout, std::cerr, [&] {
        int received = 0;
        sigwait(&stopSignals, &received);
    });
}
