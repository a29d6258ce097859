// soak_peer: the far side of the delivery soak (tests/soak). Logs one devstack account in,
// sends its texts to the other side while the test kills the server, resends what failed, waits
// for every text of the other side, logs off and writes a report.
//
//   soak_peer --settings FILE --home DIR --user U --peer P --count N --interval-ms I
//             --seconds S --report FILE
#include <iostream>
#include <map>

#include "platform/foundation/Paths.h"
#include "tests/soak/SoakSide.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    for (const char* key : {"--settings", "--home", "--user", "--peer", "--report"}) {
        if (!args.count(key)) {
            std::cerr << "soak_peer: " << key << " is required\n";
            return 2;
        }
    }
    platform::dispatch::setMainThread();
    platform::foundation::setHome(args["--home"]);
    soak::configure(args["--settings"], soak::fs::path(args["--home"]) / "Resources");
    soak::Side::Options o;
    o.user = args["--user"];
    o.peer = args["--peer"];
    o.count = std::stoi(args.count("--count") ? args["--count"] : "2000");
    o.interval = std::chrono::milliseconds(
        std::stoi(args.count("--interval-ms") ? args["--interval-ms"] : "45"));
    const auto deadline =
        soak::Clock::now() +
        std::chrono::seconds(std::stoi(args.count("--seconds") ? args["--seconds"] : "240"));
    soak::Side side(o);
    bool complete = side.login(deadline);
    if (complete) {
        while (!side.allSent() && soak::Clock::now() < deadline) {
            side.sendDue();
            side.pump(5ms);
        }
        complete = soak::finish(side, o.count, deadline);
        side.logoff();
    }
    auto got = soak::tally(side.received(), o.count);
    soak::Json report = {
        {"complete", complete},
        {"sent", side.delivered()},
        {"failures", side.failures()},
        {"longestWait", side.longestWaitSeconds()},
        {"longestConnectedWait", side.longestConnectedWaitSeconds()},
        {"longestOutage", side.longestOutageSeconds()},
        {"givenUp", side.givenUp()},
        {"received", got.received},
        {"lost", got.lost},
        {"duplicated", got.duplicated},
        {"reordered", got.reordered},
        {"store", (platform::foundation::documentsDir() / "talvane.sqlite").string()}};
    std::ofstream(args["--report"]) << report.dump();
    std::cout << report.dump() << std::endl;
    return complete ? 0 : 1;
}
