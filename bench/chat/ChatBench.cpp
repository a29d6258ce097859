// The chat manager through the devstack's Prosody, on the real clock, each figure against the
// simplest client doing the same work on the same network path (bench/support/RawXmppClient.h:
// one TLS socket, prebuilt stanzas, raw bytes):
//  1. texts sent until the server acknowledged each: asyncSendMessage to the delivered state,
//     against writing the same number of prebuilt chat stanzas and counting acknowledgements;
//  2. an offline batch (10,000 and 100,000 texts) from the login call until every message is
//     stored and reported, against a raw client that logs in, reads the same stanzas, answers
//     each (as every client must) and inserts the same rows into the same schema in one
//     transaction per batch window;
//  3. the memory the 100,000 received messages leave behind: the heap in use once they are
//     stored and reported, and the resident set then and once the client is idle again.
// While texts are sent the receiver is online (a raw client reading everything) and the raw
// sender keeps one session across its runs; Prosody's share of a core during each side's runs
// is read from /proc/<pid>/stat, so that the figure shows when the server is the bound.
// Runs alternate; the figure is the median ratio. Every process it starts is stopped at the end.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "bench/support/RawMessageStore.h"
#include "bench/support/RawXmppClient.h"
#include "bench/support/Report.h"
#include "bench/support/Timing.h"
#include "platform/foundation/Paths.h"
#include "tests/e2e/ChatStack.h"
#include "platform/dispatch/ProcessThreads.h"

namespace {

using namespace chate2e;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;
constexpr int kSends = 2000;
constexpr const char* kSender = "100231";
constexpr const char* kRawSender = "100233";
constexpr const char* kReceiver = "100232";
constexpr const char* kRawReceiver = "fcwtl13813800137";
constexpr const char* kCustomer = "fcwtl13813800174";
constexpr const char* kCustomerPassword = "hb-customer";

// Waits while running the main queue, where the chat manager reaches some of its delegates (an
// application's event loop would do the same).
bool waitUntil(const std::function<bool()>& done, std::chrono::seconds guard) {
    return platform::dispatch::runMainQueueUntil(done, guard);
}

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string jid(const std::string& user, const std::string& domain) {
    return std::string(kAppkey) + "_" + user + "@" + domain;
}

// The bytes the allocator has handed out and not had back, in KiB.
long heapInUseKiB() {
    return static_cast<long>(mallinfo2().uordblks / 1024);
}

long residentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Prosody's CPU time so far (user and system), in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stod(field);
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// A client logged in and online that reads and drops everything it is sent, on its own thread.
class OnlineReceiver {
  public:
    OnlineReceiver(uint16_t port, const std::string& domain, const std::string& ca,
                   const std::string& user, const std::string& password)
        : client_(port, domain, ca, user, password) {
        client_.sendPresence();
        client_.setReadTimeout(1);
        reader_ = std::thread([this] {
            while (!stop_) {
                client_.readMore();  // false on the timeout, when `stop_` is looked at again
                client_.buffer().clear();
            }
        });
    }
    ~OnlineReceiver() {
        stop_ = true;
        reader_.join();
    }

  private:
    bench::RawXmppClient client_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// Counts what the chat manager reports, keeping nothing.
class Counter : public TLChatManagerDelegate {
  public:
    void didReceiveMessage(const std::shared_ptr<TLMessage>&) override { bump(received); }
    void didFinishedReceiveOfflineMessages(const TLMessageList&) override { bump(batches); }
    bool waitFor(std::atomic<int>& what, int n, std::chrono::seconds guard) {
        return waitUntil([&] { return what.load() >= n; }, guard);
    }
    std::atomic<int> received{0}, batches{0};

  private:
    static void bump(std::atomic<int>& what) { ++what; }
};

struct Bench {
    ChatStack& stack;
    std::shared_ptr<TLChatManager> chat = TLChatManager::sharedInstance();
    platform::dispatch::Queue events = platform::dispatch::Queue::serial("bench.events");
    std::shared_ptr<Counter> counter = std::make_shared<Counter>();
    int run = 0;

    uint16_t port() const { return stack.prosody().port(); }
    std::string domain() const { return stack.prosody().domain(); }
    std::string ca() const { return stack.prosody().caFile(); }

    bool login(const std::string& user) {
        auto done = std::make_shared<std::atomic<int>>(0);
        chat->asyncLoginWithUsername(
            user, kAgentPassword,
            [done](const std::optional<Json>&, const TLErrorPtr& e) { *done = e ? 2 : 1; }, events);
        waitUntil([&] { return *done != 0; }, std::chrono::seconds(200));
        return *done == 1;
    }
    void logoff() {
        auto done = std::make_shared<std::atomic<bool>>(false);
        chat->asyncLogoffWithCompletion(
            [done](const std::optional<Json>&, const TLErrorPtr&) { *done = true; }, events);
        waitUntil([&] { return done->load(); }, std::chrono::seconds(60));
    }

    // 1. The chat manager: from the first asyncSendMessage to the last delivered completion.
    double chatSends() {
        std::atomic<int> done{0}, failed{0};
        auto start = Clock::now();
        for (int i = 0; i < kSends; ++i) {
            chat->asyncSendMessage(
                textMessage(kCustomer, "text " + std::to_string(i)), nullptr, nullptr, std::nullopt,
                [&](const std::shared_ptr<TLMessage>&, const TLErrorPtr& e) {
                    if (e) ++failed;
                    ++done;
                },
                events);
        }
        waitUntil([&] { return done.load() == kSends; }, std::chrono::seconds(600));
        const double s = since(start);
        if (failed) std::fprintf(stderr, "%d sends failed\n", failed.load());
        return s;
    }
    // The raw client: the same texts as prebuilt stanzas, until every acknowledgement is in. Its
    // session is made once and kept, as the chat manager's is.
    std::unique_ptr<bench::RawXmppClient> rawSender;
    double rawSends() {
        if (!rawSender)
            rawSender = std::make_unique<bench::RawXmppClient>(
                port(), domain(), ca(), std::string(kAppkey) + "_" + kRawSender, kAgentPassword);
        auto& raw = *rawSender;
        auto stanzas = bench::rawChatStanzas(
            jid(kCustomer, domain()), "raw" + std::to_string(++run) + "-", kSends, kRawSender);
        auto start = Clock::now();
        raw.write(stanzas);
        raw.readCount("urn:xmpp:receipts", kSends);
        return since(start);
    }

    // Fills `user`'s offline store with `count` texts (not timed).
    void fillOffline(const std::string& user, int count) {
        bench::RawXmppClient raw(port(), domain(), ca(), std::string(kAppkey) + "_" + kCustomer,
                                 kCustomerPassword);
        const auto prefix = "off" + std::to_string(++run) + "-";
        for (int sent = 0; sent < count; sent += 1000) {
            const int n = std::min(1000, count - sent);
            raw.write(bench::rawChatStanzas(jid(user, domain()),
                                            prefix + std::to_string(sent) + "-", n, kCustomer));
            raw.readCount("urn:xmpp:receipts", n);
        }
    }

    // 2. The chat manager: from the login call to the last message stored and reported.
    // `growth` gets the growth of the heap in use at the batch's report, and of the resident set
    // at the report and once the client is idle again (it still frees memory for some seconds
    // after the report).
    struct Growth {
        long heapAtReport = 0, atReport = 0, idle = 0;
    };
    double chatOffline(int count, Growth* growth) {
        fillOffline(kReceiver, count);
        counter->received = 0;
        counter->batches = 0;
        malloc_trim(0);
        const long before = residentKiB();
        const long heapBefore = heapInUseKiB();
        auto start = Clock::now();
        if (!login(kReceiver)) throw std::runtime_error("login failed");
        if (!counter->waitFor(counter->received, count, std::chrono::seconds(900)))
            throw std::runtime_error("offline messages missing");
        const double s = since(start);
        // Memory once everything is stored and the batch reported.
        counter->waitFor(counter->batches, 1, std::chrono::seconds(30));
        events.sync([] {});
        platform::dispatch::drainMainQueue();
        malloc_trim(0);
        const long atReport = residentKiB() - before;
        const long heapAtReport = heapInUseKiB() - heapBefore;
        // Idle: the resident set fell by less than 1 MB in each of three seconds (a minute at most).
        long settled = atReport;
        for (int still = 0, waited = 0; still < 3 && waited < 60; ++waited) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            malloc_trim(0);
            const long now = residentKiB() - before;
            still = settled - now < 1024 ? still + 1 : 0;
            settled = now;
        }
        if (growth) *growth = {heapAtReport, atReport, settled};
        logoff();
        return s;
    }
    // The raw client: logs in, reads the same stanzas, answers each and inserts the same rows.
    double rawOffline(int count, const fs::path& file) {
        fillOffline(kRawReceiver, count);
        auto db = bench::openRawStore(file);
        auto start = Clock::now();
        bench::RawXmppClient raw(port(), domain(), ca(), std::string(kAppkey) + "_" + kRawReceiver,
                                 kCustomerPassword);
        raw.sendPresence();
        bench::RawOfflineInserter inserter(*db, kRawReceiver, bench::kRawReceiveWindow);
        int got = 0;
        // Each answer goes once its row is committed.
        std::string answers, committed;
        while (got < count) {
            if (!raw.readMore()) throw std::runtime_error("stream ended");
            auto& in = raw.buffer();
            size_t from = 0;
            for (size_t end; (end = in.find("</message>", from)) != std::string::npos;) {
                std::string_view stanza(in.data() + from, end + 10 - from);
                from = end + 10;
                auto row = bench::rawOfflineRow(stanza);
                if (!row) continue;
                answers += "<message to='" + row->fromJid +
                           "'><received xmlns='urn:xmpp:receipts' id='" + row->id + "'/></message>";
                if (inserter.add(*row)) committed += std::exchange(answers, std::string());
                ++got;
            }
            in.erase(0, from);
            if (!committed.empty()) {
                raw.write(committed);
                committed.clear();
            }
        }
        inserter.finish();
        if (!answers.empty()) raw.write(answers);
        return since(start);
    }
};

using bench::median;

}  // namespace

int main(int argc, char** argv) {
    // The worker pool and the I/O thread end with this, before main returns.
    platform::dispatch::ProcessThreads threads;
    // "send" or "offline": only that part; after "offline", a batch size runs that size only.
    const std::string only = argc > 1 ? argv[1] : "";
    const int onlyCount = argc > 2 ? std::atoi(argv[2]) : 0;
    int status = 0;
    {
        platform::foundation::ScopedTemporaryHome home;
        ChatStack stack(home.path() / "stack");
        if (!stack.start(E2E_SEED_FILE)) {
            std::fprintf(stderr, "the devstack did not start (is prosody installed?)\n");
            return 1;
        }
        Bench b{stack};
        b.chat->addDelegate(b.counter, b.events);
        bench::Report report("bench_chat");
        try {
            // 1. Sending, alternating the two sides, the receiver online.
            if (only != "offline" && !b.login(kSender)) throw std::runtime_error("login failed");
            std::vector<double> ratios, chatTimes, rawTimes, chatLoad, rawLoad;
            std::optional<OnlineReceiver> receiver;
            if (only != "offline")
                receiver.emplace(b.port(), b.domain(), b.ca(), std::string(kAppkey) + "_" + kCustomer,
                                 kCustomerPassword);
            const pid_t server = stack.prosody().pid();
            for (int r = 0; r < kRuns && only != "offline"; ++r) {
                double cpu = cpuSeconds(server);
                rawTimes.push_back(b.rawSends());
                rawLoad.push_back((cpuSeconds(server) - cpu) / rawTimes.back());
                cpu = cpuSeconds(server);
                chatTimes.push_back(b.chatSends());
                chatLoad.push_back((cpuSeconds(server) - cpu) / chatTimes.back());
                ratios.push_back(rawTimes.back() / chatTimes.back());
            }
            if (only != "offline") {
                b.logoff();
                b.rawSender.reset();
                receiver.reset();
                report.line("send " + std::to_string(kSends) +
                                " texts to acknowledged: chat manager / raw TLS client (rate)",
                            median(ratios), ">= 0.80", median(ratios) >= 0.8,
                            bench::fmt("chat %.0f/s, raw %.0f/s; receiver online", kSends / median(chatTimes),
                                       kSends / median(rawTimes)));
                report.line("Prosody's share of a core while the chat manager sends",
                            median(chatLoad), "-", true, "");
                report.line("Prosody's share of a core while the raw client sends", median(rawLoad),
                            "-", true, "");
            }

            // 2 and 3. Offline batches.
            const std::vector<int> counts =
                onlyCount ? std::vector<int>{onlyCount} : std::vector<int>{10'000, 100'000};
            for (int count : counts) {
                if (only == "send") break;
                const int runs = count > 10'000 ? 1 : kRuns;
                std::vector<double> ratio, chatT, rawT;
                Bench::Growth growth;
                for (int r = 0; r < runs; ++r) {
                    rawT.push_back(b.rawOffline(count, home.path() / "raw.sqlite"));
                    TLDBManager::resetSharedInstance();
                    fs::remove(platform::foundation::documentsDir() / "talvane.sqlite");
                    chatT.push_back(b.chatOffline(count, &growth));
                    ratio.push_back(chatT.back() / rawT.back());
                }
                report.line("offline batch of " + std::to_string(count) +
                                ": login to stored and reported, chat manager / raw client",
                            median(ratio), "<= 1.50", median(ratio) <= 1.5,
                            bench::fmt("chat %.2f s (%.1f us/msg), raw %.2f s", median(chatT),
                                       1e6 * median(chatT) / count, median(rawT)));
                if (count == 100'000) {
                    const double held = growth.heapAtReport / 1024.0,
                                 atReport = growth.atReport / 1024.0, left = growth.idle / 1024.0;
                    report.line("resident memory left by 100,000 received messages, client idle (MB)",
                                left, "<= 20", left <= 20.0, "");
                    // What the code holds once the batch is stored and reported, from the
                    // allocator's own count; the resident set then also has the free memory
                    // the allocator keeps in its worker threads' arenas (bench/chat/README.md).
                    report.line("heap in use at the batch's report (MB)", held, "<= 20",
                                held <= 20.0, "");
                    report.line("resident memory at the batch's report (MB)", atReport, "-", true,
                                "");
                }
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench_chat: %s\n", e.what());
            status = 1;
        }
        b.chat->removeDelegate(b.counter.get());
        if (b.chat->isLoggedIn()) b.logoff();
        stack.stop();
    }
    return status;
}
