// A DNS answer to the SRV query of the stream's domain, as the resolver hands it over.
#include <cstddef>
#include <cstdint>

#include "platform/xmpp/Transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const auto& [host, port] : platform::xmpp::parseXmppSrvAnswer(data, size)) {
        if (host.empty() || host == ".") __builtin_trap();
        (void)port;
    }
    return 0;
}
