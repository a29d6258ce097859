// The chat screen on the real chat manager (fake session): history paging, time rows, sending
// with the first-response report, offline sends and resending, remarks, the copy menu, links and
// the house card's detail screens.
#include "agent/chat/ChatViewController.h"

#include <QApplication>
#include <QCoreApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QTest>
#include <QTextEdit>
#include <QWidget>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "agent/chat/ChatScreensInstall.h"
#include "agent/chat/ChatTestSupport.h"
#include "agent/chat/LocationViewController.h"
#include "agent/chat/TLChatViewCell.h"
#include "agent/listings/HouseCard.h"
#include "agent/listings/HouseDetailViewController.h"
#include "agent/listings/MatchViewController.h"
#include "agent/shell/AgentSettings.h"
#include "agent/shell/DataBaseSimple.h"
#include "agent/shell/MessageListScreen.h"
#include "im/media/TLDeviceManager.h"
#include "im/store/FullDiskVfs.h"
#include "platform/dispatch/testing/StoreChecks.h"
#include "platform/dispatch/testing/QueueHeld.h"
#include "platform/media/AudioSession.h"
#include "platform/media/CallCenter.h"
#include "platform/media/FileAudioBackend.h"
#include "platform/media/VideoInfo.h"
#include "platform/media/testing/ClipWriter.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Button.h"
#include "platform/ui/Hud.h"
#include "platform/ui/Interaction.h"
#include "platform/ui/MenuController.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/Pasteboard.h"
#include "tests/support/http/TestHttpServer.h"

namespace chattest {
namespace {

namespace ui = platform::ui;
using namespace std::chrono_literals;

class ChatViewControllerTest : public ChatScreenTest {
  protected:
    // A voice message from the customer, downloaded and never played, as `id`.
    static std::shared_ptr<TLMessage> receivedVoice(const std::string& id) {
        auto voice = TLChatVoice::initWithData(
            std::vector<uint8_t>{'#', '!', 'A', 'M', 'R', '\n'}, "v.amr");
        auto body = TLVoiceMessageBody::initWithChatObject(voice);
        body->setAttachmentDownloadStatus(TLAttachmentDownloadStatusSucceeded);
        auto m = messageOf(body, kCustomer, kMe, 1'500'000'000'000);
        m->setMessageId(id);
        return m;
    }
    void SetUp() override {
        ChatScreenTest::SetUp();
        agent_.post("/agent/v2/firstResponse", [](const httplib::Request&, httplib::Response& r) {
            r.set_content(R"({"success":1})", "application/json");
        });
        agent_.post("/agent/v2/updateCustomerName", [this](const httplib::Request&,
                                                           httplib::Response& r) {
            r.set_content(remarkReply_, "application/json");
        });
        agent_.start();
        auto file = home_->path() / "services.json";
        std::ofstream(file) << Json{{"agentServer", agent_.baseUrl()}}.dump();
        AgentSettings::setServicesFile(file);
    }
    void TearDown() override {
        nav_.reset();
        screen_.reset();
        agent_.stop();
        AgentSettings::resetServicesFile();
        ChatScreenTest::TearDown();
    }
    // The screen for the customer, shown in a navigation stack.
    ChatViewController& open(const std::string& chatter = kCustomer) {
        screen_ = ChatViewController::create(chatter, false);
        nav_ = std::make_shared<ui::NavigationController>(screen_);
        ui::Window::keyWindow().setRootViewController(nav_);
        settleMain();
        return *screen_;
    }
    void settleMain() {
        for (int i = 0; i < 5; ++i) {
            settle();
            platform::dispatch::drainMainQueue();
        }
    }
    // Stores `n` messages from the customer, `gapSeconds` apart from `start` ms.
    std::vector<std::string> store(int n, int64_t start, int64_t gapSeconds) {
        std::vector<std::string> ids;
        auto conversation = manager_->conversationForChatter(kCustomer, false);
        TLMessageList list;
        for (int i = 0; i < n; ++i) {
            auto m = text(kCustomer, kMe, "m" + std::to_string(i));
            m->setTimestamp(start + i * gapSeconds * 1000);
            m->setMessageId("id-" + std::to_string(i));
            m->setIsRead(true);
            ids.push_back(m->messageId());
            list.push_back(m);
        }
        storeMessages(list);
        return ids;
    }
    std::vector<std::string> shownIds() const {
        std::vector<std::string> ids;
        for (const auto& row : screen_->dataSource())
            if (auto* m = std::get_if<MessageModelPtr>(&row)) ids.push_back((*m)->messageId);
        return ids;
    }
    std::vector<int> timeRowPositions() const {
        std::vector<int> at;
        for (size_t i = 0; i < screen_->dataSource().size(); ++i)
            if (std::holds_alternative<std::string>(screen_->dataSource()[i])) at.push_back(int(i));
        return at;
    }

    // The navigation bar's right button ("备注" or "完成") and the shade under the remark bar.
    static ui::Button& rightButton(ChatViewController& screen) {
        return dynamic_cast<ui::Button&>(*screen.navigationItem().rightBarButtonItem()->customView());
    }
    static ui::View& shade(ChatViewController& screen) { return *screen.shadeView(); }

    testsupport::TestHttpServer agent_;
    std::string remarkReply_ = R"({"success":1})";
    std::shared_ptr<ChatViewController> screen_;
    std::shared_ptr<ui::NavigationController> nav_;
};

TEST_F(ChatViewControllerTest, PagingReachesEveryStoredMessageOnceAndInOrder) {
    // 1,000 messages; every tenth 2 minutes after the one before, so time rows lie between.
    std::vector<std::string> ids;
    {
        auto conversation = manager_->conversationForChatter(kCustomer, false);
        TLMessageList list;
        int64_t t = 1'500'000'000'000;
        for (int i = 0; i < 1000; ++i) {
            t += i % 10 == 0 ? 120'000 : 1'000;
            auto m = text(kCustomer, kMe, "m" + std::to_string(i));
            m->setTimestamp(t);
            m->setMessageId("id-" + std::to_string(i));
            ids.push_back(m->messageId());
            list.push_back(m);
        }
        storeMessages(list);
    }
    auto& screen = open();
    ASSERT_EQ(shownIds(), std::vector<std::string>(ids.end() - 20, ids.end()));
    EXPECT_FALSE(timeRowPositions().empty());
    for (int page = 0; page < 60 && screen.messageCount() < ids.size(); ++page) {
        screen.loadMoreMessages();
        settleMain();
    }
    EXPECT_EQ(shownIds(), ids);
    // Each ten-message run begins with its time row.
    EXPECT_EQ(timeRowPositions().size(), 100u);
    // A page with nothing older changes nothing.
    auto rows = screen.dataSource().size();
    screen.loadMoreMessages();
    settleMain();
    EXPECT_EQ(screen.dataSource().size(), rows);
}

TEST_F(ChatViewControllerTest, PagingBackKeepsNewerMessagesThatCameInOutOfOrder) {
    login();
    const int64_t start = 1'500'000'000'000;
    auto ids = store(30, start, 1);
    auto& screen = open();
    ASSERT_EQ(shownIds(), std::vector<std::string>(ids.begin() + 10, ids.end()));
    // A live message, then an older one that was held offline: the conversation's last message
    // is now older than the newest shown.
    auto live = incoming(kCustomer, "live-1", "新消息");
    live->setTimestamp(start + 100'000);
    receive(live);
    auto late = incoming(kCustomer, "late-1", "迟到的消息");
    late->setTimestamp(start + 50'000);
    receive(late);
    settleMain();
    ASSERT_EQ(screen.messageCount(), 22u);
    auto expected = ids;
    expected.insert(expected.end(), {"live-1", "late-1"});
    screen.loadMoreMessages();
    settleMain();
    EXPECT_EQ(shownIds(), expected);
    screen.loadMoreMessages();
    settleMain();
    EXPECT_EQ(shownIds(), expected);
}

TEST_F(ChatViewControllerTest, AMessageShownInTheOpenChatIsReadInTheStore) {
    login();
    auto& screen = open();
    receive(incoming(kCustomer, "seen-1", "看到了"));
    receive(incoming("fcwtl13800000002", "other-1", "别的客户"));
    settleMain();
    ASSERT_EQ(shownIds(), std::vector<std::string>{"seen-1"});
    // Read at once, without leaving the screen (a session ended elsewhere never leaves it).
    ASSERT_TRUE(storedRow("seen-1"));
    EXPECT_TRUE(storedRow("seen-1")->isRead);
    EXPECT_EQ(manager_->conversationForChatter(kCustomer, false)->unreadMessagesCount(), 0u);
    ASSERT_TRUE(storedRow("other-1"));
    EXPECT_FALSE(storedRow("other-1")->isRead);
    (void)screen;
}

TEST_F(ChatViewControllerTest, TimeRows) {
    struct Case {
        const char* name;
        std::vector<int64_t> seconds;  // message times
        std::vector<int> timeRows;     // row positions of time rows
    };
    const std::vector<Case> cases = {
        {"one message", {0}, {0}},
        {"60 seconds apart", {0, 60}, {0}},
        {"61 seconds apart", {0, 61}, {0, 2}},
        {"older by more than 60 seconds", {0, 100, 30}, {0, 2, 4}},
        {"older by 60 seconds", {0, 100, 40}, {0, 2}},
    };
    for (const auto& c : cases) {
        auto screen = ChatViewController::create("c-" + std::string(c.name), false);
        std::vector<std::shared_ptr<TLMessage>> messages;
        for (auto s : c.seconds) {
            auto m = text(kCustomer, kMe, "x");
            m->setTimestamp(1'600'000'000'000 + s * 1000);
            messages.push_back(m);
        }
        auto rows = screen->sortChatSource(messages);
        std::vector<int> at;
        for (size_t i = 0; i < rows.size(); ++i)
            if (std::holds_alternative<std::string>(rows[i])) at.push_back(int(i));
        EXPECT_EQ(at, c.timeRows) << c.name;
    }
}

// After the chat was cleared, the first message opens with its time again, however near in time
// to the cleared ones it comes.
TEST_F(ChatViewControllerTest, TheFirstMessageAfterAClearHasItsTimeRow) {
    TLMessageList list;
    auto m = text(kCustomer, kMe, "before");
    m->setTimestamp(platform::dispatch::wallNowMilliseconds() - 5'000);
    m->setIsRead(true);
    list.push_back(m);
    storeMessages(list);
    auto& screen = open();
    ASSERT_EQ(timeRowPositions(), std::vector<int>{0});
    screen.removeAllMessages();
    auto alerts = ui::AlertView::visibleAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    QWidget* keyboard = ui::Window::keyWindow().widget();
    keyboard->activateWindow();
    QCoreApplication::processEvents();
    QTest::keyClick(keyboard, Qt::Key_Tab);  // from the bold "取消" to "确定"
    QTest::keyClick(keyboard->focusWidget(), Qt::Key_Space);
    settleMain();
    ASSERT_TRUE(screen.dataSource().empty());

    QTextEdit* edit = screen.chatToolBar()->inputTextView()->textEdit();
    screen.chatToolBar()->inputTextView()->becomeFirstResponder();
    QTest::keyClicks(edit, "after");
    QTest::keyClick(edit, Qt::Key_Return);
    settleMain();
    EXPECT_EQ(shownIds().size(), 1u);
    EXPECT_EQ(timeRowPositions(), std::vector<int>{0});
}

TEST_F(ChatViewControllerTest, FirstResponseIsReportedOnceAfterALeadAndNotForALocation) {
    login();
    receive([] {
        auto chat = incoming(kCustomer, "lead-1", "我想看房");
        Json body = Json::parse(chat->rawMessage());
        body["ext"] = {{"requireId", "R-77"}};
        chat->setRawMessage(body.dump());
        return chat;
    }());
    settle();
    auto& screen = open();
    screen.sendLocationLatitude(22.5, 113.9, "南山");  // a location reports nothing
    settleMain();
    EXPECT_FALSE(agent_.lastRequest("/agent/v2/firstResponse"));
    // The latest message is the agent's location now; the lead's mark is on an older one.
    receive([] {
        auto chat = incoming(kCustomer, "lead-2", "在吗");
        Json body = Json::parse(chat->rawMessage());
        body["ext"] = {{"requireId", "R-78"}};
        chat->setRawMessage(body.dump());
        return chat;
    }());
    settleMain();
    screen.sendTextMessage("您好");
    screen.sendTextMessage("在的");
    settleMain();
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil(
        [&] { return agent_.lastRequest("/agent/v2/firstResponse").has_value(); }));
    size_t reports = 0;
    for (const auto& r : agent_.requests()) reports += r.path == "/agent/v2/firstResponse";
    EXPECT_EQ(reports, 1u);
    auto request = *agent_.lastRequest("/agent/v2/firstResponse");
    EXPECT_EQ(request.files.find("requireId")->second.content, "R-78");
    EXPECT_EQ(request.files.find("workerNo")->second.content, kMe);
    EXPECT_EQ(request.header("cookie"), "userName=me;loginToken=tok");
    // Received and sent rows are on the screen in order.
    EXPECT_EQ(screen.messageCount(), 5u);
}

// The report reads what the latest message carries: one without a requirement id, or without an
// extension at all, reports nothing; the next lead is reported alone.
TEST_F(ChatViewControllerTest, ALatestMessageWithoutARequirementIdReportsNothing) {
    login();
    auto& screen = open();
    struct Case {
        const char* name;
        Json ext;
    } cases[] = {
        {"no extension", nullptr},
        {"no requireId", {{"agentInfo", {{"workerId", "17"}}}}},
        {"a null requireId", {{"requireId", nullptr}}},
        {"an extension that is no object", Json::array({"requireId"})},
    };
    int64_t t = 1'500'000'000'000;
    for (const auto& c : cases) {
        auto m = text(kCustomer, kMe, c.name);
        m->setTimestamp(t += 1000);
        m->setExt(c.ext);
        allowedOnMain(manager_)->importMessage(m, true);
        settleMain();
        ASSERT_EQ(manager_->conversationForChatter(kCustomer, false)->latestMessage()->messageId(),
                  m->messageId());
        EXPECT_NO_THROW(screen.requestFirstResponse()) << c.name;
    }
    auto lead = text(kCustomer, kMe, "lead");
    lead->setTimestamp(t += 1000);
    lead->setExt({{"requireId", "R-9"}});
    allowedOnMain(manager_)->importMessage(lead, true);
    settleMain();
    screen.requestFirstResponse();
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil(
        [&] { return agent_.lastRequest("/agent/v2/firstResponse").has_value(); }));
    settleMain();
    std::vector<std::string> reported;
    for (const auto& r : agent_.requests())
        if (r.path == "/agent/v2/firstResponse")
            reported.push_back(r.files.find("requireId")->second.content);
    EXPECT_EQ(reported, std::vector<std::string>{"R-9"});
}

TEST_F(ChatViewControllerTest, OfflineSendShowsFailedAndAResendAfterReconnectionGoesOutOnce) {
    login();
    auto& screen = open();
    session_->connected = false;
    screen.sendTextMessage("还在吗");
    settleMain();
    advance(std::chrono::seconds(int64_t(TLChatManager::kConnectionWaitSeconds) + 1));
    settleMain();
    ASSERT_EQ(screen.messageCount(), 1u);
    auto model = std::get<MessageModelPtr>(screen.dataSource().back());
    EXPECT_EQ(model->status, TLMessageDeliveryStateFailed);
    auto cell = std::dynamic_pointer_cast<TLChatViewCell>(
        screen.tableView()->cellForRowAtIndexPath({0, int(screen.dataSource().size()) - 1}));
    ASSERT_TRUE(cell);
    cell->layoutSubviews();
    EXPECT_FALSE(cell->retryButton()->isHidden());

    session_->connected = true;
    size_t sentBefore = session_->sentCount();
    cell->retryButtonPressed(cell->retryButton().get());
    EXPECT_EQ(cell->messageModel()->status, TLMessageDeliveryStateDelivering);  // at once
    settleMain();
    auto delivered = std::get<MessageModelPtr>(screen.dataSource().back());
    EXPECT_EQ(delivered->status, TLMessageDeliveryStateDelivered);
    EXPECT_EQ(session_->sentCount(), sentBefore + 1);
    EXPECT_EQ(session_->sent.back()->chatId(), model->messageId);
}

// The remark name as the agent gives it: a click on "备注" brings the bar down with its field,
// typing and a click on "完成" send the name; a click on the shade puts the bar away unsent.
TEST_F(ChatViewControllerTest, RemarkNameOnSuccessAndTheServersMessageOnFailure) {
    auto& screen = open();
    ui::Window::keyWindow().widget()->activateWindow();  // keyboard focus goes to the active window
    QCoreApplication::processEvents();
    QLineEdit* field = screen.remarkField()->lineEdit();
    const auto give = [&](const char* name) {
        ASSERT_EQ(rightButton(screen).titleForState(ui::ControlState::Normal), ChatViewController::kRemarkTitle);
        ASSERT_TRUE(ui::simulateTap(rightButton(screen)));
        ASSERT_EQ(screen.remarkBar()->frame().y(), 0);
        ASSERT_FALSE(shade(screen).isHidden());
        ASSERT_TRUE(field->hasFocus());
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        // Chinese comes through the input method, as its committed text.
        QInputMethodEvent typed;
        typed.setCommitString(QString::fromUtf8(name));
        QApplication::sendEvent(field, &typed);
        ASSERT_EQ(rightButton(screen).titleForState(ui::ControlState::Normal), ChatViewController::kRemarkDone);
        ASSERT_TRUE(ui::simulateTap(rightButton(screen)));
        EXPECT_EQ(screen.remarkBar()->frame().y(), -40);
        EXPECT_TRUE(shade(screen).isHidden());
        EXPECT_EQ(rightButton(screen).titleForState(ui::ControlState::Normal), ChatViewController::kRemarkTitle);
    };
    give("王先生");
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] {
        return DataBaseSimple::selectUserName(kCustomer, ChatViewController::kNickNameTable, workerName_)
            .has_value();
    }));
    EXPECT_EQ(*DataBaseSimple::selectUserName(kCustomer, ChatViewController::kNickNameTable, workerName_),
              "王先生");
    auto form = agent_.lastRequest("/agent/v2/updateCustomerName");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->files.find("cuTlId")->second.content, kCustomer);
    // The next opening shows the name as the title.
    auto again = ChatViewController::create(kCustomer, false);
    again->view();
    auto* title = dynamic_cast<ui::Label*>(again->navigationItem().titleView().get());
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), "王先生");

    // Refused by the server: the name stays as it was.
    remarkReply_ = R"({"success":0,"errorMsg":"不是您的客户"})";
    give("李四");
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil(
        [&] { return agent_.requestCount() >= 2; }));
    settleMain();
    EXPECT_EQ(*DataBaseSimple::selectUserName(kCustomer, ChatViewController::kNickNameTable, workerName_),
              "王先生");

    // A click on the shade beside the bar puts it away and sends nothing.
    const size_t requests = agent_.requestCount();
    ASSERT_TRUE(ui::simulateTap(rightButton(screen)));
    QTest::keyClicks(field, "x");
    ASSERT_TRUE(ui::simulateTap(shade(screen), ui::Point{100, 300}));
    EXPECT_EQ(screen.remarkBar()->frame().y(), -40);
    EXPECT_TRUE(shade(screen).isHidden());
    EXPECT_EQ(rightButton(screen).titleForState(ui::ControlState::Normal), ChatViewController::kRemarkTitle);
    settleMain();
    EXPECT_EQ(agent_.requestCount(), requests);
}

// The remark bar slides in and out, and the history gives way to a growing input bar, each over
// 0.3 s from where it stood; the history ends with its newest message in sight.
TEST_F(ChatViewControllerTest, TheRemarkBarAndTheHistoryMoveOverAThirdOfASecond) {
    store(20, 1'500'000'000'000, 1);
    auto& screen = open();
    ui::ScopedRealTimeAnimations realTime;
    // Runs `click` and follows `value` until the animations end: it starts where it was, moves
    // only toward `target`, ends there, and is moved over 0.3 s of the animations' clock.
    const auto follow = [&](const std::function<void()>& click, const std::function<double()>& value,
                            const std::function<double()>& target) {
        const double from = value();
        realTime.takeLongestRunSeconds();
        click();
        const double to = target();
        EXPECT_EQ(value(), from) << "it jumped";
        EXPECT_GT(ui::runningAnimations(), 0);
        double last = from;
        runAnimations([&] {
            const double now = value();
            EXPECT_TRUE(to > from ? now >= last && now <= to : now <= last && now >= to) << now;
            last = now;
        });
        EXPECT_DOUBLE_EQ(realTime.takeLongestRunSeconds(), 0.3);
        EXPECT_EQ(value(), to);
    };
    auto barY = [&] { return screen.remarkBar()->frame().y(); };
    follow([&] { ASSERT_TRUE(ui::simulateTap(rightButton(screen))); }, barY, [] { return 0.0; });
    follow([&] { ASSERT_TRUE(ui::simulateTap(shade(screen), ui::Point{100, 300})); }, barY,
           [] { return -40.0; });

    auto& bar = *screen.chatToolBar();
    auto& table = *screen.tableView();
    QTextEdit* edit = bar.inputTextView()->textEdit();
    bar.inputTextView()->becomeFirstResponder();
    QTest::keyClicks(edit, "first");
    settleMain();
    const double barHeight = bar.frame().height();
    follow([&] {
        QTest::keyClick(edit, Qt::Key_Return, Qt::ShiftModifier);
        QTest::keyClicks(edit, "second");
        ASSERT_GT(bar.frame().height(), barHeight);
    }, [&] { return table.frame().height(); }, [&] { return bar.frame().minY(); });
    EXPECT_DOUBLE_EQ(table.frame().maxY(), bar.frame().minY());
    EXPECT_DOUBLE_EQ(table.contentOffset().y, table.contentSize().height - table.frame().height());
}

// An agent who never opened the customer list has a file without the nickname table: opening a
// chat makes it, so a name written later (without making the table) shows on the next opening.
TEST_F(ChatViewControllerTest, OpeningAChatOfAFreshAgentMakesTheNicknameTable) {
    open();
    ASSERT_TRUE(DataBaseSimple::insertNickName("王先生", kCustomer, ChatViewController::kNickNameTable,
                                               workerName_));
    auto again = ChatViewController::create(kCustomer, false);
    again->view();
    auto* title = dynamic_cast<ui::Label*>(again->navigationItem().titleView().get());
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), "王先生");
}

// A long press (a right-click on the desktop) offers only "复制": no item takes a message away.
// The match entry, which no item calls, opens the houses matching a requirement card and sends
// the confirmed one into this chat.
TEST_F(ChatViewControllerTest, TheMenuOnlyCopiesAndTheMatchEntrySendsAHouseForARequirementCard) {
    agent_.post("/agent/v2/matchEsfHouse", [](const httplib::Request&, httplib::Response& r) {
        r.set_content(R"({"success":1,"datas":[{"id":1001,"title":"海上世界花园","room":3,
            "hall":2,"buildArea":89.5,"forward":2,"ywComDic":{"addr":"望海路","areaName":"南山区",
            "placeName":"蛇口"},"imageUrl":null,"salePrice":320}]})",
                      "application/json");
    });
    login();
    auto ids = store(2, 1'500'000'000'000, 120);  // a time row above each
    auto card =
        text(kCustomer, kMe,
             R"({"typeStr":"求购","type":1,"room":3,"areaName":"南山区","placeName":"蛇口",)"
             R"("areaCode":"440305","placeCode":"440305001","priceStart":300,"priceEnd":400})");
    card->setTimestamp(1'500'000'300'000);
    card->setMessageId("requirement-1");
    card->setExt({{"server", 1}});
    card->setIsRead(true);
    storeMessages({card});
    ids.push_back(card->messageId());
    auto& screen = open();
    ASSERT_EQ(shownIds(), ids);
    ASSERT_EQ(timeRowPositions(), (std::vector<int>{0, 2, 4}));
    auto& table = *screen.tableView();
    auto& menu = ui::MenuController::shared();
    auto rowPoint = [&](int row) {
        ui::Rect r = table.rectForRowAtIndexPath({0, row});
        return ui::Point{150, r.midY() - table.contentOffset().y};
    };
    auto press = [&](int row, bool rightClick) {
        const ui::Point p = rowPoint(row);
        if (rightClick) {
            QTest::mouseClick(table.widget(), Qt::RightButton, {}, QPoint(int(p.x), int(p.y)));
        } else {
            ui::simulatePress(table, p);
            advance(600ms);
            ui::simulateRelease(table, p);
        }
        settleMain();
    };
    for (auto [row, rightClick] : {std::pair{1, false}, std::pair{3, true}, std::pair{5, true}}) {
        SCOPED_TRACE(row);
        press(row, rightClick);
        ASSERT_TRUE(menu.isMenuVisible());
        ASSERT_EQ(menu.menuItems().size(), 1u);
        EXPECT_EQ(menu.menuItems()[0].title, ChatViewController::kCopyTitle);
        EXPECT_FALSE(menu.performItem("删除"));
        menu.setMenuVisible(false);
    }
    EXPECT_EQ(shownIds(), ids);
    for (const auto& id : ids) EXPECT_TRUE(storedRow(id)) << id;

    // The match entry on the pressed requirement card: the houses of its kind, area and price.
    press(5, true);
    menu.setMenuVisible(false);
    screen.deleteMenuAction();
    settleMain();
    auto modal =
        std::dynamic_pointer_cast<ui::NavigationController>(nav_->presentedViewController());
    ASSERT_TRUE(modal);
    auto match = std::dynamic_pointer_cast<MatchViewController>(modal->viewControllers().front());
    ASSERT_TRUE(match);
    EXPECT_TRUE(match->isFromChat());
    EXPECT_EQ(match->matchDic(), (Json{{"houseType", "2"},
                                       {"areaCode", "440305"},
                                       {"placeCode", "440305001"},
                                       {"room", "3"},
                                       {"priceStart", "300"},
                                       {"priceEnd", "400"}}));
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil(
        [&] {
            settle();
            return match->dataSource().size() == 1;
        }));
    const auto asked = *agent_.lastRequest("/agent/v2/matchEsfHouse");
    EXPECT_EQ(asked.files.find("areaCode")->second.content, "440305");
    auto& houses = *match->matchTableView();
    const ui::Rect first = houses.rectForRowAtIndexPath({0, 0});
    QTest::mouseClick(houses.widget(), Qt::LeftButton, {},
                      QPoint(int(first.midX()), int(first.midY() - houses.contentOffset().y)));
    settleMain();
    auto alerts = ui::AlertView::visibleAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    alerts[0]->tapButtonAtIndex(1);  // "确认"
    settleMain();
    EXPECT_FALSE(nav_->presentedViewController());
    // The house goes into this chat as a house card.
    ASSERT_EQ(screen.messageCount(), 4u);
    auto sent = std::get<MessageModelPtr>(screen.dataSource().back());
    EXPECT_EQ(sent->message->to(), kCustomer);
    auto house = HouseCard::fromMessage(*sent->message);
    ASSERT_TRUE(house);
    EXPECT_EQ((*house)["houseId"], "1001");
    EXPECT_EQ((*house)["price"], "320万");
    EXPECT_EQ((*house)["describe"], "南山区蛇口  3室2厅");
}

// Clearing asks first; the messages leave the store off the main thread (a chat of years takes a
// while), and the rows go with the hint once they are gone. A removal the store refuses leaves
// messages and rows.
TEST_F(ChatViewControllerTest, ClearingTheChatAsksFirstThenEmptiesStoreAndScreen) {
    FullDiskVfs disk;
    reopenStore();  // on the disk that can fill up
    auto ids = store(3, 1'500'000'000'000, 1);
    auto& screen = open();
    ASSERT_EQ(screen.messageCount(), 3u);
    // A hint of this test's (one left from an earlier test does not count).
    std::vector<const ui::View*> earlier;
    for (const auto& v : ui::Window::keyWindow().subviews()) earlier.push_back(v.get());
    auto hintShown = [&] {
        for (const auto& v : ui::Window::keyWindow().subviews()) {
            auto hud = std::dynamic_pointer_cast<ui::Hud>(v);
            if (hud && hud->labelText() == ChatViewController::kMessagesCleared &&
                std::find(earlier.begin(), earlier.end(), v.get()) == earlier.end())
                return true;
        }
        return false;
    };
    auto askAndAnswer = [&](int button) {
        screen.removeAllMessages();
        auto alerts = ui::AlertView::visibleAlerts();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0]->title(), "提示");
        EXPECT_EQ(alerts[0]->message(), "请确认删除");
        EXPECT_EQ(alerts[0]->buttonTitleAtIndex(0), "取消");
        EXPECT_EQ(alerts[0]->buttonTitleAtIndex(1), "确定");
        const std::string title = alerts[0]->buttonTitleAtIndex(button);
        ui::Button* found = chattest::alertButton(*alerts[0], title);
        ASSERT_NE(found, nullptr);
        EXPECT_TRUE(ui::simulateTap(*found));
    };
    askAndAnswer(0);
    settleMain();
    EXPECT_EQ(screen.messageCount(), 3u);
    EXPECT_TRUE(storedRow(ids[0]));
    EXPECT_FALSE(hintShown());

    disk.full = true;
    askAndAnswer(1);
    settleMain();
    disk.full = false;
    EXPECT_EQ(screen.messageCount(), 3u);
    for (const auto& id : ids) EXPECT_TRUE(storedRow(id)) << id;
    EXPECT_FALSE(hintShown());

    // The store is busy with other work: the confirm still returns at once (the store
    // checks fail the test on a main-thread wait for it).
    {
        platform::dispatch::testing::QueueHeld store(TLDBManager::sharedInstance()->queue());
        askAndAnswer(1);
        EXPECT_FALSE(hintShown());  // not before the messages are gone
    }
    settleMain();
    EXPECT_TRUE(screen.dataSource().empty());
    EXPECT_EQ(screen.tableView()->numberOfRowsInSection(0), 0);
    for (const auto& id : ids) EXPECT_FALSE(storedRow(id)) << id;
    EXPECT_TRUE(hintShown());
    // An empty chat only says so, without asking.
    screen.removeAllMessages();
    EXPECT_TRUE(ui::AlertView::visibleAlerts().empty());
}

TEST_F(ChatViewControllerTest, CopyTakesAnyMessageRowAndLinksOpenOnlyOnTheWeb) {
    store(2, 1'500'000'000'000, 1);
    auto& screen = open();
    ASSERT_EQ(screen.dataSource().size(), 3u);  // a time row and two messages
    // A long press on the first message row (row 1), then on the time row (row 0).
    auto& table = *screen.tableView();
    auto rowPoint = [&](int row) {
        ui::Rect r = table.rectForRowAtIndexPath({0, row});
        return ui::Point{150, r.midY() - table.contentOffset().y};
    };
    platform::ui::Pasteboard::general().setString("");
    ui::simulatePress(table, rowPoint(1));
    advance(600ms);
    ui::simulateRelease(table, rowPoint(1));
    ASSERT_TRUE(ui::MenuController::shared().isMenuVisible());
    EXPECT_TRUE(ui::MenuController::shared().performItem(ChatViewController::kCopyTitle));
    EXPECT_EQ(ui::Pasteboard::general().string(), "m0");
    ui::simulatePress(table, rowPoint(0));
    advance(600ms);
    ui::simulateRelease(table, rowPoint(0));
    EXPECT_FALSE(ui::MenuController::shared().isMenuVisible());

    auto* app = ui::Application::shared();
    size_t opened = app->openedURLs().size();
    screen.chatTextCellUrlPressed("javascript:alert(1)");
    screen.chatTextCellUrlPressed("file:///etc/passwd");
    screen.chatTextCellUrlPressed("harbek://x");
    screen.chatTextCellUrlPressed("");
    EXPECT_EQ(app->openedURLs().size(), opened);
}

TEST_F(ChatViewControllerTest, HoldToTalkRecordsThroughTheChatManagerAndACallInterruptsIt) {
    auto backend = platform::media::FileAudioBackend::create();
    platform::media::setAudioBackend(backend);
    platform::media::AudioSession::shared().resetForTesting();
    login();
    auto& screen = open();
    auto& bar = *screen.chatToolBar();
    bar.buttonAction(bar.styleChangeButton().get());
    auto& button = *bar.recordButton();

    // Held for 2.6 seconds and released: the chat manager records a voice of 3 seconds and sends
    // it to the customer (its leaving is shown against the devstack, which has a file server).
    ui::simulatePress(button, {50, 18});
    EXPECT_EQ(bar.recordView()->superview(), screen.view().get());
    advance(2600ms);
    ui::simulateRelease(button, {50, 18});
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] {
        settle();
        return screen.messageCount() == 1;
    }));
    settleMain();
    auto model = std::get<MessageModelPtr>(screen.dataSource().back());
    ASSERT_EQ(model->type, TLMessageBodyTypeVoice);
    auto voice = std::dynamic_pointer_cast<TLVoiceMessageBody>(model->message->messageBodies()[0]);
    ASSERT_TRUE(voice);
    EXPECT_EQ(voice->duration(), 3);
    EXPECT_TRUE(TLDeviceManager::isAMRAudio(voice->localPath()));
    EXPECT_EQ(model->message->to(), kCustomer);
    EXPECT_EQ(manager_->conversationForChatter(kCustomer, false)->latestMessage()->messageId(),
              model->messageId);

    // A call while recording: the recorder drops the recording and the screen its overlay, so
    // releasing the button a while later sends nothing. (Well after the first stop, so that the
    // press is not refused as too soon.)
    advance(3s);
    ui::simulatePress(button, {50, 18});
    advance(1500ms);
    platform::media::CallCenter::simulateCallEvent(platform::media::CallState::Incoming);
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] {
        settle();
        return bar.recordView()->superview() == nullptr;
    }));
    advance(1500ms);
    ui::simulateRelease(button, {50, 18});
    settleMain();
    EXPECT_EQ(screen.messageCount(), 1u);
    platform::media::setAudioBackend(nullptr);
    platform::media::AudioSession::shared().resetForTesting();
}

TEST_F(ChatViewControllerTest, HouseCardOpensTheListingsDetailScreenOfItsType) {
    auto& screen = open();
    enum Kind { New, Second, Rent };
    struct Case {
        Json card;
        Kind kind;
        std::string id;
    };
    const std::vector<Case> cases = {
        {{{"houseId", "11"}, {"houseType", 1}}, New, "11"},
        {{{"houseId", "12"}, {"houseType", "2"}}, Second, "12"},
        {{{"houseId", 13}, {"houseType", "3"}}, Rent, "13"},
        {{{"houseId", "14"}, {"houseType", 9}}, Rent, "14"},
        {{{"houseId", "15"}}, Rent, "15"},
        {nullptr, Rent, ""},
    };
    for (const auto& c : cases) {
        platform::foundation::NotificationCenter::defaultCenter().postNotification("isHouse", nullptr,
                                                                                   c.card);
        auto* shown = nav_->topViewController();
        auto* detail = dynamic_cast<DetailPageViewController*>(shown);
        ASSERT_NE(detail, nullptr) << c.card.dump();
        EXPECT_EQ(detail->detailId(), c.id) << c.card.dump();
        auto* house = dynamic_cast<HouseDetailViewController*>(shown);
        Kind kind = !house ? New : house->isRental() ? Rent : Second;
        EXPECT_EQ(kind, c.kind) << c.card.dump();
        nav_->popToViewController(&screen, false);
    }
    // An id that is no listing id never reaches a detail screen.
    screen.receiveTapRecognizer({{"houseId", "12/../../agent/v2/logout"}, {"houseType", 2}});
    EXPECT_EQ(nav_->topViewController(), &screen);
}

TEST_F(ChatViewControllerTest, ClickingAHouseCardBubbleOpensItsDetailScreen) {
    login();
    auto& screen = open();
    // A card of the devstack's seed listing, as the match screen builds it.
    screen.postDicValue({{"houseId", "1001"},
                         {"title", "海上世界花园 4室2厅 精装修，看房方便"},
                         {"describe", "南山区蛇口  4室2厅"},
                         {"price", "983万"},
                         {"houseType", "2"},
                         {"imageUrl", ""}});
    settleMain();
    ASSERT_EQ(screen.messageCount(), 1u);
    const int row = int(screen.dataSource().size()) - 1;
    auto cell = std::dynamic_pointer_cast<TLChatViewCell>(
        screen.tableView()->cellForRowAtIndexPath({0, row}));
    ASSERT_TRUE(cell && cell->bubbleView());
    // Anywhere on the card: the picture, the title, the price, the right-hand end.
    auto& bubble = *cell->bubbleView();
    const double w = bubble.bounds().width();
    for (ui::Point p : {ui::Point{40, 40}, ui::Point{150, 20}, ui::Point{150, 60}, ui::Point{w - 20, 40}}) {
        ASSERT_TRUE(ui::simulateTap(bubble, p));
        settleMain();
        auto* detail = dynamic_cast<HouseDetailViewController*>(nav_->topViewController());
        ASSERT_NE(detail, nullptr) << p.x << "," << p.y;
        EXPECT_EQ(detail->detailId(), "1001");
        EXPECT_FALSE(detail->isRental());
        nav_->popToViewController(&screen, false);
        settleMain();
    }
}

// Playback as the screen asks for it; a play ends only when it is stopped.
class PlaybackMedia : public ChatMedia {
  public:
    void asyncPlayAudio(const std::shared_ptr<TLChatVoice>& voice, VoiceCompletion done) override {
        events.push_back("play " + (voice ? voice->localPath() : std::string()));
        playing = std::move(done);
    }
    void stopPlayingAudio() override {
        events.push_back("stop");
        if (auto done = std::exchange(playing, nullptr)) done(nullptr, nullptr);
    }
    void enableProximitySensor() override { proximity = true; }
    void disableProximitySensor() override { proximity = false; }
    void switchAudioOutputDevice(int) override {}
    std::vector<std::string> events;
    VoiceCompletion playing;
    bool proximity = false;
};

TEST_F(ChatViewControllerTest, ClickingAReceivedVoicePlaysItAndASecondClickStopsIt) {
    auto media = std::make_shared<PlaybackMedia>();
    ChatMedia::setShared(media);
    storeMessages({receivedVoice("voice-1")});
    auto& screen = open();
    ASSERT_EQ(screen.messageCount(), 1u);
    auto bubbleOf = [&] {
        auto cell = std::dynamic_pointer_cast<TLChatViewCell>(
            screen.tableView()->cellForRowAtIndexPath({0, 1}));
        return cell ? cell->bubbleView() : nullptr;
    };
    ASSERT_TRUE(bubbleOf());
    ASSERT_TRUE(ui::simulateTap(*bubbleOf()));
    settleMain();
    EXPECT_TRUE(screen.isPlayingAudio());
    EXPECT_TRUE(media->proximity);
    ASSERT_EQ(media->events.size(), 1u);
    EXPECT_EQ(media->events[0].rfind("play ", 0), 0u);
    // The row shows it playing and the played mark is stored.
    EXPECT_TRUE(std::get<MessageModelPtr>(screen.dataSource()[1])->isPlaying);
    EXPECT_TRUE(storedExt("voice-1").value("isPlayed", false));
    ASSERT_TRUE(ui::simulateTap(*bubbleOf()));
    settleMain();
    EXPECT_FALSE(screen.isPlayingAudio());
    EXPECT_EQ(media->events.back(), "stop");
    EXPECT_FALSE(std::get<MessageModelPtr>(screen.dataSource()[1])->isPlaying);
    // Away from the ear with nothing playing, the sensor goes off.
    screen.proximitySensorChanged(false);
    EXPECT_FALSE(media->proximity);
}

// A click on a voice message while the store is busy (a slice of a clear, a group's end): it
// plays at once, and its played mark is stored once the store goes on. The main thread waits for
// no store work (the store checks fail the test on one).
TEST_F(ChatViewControllerTest, ClickingAVoiceWhileTheStoreIsBusyPlaysAtOnce) {
    auto media = std::make_shared<PlaybackMedia>();
    ChatMedia::setShared(media);
    storeMessages({receivedVoice("voice-busy")});
    auto& screen = open();
    auto cell = std::dynamic_pointer_cast<TLChatViewCell>(
        screen.tableView()->cellForRowAtIndexPath({0, 1}));
    ASSERT_TRUE(cell && cell->bubbleView());
    {
        platform::dispatch::testing::QueueHeld busy(TLDBManager::sharedInstance()->queue());
        ASSERT_TRUE(ui::simulateTap(*cell->bubbleView()));
        platform::dispatch::drainMainQueue();
        EXPECT_TRUE(screen.isPlayingAudio());
    }
    settleMain();
    EXPECT_TRUE(storedExt("voice-busy").value("isPlayed", false));
}

// The chat manager's playback, with the proximity sensor noted.
class SensorMedia : public ChatMedia {
  public:
    void enableProximitySensor() override { proximity = true; }
    void disableProximitySensor() override { proximity = false; }
    void switchAudioOutputDevice(int) override {}
    bool proximity = false;
};

// Clicking voice B while voice A plays switches to B on the device: B's row shows it playing and
// A's stopped, and the sensor stays on, until B itself ends.
TEST_F(ChatViewControllerTest, ClickingAnotherVoiceWhileOnePlaysSwitchesToIt) {
    auto media = std::make_shared<SensorMedia>();
    ChatMedia::setShared(media);
    auto backend = platform::media::FileAudioBackend::create();
    platform::media::setAudioBackend(backend);
    platform::media::AudioSession::shared().resetForTesting();
    auto voice = [&](const std::string& id, double seconds, int64_t ms) {
        platform::media::PcmAudio tone;
        for (int i = 0; i < int(8000 * seconds); ++i) tone.samples.push_back(int16_t(i % 200 * 50));
        const auto wav = platform::foundation::libraryDir() / (id + "-source.wav");
        const auto amr = platform::foundation::libraryDir() / (id + ".amr");
        EXPECT_TRUE(platform::media::writeWavFile(wav, tone));
        EXPECT_TRUE(TLDeviceManager::convertWAVToAMR(wav.string(), amr.string()));
        auto body = TLVoiceMessageBody::initWithChatObject(
            TLChatVoice::initWithFile(amr.string(), id + ".amr"));
        body->setAttachmentDownloadStatus(TLAttachmentDownloadStatusSucceeded);
        auto m = messageOf(body, kCustomer, kMe, ms);
        m->setMessageId(id);
        m->setIsRead(true);
        storeMessages({m});
    };
    voice("voice-a", 3, 1'500'000'000'000);
    voice("voice-b", 2, 1'500'000'010'000);
    auto& screen = open();
    ASSERT_EQ(shownIds(), (std::vector<std::string>{"voice-a", "voice-b"}));
    auto model = [&](int row) {
        return std::get<MessageModelPtr>(screen.dataSource()[size_t(row)]);
    };
    auto click = [&](int row) {
        auto cell = std::dynamic_pointer_cast<TLChatViewCell>(
            screen.tableView()->cellForRowAtIndexPath({0, row}));
        ASSERT_TRUE(cell && cell->bubbleView());
        QTest::mouseClick(cell->bubbleView()->widget(), Qt::LeftButton);
    };
    auto playbacks = [&](std::size_t n) {
        return platform::dispatch::runMainQueueUntil(
            [&] {
                settle();
                return backend->played().size() == n;
            });
    };
    click(1);
    ASSERT_TRUE(playbacks(1));
    advance(1s);
    click(2);
    ASSERT_TRUE(playbacks(2));
    settleMain();
    auto showsB = [&] {
        EXPECT_TRUE(model(2)->isPlaying);
        EXPECT_FALSE(model(1)->isPlaying);
        EXPECT_TRUE(screen.isPlayingAudio());
    };
    showsB();
    EXPECT_FALSE(backend->played()[0].completed);
    // Away from the ear while B plays: the speaker, and the sensor stays on.
    screen.proximitySensorChanged(false);
    EXPECT_TRUE(media->proximity);
    advance(1500ms);
    settleMain();
    showsB();
    advance(600ms);
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil(
        [&] {
            settle();
            return !screen.isPlayingAudio();
        }));
    EXPECT_TRUE(backend->played()[1].completed);
    EXPECT_FALSE(model(1)->isPlaying);
    EXPECT_FALSE(model(2)->isPlaying);
    screen.proximitySensorChanged(false);
    EXPECT_FALSE(media->proximity);
}

TEST_F(ChatViewControllerTest, ClickingAReceivedLocationOpensItAndComingBackKeepsThePlace) {
    auto m = messageOf(TLLocationMessageBody::initWithChatObject(
                           TLChatLocation::initWithLatitude(22.52, 113.92, "南山区蛇口")),
                       kCustomer, kMe, 1'500'000'000'000);
    m->setMessageId("location-1");
    storeMessages({m});
    auto& screen = open();
    ASSERT_EQ(screen.messageCount(), 1u);
    auto cell = std::dynamic_pointer_cast<TLChatViewCell>(
        screen.tableView()->cellForRowAtIndexPath({0, 1}));
    ASSERT_TRUE(cell && cell->bubbleView());
    ASSERT_TRUE(ui::simulateTap(*cell->bubbleView()));
    settleMain();
    auto* location = dynamic_cast<LocationViewController*>(nav_->topViewController());
    ASSERT_NE(location, nullptr);
    EXPECT_FALSE(location->isSendMode());
    EXPECT_DOUBLE_EQ(location->currentCoordinate().latitude, 22.52);
    EXPECT_DOUBLE_EQ(location->currentCoordinate().longitude, 113.92);
    EXPECT_FALSE(screen.isScrollToBottom());
    nav_->popViewController(false);
    settleMain();
    EXPECT_TRUE(screen.isScrollToBottom());  // kept the place once, then back to following
}

// The MPEG-4 copy goes to the application's temporary folder: the user's own files beside the
// chosen one (a "trip.mp4" beside "trip.mov", a "notes.mp4" beside "notes.txt") stay as they were.
TEST_F(ChatViewControllerTest, AVideoGoesOutAsMpeg4AndAFileThatHoldsNoVideoIsRefused) {
    namespace fs = std::filesystem;
    login();
    auto& screen = open();
    const auto dir = platform::foundation::home() / "Videos";
    fs::create_directories(dir);
    const auto read = [](const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto temporary = fs::weakly_canonical(platform::foundation::temporaryDir());
    const auto inTemporary = [&](const std::string& path) {
        const auto p = fs::weakly_canonical(path).string();
        return p.rfind(temporary.string() + "/", 0) == 0;
    };
    const auto trip = dir / "trip.mov";
    ASSERT_TRUE(platform::media::testing::writeClip(trip, 160, 120, 25, 10));
    std::ofstream(dir / "trip.mp4") << "the user's own trip.mp4";
    std::vector<double> progress;
    auto mp4 =
        ChatViewController::convert2Mp4(trip.string(), [&](double f) { progress.push_back(f); });
    ASSERT_TRUE(mp4);
    EXPECT_TRUE(inTemporary(*mp4)) << *mp4;
    EXPECT_EQ(fs::path(*mp4).filename(), "trip.mp4");
    EXPECT_EQ(read(dir / "trip.mp4"), "the user's own trip.mp4");
    auto frame = platform::media::VideoInfo::firstFrame(*mp4);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), (platform::media::Size{160, 120}));
    ASSERT_GT(progress.size(), 1u);
    EXPECT_EQ(progress.back(), 1.0);
    // Another video of the same name does not take the first one's copy.
    const auto other = dir / "again" / "trip.mov";
    fs::create_directories(other.parent_path());
    ASSERT_TRUE(platform::media::testing::writeClip(other, 80, 60, 25, 5));
    auto second = ChatViewController::convert2Mp4(other.string());
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *mp4);
    EXPECT_TRUE(fs::exists(*mp4));

    const auto notes = dir / "notes.txt";
    std::ofstream(notes) << "not a video";
    std::ofstream(dir / "notes.mp4") << "the user's own notes.mp4";
    std::string why;
    EXPECT_FALSE(ChatViewController::convert2Mp4(notes.string(), {}, &why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(read(dir / "notes.mp4"), "the user's own notes.mp4");
    std::size_t copies = 0;
    for (const auto& entry : fs::directory_iterator(temporary))
        copies += entry.path().filename().string().rfind("video-", 0) == 0 ? 1 : 0;
    EXPECT_EQ(copies, 2u) << "the failed conversion left nothing behind";

    // Through the screen: the clip goes out as a video message; the text file only gets a hint.
    const auto clip = dir / "clip.avi";
    ASSERT_TRUE(platform::media::testing::writeClip(clip, 160, 120, 25, 10));
    screen.sendVideoMessage(clip.string());
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] {
        settle();
        return screen.messageCount() == 1;
    }));
    auto model = std::get<MessageModelPtr>(screen.dataSource().back());
    EXPECT_EQ(model->type, TLMessageBodyTypeVideo);
    EXPECT_FALSE(fs::exists(dir / "clip.mp4"));
    auto hinted = [] {
        for (const auto& v : ui::Window::keyWindow().subviews()) {
            auto hud = std::dynamic_pointer_cast<ui::Hud>(v);
            if (hud && hud->labelText() == ChatViewController::kNotAVideo) return true;
        }
        return false;
    };
    screen.sendVideoMessage(notes.string());
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] {
        settle();
        return hinted();
    }));
    EXPECT_EQ(screen.messageCount(), 1u);
}

TEST_F(ChatViewControllerTest, ClickingAReceivedPictureOpensTheBrowserAndDoneEscapeOrAClickBesideComeBack) {
    login();
    auto image = TLImageMessageBody::initWithImage(std::make_shared<TLChatImage>(),
                                                   std::make_shared<TLChatImage>());
    image->setLocalPath(pictureFile("full.png", 400, 300));  // already fetched
    image->setThumbnailLocalPath(pictureFile("thumb.png", 60, 40));
    image->setSize({400, 300});
    image->setThumbnailSize({120, 90});
    image->setRemotePath("http://files.example/full.jpg");
    image->setThumbnailDownloadStatus(TLAttachmentDownloadStatusSucceeded);
    auto m = messageOf(image, kCustomer, kMe, 1'500'000'000'000);
    m->setMessageId("picture-1");
    storeMessages({m});
    auto& screen = open();
    ASSERT_EQ(screen.messageCount(), 1u);
    auto& reader = MessageReadManager::defaultManager();
    auto openPicture = [&] {
        auto cell = std::dynamic_pointer_cast<TLChatViewCell>(
            screen.tableView()->cellForRowAtIndexPath({0, 1}));
        ASSERT_TRUE(cell && cell->bubbleView());
        QTest::mouseClick(cell->bubbleView()->widget(), Qt::LeftButton);
        ASSERT_TRUE(platform::dispatch::runMainQueueUntil([&] {
            settle();
            return nav_->presentedViewController() != nullptr;
        }));
        EXPECT_EQ(nav_->presentedViewController(), reader.photoNavigationController());
        ASSERT_EQ(reader.photos().size(), 1u);
        EXPECT_EQ(reader.photos()[0]->url(), "file://" + image->localPath());
    };
    openPicture();
    auto browser = reader.photoBrowser();
    platform::dispatch::drainMainQueue();
    // A click on the picture shows the bars; done closes the browser.
    ASSERT_TRUE(ui::simulateTap(*browser->view(), browser->pictureFrame().center()));
    ASSERT_FALSE(browser->areControlsHidden());
    QTest::mouseClick(browser->doneButton()->widget(), Qt::LeftButton);
    EXPECT_EQ(nav_->presentedViewController(), nullptr);
    EXPECT_EQ(nav_->topViewController(), &screen);
    EXPECT_TRUE(screen.isVisible());

    openPicture();
    QTest::keyClick(ui::Window::keyWindow().widget(), Qt::Key_Escape);
    EXPECT_EQ(nav_->presentedViewController(), nullptr);
    EXPECT_EQ(nav_->topViewController(), &screen);

    // A click on the black beside the picture closes the browser too.
    openPicture();
    platform::dispatch::drainMainQueue();
    const ui::Rect picture = browser->pictureFrame();
    ASSERT_FALSE(picture.isEmpty());
    ASSERT_TRUE(ui::simulateTap(*browser->view(), ui::Point{picture.midX(), picture.minY() - 30}));
    EXPECT_EQ(nav_->presentedViewController(), nullptr);
    EXPECT_EQ(nav_->topViewController(), &screen);
    EXPECT_TRUE(screen.isVisible());
}

// A chat that opens has the keyboard in its input line: what is typed at once goes there.
TEST_F(ChatViewControllerTest, AnOpenedChatTakesTypingInItsInputLine) {
    auto root = std::make_shared<ui::ViewController>();
    nav_ = std::make_shared<ui::NavigationController>(root);
    ui::Window::keyWindow().setRootViewController(nav_);
    screen_ = ChatViewController::create(kCustomer, false);
    nav_->pushViewController(screen_, true);
    settleMain();
    QTextEdit* edit = screen_->chatToolBar()->inputTextView()->textEdit();
    QWidget* focus = edit->window()->focusWidget();
    ASSERT_TRUE(focus == edit || edit->isAncestorOf(focus));
    QTest::keyClicks(focus, "hello");
    EXPECT_EQ(screen_->chatToolBar()->inputTextView()->text(), "hello");
}

TEST_F(ChatViewControllerTest, BackTakesAlongOnlyAConversationThatNeverHadAMessage) {
    store(1, 1'500'000'000'000, 1);
    auto root = std::make_shared<ui::ViewController>();
    nav_ = std::make_shared<ui::NavigationController>(root);
    ui::Window::keyWindow().setRootViewController(nav_);
    auto hasConversation = [&](const std::string& chatter) {
        for (const auto& c : manager_->conversations())
            if (c->chatter() == chatter) return true;
        return false;
    };
    for (const std::string& chatter : {std::string("fcwtl13800000009"), std::string(kCustomer)}) {
        screen_ = ChatViewController::create(chatter, false);
        nav_->pushViewController(screen_, false);
        settleMain();
        ASSERT_TRUE(hasConversation(chatter));
        screen_->back();
        settleMain();
        EXPECT_EQ(nav_->topViewController(), root.get());
        EXPECT_EQ(hasConversation(chatter), chatter == kCustomer) << chatter;
    }
}

TEST_F(ChatViewControllerTest, TheListingsOpenThisScreenAndItsCardGoesOutOnceAfterTheFirstPage) {
    login();
    store(3, 1'500'000'000'000, 1);
    const ChatScreens listingsChats = ChatScreens::shared();
    const auto messageList = MessageListScreen::make();
    installChatScreens();
    auto chat = ChatScreens::shared().initWithChatter(kCustomer, false);
    ASSERT_TRUE(chat);
    auto* screen = dynamic_cast<ChatViewController*>(chat->viewController().get());
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->chatter(), kCustomer);
    const Json card = {{"houseId", "1001"}, {"title", "海上世界花园😊"}, {"describe", "d"},
                       {"price", "983万"},  {"houseType", "2"},         {"imageUrl", ""}};
    chat->setHouseDic(card);
    size_t sentBefore = session_->sentCount();
    nav_ = std::make_shared<ui::NavigationController>(chat->viewController());
    ui::Window::keyWindow().setRootViewController(nav_);
    settleMain();
    // The stored page first, then the card, sent once.
    std::vector<std::string> shown;
    for (const auto& row : screen->dataSource())
        if (auto* m = std::get_if<MessageModelPtr>(&row)) shown.push_back((*m)->messageId);
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + 3),
              (std::vector<std::string>{"id-0", "id-1", "id-2"}));
    EXPECT_EQ(session_->sentCount(), sentBefore + 1);
    auto sent = std::get<MessageModelPtr>(screen->dataSource().back())->message;
    auto received = HouseCard::fromMessage(*sent);
    ASSERT_TRUE(received);
    EXPECT_EQ(HouseCard::text(*received, "title"), "海上世界花园[):]");
    EXPECT_EQ(sent->ext().value("isHouse", false), true);
    // Emoji go out as the chat's bracket codes and come back as emoji.
    EXPECT_EQ(ChatScreens::shared().convertToSystemEmoticons("[):]"), "😊");
    ChatScreens::shared() = listingsChats;
    MessageListScreen::make() = messageList;
}

// Lines typed into the input bar grow it upward; the history gives way to it, keeping the newest
// message in sight.
TEST_F(ChatViewControllerTest, TheHistoryGivesWayToAGrowingInputBar) {
    store(20, 1'500'000'000'000, 1);
    auto& screen = open();
    auto& bar = *screen.chatToolBar();
    auto& table = *screen.tableView();
    const double barHeight = bar.frame().height();
    ASSERT_DOUBLE_EQ(table.frame().maxY(), bar.frame().minY());
    QTextEdit* edit = bar.inputTextView()->textEdit();
    bar.inputTextView()->becomeFirstResponder();
    QTest::keyClicks(edit, "first");
    for (const char* line : {"second", "third"}) {
        QTest::keyClick(edit, Qt::Key_Return, Qt::ShiftModifier);
        QTest::keyClicks(edit, line);
    }
    settleMain();
    ASSERT_GT(bar.frame().height(), barHeight);
    EXPECT_DOUBLE_EQ(table.frame().y(), 0);
    EXPECT_DOUBLE_EQ(table.frame().maxY(), bar.frame().minY());
    EXPECT_DOUBLE_EQ(table.frame().width(), screen.view()->bounds().width());
    ASSERT_GT(table.contentSize().height, table.frame().height());
    EXPECT_DOUBLE_EQ(table.contentOffset().y, table.contentSize().height - table.frame().height());

    // Sent, the text leaves the bar at its one-line height and the history takes the room back.
    QTest::keyClick(edit, Qt::Key_Return);
    settleMain();
    EXPECT_DOUBLE_EQ(bar.frame().height(), barHeight);
    EXPECT_DOUBLE_EQ(table.frame().maxY(), bar.frame().minY());
}

// The room contact action ends the typing in the input bar.
TEST_F(ChatViewControllerTest, ShowRoomContactEndsTheTyping) {
    auto& screen = open();
    auto& text = *screen.chatToolBar()->inputTextView();
    // Keyboard focus goes only to the active window.
    ui::Window::keyWindow().widget()->activateWindow();
    QCoreApplication::processEvents();
    text.becomeFirstResponder();
    ASSERT_TRUE(text.isFirstResponder());
    QTest::keyClicks(text.textEdit(), "half");
    screen.showRoomContact();
    EXPECT_FALSE(text.isFirstResponder());
    EXPECT_EQ(text.text(), "half");  // what was typed stays
}

// Recording asks the audio session for the microphone: as the session answers.
TEST_F(ChatViewControllerTest, CanRecordIsTheMicrophonePermission) {
    auto& session = platform::media::AudioSession::shared();
    for (bool granted : {true, false}) {
        session.setRecordPermissionAnswer(granted);
        EXPECT_EQ(ChatViewController::canRecord(), granted);
    }
    session.setRecordPermissionAnswer(std::nullopt);  // no answer: no recording
    EXPECT_FALSE(ChatViewController::canRecord());
    session.resetForTesting();
}

// The wheel turned up over the history, past its top, pulls the next older page in, as a drag
// down past the top does.
TEST_F(ChatViewControllerTest, TheWheelTurnedUpPastTheTopLoadsOlderMessages) {
    {
        TLMessageList list;
        for (int i = 0; i < 30; ++i) {
            auto m = text(kCustomer, kMe, "m" + std::to_string(i));
            m->setTimestamp(1'500'000'000'000 + i * 1'000);
            m->setMessageId("wheel-" + std::to_string(i));
            list.push_back(m);
        }
        storeMessages(list);
    }
    auto& screen = open();
    ASSERT_EQ(screen.messageCount(), 20u);
    auto& table = *screen.tableView();
    for (int i = 0; i < 200 && table.contentOffset().y > -table.contentInset().top; ++i)
        ui::simulateWheel(table, -1);
    ui::simulateWheel(table, -3);  // against the top
    settleMain();
    EXPECT_GT(screen.messageCount(), 20u);
}

}  // namespace
}  // namespace chattest
