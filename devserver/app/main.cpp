// devserver: runs the local stand-ins of the outside HTTP services until SIGINT or SIGTERM.
#include <sys/prctl.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "devserver/Crypto.h"
#include "devserver/DevServer.h"
#include "platform/dispatch/ProcessThreads.h"

namespace {

const char* kUsage =
    "usage: devserver [--data DIR] [--seed FILE] [--host ADDR] [--services-out FILE]\n"
    "                 [--agent-port N] [--image-port N] [--web-port N] [--map-port N]\n"
    "                 [--messaging-port N] [--token-lifetime SECONDS] [--max-upload BYTES]\n"
    "                 [--page-size N] [--exit-with-parent]\n"
    "       devserver --hash-password USER PASSWORD   (prints seed credentials and exits)\n";

// Converts a whole non-negative number or ends the process with status 2, so callers use the
// result unchecked. std::stol stops at the first character that is no digit, and comparing its
// count with the length refuses trailing text: "80x" uses 2 of 3 characters. Empty or non-numeric
// text makes it throw and lands at the same message, as does "-1" through the sign test.
int toInt(const std::string& s, const char* what) {
    try {
        size_t used = 0;
        long v = std::stol(s, &used);
        if (used == s.size() && v >= 0) return static_cast<int>(v);
    } catch (...) {
    }
    std::cerr << "devserver: bad value for " << what << ": " << s << "\n";
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    // The worker pool and the I/O thread end with this, before main returns.
    platform::dispatch::ProcessThreads threads;
    devserver::Options opt;
    // Set before the loop so that --data and --seed replace them. An option given twice keeps its
    // last value.
    opt.dataDir = "devserver-data";
    opt.seedFile = DEVSERVER_DEFAULT_SEED;
    std::string servicesOut;
    bool exitWithParent = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after the current option and moves i past it, so the loop does not
        // read it as an option of its own. The next argument is taken whatever it looks like:
        // "--host --seed" makes "--seed" the host.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "devserver: " << a << " needs a value\n" << kUsage;
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--data")
            opt.dataDir = value();
        else if (a == "--seed")
            opt.seedFile = value();
        else if (a == "--host")
            opt.host = value();
        else if (a == "--services-out")
            servicesOut = value();
        else if (a == "--agent-port")
            opt.agentPort = toInt(value(), "--agent-port");
        else if (a == "--image-port")
            opt.imagePort = toInt(value(), "--image-port");
        else if (a == "--web-port")
            opt.webPort = toInt(value(), "--web-port");
        else if (a == "--map-port")
            opt.mapPort = toInt(value(), "--map-port");
        else if (a == "--messaging-port")
            opt.messagingPort = toInt(value(), "--messaging-port");
        else if (a == "--token-lifetime")
            opt.tokenLifetime = std::chrono::seconds(toInt(value(), "--token-lifetime"));
        else if (a == "--max-upload")
            opt.maxUploadBytes = static_cast<size_t>(toInt(value(), "--max-upload"));
        else if (a == "--page-size")
            opt.pageSize = std::max(1, toInt(value(), "--page-size"));
        else if (a == "--exit-with-parent")
            exitWithParent = true;
        else if (a == "--hash-password") {
            // Two statements, because each value() call moves i and USER must be read before
            // PASSWORD. As arguments of a single call their order would be unspecified.
            std::string user = value();
            std::string password = value();
            // The salt is built from the user name and not drawn at random: USER "bob" passes
            // "hb-salt-bob".
            auto cred = devserver::makeScramCredential(password, "hb-salt-" + user, 4096);
            nlohmann::ordered_json out = {{"passwordMd5", devserver::md5Hex(password)},
                                          {"scram",
                                           {{"salt", cred.salt},
                                            {"iterations", cred.iterations},
                                            {"storedKey", cred.storedKeyHex},
                                            {"serverKey", cred.serverKeyHex}}}};
            std::cout << out.dump(1) << "\n";
            return 0;
        } else {
            std::cerr << kUsage;
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    // The kernel then sends SIGTERM when the parent dies, which is one of the signals awaited
    // below, so the server stops the same way as on a manual stop.
    if (exitWithParent) prctl(PR_SET_PDEATHSIG, SIGTERM);

    // Signals are taken by this thread alone, so the service threads never see them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // A new thread inherits the mask of its creator, so this has to come before server.start().
    // sigwait also needs the signals blocked: one that arrives during startup stays pending until
    // it is taken there.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    devserver::DevServer server(opt);
    try {
        // A failed start returns here, before the services file is written, so this run leaves no
        // description of servers that did not come up.
        server.start();
    } catch (const std::exception& e) {
        std::cerr << "devserver: " << e.what() << "\n";
        return 1;
    }
    auto services = server.servicesDescription();
    if (!servicesOut.empty()) {
        // Written whole under another name first, so a reader never sees half a file.
        std::string tmp = servicesOut + ".tmp";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the rename.
        std::ofstream(tmp) << services.dump(2) << "\n";
        // The temporary name only adds a suffix, so both names lie in the same folder and the
        // rename replaces an older file in one step.
        std::filesystem::rename(tmp, servicesOut);
    }
    // Printed once the services file is in place. The "ready" line comes last and std::endl
    // flushes it, so a program waiting for that line can read the file at once.
    std::cout << "devserver: agent server   " << server.agentBase() << "/agent/v2/\n"
              << "devserver: image server   " << server.imageBase() << "/\n"
              << "devserver: update info    " << server.webBase()
              << "/skb/r/common/getupdateinfo/AGENT_IOS\n"
              << "devserver: download page  " << server.webBase() << "/m.htm\n"
              << "devserver: static map     " << server.mapBase() << "/staticimage\n"
              << "devserver: geocoder       " << server.mapBase() << "/maps/api/geocode/json\n"
              << "devserver: messaging REST " << server.messagingBase() << "/"
              << services["messaging"]["org"].get<std::string>() << "/"
              << services["messaging"]["app"].get<std::string>() << "/\n"
              << "devserver: ready" << std::endl;

    int sig = 0;
    // Either signal ends the wait, and stop() then runs as ordinary code on this thread and not
    // inside a signal handler, where locks and streams would be off limits.
    sigwait(&stopSignals, &sig);
    std::cout << "devserver: stopping" << std::endl;
    server.stop();
    return 0;
}
