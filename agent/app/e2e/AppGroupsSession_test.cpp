// The agent in two groups, with the whole application against the devstack and the other member
// on an ordinary XMPP client: what the messaging session does while the line drops and comes back,
// and while the window is closed, as the agent meets it in the messages tab and the chats.
#include <QInputMethodEvent>
#include <QTest>
#include <QTextEdit>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "agent/app/AppWiring.h"
#include "agent/app/e2e/ChatListClicks.h"
#include "agent/app/e2e/TypedLogIn.h"
#include "agent/chat/ChatListViewController.h"
#include "agent/chat/ChatViewController.h"
#include "agent/chat/DXMessageToolBar.h"
#include "agent/shell/e2e/AppDevstackTest.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoom.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoomTestSupport.h"
#include "im/chat/TLChatManager.h"
#include "im/chat/TLRoomsMachine.h"
#include "im/groups/TLGroup.h"
#include "im/groups/TLGroupInternal.h"
#include "im/store/TLDBManager.h"
#include "im/store/TLTextMessageBody.h"
#include "platform/dispatch/testing/QueueHeld.h"
#include "platform/ui/Interaction.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/TabBarController.h"
#include "tests/e2e/MucMember.h"
#include "tests/support/process/PausedProcess.h"

namespace appe2e {
namespace {

namespace ui = platform::ui;
using chate2e::MucMember;

// The other member: another of the seed's agents, on an ordinary client.
constexpr const char* kMember = "100231";
constexpr const char* kPassword = "907382";

// The connections the session heard invitations to one room on, in order (on the main queue).
class InvitationsHeard : public XMPPDelegate {
  public:
    explicit InvitationsHeard(std::string room) : room_(std::move(room)) {}
    using XMPPDelegate::xmppDidReceiveGroupInvitationFrom;
    void xmppDidReceiveGroupInvitationFrom(XMPPManager&, const Text& room, const Text&, const Text&,
                                           const TLErrorPtr&, bool,
                                           const std::optional<XMPPSessionScope>& work) override {
        if (room == room_) connections.push_back(work ? work->connection : 0);
    }
    std::vector<uint64_t> connections;

  private:
    const std::string room_;
};

class AppGroupsSessionTest : public AppDevstackTest {
  protected:
    void SetUp() override {
        if (!MucMember::available()) GTEST_SKIP() << "python3-slixmpp is not installed";
        AppDevstackTest::SetUp();
    }
    void TearDown() override {
        holdToken(false);
        if (member_) member_->send({{"op", "quit"}});
        member_.reset();
        AppDevstackTest::TearDown();
    }
    // A token request waits here while the test holds it: a server that takes it and says
    // nothing.
    void adjustServer(devserver::Options& o) override {
        o.beforeTokenAnswer = [this] {
            std::unique_lock lock(tokenLock_);
            ++tokenRequests_;
            tokenChanged_.notify_all();
            tokenChanged_.wait(lock, [this] { return !tokenHeld_; });
        };
    }
    void holdToken(bool held) {
        std::lock_guard lock(tokenLock_);
        tokenHeld_ = held;
        tokenChanged_.notify_all();
    }
    bool tokenAsked() {
        std::unique_lock lock(tokenLock_);
        tokenChanged_.wait(lock, [this] { return tokenRequests_ > 0; });
        return true;
    }

    static std::string user(const std::string& worker) {
        return std::string(kAppKey) + "_" + worker;
    }
    std::string room(const std::string& id) const {
        return user(id) + "@" + prosody_->groupDomain();
    }
    // Writes the server's test control `file` with `word`, or removes it for "".
    void testControl(const std::string& file, const std::string& word) {
        const auto dir = devstack_ / "prosody" / "test-control";
        fs::create_directories(dir);
        if (word.empty()) {
            fs::remove(dir / file);
        } else {
            std::ofstream(dir / file) << word << "\n";
        }
    }

    // The member on its client, ready.
    bool theMemberReady() {
        member_ = std::make_unique<MucMember>(user(kMember) + "@" + prosody_->domain(), kPassword,
                                              prosody_->port(), prosody_->caFile(),
                                              home_.path() / "member.log");
        return member_->waitFor("ready").has_value();
    }
    // The member makes a room named `name`, of a new group id; "" when it could not.
    std::string roomOfTheMember(const std::string& name) {
        const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
        const std::string id = std::to_string(stamp + static_cast<int64_t>(groups_.size()));
        member_->send({{"op", "create"},
                       {"room", room(id)},
                       {"nick", kMember},
                       {"name", name},
                       {"persistent", true}});
        return member_->waitFor("created", {{"room", room(id)}}) ? id : std::string();
    }
    // The member, the room's owner, makes the agent a member of the room `id`.
    bool agentMadeAMember(const std::string& id) {
        member_->send({{"op", "affiliate"},
                       {"room", room(id)},
                       {"jid", user(kAgent) + "@" + prosody_->domain()},
                       {"affiliation", "member"}});
        return member_->waitFor("affiliated", {{"room", room(id)}}).has_value();
    }
    // The member makes two rooms and gives the agent a membership of each: the agent's groups,
    // which the agent's log-in enters.
    bool twoGroupsWithTheMember() {
        if (!theMemberReady()) return false;
        for (const char* name : {"罗湖看房", "福田看房"}) {
            const std::string id = roomOfTheMember(name);
            if (id.empty() || !agentMadeAMember(id)) return false;
            groups_.push_back(id);
        }
        return true;
    }
    static std::shared_ptr<TLGroup> group(const std::string& id) {
        return TLChatManager::sharedInstance()->groupById(id);
    }
    bool bothJoined() const {
        return runUntil([&] {
            for (const auto& id : groups_) {
                auto g = group(id);
                if (!g || !g->internal()->isJoined()) return false;
            }
            return true;
        });
    }
    // The agent, a member of the two groups, launched and logged in, on the messages tab
    // (`list`).
    void launchedWithTwoGroups(std::shared_ptr<ChatListViewController>& list) {
        installApplicationScreens();
        ASSERT_TRUE(twoGroupsWithTheMember()) << (member_ ? member_->log() : "");
        ASSERT_NO_FATAL_FAILURE(launchLoggedIn());
        platform::ui::Application::shared()->setDelegate(app_);
        ASSERT_TRUE(ui::simulateTap(*app_->tabBarController()->tabBar().items()[1]));
        list = std::dynamic_pointer_cast<ChatListViewController>(app_->secondViewController());
        ASSERT_TRUE(list);
    }
    // As launchedWithTwoGroups, and in both groups.
    void launchedInBothGroups(std::shared_ptr<ChatListViewController>& list) {
        ASSERT_NO_FATAL_FAILURE(launchedWithTwoGroups(list));
        ASSERT_TRUE(bothJoined()) << "the log-in did not enter the agent's rooms";
    }

    // The device reports a change of network to the chat list, through the chat manager.
    static void tellTheChatList(TLConnectionType now, TLConnectionType before) {
        auto chat = TLChatManager::sharedInstance();
        chat->chatQueue().async([chat, now, before] { chat->didConnectionChanged(now, before); });
    }
    // The device reports the network gone and back, to the session and then to the chat list;
    // answers once the session is in again on a newer connection than the one it had.
    static bool theLineLostAndBack() {
        auto& session = XMPPManager::sharedInstance();
        const auto before = session.workScope();
        session.didConnectionChanged(TLConnectionTypeNone, TLConnectionTypeWIFI);
        tellTheChatList(TLConnectionTypeNone, TLConnectionTypeWIFI);
        if (!runUntil([&] { return session.isDisconnected(); })) return false;
        session.didConnectionChanged(TLConnectionTypeWIFI, TLConnectionTypeNone);
        if (!runUntil([&] {
                const auto now = session.workScope();
                return session.isLoggedIn() && now && now->isOpen() &&
                       (!before || now->connection > before->connection);
            }))
            return false;
        tellTheChatList(TLConnectionTypeWIFI, TLConnectionTypeNone);
        return true;
    }

    // The agent's session waits for its entry of the room at `address` (whatever asked it).
    static bool enteringRoom(const std::string& address) {
        auto stream = XMPPManager::sharedInstance().xmppStream();
        auto room = stream ? roomtesting::roomOn(*stream, address) : nullptr;
        return room && (room->state() & XMPPRoom::kJoining);
    }
    // A room's entry of the agent's waits for its answer.
    bool entering() const {
        for (const auto& id : groups_) {
            auto g = group(id);
            if (g && g->internal()->waitsFor(TLGroupInternal::kJoinAction)) return true;
        }
        return false;
    }

    // What the member's client heard of the agent in group `id`, and what it says there, in the
    // body the agent's client reads.
    size_t memberHeard(const std::string& id, const std::string& text) const {
        size_t n = 0;
        std::istringstream events(member_->log());
        for (std::string line; std::getline(events, line);) {
            auto e = nlohmann::json::parse(line, nullptr, false);
            n += e.is_object() && e.value("event", "") == "message" &&
                 e.value("room", "") == room(id) && e.value("nick", "") == kAgent &&
                 e.value("body", "").find("\"" + text + "\"") != std::string::npos;
        }
        return n;
    }
    bool memberSays(const std::string& id, const std::string& text) {
        nlohmann::json body = {
            {"from", kMember},
            {"to", id},
            {"bodies", nlohmann::json::array({{{"type", "txt"}, {"msg", text}}})}};
        member_->send({{"op", "say"}, {"room", room(id)}, {"body", body.dump()}});
        return member_->waitFor("message", {{"room", room(id)}, {"body", body.dump()}}).has_value();
    }

    // The member writes `text` in group `id`; it shows in the messages tab, and the agent opens the
    // group's chat there with a click, answers `reply` with Return and goes back with Escape: the
    // member hears the answer.
    void talkIn(ChatListViewController& list, const std::string& id, const std::string& text,
                const std::string& reply) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(memberSays(id, text)) << member_->log();
        int row = -1;
        ASSERT_TRUE(runUntil([&] {
            const auto& rows = list.dataSource();
            for (size_t i = 0; i < rows.size(); ++i) {
                auto latest = rows[i]->latestMessage();
                auto body = latest && !latest->messageBodies().empty()
                                ? std::dynamic_pointer_cast<TLTextMessageBody>(
                                      latest->messageBodies().back())
                                : nullptr;
                if (rows[i]->chatter() == id && body && body->text() == text) row = int(i);
            }
            return row >= 0;
        })) << "the member's text did not reach the messages tab";
        auto* chat =
            clickChat(list, row, [](const ChatViewController& c) { return c.messageCount() > 0; });
        ASSERT_NE(chat, nullptr);
        QTextEdit* edit = chat->chatToolBar()->inputTextView()->textEdit();
        QInputMethodEvent typed;
        typed.setCommitString(QString::fromStdString(reply));
        QCoreApplication::sendEvent(edit, &typed);
        QTest::keyClick(edit, Qt::Key_Return);
        EXPECT_TRUE(runUntil([&] { return memberHeard(id, reply) == 1; }))
            << "the agent's answer did not reach the room: " << member_->log();
        QTest::keyClick(window(), Qt::Key_Escape);
        ASSERT_TRUE(
            runUntil([&] { return list.navigationController()->topViewController() == &list; }));
    }
    void talkInBoth(ChatListViewController& list, const std::string& word) {
        for (const auto& id : groups_) talkIn(list, id, word + "好", word + "收到");
    }

    // Closes the window as a person does while the servers answer nothing (Prosody stopped, a
    // token request held): the application ends, and with it everything the session waited for.
    // Only the guard lets the servers answer before the close has ended, so a close that waits
    // for one of them ends only then.
    void closingWaitsForNoServer() {
        platform::ui::Application::shared()->setDelegate(app_);
        test_support::PausedProcess silent(prosody_->pid());
        ASSERT_TRUE(silent.paused());
        ASSERT_TRUE(closeTheWindow()) << "closing the window did not end the application";
        clock_->settle();
        EXPECT_EQ(clock_->blockedWaiters(), 0) << "a job still waits for the servers";
    }

    std::unique_ptr<MucMember> member_;
    std::vector<std::string> groups_;
    std::mutex tokenLock_;
    std::condition_variable tokenChanged_;
    bool tokenHeld_ = false;
    int tokenRequests_ = 0;
};

// The agent's line drops and comes back while the agent is in two groups. The session comes back
// by itself and enters its rooms again, slowly; meanwhile the chat list, told the network is back,
// logs in again. The agent stays in both rooms: what the member writes in each shows in the
// messages tab, and the agent's answers, typed in each chat, reach the room.
TEST_F(AppGroupsSessionTest, TheLineLostAndBackLeavesTheAgentInBothRooms) {
    std::shared_ptr<ChatListViewController> list;
    ASSERT_NO_FATAL_FAILURE(launchedInBothGroups(list));
    ASSERT_NO_FATAL_FAILURE(talkInBoth(*list, "早"));

    // The device reports the network gone and back: the session hears it first, the chat list
    // (through the chat manager) once the session is back and entering its rooms.
    auto& session = XMPPManager::sharedInstance();
    auto chat = TLChatManager::sharedInstance();
    testControl("join-delay", user(kAgent) + " 1");
    session.didConnectionChanged(TLConnectionTypeNone, TLConnectionTypeWIFI);
    tellTheChatList(TLConnectionTypeNone, TLConnectionTypeWIFI);
    ASSERT_TRUE(
        runUntil([&] { return session.isDisconnected() && list->isShowingNetworkState(); }));
    session.didConnectionChanged(TLConnectionTypeWIFI, TLConnectionTypeNone);
    ASSERT_TRUE(runUntil([&] { return session.isLoggedIn() && entering(); }))
        << "the session did not come back to enter its rooms";
    tellTheChatList(TLConnectionTypeWIFI, TLConnectionTypeNone);
    ASSERT_TRUE(runUntil([&] { return !list->isShowingNetworkState(); }));
    ASSERT_TRUE(runUntil([&] { return chat->isLoggedIn() && session.isLoggedIn(); }));
    testControl("join-delay", "");
    ASSERT_TRUE(bothJoined());
    // Longer than a room's entry is waited for.
    clock_->advance(std::chrono::seconds(TLGroupInternal::kWaitSeconds + 5));
    clock_->settle();
    ASSERT_NO_FATAL_FAILURE(talkInBoth(*list, "还在"));
    ASSERT_NO_FATAL_FAILURE(closingWaitsForNoServer());
}

// The agent's line breaks twice in a row while the server hands over the chats a customer wrote
// meanwhile (the client busy storing them), the second time before the client has heard that the
// connection came back: the session comes back with every chat stored once, and enters both
// rooms as soon as it is in, the clock moving only for its pauses between attempts (a rejoin left
// from the broken connection would hold a room's entry for its 40 s): what the member writes in
// each room shows in the messages tab, and the agent's answers, typed there, reach the room.
TEST_F(AppGroupsSessionTest, TheLineBrokenTwiceWhileKeptChatsComeLeavesTheAgentInBothRooms) {
    std::shared_ptr<ChatListViewController> list;
    ASSERT_NO_FATAL_FAILURE(launchedInBothGroups(list));

    // The line goes; the member writes meanwhile, and the server keeps it all for the agent. The
    // member's word in a room after the chats tells that the server has them.
    auto& session = XMPPManager::sharedInstance();
    session.didConnectionChanged(TLConnectionTypeNone, TLConnectionTypeWIFI);
    ASSERT_TRUE(runUntil([&] { return session.isDisconnected(); }));
    constexpr int kKept = 600;
    for (int i = 0; i < kKept; ++i) {
        const std::string id = "kept-" + std::to_string(i);
        nlohmann::json body = {{"from", kMember},
                               {"to", kAgent},
                               {"bodies", nlohmann::json::array({{{"type", "txt"}, {"msg", id}}})}};
        member_->send({{"op", "chat"},
                       {"to", user(kAgent) + "@" + prosody_->domain()},
                       {"id", id},
                       {"body", body.dump()}});
    }
    ASSERT_TRUE(memberSays(groups_[0], "都发了")) << member_->log();
    // Broken halfway through the first handover, and at the start of the second.
    const auto control = devstack_ / "prosody" / "test-control" / "drop-in-handover";
    testControl("drop-in-handover",
                user(kAgent) + " " + std::to_string(kKept / 2) + "\n" + user(kAgent) + " 1");
    auto chat = TLChatManager::sharedInstance();
    {
        // "chat_queue" is busy storing the first handover meanwhile: it hears that the second
        // connection came only once that one has gone, before the third is tried. Nothing
        // settles while it is held: the clock is moved straight to the session's next attempt.
        platform::dispatch::testing::QueueHeld busy(chat->chatQueue());
        session.didConnectionChanged(TLConnectionTypeWIFI, TLConnectionTypeNone);
        ASSERT_TRUE(runUntil([&] {
            if (fs::exists(control) && session.isDisconnected()) clock_->fireNextDue();
            return !fs::exists(control) && session.isDisconnected();
        })) << "the line did not break twice";
        session.xmppQueue().sync([] {});
    }
    const auto inBoth = [&] {
        for (const auto& id : groups_) {
            auto g = group(id);
            if (!g || !g->internal()->isJoined()) return false;
        }
        return true;
    };
    // The clock moves only while the session waits for its next attempt.
    for (int waitedSeconds = 0; !inBoth();) {
        if (session.isDisconnected()) {
            ASSERT_LE(waitedSeconds, 30) << "the session did not come back";
            clock_->advance(std::chrono::seconds(1));
            ++waitedSeconds;
            continue;
        }
        ASSERT_TRUE(runUntil([&] { return inBoth() || session.isDisconnected(); }))
            << "the session came back and did not enter both rooms";
    }
    // Every kept chat is stored, once.
    std::map<std::string, int> stored;
    const auto allStored = [&] {
        stored.clear();
        auto rows = TLDBManager::sharedInstance()->loadMessagesOfChatter(kMember, kAgent);
        for (const auto& row : rows.value_or(std::vector<TLMessageRow>{})) ++stored[row.messageId];
        for (int i = 0; i < kKept; ++i)
            if (!stored.count("kept-" + std::to_string(i))) return false;
        return true;
    };
    ASSERT_TRUE(runUntil(allStored)) << stored.size() << " of the kept chats stored";
    for (int i = 0; i < kKept; ++i)
        EXPECT_EQ(stored["kept-" + std::to_string(i)], 1) << "kept-" << i;
    ASSERT_NO_FATAL_FAILURE(talkInBoth(*list, "回来"));
    ASSERT_NO_FATAL_FAILURE(closingWaitsForNoServer());
}

// The member makes the agent a member of a new room and invites it just as the agent's line
// drops: the session hears the invitation on its connection while the chat manager is busy, and
// the chat manager comes to it only once the line is back, its connection gone. The invitation,
// accepted by itself as the application's settings have it, is taken on the session's new
// connection: the agent is in the new room, sees there what the member writes and answers it once,
// and is still in both of its groups.
TEST_F(AppGroupsSessionTest, AnInvitationHeardAsTheLineDropsIsAcceptedOnTheNextConnection) {
    std::shared_ptr<ChatListViewController> list;
    ASSERT_NO_FATAL_FAILURE(launchedInBothGroups(list));
    const std::string id = roomOfTheMember("南山看房");
    ASSERT_FALSE(id.empty()) << member_->log();
    // A member of the room, as its owner made it: the agent keeps only such a room.
    ASSERT_TRUE(agentMadeAMember(id)) << member_->log();
    auto& session = XMPPManager::sharedInstance();
    const auto line = session.workScope();
    ASSERT_TRUE(line);
    auto heard = std::make_shared<InvitationsHeard>(room(id));
    session.addDelegate(heard);
    {
        platform::dispatch::testing::QueueHeld busy(TLChatManager::sharedInstance()->chatQueue());
        member_->send({{"op", "invite"},
                       {"room", room(id)},
                       {"jid", user(kAgent) + "@" + prosody_->domain()},
                       {"reason", "来看房"}});
        // Heard by the session on the line it had, and waiting for the chat manager.
        ASSERT_TRUE(runUntil([&] { return !heard->connections.empty(); }));
        ASSERT_EQ(heard->connections, std::vector<uint64_t>{line->connection});
        ASSERT_TRUE(theLineLostAndBack());
    }
    session.removeDelegate(heard.get());
    groups_.push_back(id);
    ASSERT_TRUE(bothJoined()) << "the agent is not in the new room and both of its groups";
    ASSERT_NO_FATAL_FAILURE(talkIn(*list, id, "南山好", "南山收到"));
    ASSERT_NO_FATAL_FAILURE(talkInBoth(*list, "还在"));
    EXPECT_EQ(memberHeard(id, "南山收到"), 1u) << member_->log();
}

// The agent's first log-in, with nothing stored, asks for the account's rooms and the server
// leaves the list unanswered: once the list's time is up the agent is in no room, and the list
// stays owed. The server answers again; the line drops and comes back, and the new connection
// asks for the list: the agent enters both rooms, sees in the messages tab what the member writes
// in each, and its answers, typed in each chat, reach the rooms.
TEST_F(AppGroupsSessionTest, AFirstLogInsUnansweredRoomListIsAskedAgainOnTheNextConnection) {
    testControl("room-list", "hold");
    std::shared_ptr<ChatListViewController> list;
    ASSERT_NO_FATAL_FAILURE(launchedWithTwoGroups(list));
    auto chat = TLChatManager::sharedInstance();
    const auto& rooms = chat->roomsMachine();
    ASSERT_TRUE(runUntil([&] { return rooms.snapshot().list == TLRoomsMachine::ListStep::Asking; }))
        << "the log-in asked for no room list";
    clock_->advance(TLRoomsMachine::kListTimeout + std::chrono::seconds(1));
    // The time-out's step, published whole, and the chat manager told the list is over.
    ASSERT_TRUE(runUntil([&] {
        return rooms.snapshot().list == TLRoomsMachine::ListStep::Idle &&
               chat->hasFetchedGroupList();
    }));
    {
        const auto s = rooms.snapshot();
        EXPECT_TRUE(s.owed) << "a list never answered was taken as the account's";
        EXPECT_TRUE(s.entered.empty() && s.entering.empty() && s.waitingToEnter == 0);
        EXPECT_TRUE(chat->groupList().empty());
        auto stream = XMPPManager::sharedInstance().xmppStream();
        ASSERT_TRUE(stream);
        for (const auto& id : groups_) EXPECT_EQ(roomtesting::roomOn(*stream, room(id)), nullptr);
    }

    testControl("room-list", "");
    const uint64_t before = rooms.snapshot().connection;
    ASSERT_TRUE(theLineLostAndBack());
    // The new connection's pass over the rooms is over.
    ASSERT_TRUE(runUntil([&] {
        const auto s = rooms.snapshot();
        return s.connection > before && s.list == TLRoomsMachine::ListStep::Idle &&
               s.entering.empty() && s.waitingToEnter == 0;
    }));
    ASSERT_EQ(rooms.snapshot().entered, std::set<std::string>(groups_.begin(), groups_.end()))
        << "the new connection did not enter the listed rooms";
    ASSERT_TRUE(bothJoined());
    ASSERT_NO_FATAL_FAILURE(talkInBoth(*list, "到了"));
}

// The window closed while the rejoin waits for a room's entry that the server answers a minute
// late: nothing of the session waits on.
TEST_F(AppGroupsSessionTest, ClosingTheWindowDuringARoomsEntryWaitsForNoServer) {
    installApplicationScreens();
    ASSERT_TRUE(twoGroupsWithTheMember()) << (member_ ? member_->log() : "");
    testControl("join-delay", user(kAgent) + " 60");
    ASSERT_NO_FATAL_FAILURE(launchLoggedIn());
    ASSERT_TRUE(runUntil([&] { return entering(); })) << "no room's entry under way";
    closingWaitsForNoServer();
}

// The agent is invited to a room whose server answers the agent's entry a minute late: the
// invitation is accepted by itself, and the window closes while that entry waits for the room.
// The application ends while the servers answer nothing.
TEST_F(AppGroupsSessionTest, ClosingTheWindowWhileAnInvitationsRoomIsEnteredWaitsForNoServer) {
    installApplicationScreens();
    ASSERT_TRUE(theMemberReady()) << (member_ ? member_->log() : "");
    const std::string id = roomOfTheMember("南山看房");
    ASSERT_FALSE(id.empty()) << member_->log();
    ASSERT_NO_FATAL_FAILURE(launchLoggedIn());
    // Once the account's groups are known, an invitation is acted on as it comes.
    ASSERT_TRUE(runUntil([] { return TLChatManager::sharedInstance()->hasFetchedGroupList(); }));
    testControl("join-delay", user(kAgent) + " 60");
    member_->send({{"op", "invite"},
                   {"room", room(id)},
                   {"jid", user(kAgent) + "@" + prosody_->domain()},
                   {"reason", "来看房"}});
    ASSERT_TRUE(runUntil([&] { return enteringRoom(room(id)); }))
        << "the invitation was not accepted: " << member_->log();
    closingWaitsForNoServer();
}

// The window closed while the log-in's token request is unanswered (a first log-in, with no token
// stored): the request ends with the application.
TEST_F(AppGroupsSessionTest, ClosingTheWindowDuringATokenRequestWaitsForNoServer) {
    installApplicationScreens();
    ASSERT_TRUE(twoGroupsWithTheMember()) << (member_ ? member_->log() : "");
    holdToken(true);
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(tokenAsked()) << "the log-in asked for no token";
    closingWaitsForNoServer();
}

// After a log-out the agent logs in again with the keys while the chat server takes the
// connection and says nothing: the messages tab names the groups' rows by the groups' stored
// names, as a launch with a stored session does, not by their room ids.
TEST_F(AppGroupsSessionTest, ATypedLogInWhileTheChatServerIsSilentNamesTheGroupsRows) {
    installApplicationScreens();
    ASSERT_TRUE(twoGroupsWithTheMember()) << (member_ ? member_->log() : "");
    ASSERT_NO_FATAL_FAILURE(launchLoggedIn());
    ASSERT_TRUE(bothJoined()) << "the log-in did not enter the agent's rooms";
    // A row for each group in the agent's store.
    for (const auto& id : groups_) ASSERT_TRUE(memberSays(id, "早")) << member_->log();
    ASSERT_TRUE(runUntil([&] {
        size_t rows = 0;
        for (const auto& c : TLChatManager::sharedInstance()->conversations())
            rows += std::find(groups_.begin(), groups_.end(), c->chatter()) != groups_.end();
        return rows == groups_.size();
    })) << "the member's texts did not reach the agent";
    ASSERT_TRUE(logOutFromTheSettings(*app_, *clock_)) << "the log-out did not end at the login";

    test_support::PausedProcess silent(prosody_->pid());
    ASSERT_TRUE(silent.paused());
    ASSERT_TRUE(typeTheLogIn(*app_, kAgent, "654321"));
    auto& tabs = *app_->tabBarController();
    QTest::mouseClick(tabs.tabBar().items()[1]->widget(), Qt::LeftButton);
    auto list = std::dynamic_pointer_cast<ChatListViewController>(app_->secondViewController());
    ASSERT_TRUE(list);
    // What each group's row shows as its title.
    auto titles = [&] {
        std::map<std::string, std::string> shown;
        auto& table = *list->tableView();
        table.layoutIfNeeded();
        for (const auto& cell : table.visibleCells()) {
            auto ip = table.indexPathForCell(*cell);
            if (!ip || ip->row >= int(list->dataSource().size())) continue;
            const std::string chatter = list->dataSource()[size_t(ip->row)]->chatter();
            if (std::find(groups_.begin(), groups_.end(), chatter) != groups_.end())
                shown[chatter] = cell->textLabel()->text();
        }
        return shown;
    };
    const std::map<std::string, std::string> named = {{groups_[0], "罗湖看房"},
                                                      {groups_[1], "福田看房"}};
    EXPECT_TRUE(runUntil([&] { return titles() == named; })) << [&] {
        std::string shown;
        for (const auto& [id, title] : titles()) shown += id + ": " + title + "; ";
        return shown;
    }();
    EXPECT_FALSE(agent::talvane::isLoggedIn());
}

}  // namespace
}  // namespace appe2e
