// What the window waits for while the servers or the desktop do not answer, with the whole
// application against the devstack, set up as its end-to-end tests set it up:
//   - closing the window during a room's entry that the server answers a minute late (the log-in's
//     entry of the agent's group, and the entry of a room the agent was just invited to) and
//     during a log-in's token request that the token service holds: the time from the close to
//     the application's end with nothing of the session left running (goal 0.5 s);
//   - closing the window during a picture's download from a server that never answers, and while
//     the desktop's notification service hangs on a request: the time from the close to the end
//     of what main ends (the application object, the process's threads) (goal 0.5 s);
//   - the tabs clicked every 20 ms while the desktop's notification service hangs and a customer
//     writes five messages: the longest a click came late with the main thread blocked, not
//     preempted (goal: one frame);
//   - a desktop notification asked for while the notification service hangs: the longest a
//     request took to return (goal: one frame).
// Each scenario runs TRIES times (5 by default), each in a process of its own, as one launch of
// the application; the figures are the longest of the tries. A scenario that did not end as it
// must (the close left work running, a click was not taken) fails the run.
//   bench_app_waits [TRIES]
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "agent/app/AppWiring.h"
#include "agent/shell/e2e/AppDevstackTest.h"
#include "bench/support/Report.h"
#include "bench/support/Timing.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoom.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoomTestSupport.h"
#include "im/chat/TLChatManager.h"
#include "im/groups/TLGroup.h"
#include "im/groups/TLGroupInternal.h"
#include "platform/dispatch/ProcessThreads.h"
#include "platform/services/DesktopNotifications.h"
#include "platform/services/DeviceAlerts.h"
#include "platform/ui/ImageLoader.h"
#include "platform/ui/TabBarController.h"
#include "tests/e2e/MucMember.h"
#include "tests/support/notifications/NotificationStandIn.h"
#include "tests/support/process/OwnProcess.h"

namespace {

using namespace appe2e;
using Clock = std::chrono::steady_clock;
constexpr const char* kFiguresVariable = "HB_BENCH_APP_WAITS_FIGURES";

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A try's figure, for the run that started the tries.
void note(const std::string& figure, double ms) {
    std::ofstream(std::getenv(kFiguresVariable), std::ios::app)
        << nlohmann::json{{"figure", figure}, {"ms", ms}}.dump() << "\n";
}

class AppWaits : public AppDevstackTest {
  protected:
    // The token service takes each request and answers it once the bench lets it.
    void adjustServer(devserver::Options& o) override {
        o.beforeTokenAnswer = [this] {
            std::unique_lock lock(tokenLock_);
            tokenAsked_ = true;
            tokenChanged_.notify_all();
            tokenChanged_.wait(lock, [this] { return !tokenHeld_; });
        };
    }
    void TearDown() override {
        {
            std::lock_guard lock(tokenLock_);
            tokenHeld_ = false;
        }
        tokenChanged_.notify_all();
        member_.reset();
        AppDevstackTest::TearDown();
        bus_.reset();
    }

    // Closes the window; the milliseconds until the application has ended and its process has
    // settled with no job waiting.
    void timeTheClose(const std::string& figure) {
        platform::ui::Application::shared()->setDelegate(app_);
        const auto start = Clock::now();
        ASSERT_TRUE(closeTheWindow()) << "the close did not end the application";
        ASSERT_TRUE(clock_->settle());
        const double ms = msSince(start);
        ASSERT_EQ(clock_->blockedWaiters(), 0) << "a job still waits for the servers";
        note(figure, ms);
    }

    // Another agent, on an ordinary client, makes a room; its address.
    std::string memberMakesARoom() {
        const std::string appKey = std::string(kAppKey) + "_";
        const std::string room =
            appKey + std::to_string(::getpid()) + "@" + prosody_->groupDomain();
        member_ = std::make_unique<chate2e::MucMember>(
            appKey + "100231@" + prosody_->domain(), "907382", prosody_->port(),
            prosody_->caFile(), home_.path() / "member.log");
        if (!member_->waitFor("ready")) return {};
        member_->send({{"op", "create"},
                       {"room", room},
                       {"nick", "100231"},
                       {"name", "看房"},
                       {"persistent", true}});
        return member_->waitFor("created", {{"room", room}}) ? room : std::string();
    }
    // The server answers this agent's entries into rooms a minute late.
    void entriesAnsweredLate() {
        const auto control = devstack_ / "prosody" / "test-control";
        fs::create_directories(control);
        std::ofstream(control / "join-delay") << kAppKey << "_" << kAgent << " 60\n";
    }
    // The application logged in, in the background, with the desktop's notification service
    // answering (a stand-in on a session bus of its own).
    notificationstest::NotificationStandIn& launchBesideTheNotificationService() {
        bus_ = std::make_unique<notificationstest::NotificationStandIn>();
        EXPECT_TRUE(bus_->start(home_.path() / "bus", /*click=*/false));
        launchLoggedIn();
        platform::ui::Application::shared()->setDelegate(app_);
        qtState(Qt::ApplicationInactive);
        return *bus_;
    }
    bool customerSays(const std::string& text) {
        return runDevPeer(peerArgs({"customer", "--as", kCustomer, "--to", kAgent, "--say", text}),
                          home_.path() / "customer.log") == 0;
    }

    std::mutex tokenLock_;
    std::condition_variable tokenChanged_;
    bool tokenHeld_ = false;
    bool tokenAsked_ = false;
    std::unique_ptr<chate2e::MucMember> member_;
    std::unique_ptr<notificationstest::NotificationStandIn> bus_;
};

TEST_F(AppWaits, CloseDuringARoomsEntry) {
    if (!chate2e::MucMember::available()) GTEST_SKIP() << "python3-slixmpp is not installed";
    // The member gives this agent a membership: the log-in enters the room, and the server
    // answers the entry a minute later.
    const std::string room = memberMakesARoom();
    ASSERT_FALSE(room.empty());
    member_->send({{"op", "affiliate"},
                   {"room", room},
                   {"jid", std::string(kAppKey) + "_" + kAgent + "@" + prosody_->domain()},
                   {"affiliation", "member"}});
    ASSERT_TRUE(member_->waitFor("affiliated", {{"room", room}}));
    entriesAnsweredLate();

    installApplicationScreens();
    ASSERT_NO_FATAL_FAILURE(launchLoggedIn());
    ASSERT_TRUE(runUntil([] {
        for (const auto& g : TLChatManager::sharedInstance()->groupList()) {
            if (g->internal()->waitsFor(TLGroupInternal::kJoinAction)) return true;
        }
        return false;
    })) << "no room's entry under way";
    timeTheClose("close during a room's entry");
}

TEST_F(AppWaits, CloseDuringAnInvitationsEntry) {
    if (!chate2e::MucMember::available()) GTEST_SKIP() << "python3-slixmpp is not installed";
    // The member invites this agent, which accepts by itself; the server answers the entry a
    // minute later.
    const std::string room = memberMakesARoom();
    ASSERT_FALSE(room.empty());
    installApplicationScreens();
    ASSERT_NO_FATAL_FAILURE(launchLoggedIn());
    ASSERT_TRUE(runUntil([] { return TLChatManager::sharedInstance()->hasFetchedGroupList(); }));
    entriesAnsweredLate();
    member_->send({{"op", "invite"},
                   {"room", room},
                   {"jid", std::string(kAppKey) + "_" + kAgent + "@" + prosody_->domain()},
                   {"reason", "来看房"}});
    ASSERT_TRUE(runUntil([&] {
        auto stream = XMPPManager::sharedInstance().xmppStream();
        auto entered = stream ? roomtesting::roomOn(*stream, room) : nullptr;
        return entered && (entered->state() & XMPPRoom::kJoining);
    })) << "the invitation's entry is not under way";
    timeTheClose("close during an invitation's room entry");
}

TEST_F(AppWaits, CloseDuringATokenRequest) {
    installApplicationScreens();
    tokenHeld_ = true;
    ASSERT_NO_FATAL_FAILURE(launch());
    {
        std::unique_lock lock(tokenLock_);
        ASSERT_TRUE(tokenChanged_.wait_for(lock, kGuard, [this] { return tokenAsked_; }));
    }
    timeTheClose("close during a token request");
}

// The application as main makes it: its object and the life of the process's threads are the
// scenario's own, so that a close is timed to the end of the process's own steps.
class AppWaitsToTheEnd : public AppWaits {
  protected:
    void SetUp() override {
        HB_RUN_IN_OWN_PROCESS();
        threads_ = std::make_unique<platform::dispatch::ProcessThreads>();
        application_ = std::make_unique<platform::ui::Application>(argc_, argv_);
        AppWaits::SetUp();
    }

    // Closes the window, then ends as main ends: the delegate, the application object (which
    // closes the notifications' bus connection), the process's threads (the pool, the chat's I/O
    // thread). The milliseconds from the close to their end.
    void timeTheEnd(const std::string& figure) {
        platform::ui::Application::shared()->setDelegate(app_);
        const auto start = Clock::now();
        ASSERT_TRUE(closeTheWindow()) << "the close did not end the application";
        ASSERT_TRUE(clock_->settle());
        ASSERT_EQ(clock_->blockedWaiters(), 0) << "a job still waits for the servers";
        app_.reset();
        application_.reset();
        threads_.reset();
        note(figure, msSince(start));
    }

    static inline int argc_ = 1;
    static inline char name_[] = "harbek";
    static inline char* argv_[] = {name_, nullptr};
    std::unique_ptr<platform::dispatch::ProcessThreads> threads_;
    std::unique_ptr<platform::ui::Application> application_;
};

// A picture (a map, a house's photo) loading from a server that takes the connection and never
// answers when the window closes: the download has ended with the application.
TEST_F(AppWaitsToTheEnd, CloseDuringAPictureDownload) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_TRUE(::bind(server, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                ::listen(server, 4) == 0 &&
                ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    ASSERT_NO_FATAL_FAILURE(launchLoggedIn());
    std::string error;
    platform::ui::ImageLoader::shared().loadImage(
        "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/map.png",
        [&](const platform::ui::Image&, const std::string& e, const std::string&) { error = e; });
    pollfd waiting{server, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, int(std::chrono::milliseconds(kGuard).count())), 1)
        << "the download did not reach the server";
    timeTheEnd("close during a picture download");
    platform::dispatch::drainMainQueue();
    EXPECT_EQ(error, "cancelled") << "the download outlived the application";
    ::close(server);
}

// The desktop's notification service hangs while the application asks it for a notification
// (a customer's second message) when the window closes.
TEST_F(AppWaitsToTheEnd, CloseWhileTheNotificationServiceHangs) {
    auto& bus = launchBesideTheNotificationService();
    if (HasFailure()) return;
    auto& desktop = platform::services::DesktopNotifications::shared();
    ASSERT_TRUE(customerSays("您好"));
    ASSERT_TRUE(runUntil([&] { return !bus.notifications().empty() && !desktop.isAsking(); }));
    bus.hang();
    ASSERT_TRUE(customerSays("还在吗"));
    ASSERT_TRUE(runUntil([&] { return desktop.isAsking(); })) << "the service was not asked";
    timeTheEnd("close while the notification service hangs");
    bus.resume();
}

TEST_F(AppWaits, ClicksWhileTheNotificationServiceHangs) {
    auto& bus = launchBesideTheNotificationService();
    if (HasFailure()) return;
    // The first notification shows while the service answers, then the service hangs.
    ASSERT_TRUE(customerSays("您好"));
    ASSERT_TRUE(runUntil([&] { return !bus.notifications().empty(); }));
    ASSERT_TRUE(runUntil([] { return !platform::services::DesktopNotifications::shared().isAsking(); }));
    auto& alerts = platform::services::DeviceAlerts::shared();
    alerts.resetForTesting();
    bus.hang();

    auto& tabs = *app_->tabBarController();
    constexpr auto kEvery = std::chrono::milliseconds(20);
    // How late each click came, by the clock and as the part of it the main thread spent off the
    // processors without wanting one (blocked), beyond the wait for the click itself; the time it
    // was preempted on a loaded machine is the difference.
    double latest = 0, blocked = 0;
    int clicks = 0, missed = 0;
    auto last = Clock::now();
    // Named, not a structured binding: the click's lambda captures them.
    double cpu = 0, queued = 0;
    std::tie(cpu, queued) = bench::threadTimes();
    QTimer clicker;
    clicker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&clicker, &QTimer::timeout, [&] {
        const double since = msSince(last);
        const auto [cpuNow, queuedNow] = bench::threadTimes();
        const double off = since - 1000 * ((cpuNow - cpu) + (queuedNow - queued));
        latest = std::max(latest, since - kEvery.count());
        blocked = std::max(blocked, off - kEvery.count());
        const auto index = std::size_t(++clicks % 2);
        QTest::mouseClick(tabs.tabBar().items()[index]->widget(), Qt::LeftButton);
        missed += tabs.selectedIndex() == index ? 0 : 1;
        last = Clock::now();
        std::tie(cpu, queued) = bench::threadTimes();
    });
    clicker.start(kEvery);
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(customerSays("第" + std::to_string(i) + "条"));
    ASSERT_TRUE(runUntil([&] {
        return alerts.count(platform::services::DeviceAlerts::Kind::LocalNotification) == 5;
    }));
    clicker.stop();
    bus.resume();
    ASSERT_EQ(missed, 0) << "a click was not taken";
    note("click while the notification service hangs", std::max(0.0, blocked));
    note("click late by the clock", latest);
}

// The desktop's notifications alone, against a stand-in service on a session bus of their own: the
// first request is answered, then the service hangs and seven more are asked for.
TEST(DesktopNotificationWaits, RequestsWhileTheServiceHangs) {
    HB_RUN_IN_OWN_PROCESS();
    if (!notificationstest::NotificationStandIn::available()) GTEST_SKIP() << "no D-Bus";
    platform::dispatch::setMainThread();
    const auto dir = std::filesystem::temp_directory_path() /
                     ("bench-notifications-" + std::to_string(::getpid()));
    notificationstest::NotificationStandIn bus;
    // Before anything in this process uses the session bus.
    ASSERT_TRUE(bus.start(dir, /*click=*/false));
    static int argc = 1;
    static char name[] = "bench_app_waits";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    auto& desktop = platform::services::DesktopNotifications::shared();
    const auto notify = [&](const std::string& body) {
        return desktop.notify("Harbek", "Harbek", body, "打开", [] {});
    };
    const auto first = notify("在时");
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil(
        [&] {
            QCoreApplication::processEvents();
            return desktop.isShowing(first);
        },
        kGuard))
        << "the service did not answer";
    bus.hang();
    double longest = 0;
    for (int i = 0; i < 7; ++i) {
        const auto start = Clock::now();
        notify("第" + std::to_string(i) + "条");
        longest = std::max(longest, msSince(start));
    }
    bus.resume();
    bus.stop();
    std::filesystem::remove_all(dir);
    note("notification request while the service hangs", longest);
}

// Runs the scenarios `tries` times, each in a process of its own, and reports their longest.
int report(int tries, const std::filesystem::path& figures) {
    std::map<std::string, std::vector<double>> ms;
    std::ifstream in(figures);
    for (std::string line; std::getline(in, line);) {
        const auto row = nlohmann::json::parse(line, nullptr, false);
        if (row.is_object()) ms[row.value("figure", "")].push_back(row.value("ms", 0.0));
    }
    struct Goal {
        const char* figure;
        const char* what;
        double limit;
        const char* goal;
    };
    const Goal goals[] = {
        {"close during a room's entry",
         "close to the application's end, nothing left running: during a room's entry (ms)", 500,
         "<= 500"},
        {"close during an invitation's room entry",
         "close to the application's end, nothing left running: during the entry of a room the "
         "agent was invited to (ms)",
         500, "<= 500"},
        {"close during a token request",
         "close to the application's end, nothing left running: during a token request (ms)", 500,
         "<= 500"},
        {"close during a picture download",
         "close to the end of the application and the process's threads: during a picture "
         "download the server never answers (ms)",
         500, "<= 500"},
        {"close while the notification service hangs",
         "close to the end of the application and the process's threads: while the "
         "notification service hangs on a request (ms)",
         500, "<= 500"},
        {"click while the notification service hangs",
         "longest a click came late while the notification service hangs, blocked (ms)", 16.7,
         "<= 16.7"},
        {"notification request while the service hangs",
         "longest a desktop notification request took while the service hangs (ms)", 16.7,
         "<= 16.7"},
    };
    bench::Report results("bench_app_waits");
    bool complete = true;
    for (const auto& g : goals) {
        const auto& v = ms[g.figure];
        if (v.size() != size_t(tries)) {
            std::fprintf(stderr, "bench_app_waits: %s: %zu of %d tries ended as they must\n",
                         g.figure, v.size(), tries);
            complete = false;
            continue;
        }
        const double longest = *std::max_element(v.begin(), v.end());
        std::string detail = bench::fmt("%d tries, median %.1f ms", tries, bench::median(v));
        if (const auto& late = ms["click late by the clock"];
            g.figure == std::string("click while the notification service hangs") && !late.empty())
            detail += bench::fmt("; late by the clock %.1f ms at most, preemption included",
                                 *std::max_element(late.begin(), late.end()));
        results.line(g.what, longest, g.goal, longest <= g.limit, detail);
    }
    return complete ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Without a display, the offscreen platform the test programs run on (cmake/Modules.cmake);
    // one named in the environment stays.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The worker pool and the I/O thread end with this, before main returns.
    platform::dispatch::ProcessThreads threads;
    // A try: one scenario in a process of its own, started by the run below.
    if (std::getenv(kFiguresVariable)) return RUN_ALL_TESTS();
    const int tries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const auto figures = std::filesystem::temp_directory_path() /
                         ("bench-app-waits-" + std::to_string(::getpid()) + ".jsonl");
    std::filesystem::remove(figures);
    setenv(kFiguresVariable, figures.c_str(), 1);
    GTEST_FLAG_SET(repeat, tries);
    GTEST_FLAG_SET(brief, true);
    // A try that fails shows in the report as a try missing.
    const int ran = RUN_ALL_TESTS();
    const int status = report(tries, figures) | ran;
    std::filesystem::remove(figures);
    return status;
}
