#pragma once
// What a test that runs the session's threads one at a time learns of the sockets' I/O thread,
// which runs outside its schedule: whether work is in hand there. Nothing is counted until a test
// installs the counts: in the shipped program each operation reads one null pointer.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>

namespace platform::xmpp::transportwatch {

struct Activity {
    // Work posted to the I/O thread, and its operations other than reads (connects, writes,
    // handshakes, goodbyes, look-ups), from their start until their handler has run.
    std::atomic<int64_t> outstanding{0};
    // Handlers of the transport's that began and ended on the I/O thread (reads' among them).
    std::atomic<uint64_t> handlersBegun{0}, handlersEnded{0};
    // The local ports of the sockets whose reading waits for their reader to catch up: what
    // reaches them waits on the reader, not on the I/O thread.
    std::mutex mutex;
    std::multiset<int> heldPorts;
    bool held(int port) {
        std::lock_guard l(mutex);
        return heldPorts.contains(port);
    }
};

// Once, before any transport exists; `activity` outlives every transport.
void install(Activity* activity);
// The I/O thread's kernel thread id (0 until it runs).
int ioThreadId();

}  // namespace platform::xmpp::transportwatch
