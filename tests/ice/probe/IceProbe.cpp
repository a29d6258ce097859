// One ICE agent of its own process (the call transport is process-wide), for the test of two agents
// through a STUN and TURN server. It gathers, prints its description as one line
//   local {"transport": <Jingle transport element>, "m": <m value>}
// reads the peer's line of the same form from its input, negotiates, and prints
//   result ok <selected pair>     or     result failed <why>
//
//   ice_probe --settings FILE --log FILE [--relay-only] [--timeout SECONDS]
// The settings FILE holds the client's TALVANE_ settings of the server (coturn-stack's).
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "im/Utility/network/ICE/internal/TLICE.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/dispatch/ProcessThreads.h"

namespace {

struct Outcome {
    std::mutex m;
    std::condition_variable cv;
    std::optional<bool> gathered;
    std::optional<std::pair<bool, std::string>> negotiated;
};

int fail(const std::string& why) {
    std::cout << "result failed " << why << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The worker pool and the I/O thread end with this, before main returns.
    platform::dispatch::ProcessThreads threads;
    std::string settingsFile;
    std::string logFile;
    bool relayOnly = false;
    int timeout = 30;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--settings" && i + 1 < argc) settingsFile = argv[++i];
        else if (a == "--log" && i + 1 < argc) logFile = argv[++i];
        else if (a == "--relay-only") relayOnly = true;
        else if (a == "--timeout" && i + 1 < argc) timeout = std::atoi(argv[++i]);
    }
    std::ifstream in(settingsFile);
    const auto settings = nlohmann::json::parse(in, nullptr, false);
    if (!settings.is_object()) return fail("no settings in " + settingsFile);
    platform::foundation::setDefaultSinks({});  // the output is the protocol

    const std::string host = settings.value("TALVANE_STUN_ADDRESS", "");
    const std::string user = settings.value("TALVANE_TURN_USERNAME", "");
    const std::string password = settings.value("TALVANE_TURN_PASSWORD", "");
    ice_options o;
    ice_options_init(&o);
    o.stun_host = o.turn_host = host.c_str();
    o.stun_port = o.turn_port = settings.value("TALVANE_STUN_PORT", -1);
    o.turn_tcp = settings.value("TALVANE_STUN_TRANSPORT", 0) == 0 ? 1 : 0;
    o.turn_user = user.c_str();
    o.turn_password = password.c_str();
    o.relay_only = relayOnly ? 1 : 0;
    if (!logFile.empty()) o.log_file = logFile.c_str();

    Outcome outcome;
    auto ice = TLICE::create(o);
    ice->setGatheringHandler([&](bool ok) {
        std::lock_guard l(outcome.m);
        outcome.gathered = ok;
        outcome.cv.notify_all();
    });
    ice->setNegotiationHandler([&](bool ok, const std::string& pair) {
        std::lock_guard l(outcome.m);
        outcome.negotiated = std::make_pair(ok, pair);
        outcome.cv.notify_all();
    });
    const auto guard = std::chrono::seconds(timeout);
    {
        std::unique_lock l(outcome.m);
        if (!outcome.cv.wait_for(l, guard, [&] { return outcome.gathered.has_value(); }) ||
            !*outcome.gathered)
            return fail("gathering did not end");
    }
    auto local = ice->localSDP();
    if (!local) return fail("no local description");
    const nlohmann::json mine = {{"transport", local->toElement()->compactString()},
                                 {"m", local->m.value_or("")}};
    std::cout << "local " << mine.dump() << std::endl;

    std::string line;
    if (!std::getline(std::cin, line) || line.rfind("local ", 0) != 0)
        return fail("no remote description");
    const auto theirs = nlohmann::json::parse(line.substr(6), nullptr, false);
    if (!theirs.is_object()) return fail("malformed remote description");
    auto remote = TLSDP::initWithTransportNode(
        platform::xmpp::Element::parse(theirs.value("transport", "")));
    if (!remote) return fail("unreadable remote description");
    remote->m = theirs.value("m", "");
    if (!ice->negotiateRemoteSDP(remote)) return fail("negotiation did not start");
    std::unique_lock l(outcome.m);
    if (!outcome.cv.wait_for(l, guard, [&] { return outcome.negotiated.has_value(); }))
        return fail("negotiation did not end");
    if (!outcome.negotiated->first) return fail("negotiation failed");
    std::cout << "result ok " << outcome.negotiated->second << std::endl;
    return 0;
}
