// Feeds arbitrary text to the readers of a peer's ICE description: SDP lines into TLSDP, each
// line into TLCandidate, the whole text into the ICE layer's remote parser, and, when it is XML, a
// Jingle transport element into TLSDP. What is read must write out and read back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "im/Utility/network/ICE/internal/TLSDP.h"
#include "im/Utility/network/ICE/internal/ice_layer.h"
#include "platform/foundation/Log.h"

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto nl = text.find('\n', start);
        out.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        platform::foundation::setDefaultSinks({});
        return true;
    }();
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto all = lines(text);

    if (auto sdp = TLSDP::initWithSDPArray(all)) {
        if (sdp->candidates->size() > TLSDP::kMaxCandidates) __builtin_trap();
        // The element form reads back to the same candidates.
        auto again = TLSDP::initWithTransportNode(sdp->toElement());
        if (!again || again->candidates->size() != sdp->candidates->size()) __builtin_trap();
        for (std::size_t i = 0; i < sdp->candidates->size(); ++i)
            if ((*again->candidates)[i]->toElement()->compactString() !=
                (*sdp->candidates)[i]->toElement()->compactString())
                __builtin_trap();
    }
    for (const auto& line : all) {
        if (auto c = TLCandidate::initWithString(line)) {
            (void)c->toString();
            (void)c->toElement()->compactString();
        }
    }
    ice_remote_sdp_parse(text.c_str(), text.size() + 1);
    if (auto element = platform::xmpp::Element::parse(text)) (void)TLSDP::initWithTransportNode(element);
    return 0;
}
