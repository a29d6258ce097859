// An agent's day with the whole application against the devstack, driven by the keys, clicks and
// wheel turns a person gives: log in with Return, work in a window of a laptop's size, page the
// house and customer lists to their ends with the wheel (and the houses again with the scroll
// bar), grab a lead, chat with its customer (a text sent with Return, a picture from the "+"
// panel, the picture opened and closed with Done and with Escape, the history paged back by its
// scroll bar), and log out back to the login screen. Screenshots of each step go to UI_SNAPSHOT_DIR when set.
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <cstdlib>
#include <functional>
#include <optional>
#include <typeinfo>

#include "agent/app/AppWiring.h"
#include "agent/app/e2e/ChatListClicks.h"
#include "agent/app/e2e/EarlierMessages.h"
#include "agent/chat/ChatViewController.h"
#include "agent/chat/DXChatBarMoreView.h"
#include "agent/chat/MessageReadManager.h"
#include "agent/chat/TLChatViewCell.h"
#include "agent/listings/CustomerViewController.h"
#include "agent/listings/DetailPage.h"
#include "agent/listings/HousViewController.h"
#include "agent/listings/RobCustomerViewController.h"
#include "agent/shell/BBLoginViewController.h"
#include "agent/shell/HomePageViewController.h"
#include "agent/shell/SettingViewController.h"
#include "agent/shell/e2e/AppDevstackTest.h"
#include "im/store/TLImageMessageBody.h"
#include "im/store/TLTextMessageBody.h"
#include "platform/ui/ImagePicker.h"
#include "platform/ui/Interaction.h"
#include "platform/ui/Label.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/PhotoBrowser.h"
#include "platform/ui/TabBarController.h"

namespace appe2e {
namespace {

namespace ui = platform::ui;

// The seed's agent with two pages of every house kind and of customers.
constexpr const char* kWorker = "100231";
constexpr const char* kLead = "5012";
constexpr const char* kLeadCustomer = "fcwtl13813800396";
constexpr int kEarlierMessages = 30;

class AppWorkdayTest : public AppDevstackTest {
  protected:
    void TearDown() override {
        ::unsetenv(ui::ImagePicker::kFixedFileVariable);
        AppDevstackTest::TearDown();
    }
    void shoot(const std::string& name) {
        const char* keep = std::getenv("UI_SNAPSHOT_DIR");
        auto dir = keep ? fs::path(keep) : home_.path() / "shots";
        EXPECT_TRUE(ui::saveSnapshot(ui::Window::keyWindow(), dir / ("workday-" + name + ".png")));
    }
    // A click at the centre of `view` where the window shows it: whatever is on top there takes
    // it, as for a person; nothing may cover the view (a loading indicator goes first, as a
    // person waits for it).
    void click(ui::View& view) {
        const ui::Point at = view.convertPoint(view.bounds().center(), nullptr);
        EXPECT_TRUE(runUntil([&] { return ui::reachableAtCenter(view); }))
            << typeid(view).name() << " covered or off the window at " << at.x << "," << at.y
            << " in " << sizeName();
        ui::simulateTap(view);
    }
    // The window left at `size` as a person leaves it by dragging its edge; maximised without one.
    static void resizeTo(std::optional<QSize> size) {
        if (size) {
            window()->showNormal();
            window()->resize(*size);
        } else {
            window()->showMaximized();
        }
        QCoreApplication::processEvents();
    }
    static std::string sizeName() {
        return std::to_string(window()->width()) + "x" + std::to_string(window()->height());
    }
    // What the window shows now: no control covers another, and a click at the centre of each
    // of `entries` lands on it.
    static void audit(const std::string& where, const std::vector<ui::View*>& entries) {
        for (auto [a, b] : ui::overlappingControls(ui::Window::keyWindow())) {
            ADD_FAILURE() << where << " at " << sizeName() << ": a control at " << a->frame().x()
                          << "," << a->frame().y() << " covers one at " << b->frame().x() << ","
                          << b->frame().y();
        }
        for (ui::View* e : entries) {
            EXPECT_TRUE(ui::reachableAtCenter(*e))
                << where << " at " << sizeName() << ": an entry at " << e->frame().x() << ","
                << e->frame().y() << " takes no click at its centre";
        }
    }
    // The screen at each size a person gives the window: down to the smallest, up, maximised,
    // and back to the laptop's; each one audited (and kept as a picture with UI_SNAPSHOT_DIR).
    void atEverySize(const std::string& where,
                     const std::function<std::vector<ui::View*>()>& entries) {
        for (auto size : std::vector<std::optional<QSize>>{QSize(320, 400), QSize(900, 600),
                                                           std::nullopt, kLaptop}) {
            resizeTo(size);
            if (!size && !window()->isMaximized()) ADD_FAILURE() << "the window did not maximise";
            audit(where, entries());
            if (std::getenv("UI_SNAPSHOT_DIR")) shoot(where + "-" + (size ? sizeName() : "max"));
        }
    }
    // The window as a 1366 x 768 laptop leaves it at the application's scale of 1.5 (a
    // 28-pixel panel, a 30-pixel title bar).
    static constexpr QSize kLaptop{320, int((768 - 28 - 30) / 1.5)};
    // Turns the wheel over `table` a notch at a time until `loaded` holds. Where the list does
    // not move (at its end, or under the loading indicator while the next page is asked for) the
    // page has a moment to arrive, of the dispatch clock too (a footer asks after a pause).
    // With the scroll bar instead, its handle is taken to the bottom of the bar and let go.
    enum class Reach { Wheel, ScrollBar };
    bool pageUntil(ui::TableView& table, const std::function<bool()>& loaded,
                   Reach how = Reach::Wheel) {
        // Ends when the page is in: a step that left the table still looks a moment longer.
        for (;;) {
            const double before = table.contentOffset().y;
            if (how == Reach::Wheel) {
                ui::simulateWheel(table, 1);
            } else if (!ui::simulateScrollBarDrag(table, table.frame().height())) {
                ADD_FAILURE() << "no scroll bar";
                return false;
            }
            const bool still = table.contentOffset().y == before;
            if (still) clock_->advance(std::chrono::seconds(1));
            const auto pumped = [&] {
                QCoreApplication::processEvents();
                return loaded();
            };
            if (platform::dispatch::runMainQueueUntil(pumped, std::chrono::milliseconds(still ? 500 : 0)))
                return true;
        }
    }
    // Runs as runUntil does while the dispatch clock moves on a little at each look, up to
    // `most` in all: the messaging client leaves the server a moment of that clock after it is
    // asked to log off. Far short of the log-off's own time limit, so load cannot make it one.
    bool runUntilMoving(const std::function<bool()>& pred,
                        platform::dispatch::Duration most = std::chrono::seconds(2)) {
        platform::dispatch::Duration moved{};
        return runUntil([&] {
            if (moved < most) {
                clock_->advance(std::chrono::milliseconds(10));
                moved += std::chrono::milliseconds(10);
            }
            return pred();
        });
    }
    static void escape() { QTest::keyClick(window(), Qt::Key_Escape); }
    template <class T>
    static T* top(ui::NavigationController* nav) {
        return dynamic_cast<T*>(nav->topViewController());
    }
};

TEST_F(AppWorkdayTest, AWorkdayByKeysClicksAndTheWheel) {
    installApplication(std::make_shared<RealMessagingClient>());
    app_ = std::make_shared<AppDelegate>();
    ASSERT_TRUE(app_->didFinishLaunchingWithOptions(nlohmann::ordered_json::object()));
    auto login = std::dynamic_pointer_cast<BBLoginViewController>(
        ui::Window::keyWindow().rootViewController());
    ASSERT_TRUE(login);

    // Log in with the keys: the work number (where the keyboard already is), Tab, the password,
    // Return.
    atEverySize("login", [&] {
        return std::vector<ui::View*>{login->userNameField().get(), login->passWordField().get(),
                                      login->loginBtn().get()};
    });
    QLineEdit* user = login->userNameField()->lineEdit();
    QLineEdit* pass = login->passWordField()->lineEdit();
    EXPECT_EQ(user->window()->focusWidget(), user);
    QTest::keyClicks(user, kWorker);
    QTest::keyClick(user, Qt::Key_Tab);
    QTest::keyClicks(pass, "123456");
    shoot("01-login");
    QTest::keyClick(pass, Qt::Key_Return);
    ASSERT_TRUE(runUntil([&] { return app_->tabBarController() != nullptr; }));
    ASSERT_TRUE(runUntil([] { return agent::talvane::isLoggedIn(); }));
    // The lead's customer wrote before: more than a page of history, read, two days ago.
    storeEarlierMessages(kLeadCustomer, kWorker, kEarlierMessages);

    // The home page at every size: the tab bar at the bottom edge, the start button whole above
    // it, and every entry, the help and the tabs take clicks.
    auto tabs = app_->tabBarController();
    auto home = app_->firstViewController();
    ui::Button& start = *home->startButton();
    auto homeEntries = [&] {
        std::vector<ui::View*> entries{home->helpButton().get(), &start};
        for (int tag : {HomePageViewController::kHouseTag, HomePageViewController::kCustomerTag,
                        HomePageViewController::kDataTag})
            entries.push_back(home->entryButton(tag));
        for (const auto& item : tabs->tabBar().items()) entries.push_back(item.get());
        return entries;
    };
    atEverySize("home", homeEntries);
    // Once more down, up and back: the same.
    for (QSize size : {QSize(480, 720), QSize(900, 600), QSize(480, 720), kLaptop}) {
        resizeTo(size);
        audit("home again", homeEntries());
    }
    EXPECT_EQ(tabs->tabBar().frame().maxY(), window()->height());
    EXPECT_LE(start.convertPoint({0, start.bounds().height()}, &ui::Window::keyWindow()).y,
              tabs->tabBar().frame().minY());
    shoot("02-home-laptop");

    // My houses: every kind's list paged to its end with the wheel; Escape goes back.
    auto* nav = home->navigationController();
    ASSERT_TRUE(nav);
    click(*home->entryButton(HomePageViewController::kHouseTag));
    auto* houses = top<HousViewController>(nav);
    ASSERT_TRUE(houses);
    for (int kind = 0; kind < 3; ++kind) {
        click(*houses->tabHeader()->button(size_t(kind)));
        ASSERT_TRUE(runUntil([&] { return !houses->tab(kind).list.empty(); })) << kind;
        ASSERT_EQ(houses->tab(kind).totalPage, 2) << kind;
        EXPECT_TRUE(pageUntil(*houses->table(kind), [&] { return houses->tab(kind).currPage == 2; }))
            << kind;
        EXPECT_GT(houses->tab(kind).list.size(), 10u) << kind;
    }
    shoot("03-houses-page-2");
    atEverySize("houses", [&] {
        std::vector<ui::View*> entries;
        for (std::size_t k = 0; k < 3; ++k) entries.push_back(houses->tabHeader()->button(k));
        return entries;
    });
    // A house's sheet at every size; Escape closes it and stays on the list; opened again, its
    // detail button, and Escape back to the list and then home.
    auto& newBuilds = *houses->table(2);
    newBuilds.setContentOffset({0, 0});
    clickRow(newBuilds, {0, 0});
    ASSERT_TRUE(houses->isSheetOpen());
    std::vector<ui::Button*> sheetButtons;
    for (const auto& v : houses->sheet()->subviews())
        if (auto* b = dynamic_cast<ui::Button*>(v.get())) sheetButtons.push_back(b);
    ASSERT_EQ(sheetButtons.size(), 5u);
    atEverySize("house-sheet",
                [&] { return std::vector<ui::View*>(sheetButtons.begin(), sheetButtons.end()); });
    escape();
    EXPECT_FALSE(houses->isSheetOpen());
    EXPECT_EQ(nav->topViewController(), houses);
    clickRow(newBuilds, {0, 0});
    ASSERT_TRUE(houses->isSheetOpen());
    click(*sheetButtons[3]);
    ASSERT_NE(nav->topViewController(), houses);
    clock_->advance(std::chrono::seconds(1));  // the sheet slides away
    auto* detail = dynamic_cast<DetailPageViewController*>(nav->topViewController());
    ASSERT_TRUE(detail);
    ASSERT_TRUE(runUntil([&] { return detail->isLaidOut(); }));
    shoot("04-house-detail");
    atEverySize("house-detail", [&] { return std::vector<ui::View*>{detail->backBtn().get()}; });
    escape();
    EXPECT_EQ(nav->topViewController(), houses);
    escape();
    EXPECT_EQ(nav->topViewController(), home.get());

    // My customers, paged the same way.
    click(*home->entryButton(HomePageViewController::kCustomerTag));
    auto* customers = top<CustomerViewController>(nav);
    ASSERT_TRUE(customers);
    ASSERT_TRUE(runUntil([&] { return !customers->dataSource().empty(); }));
    EXPECT_TRUE(pageUntil(*customers->customTableView(),
                          [&] { return customers->dataSource().size() > 10; }));
    shoot("05-customers-page-2");
    atEverySize("customers", [&] {
        auto cell = std::dynamic_pointer_cast<CustomTableViewCell>(
            customers->customTableView()->cellForRowAtIndexPath({0, 0}));
        customers->customTableView()->setContentOffset({0, 0});
        std::vector<ui::View*> entries;
        if (cell) entries.push_back(cell->message.get());
        return entries;
    });
    escape();
    EXPECT_EQ(nav->topViewController(), home.get());

    // My houses once more, each kind paged this time by dragging its scroll bar to the bottom.
    click(*home->entryButton(HomePageViewController::kHouseTag));
    houses = top<HousViewController>(nav);
    ASSERT_TRUE(houses);
    for (int kind = 0; kind < 3; ++kind) {
        click(*houses->tabHeader()->button(size_t(kind)));
        ASSERT_TRUE(runUntil([&] { return !houses->tab(kind).list.empty(); })) << kind;
        EXPECT_TRUE(houses->table(kind)->verticalScrollBar()->isVisible()) << kind;
        EXPECT_TRUE(pageUntil(
            *houses->table(kind), [&] { return houses->tab(kind).currPage == 2; },
            Reach::ScrollBar))
            << kind;
    }
    shoot("05b-houses-by-scroll-bar");
    escape();
    EXPECT_EQ(nav->topViewController(), home.get());

    // A lead pushed by the system account, grabbed with a click: its chat opens.
    ASSERT_EQ(runDevPeer(peerArgs({"lead", "--to", kWorker, "--lead", kLead}),
                         home_.path() / "lead.log"),
              0);
    click(*home->startButton());
    auto* leads = top<RobCustomerViewController>(nav);
    ASSERT_TRUE(leads);
    ASSERT_TRUE(runUntil([&] {
        leads->view();
        return !leads->dataSource().empty();
    }));
    shoot("06-leads");
    auto leadCell = [&] {
        return std::dynamic_pointer_cast<RobTableViewCell>(
            leads->tableView()->cellForRowAtIndexPath({0, 0}));
    };
    atEverySize("leads", [&] {
        auto cell = leadCell();
        return cell ? std::vector<ui::View*>{cell->robButton.get()} : std::vector<ui::View*>{};
    });
    auto lead = leadCell();
    ASSERT_TRUE(lead);
    click(*lead->robButton);
    ASSERT_TRUE(runUntil([&] { return top<ChatViewController>(nav) != nullptr; }));
    auto* chat = top<ChatViewController>(nav);
    EXPECT_EQ(chat->chatter(), kLeadCustomer);
    // The "抢客成功" hint has its time on the dispatch clock, and goes.
    clock_->advance(std::chrono::seconds(3));

    // A text sent with Return, typed where the keyboard is when the chat opens.
    auto& bar = *chat->chatToolBar();
    QTextEdit* edit = bar.inputTextView()->textEdit();
    {
        QWidget* focus = edit->window()->focusWidget();
        EXPECT_TRUE(focus == edit || edit->isAncestorOf(focus));
    }
    atEverySize("chat", [&] {
        return std::vector<ui::View*>{bar.moreButton().get(), bar.inputTextView().get()};
    });
    {
        // Chinese comes through the input method, as a committed string.
        QInputMethodEvent typed;
        typed.setCommitString(QStringLiteral("明天下午看房可以吗"));
        QCoreApplication::sendEvent(edit, &typed);
    }
    QTest::keyClick(edit, Qt::Key_Return);
    // The newest message of the chat from the agent (or from the customer) whose last body
    // passes `isBody`.
    auto find = [&](bool fromCustomer, auto isBody) {
        std::shared_ptr<TLMessage> found;
        for (const auto& row : chat->dataSource()) {
            auto* model = std::get_if<MessageModelPtr>(&row);
            if (!model || !*model || !(*model)->message) continue;
            const auto& m = (*model)->message;
            if ((m->from() == kLeadCustomer) == fromCustomer && !m->messageBodies().empty() &&
                isBody(m->messageBodies().back()))
                found = m;
        }
        return found;
    };
    auto text = [&] {
        return find(false, [](const auto& body) {
            auto t = std::dynamic_pointer_cast<TLTextMessageBody>(body);
            return t && t->text() == "明天下午看房可以吗";
        });
    };
    auto image = [&](bool fromCustomer) {
        return find(fromCustomer, [](const auto& body) {
            return std::dynamic_pointer_cast<TLImageMessageBody>(body) != nullptr;
        });
    };
    ASSERT_TRUE(runUntil([&] {
        auto m = text();
        return m && m->deliveryState() == TLMessageDeliveryStateDelivered;
    })) << "the text did not reach the server";
    EXPECT_EQ(bar.inputTextView()->text(), "");

    // A picture from the "+" panel's photo button.
    const fs::path picture = home_.path() / "flat.png";
    {
        QImage q(640, 480, QImage::Format_RGB32);
        q.fill(Qt::darkCyan);
        ASSERT_TRUE(q.save(QString::fromStdString(picture.string())));
    }
    ::setenv(ui::ImagePicker::kFixedFileVariable, picture.c_str(), 1);
    click(*bar.moreButton());
    auto* more = dynamic_cast<DXChatBarMoreView*>(bar.moreView().get());
    ASSERT_TRUE(more);
    shoot("07-chat-more-panel");
    // Each caption has the room its text needs, whole inside the panel, and the panel's bottom
    // edge is on the screen.
    int captions = 0;
    for (const auto& v : more->subviews()) {
        auto* caption = dynamic_cast<ui::Label*>(v.get());
        if (!caption) continue;
        ++captions;
        const ui::Rect at = caption->frame();
        const ui::Size needs = caption->sizeThatFits({});
        EXPECT_LE(needs.width, at.width()) << caption->text();
        EXPECT_LE(needs.height, at.height()) << caption->text();
        EXPECT_TRUE(at.minX() >= 0 && at.minY() >= 0 && at.maxX() <= more->bounds().width() &&
                    at.maxY() <= more->bounds().height())
            << caption->text();
    }
    EXPECT_EQ(captions, 4);
    atEverySize("chat-more-panel", [&] {
        return std::vector<ui::View*>{more->photoButton().get(), more->locationButton().get(),
                                      more->takePicButton().get(), more->videoButton().get()};
    });
    EXPECT_LE(more->convertPoint({0, more->bounds().height()}, &ui::Window::keyWindow()).y,
              window()->height());
    click(*more->photoButton());
    ASSERT_TRUE(runUntil([&] {
        auto m = image(false);
        return m && m->deliveryState() == TLMessageDeliveryStateDelivered;
    })) << "the picture did not reach the server";

    // The customer answers with a picture of their own; it shows in the chat.
    const fs::path answer = home_.path() / "answer.png";
    {
        QImage q(400, 300, QImage::Format_RGB32);
        q.fill(Qt::darkYellow);
        ASSERT_TRUE(q.save(QString::fromStdString(answer.string())));
    }
    ASSERT_EQ(runDevPeer(peerArgs({"customer", "--as", kLeadCustomer, "--to", kWorker,
                                   "--silent", "--picture", answer.string()}),
                         home_.path() / "customer.log"),
              0);
    // Clicked once its small copy shows, as a person would: a click before that fetches the small
    // copy instead of opening the picture.
    ASSERT_TRUE(runUntil([&] {
        auto m = image(true);
        auto body = m ? std::dynamic_pointer_cast<TLImageMessageBody>(m->messageBodies().back())
                      : nullptr;
        return body && body->thumbnailDownloadStatus() == TLAttachmentDownloadStatusSucceeded;
    })) << "the customer's picture did not arrive";
    shoot("08-chat-pictures");

    // The received picture opened with a click on its bubble, closed with Done, then with Escape.
    auto& reader = MessageReadManager::defaultManager();
    auto openPicture = [&] {
        std::shared_ptr<TLChatViewCell> cell;
        auto& table = *chat->tableView();
        for (int row = 0; row < table.numberOfRowsInSection(0) && !cell; ++row) {
            auto c = std::dynamic_pointer_cast<TLChatViewCell>(table.cellForRowAtIndexPath({0, row}));
            if (c && c->messageModel() && c->messageModel()->message == image(true)) cell = c;
        }
        ASSERT_TRUE(cell && cell->bubbleView());
        click(*cell->bubbleView());
        // Over the whole window, from the tab bar controller.
        ASSERT_TRUE(runUntil([&] { return tabs->presentedViewController() != nullptr; }));
        EXPECT_EQ(tabs->presentedViewController(), reader.photoNavigationController());
    };
    ASSERT_NO_FATAL_FAILURE(openPicture());
    // Shown once its picture has come and the browser has faded in.
    ASSERT_TRUE(runUntil([&] {
        auto shown = reader.photoBrowser()->currentPhoto();
        return shown && !shown->image().isNull();
    }));
    clock_->advance(std::chrono::seconds(1));
    shoot("09-picture");
    // A click on the picture shows the bars with Done.
    click(*reader.photoBrowser()->view());
    click(*reader.photoBrowser()->doneButton());
    EXPECT_EQ(tabs->presentedViewController(), nullptr);
    EXPECT_EQ(nav->topViewController(), chat);
    ASSERT_NO_FATAL_FAILURE(openPicture());
    escape();
    EXPECT_EQ(tabs->presentedViewController(), nullptr);
    EXPECT_EQ(nav->topViewController(), chat);

    // The history goes back a page when its scroll bar's handle is taken to the top and on up,
    // as when the list is pulled down past its top.
    {
        auto& history = *chat->tableView();
        const std::size_t shown = chat->messageCount();
        ASSERT_LT(shown, size_t(kEarlierMessages));
        ASSERT_TRUE(ui::simulateScrollBarDrag(history, -(history.frame().height() + 100)));
        EXPECT_TRUE(runUntil([&] { return chat->messageCount() > shown; }))
            << "the history did not go back a page";
        EXPECT_GE(history.contentOffset().y, -history.contentInset().top);
        shoot("09b-chat-history-by-scroll-bar");
    }

    // Back to the home page with Escape, then the settings tab, its end reached with the wheel,
    // and the log-out row clicked: the login screen comes back.
    escape();
    escape();
    EXPECT_EQ(nav->topViewController(), home.get());
    click(*tabs->tabBar().items()[2]);
    ASSERT_EQ(tabs->selectedIndex(), 2u);
    auto& settings = *app_->thirdViewController()->settingTableView();
    for (int i = 0; i < 50 && settings.contentOffset().y < settings.maximumContentOffset().y; ++i)
        ui::simulateWheel(settings, 1);
    shoot("10-settings");
    atEverySize("settings", [&] {
        std::vector<ui::View*> entries;
        for (const auto& item : tabs->tabBar().items()) entries.push_back(item.get());
        return entries;
    });
    for (int i = 0; i < 50 && settings.contentOffset().y < settings.maximumContentOffset().y; ++i)
        ui::simulateWheel(settings, 1);
    clickRow(settings, {3, 0});
    ASSERT_TRUE(runUntilMoving([] {
        return std::dynamic_pointer_cast<BBLoginViewController>(
                   ui::Window::keyWindow().rootViewController()) != nullptr;
    })) << "the log-out did not bring the login screen back";
    EXPECT_FALSE(agent::talvane::isLoggedIn());
    shoot("11-logged-out");
    // The new login screen waits in the work number.
    auto again = std::dynamic_pointer_cast<BBLoginViewController>(
        ui::Window::keyWindow().rootViewController());
    QLineEdit* number = again->userNameField()->lineEdit();
    EXPECT_EQ(number->window()->focusWidget(), number);
    window()->showNormal();
    window()->resize(320, 568);
}

}  // namespace
}  // namespace appe2e
