#pragma once
// Fixture of the listing screens' tests: the shell's screen fixture (fresh home and store, the
// virtual clock, the offscreen window, a stand-in messaging client) and the stand-in chat screen,
// with a devserver on free loopback ports, the settings pointed at it and an agent of the seed
// logged in.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <QImage>
#include <QPixmap>
#include <QWidget>

#include <chrono>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "agent/chat/Emoji.h"
#include "agent/listings/fakes/ChatStandInViewController.h"
#include "agent/shell/AgentServerRequest.h"
#include "agent/shell/AgentSettings.h"
#include "agent/shell/PParser.h"
#include "agent/shell/testsupport/ScreensTestSupport.h"
#include "devserver/Crypto.h"
#include "devserver/DevServer.h"
#include "platform/dispatch/NetworkChecks.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/net/HttpClient.h"
#include "platform/ui/Hud.h"
#include "platform/ui/Interaction.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/TableView.h"

namespace listingstest {

using Json = nlohmann::ordered_json;

// The chat's emoticon conversion, as the application installs it.
inline void installChatEmoticons() {
    ChatScreens::shared().convertToSystemEmoticons =
        &ConvertToCommonEmoticonsHelper::convertToSystemEmoticons;
    ChatScreens::shared().convertToCommonEmoticons =
        &ConvertToCommonEmoticonsHelper::convertToCommonEmoticons;
}

class ListingsTest : public ShellScreenTest {
  protected:
    void SetUp() override {
        ShellScreenTest::SetUp();
        platform::foundation::Bundle::main().setResourceRoot(LISTINGS_RESOURCES);
        installChatEmoticons();
        ChatStandInViewController::install();
        startServer();
    }
    void TearDown() override {
        for (auto& sub : std::vector(platform::ui::Window::keyWindow().subviews())) {
            if (std::dynamic_pointer_cast<platform::ui::Hud>(sub)) sub->removeFromSuperview();
        }
        // A screen left presented stays on the window over the next test's screens.
        if (nav) nav->dismissViewController(false);
        nav.reset();
        ShellScreenTest::TearDown();
        if (server_) server_->stop();
        server_.reset();
        AgentSettings::resetServicesFile();
    }

    // Rows per page of the devserver's lists; tests that page set it before SetUp's server.
    virtual int pageSize() const { return 10; }

    void startServer(int agentPort = 0) {
        devserver::Options o;
        o.dataDir = home_->path() / "devserver";
        o.seedFile = DEVSERVER_SEED_FILE;
        o.pageSize = pageSize();
        o.agentPort = agentPort;
        o.imagePort = imagePort_;
        server_ = std::make_unique<devserver::DevServer>(o);
        server_->start();
        imagePort_ = portOf(server_->imageBase());
        auto file = home_->path() / "services.json";
        std::ofstream(file) << server_->servicesDescription().dump();
        AgentSettings::setServicesFile(file);
    }
    // Stops the agent server and starts it again on the same ports with the same data.
    void stopServer() {
        agentPort_ = portOf(server_->agentBase());
        server_->stop();
        server_.reset();
    }
    void restartServer() { startServer(agentPort_); }

    // Logs `workerNo` into the agent server and writes the session as the login screen does.
    void loginAs(const std::string& workerNo, const std::string& password) {
        auto reply =
            post("/agent/v2/login",
                 {{"workerNo", workerNo}, {"password", devserver::md5Hex(password)}}, false);
        ASSERT_EQ(reply.value("success", 0), 1) << reply.dump();
        const Json& data = reply["data"];
        const Json& info = data["agentShop"]["agentInfo"];
        defaults().set("token", data.value("serverToken", ""));
        defaults().set("workerNo", workerNo);
        for (const char* key : {"workerId", "workerName", "headPic", "showPhone"}) {
            defaults().set(key, PParser::textValue(info.value(key, Json())));
        }
    }

    // A POST to the agent server as the logged-in agent (or without the cookie): the test's own,
    // on the main thread.
    Json post(const std::string& path, const AgentServerRequest::Fields& fields,
              bool withCookie = true) {
        platform::dispatch::netcheck::AllowedOnMain testsOwn;
        auto response = platform::net::HttpClient::perform(
            AgentServerRequest::formRequest(path, fields, withCookie));
        return Json::parse(response.body, nullptr, false);
    }

    // Shows `screen` as the root of a navigation controller in the window.
    template <class T>
    std::shared_ptr<T> show(std::shared_ptr<T> screen) {
        nav = std::make_shared<platform::ui::NavigationController>(screen);
        platform::ui::Window::keyWindow().setRootViewController(nav);
        screen->view();
        platform::ui::Window::keyWindow().layoutIfNeeded();
        return screen;
    }
    // Runs the main queue until `pred` holds, with no bound; answers true.
    static bool runUntil(const std::function<bool()>& pred) {
        return platform::dispatch::runMainQueueUntil(pred);
    }
    // Runs the main queue until every HTTP exchange started has delivered its reply: the point by
    // which a request the screen made, or a late reply it drops, has shown what it does.
    static void settleExchanges() {
        platform::dispatch::drainMainQueue();
        runUntil([] { return platform::net::HttpClient::unfinishedExchanges() == 0; });
        platform::dispatch::drainMainQueue();
    }
    // The text-only hints showing on the window, oldest first.
    static std::vector<std::string> hints() {
        std::vector<std::string> out;
        for (const auto& sub : platform::ui::Window::keyWindow().subviews()) {
            auto hud = std::dynamic_pointer_cast<platform::ui::Hud>(sub);
            if (hud && hud->isShowing() && hud->mode() == platform::ui::HudMode::Text) {
                out.push_back(hud->labelText());
            }
        }
        return out;
    }
    static bool hinted(const std::string& text) {
        auto h = hints();
        return std::find(h.begin(), h.end(), text) != h.end();
    }
    // Lets shown hints expire so the next one is alone.
    void clearHints() { clock_->advance(std::chrono::seconds(3)); }

    // The devserver's own record, read from its data folder.
    std::optional<std::string> serverValue(const std::string& sql, const std::string& bound) {
        SQLite::Database db((home_->path() / "devserver" / "devserver.sqlite").string(),
                            SQLite::OPEN_READONLY);
        SQLite::Statement q(db, sql);
        q.bind(1, bound);
        if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
        return q.getColumn(0).getString();
    }

    static int portOf(const std::string& base) {
        return std::stoi(base.substr(base.rfind(':') + 1));
    }

    std::shared_ptr<platform::ui::NavigationController> nav;
    std::unique_ptr<devserver::DevServer> server_;
    int agentPort_ = 0;
    int imagePort_ = 0;
};

// The row a person reading a list sees at its top edge, and how far that row's top stands above
// (negative) or below the edge: what must not move when more rows come in below.
struct TopRow {
    platform::ui::IndexPath row;
    double shift = 0;
    bool operator==(const TopRow&) const = default;
    friend std::ostream& operator<<(std::ostream& o, const TopRow& t) {
        return o << "row " << t.row.section << "." << t.row.row << " at " << t.shift;
    }
};
inline TopRow topRow(const platform::ui::TableView& table) {
    const double top = table.contentOffset().y;
    // The first row whose bottom is below the edge (section headers may stand between rows).
    for (double y = top; y < top + table.frame().height(); y += 1) {
        if (auto ip = table.indexPathForRowAtPoint({1, y})) {
            return {*ip, table.rectForRowAtIndexPath(*ip).y() - top};
        }
    }
    return {{-1, -1}, 0};
}

// Turns the wheel over `table` to its end and three notches on, then drags it up past the end
// from its middle: what a person does to see more of a list.
inline void pullPastTheEnd(platform::ui::TableView& table) {
    for (int i = 0; i < 100 && table.contentOffset().y < table.maximumContentOffset().y; ++i)
        platform::ui::simulateWheel(table, 1);
    platform::ui::simulateWheel(table, 3);
    const double x = table.frame().width() / 2;
    const double y = table.frame().height() / 2;
    platform::ui::simulateDrag(table, {x, y}, {x, y - 100});
}

// The colour a person sees near the top edge of row `ip` while holding the pointer on it there.
// The pointer is let go afterwards (a tap on the row).
inline platform::ui::Color pressedRowColor(platform::ui::TableView& table,
                                           platform::ui::IndexPath ip) {
    const auto row = table.rectForRowAtIndexPath(ip);
    const platform::ui::Point at{row.width() / 2, row.y() - table.contentOffset().y + 3};
    platform::ui::simulatePress(table, at);
    auto cell = table.cellForRowAtIndexPath(ip);
    const QColor seen = cell->widget()->grab().toImage().pixelColor(int(row.width() / 2), 3);
    platform::ui::simulateRelease(table, at);
    return platform::ui::Color::rgb(seen.red(), seen.green(), seen.blue());
}

// A text message from `from` to the logged-in account "me", with `ext`.
inline std::shared_ptr<TLMessage> textMessage(const std::string& from, const std::string& text,
                                              int64_t timestamp, const Json& ext = nullptr) {
    auto m = TLMessage::initWithReceiver(
        "me", {TLTextMessageBody::initWithChatObject(TLChatText::initWithText(text))});
    m->setFrom(from);
    m->setTimestamp(timestamp);
    m->setMessageId("m" + std::to_string(timestamp));
    if (!ext.is_null()) m->setExt(ext);
    return m;
}

}  // namespace listingstest
