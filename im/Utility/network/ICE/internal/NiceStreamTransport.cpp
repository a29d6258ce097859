// The libnice engine lives in the module of nice/, loaded when the first transport is made: libnice
// and GLib's networking cost nothing until a call needs them.
#include <mutex>

#include "im/Utility/network/ICE/internal/IceStreamTransport.h"
#include "platform/foundation/Module.h"

namespace ice {

const char* candidateTypeName(CandidateType type) {
    switch (type) {
        case CandidateType::Host: return "host";
        case CandidateType::ServerReflexive: return "srflx";
        case CandidateType::PeerReflexive: return "prflx";
        case CandidateType::Relayed: return "relay";
    }
    // Reached only by a value outside the four enumerators, such as one cast from an int.
    return "host";
}

StreamTransportFactory niceStreamTransportFactory() {
    return [](const StreamTransportConfig& config, StreamTransportEvents events,
              std::string* why) -> std::unique_ptr<StreamTransport> {
        using Make = StreamTransport* (*)(const StreamTransportConfig*, StreamTransportEvents*,
                                          std::string*);
        static std::once_flag once;
        static Make make = nullptr;
        static std::string loadError;
        // The load runs once per process, and concurrent first callers wait here until it ends. It
        // is not retried: if make is left null, each later call returns null with the same stored
        // loadError.
        std::call_once(once, [] {
            void* handle = platform::foundation::loadModule(HB_ICE_MODULE_NAME, HB_ICE_MODULE_PATH,
                                                            &loadError);
            if (handle && !platform::foundation::moduleEntry(handle, "hb_ice_stream_transport", make))
                loadError = "the ICE module has no entry point";
        });
        if (!make) {
            *why = "the ICE module could not be loaded: " + loadError;
            return nullptr;
        }
        // The module gets pointers into this call, and events is gone once the call returns, so
        // whatever the transport keeps must be copied or moved out before then. The caller owns
        // the result; null passes through as null.
        return std::unique_ptr<StreamTransport>(make(&config, &events, why));
    };
}

}  // namespace ice
