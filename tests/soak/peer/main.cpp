// soak_peer: the far side of the delivery soak (tests/soak). Logs one devstack account in,
// sends its texts to the other side while the test kills the server, resends what failed, waits
// for every text of the other side, logs off and writes a report.
//
//   soak_peer --settings FILE --home DIR --user U --peer P --count N --interval-ms I
//             --seconds S --report FILE
//
// For the outage kill, `--mode accept` logs in, writes the report file once logged in, waits
// until the connection is lost, gives texts --first .. --first+N-1 to the chat manager, writes
// "accepted" to the report file and waits to be killed; `--mode resume` (over the same home)
// logs in, waits until no text of the earlier process is still being sent, and reports the
// numbers delivered, failed and still unsettled.
#include <iostream>
#include <map>
#include <thread>

#include "platform/foundation/Paths.h"
#include "tests/soak/SoakSide.h"
#include "platform/dispatch/ProcessThreads.h"

using namespace std::chrono_literals;

namespace {

// The file is written whole under another name and then renamed, so a reader never sees half.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path + ".part") << text;
    std::filesystem::rename(path + ".part", path);
}

int acceptThenWait(soak::Side& side, const std::string& report, soak::Clock::time_point deadline) {
    if (!side.login(deadline)) return 1;
    writeFile(report, "logged in");
    while (XMPPManager::sharedInstance().isConnected() && soak::Clock::now() < deadline)
        soak::pump(20ms);
    if (soak::Clock::now() >= deadline) return 1;
    // A send asked on the main thread queues its row on the store: once the store's queue has
    // run what was queued by then, what is accepted survives the kill.
    while (!side.allSent()) side.sendDue();
    TLDBManager::sharedInstance()->queue().sync([] {});
    writeFile(report, "accepted");
    while (soak::Clock::now() < deadline) soak::pump(100ms);
    return 1;
}

int resume(soak::Side& side, const std::string& report, soak::Clock::time_point deadline) {
    if (!side.login(deadline)) return 1;
    auto& db = *TLDBManager::sharedInstance();
    const auto& o = side.options();
    auto unsettled = [&] { return db.loadUnsettledSends(o.user).value_or(std::vector<TLMessageRow>{}); };
    while (!unsettled().empty() && soak::Clock::now() < deadline) soak::pump(50ms);
    soak::Json delivered = soak::Json::array(), failed = soak::Json::array();
    for (const auto& [n, row] : soak::numberedRows(db, o.user, o.peer, o.user)) {
        if (row.deliveryState == TLMessageDeliveryStateDelivered) delivered.push_back(n);
        if (row.deliveryState == TLMessageDeliveryStateFailed) failed.push_back(n);
    }
    soak::Json out = {{"delivered", delivered},
                      {"failed", failed},
                      {"unsettled", unsettled().size()}};
    side.logoff();
    writeFile(report, out.dump());
    std::cout << out.dump() << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The worker pool and the I/O thread end with this, before main returns.
    platform::dispatch::ProcessThreads threads;
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    for (const char* key : {"--settings", "--home", "--user", "--peer", "--report"}) {
        if (!args.count(key)) {
            std::cerr << "soak_peer: " << key << " is required\n";
            return 2;
        }
    }
    platform::dispatch::setMainThread();
    const std::string mode = args.count("--mode") ? args["--mode"] : "";
    // As the test's own side: every send ends by what it waits for, or never.
    if (mode.empty()) soak::HeldLongWaitsClock::install();
    platform::foundation::setHome(args["--home"]);
    soak::configure(args["--settings"], soak::fs::path(args["--home"]) / "Resources");
    soak::Side::Options o;
    o.user = args["--user"];
    o.peer = args["--peer"];
    o.count = std::stoi(args.count("--count") ? args["--count"] : "2000");
    o.interval = std::chrono::milliseconds(
        std::stoi(args.count("--interval-ms") ? args["--interval-ms"] : "45"));
    o.first = std::stoi(args.count("--first") ? args["--first"] : "1");
    const auto deadline =
        soak::Clock::now() +
        std::chrono::seconds(std::stoi(args.count("--seconds") ? args["--seconds"] : "240"));
    soak::Side side(o);
    if (mode == "accept") return acceptThenWait(side, args["--report"], deadline);
    if (mode == "resume") return resume(side, args["--report"], deadline);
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
