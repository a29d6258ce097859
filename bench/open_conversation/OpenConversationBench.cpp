// Opens the chat screen on a conversation of 10,000 stored messages and times what the agent waits
// for: from the screen's making, pushed as the chat list pushes it onto a navigation stack on
// view, to the end of the first frame the window paints with the last page (20 messages) laid
// out, the window's own event loop running as in the application (the page read on the screen's
// queue, the posted layouts and polishes, then the paint the window asks for). The limit is the
// least screen that shows the same, timed the same way: a plain Qt screen that reads the same 20
// newest rows from (a copy of) the store file with raw SQLite (the store's own page query) and
// shows their texts, each laid out once and all drawn by one widget, above an input line, in the
// same window. The two alternate, one open of each a run; the figure is the ratio of the medians.
// Under callgrind (valgrind --tool=callgrind --collect-atstart=no) each timed open is collected and
// dumped apart ("chat" and "plain"), so that instruction counts can stand beside the times.
//   bench_open_conversation [RUNS]
#include <SQLiteCpp/SQLiteCpp.h>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QLineEdit>
#include <QPainter>
#include <QTextLayout>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/chat/ChatServices.h"
#include "agent/chat/ChatViewController.h"
#include "bench/support/Report.h"
#include "bench/support/Timing.h"
#include "im/core/TLSDKInfoCenter.h"
#include "im/store/TLChatText.h"
#include "im/store/TLDBManager.h"
#include "im/store/TLTextMessageBody.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/Window.h"
#include "platform/dispatch/ProcessThreads.h"

// Without valgrind's headers the program only times.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

namespace ui = platform::ui;
using Clock = std::chrono::steady_clock;

namespace {
constexpr const char* kMe = "100231";
constexpr const char* kCustomer = "fcwtl13800000001";
constexpr int kStored = 10'000;
constexpr int kPage = 20;
constexpr double kGoal = 1.5;

// The store's page query, written out: the newest rows sent by or to the chatter.
constexpr const char* kRawPage =
    "SELECT * FROM ("
    "SELECT * FROM (SELECT id, timestamp, bodies FROM TLMessage WHERE account = ?1 AND "
    "\"from\" = ?2 AND timestamp < ?3 ORDER BY timestamp DESC, id DESC LIMIT ?4) "
    "UNION "
    "SELECT * FROM (SELECT id, timestamp, bodies FROM TLMessage WHERE account = ?1 AND "
    "\"to\" = ?2 AND timestamp < ?3 ORDER BY timestamp DESC, id DESC LIMIT ?4)"
    ") ORDER BY timestamp DESC, id DESC LIMIT ?4";

using bench::median;

// Paints the window when it asks to be painted and notes when the first frame for which `shows`
// holds has been painted: the end of what the agent waits for.
class FrameWatch : public QObject {
  public:
    explicit FrameWatch(QWidget* window) : window_(window) { window->installEventFilter(this); }
    // From now on, the first frame painted while `shows` holds ends the wait; frames painted
    // before it while `onView` holds show the screen without what is expected.
    void expect(std::function<bool()> shows, std::function<bool()> onView) {
        shows_ = std::move(shows);
        onView_ = std::move(onView);
        shown_.reset();
        framesBefore_ = 0;
    }
    const std::optional<Clock::time_point>& shown() const { return shown_; }
    // Frames painted since expect() with the screen on view before the one expected.
    int framesBefore() const { return framesBefore_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (watched != window_ || e->type() != QEvent::UpdateRequest) return false;
        window_->removeEventFilter(this);
        static_cast<QObject*>(window_)->event(e);  // lays out what is pending, paints, flushes
        window_->installEventFilter(this);
        if (!shown_ && shows_ && shows_()) {
            shown_ = Clock::now();
        } else if (!shown_ && onView_ && onView_()) {
            ++framesBefore_;
        }
        return true;
    }

  private:
    QWidget* window_;
    std::function<bool()> shows_, onView_;
    std::optional<Clock::time_point> shown_;
    int framesBefore_ = 0;
};

// Runs the event loop as the application does until `watch` has seen the frame it expects (ten
// seconds at most); answers the seconds from `start` to the end of that frame, or -1.
double untilShown(const FrameWatch& watch, Clock::time_point start) {
    const auto guard = Clock::now() + std::chrono::seconds(10);
    while (!watch.shown() && Clock::now() < guard)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    return watch.shown() ? std::chrono::duration<double>(*watch.shown() - start).count() : -1;
}

// Lets the event loop finish what the last open left (not timed).
void settle() {
    const auto end = Clock::now() + std::chrono::milliseconds(30);
    while (Clock::now() < end) {
        platform::dispatch::drainMainQueue();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

// The page's texts, each laid out once when the page is made (broken at words to the width) and
// drawn one under the other, above an input line.
class PlainPage : public QWidget {
  public:
    PlainPage(QWidget* window, const std::vector<QString>& texts) : QWidget(window) {
        setGeometry(window->rect());
        setAutoFillBackground(true);
        auto* input = new QLineEdit(this);
        const int inputHeight = input->sizeHint().height();
        input->setGeometry(0, height() - inputHeight, width(), inputHeight);
        double y = 0;
        for (const auto& text : texts) {
            auto& layout = *lines_.emplace_back(std::make_unique<QTextLayout>(text, font()));
            layout.setCacheEnabled(true);
            layout.beginLayout();
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                line.setLineWidth(width() - 2 * kMargin);
                line.setPosition({0, y});
                y += line.height();
            }
            layout.endLayout();
            y += kMargin;
        }
        // The newest text sits just above the input line.
        offset_ = height() - inputHeight - y;
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        for (const auto& layout : lines_) layout->draw(&painter, {kMargin, offset_});
    }

  private:
    static constexpr double kMargin = 8;
    std::vector<std::unique_ptr<QTextLayout>> lines_;
    double offset_ = 0;
};

// The limit: the page read raw and shown as plain labels over an input line; answers the labels.
std::unique_ptr<QWidget> plainScreen(SQLite::Database& db, QWidget* window, int* shown) {
    SQLite::Statement page(db, kRawPage);
    page.bind(1, kMe);
    page.bind(2, kCustomer);
    page.bind(3, int64_t{INT64_MAX});
    page.bind(4, kPage);
    std::vector<std::string> texts;
    while (page.executeStep()) {
        auto bodies = nlohmann::json::parse(page.getColumn(2).getString(), nullptr, false);
        std::string text;
        if (bodies.is_array())
            for (const auto& b : bodies) text += b.value("text", "");
        texts.push_back(std::move(text));
    }
    std::vector<QString> newestLast;
    for (auto it = texts.rbegin(); it != texts.rend(); ++it)
        newestLast.push_back(QString::fromStdString(*it));
    auto screen = std::make_unique<PlainPage>(window, newestLast);
    screen->show();
    *shown = int(texts.size());
    return screen;
}

}  // namespace

int main(int argc, char** argv) {
    // The worker pool and the I/O thread end with this, before main returns.
    platform::dispatch::ProcessThreads threads;
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 51;
    platform::foundation::ScopedTemporaryHome home;
    ui::Application app(argc, argv);
    auto& window = ui::Window::keyWindow();
    window.makeKeyAndVisible();
    platform::foundation::UserDefaults::standard().set("workerName", "bench");
    auto& info = TLSDKInfoCenter::sharedInstance().loginInfo();
    info.set("username", kMe);
    info.set("password", "x");
    info.set("token", "t");
    auto manager = ChatServices::chatManager();
    TLMessageList list;
    for (int i = 0; i < kStored; ++i) {
        auto m = TLMessage::initWithReceiver(
            kMe, {TLTextMessageBody::initWithChatObject(
                     TLChatText::initWithText("第" + std::to_string(i) + "条消息 hello"))});
        m->setFrom(kCustomer);
        m->setTimestamp(1'500'000'000'000 + int64_t(i) * (i % 10 == 0 ? 120'000 : 1'000));
        m->setIsRead(true);
        list.push_back(m);
    }
    TLDBManager::sharedInstance()->saveMessages(list, kMe);
    manager->conversationForChatter(kCustomer, false);
    // The plain screen reads a copy of the store, which the chat screen's own writes (marking
    // read) leave alone: a program that only reads keeps its page cache warm.
    const auto copy = home.path() / "plain.sqlite";
    SQLite::Database(TLDBManager::sharedInstance()->filePath().string(), SQLite::OPEN_READONLY)
        .exec("VACUUM INTO '" + copy.string() + "'");
    SQLite::Database raw(copy.string(), SQLite::OPEN_READONLY | SQLite::OPEN_NOMUTEX);
    QWidget* windowWidget = window.widget();

    FrameWatch watch(windowWidget);
    settle();

    std::vector<double> screen, plain;
    std::size_t shown = 0;
    int plainShown = 0;
    int emptyFirst = 0;                      // opens whose page came after a first frame without it
    for (int run = -2; run < runs; ++run) {  // two warm-up runs of each, not counted
        // The screen the chat is opened from (the chat list's place), on view: not timed.
        auto from = std::make_shared<ui::ViewController>();
        auto nav = std::make_shared<ui::NavigationController>(from);
        window.setRootViewController(nav);
        settle();
        CALLGRIND_ZERO_STATS;
        CALLGRIND_TOGGLE_COLLECT;
        auto start = Clock::now();
        auto chat = ChatViewController::create(kCustomer, false);
        // The page is in and laid out: its newest message's row is in sight.
        watch.expect(
            [&] {
                const auto& table = chat->tableView();
                return chat->isViewLoaded() && chat->view()->superview() != nullptr && table &&
                       chat->messageCount() >= std::size_t(kPage) &&
                       table->cellForRowAtIndexPath({0, table->numberOfRowsInSection(0) - 1});
            },
            [&] { return chat->isViewLoaded() && chat->view()->superview() != nullptr; });
        nav->pushViewController(chat, true);
        const double open = untilShown(watch, start);
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS_AT("chat");
        shown = chat->messageCount();
        if (run >= 0 && watch.framesBefore() > 0) ++emptyFirst;
        settle();
        window.setRootViewController(nullptr);
        nav.reset();
        chat.reset();
        settle();

        CALLGRIND_ZERO_STATS;
        CALLGRIND_TOGGLE_COLLECT;
        start = Clock::now();
        std::unique_ptr<QWidget> limit;
        watch.expect([&] { return limit && limit->isVisible(); }, [] { return true; });
        limit = plainScreen(raw, windowWidget, &plainShown);
        const double least = untilShown(watch, start);
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS_AT("plain");
        settle();
        limit.reset();
        settle();
        if (open < 0 || least < 0) {
            std::fprintf(stderr, "bench_open_conversation: a screen was never painted\n");
            return 1;
        }
        if (run >= 0) {
            screen.push_back(open);
            plain.push_back(least);
        }
    }
    if (plainShown != kPage || shown < std::size_t(kPage)) {
        std::fprintf(stderr, "bench_open_conversation: a page was not shown whole\n");
        return 1;
    }
    const double ratio = median(screen) / median(plain);
    bench::Report report("bench_open_conversation");
    report.line(
        "open a chat of 10,000 messages to its first frame with the last page / plain "
        "screen of that page",
        ratio, "<= 1.50", ratio <= kGoal,
        bench::fmt("%.2f ms against %.2f ms, medians of %d alternated runs; in %d of "
                   "them the window painted the chat without its page first",
                   median(screen) * 1e3, median(plain) * 1e3, runs, emptyFirst));
    return 0;
}
