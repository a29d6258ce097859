#include "platform/foundation/Random.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace platform::foundation {

void randomBytes(std::span<uint8_t> out) {
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<size_t>(n);
    }
    if (got == out.size()) return;
    // getrandom is missing only on very old kernels; random_device reads the same source.
    std::random_device rd;
    for (auto& b : out.subspan(got)) b = static_cast<uint8_t>(rd());
}

}  // namespace platform::foundation
