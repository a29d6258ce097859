// harbek-agent: the agent application.
//
//   harbek-agent [--settings FILE] [--demo-walk DIR [--demo-user NO --demo-password PW]]
//                [--startup-probe | --memory-probe] [URL]
//
// URL: an address the application is opened with (the desktop's handler of its URL schemes
// passes it). When the application already runs, this start hands the address to it over the
// session bus and ends.
// --demo-walk runs the main road without a person (launch, login as a seed agent, tab bar, then a
// lead grabbed, customers, a requirement, its matches and a sent house card) with a fresh home in
// DIR/home, writes a screenshot of each screen into DIR and exits.
// --startup-probe prints "first-screen WxH" once the first screen has been painted, and exits
// (bench/startup times it).
// --memory-probe prints the resident memory once the launch has logged in and the application is
// idle, and again after the chats of 20 conversations were opened and closed, and exits
// (bench/memory reads it; see MemoryProbe.h).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/app/AppWiring.h"
#include "agent/app/MemoryProbe.h"
#include "agent/chat/ChatDemoWalk.h"
#include "agent/listings/ListingsDemoWalk.h"
#include "agent/shell/AppDelegate.h"
#include "agent/shell/DemoShots.h"
#include "agent/shell/DemoWalk.h"
#include "agent/shell/RealMessagingClient.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"
#include "platform/net/HttpModule.h"
#include "platform/ui/Application.h"
#include "platform/ui/StartupProbe.h"
#include "platform/dispatch/ProcessThreads.h"

// libcurl loads once the first screen is painted (see main), not while the program loads.
extern "C" const bool hb_http_module_after_first_screen = true;

int main(int argc, char** argv) {
    // The worker pool and the chat's I/O thread end with this, last, once the application object
    // has ended (its end stopped the picture downloads and closed the notifications' bus).
    platform::dispatch::ProcessThreads threads;
    std::string demoDir, settings, url;
    bool probe = false, memoryProbe = false;
    DemoWalk::Options demo;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "harbek-agent: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--demo-walk") {
            demoDir = next();
        } else if (a == "--demo-user") {
            demo.workerNo = next();
        } else if (a == "--demo-password") {
            demo.password = next();
        } else if (a == "--startup-probe") {
            probe = true;
        } else if (a == "--memory-probe") {
            memoryProbe = true;
        } else if (a == "--settings") {
            settings = next();
        } else if (a == "-h" || a == "--help") {
            std::printf(
                "usage: harbek-agent [--settings FILE] [--demo-walk DIR [--demo-user NO "
                "--demo-password PW]] [URL]\n");
            return 0;
        } else if (!a.starts_with("-") && url.empty()) {
            url = a;
        }
    }
    if (!settings.empty()) platform::foundation::Bundle::main().setInfoOverridesFile(settings);
    if (!demoDir.empty()) {
        demo.folder = std::filesystem::absolute(demoDir);
        std::filesystem::remove_all(demo.folder / "home");
        demo.shots = std::make_shared<DemoShots>(demo.folder);
        platform::foundation::setHome(demo.folder / "home");
    }

    platform::ui::Application app(argc, argv,
                                  platform::ui::ApplicationSettings::fromInfoDictionary());
    if (probe) platform::ui::installStartupProbe();
    app.afterFirstScreen(platform::net::loadHttpModule);
    installApplication(std::make_shared<RealMessagingClient>());
    auto delegate = std::make_shared<AppDelegate>();
    // One application per desktop session (the demo and the probe run apart from it).
    platform::services::SingleInstance instance(kApplicationBusName);
    if (demoDir.empty() && !probe && !memoryProbe &&
        claimOrHandOver(instance, url, delegate) == StartKind::HandedOver) {
        return 0;
    }
    // The window's and Qt's state changes reach the delegate as the application's life cycle.
    app.setDelegate(delegate);
    app.quitOnTerminationSignals();
    // The login screen shows before the services it does without start.
    delegate->setServicesAfterFirstScreen(true);
    delegate->didFinishLaunchingWithOptions(nlohmann::ordered_json::object());
    if (!url.empty()) delegate->openURL(url);
    if (memoryProbe) runMemoryProbe(delegate);

    if (!demoDir.empty()) {
        // The listings' walk follows the shell's once the tab bar is up, and the chat's walk
        // follows the listings'.
        // Weakly: the options outlive the application object, the delegate must not.
        std::weak_ptr<AppDelegate> weakDelegate = delegate;
        demo.finished = [&app, weakDelegate, folder = demo.folder, shots = demo.shots,
                         workerNo = demo.workerNo](int code) {
            auto delegate = weakDelegate.lock();
            if (code != 0 || !delegate) {
                app.quit(code);
                return;
            }
            ListingsDemoWalk::Options listings;
            listings.folder = folder;
            listings.shots = shots;
            listings.devpeer = ListingsDemoWalk::defaultDevPeer();
            listings.workerNo = workerNo;
            listings.finished = [&app, weakDelegate, folder, shots, workerNo](int done) {
                auto delegate = weakDelegate.lock();
                if (done != 0 || !delegate) {
                    app.quit(done);
                    return;
                }
                ChatDemoWalk::Options chat;
                chat.folder = folder;
                chat.shots = shots;
                chat.devpeer = ListingsDemoWalk::defaultDevPeer();
                chat.workerNo = workerNo;
                chat.finished = [&app](int last) { app.quit(last); };
                std::make_shared<ChatDemoWalk>(delegate, chat)->start();
            };
            std::make_shared<ListingsDemoWalk>(delegate, listings)->start();
        };
        std::make_shared<DemoWalk>(delegate, demo)->start();
    }
    return app.exec();
}
