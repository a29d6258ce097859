// Opens the chat screen on a conversation of 10,000 stored messages until its last page shows
// (laid out and painted), against the least screen that shows the same: a plain Qt screen that
// reads the same 20 newest rows from (a copy of) the store file with raw SQLite (the store's own page
// query) and shows their texts in plain labels above an input line, in the same window. The two
// alternate, one open of each a run; the figure is the ratio of the medians.
//   bench_open_conversation [RUNS]
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>
#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using bench::median;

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
    auto screen = std::make_unique<QWidget>(window);
    screen->setGeometry(window->rect());
    screen->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(screen.get());
    for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
        column->addWidget(new QLabel(QString::fromStdString(*it)));
    }
    column->addWidget(new QLineEdit);
    screen->show();
    column->activate();
    *shown = int(texts.size());
    return screen;
}

}  // namespace

int main(int argc, char** argv) {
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
    manager->saveMessages(list);
    manager->conversationForChatter(kCustomer, false);
    // The plain screen reads a copy of the store, which the chat screen's own writes (marking
    // read) leave alone: a program that only reads keeps its page cache warm.
    const auto copy = home.path() / "plain.sqlite";
    SQLite::Database(TLDBManager::sharedInstance()->filePath().string(), SQLite::OPEN_READONLY)
        .exec("VACUUM INTO '" + copy.string() + "'");
    SQLite::Database raw(copy.string(), SQLite::OPEN_READONLY | SQLite::OPEN_NOMUTEX);
    QWidget* windowWidget = window.widget();

    std::vector<double> screen, plain;
    std::size_t shown = 0;
    int plainShown = 0;
    for (int run = -2; run < runs; ++run) {  // two warm-up runs of each, not counted
        auto start = Clock::now();
        auto chat = ChatViewController::create(kCustomer, false);
        auto nav = std::make_shared<ui::NavigationController>(chat);
        window.setRootViewController(nav);
        platform::dispatch::runMainQueueUntil([&] { return chat->messageCount() >= kPage; });
        chat->tableView()->layoutIfNeeded();
        windowWidget->repaint();
        const double open = seconds(start);
        shown = chat->messageCount();
        window.setRootViewController(nullptr);
        nav.reset();
        chat.reset();
        platform::dispatch::drainMainQueue();

        start = Clock::now();
        auto limit = plainScreen(raw, windowWidget, &plainShown);
        windowWidget->repaint();
        const double least = seconds(start);
        limit.reset();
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
    report.line("open a chat of 10,000 messages to its last page / plain screen of that page",
                ratio, "<= 1.50", ratio <= kGoal,
                bench::fmt("%.2f ms against %.2f ms, medians of %d alternated runs",
                           median(screen) * 1e3, median(plain) * 1e3, runs));
    return 0;
}
