#pragma once
// The fixture of the group end-to-end tests on the devstack's Prosody: the agent works through
// the process's chat manager, the customer is a second session with its own room module.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>

#include "im/Utility/IMCommon/XMPPManager/XMPPManagerTestSupport.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoomTestSupport.h"
#include "im/groups/TLGroup.h"
#include "im/groups/TLGroupInternal.h"
#include "im/store/TLDBManager.h"
#include "platform/xmpp/RoomStorage.h"
#include "platform/dispatch/NetworkChecks.h"
#include "tests/e2e/ChatStackTest.h"

namespace chate2e {

using platform::xmpp::Jid;

inline constexpr const char* kAgent = "100231";
inline constexpr const char* kCustomer = "100232";
inline constexpr const char* kStranger = "100233";
// An account of the service that none of the tests brings into a room.
inline constexpr const char* kAbsentAccount = "15012345678";

// A number no other test of this process has used in its message ids: the process's chat manager
// drops an id it has seen from a sender for the rest of the process, whichever test sent it.
inline std::string freshRun() {
    static std::atomic<int> runs{0};
    return std::to_string(++runs);
}

// The chat manager's group notices as "name:detail" texts, waited for by prefix.
class GroupNotices : public TLChatManagerDelegate {
  public:
    void didReceiveApplyToJoinGroup(const std::string& groupId, const std::string&,
                                    const std::string& applicant,
                                    const std::string& reason) override {
        add("apply:" + groupId + ":" + applicant + ":" + reason);
    }
    void didReceiveAcceptApplyToJoinGroup(const std::string& groupId, const std::string&,
                                          const TLErrorPtr& error) override {
        add("accepted:" + groupId + ":" + (error ? std::to_string(error->signedErrorCode()) : "ok"));
    }
    void didAutoAcceptedGroupInvitationFrom(const std::string& groupId, const std::string& inviter,
                                            const std::string& message) override {
        add("autoAccepted:" + groupId + ":" + inviter + ":" + message);
    }
    void didAcceptInvitationFromGroup(const Group& g, const TLErrorPtr& e) override {
        add("acceptedInvitation:" + (g ? g->groupId() : "none") + ":" + code(e));
    }
    void didApplyJoinPublicGroup(const Group& g, const TLErrorPtr& e) override {
        add("applied:" + (g ? g->groupId() : "none") + ":" + code(e));
    }
    void didFetchGroupOccupantsList(const std::vector<std::string>& list,
                                    const TLErrorPtr& e) override {
        add("occupants:" + std::to_string(list.size()) + ":" + code(e));
    }
    void didFetchAllPublicGroups(const TLGroupList& list, const TLErrorPtr& e) override {
        add("publicGroups:" + std::to_string(list.size()) + ":" + code(e));
    }
    void groupDidCreateWithError(const Group& g, const TLErrorPtr& e) override {
        add("created:" + (g ? g->groupSubject() : "none") + ":" + code(e));
    }
    void didFetchGroupInfo(const Group& g, const TLErrorPtr& e) override {
        add("info:" + (g ? g->groupId() : "none") + ":" + code(e));
    }
    void didJoinPublicGroup(const Group& g, const TLErrorPtr& e) override {
        add("joined:" + (g ? g->groupId() : "none") + ":" + code(e));
    }
    void groupDidUpdateInfo(const Group&, const TLErrorPtr& e) override {
        add("updated:" + code(e));
    }
    void groupDidLeave(const Group& g, int32_t reason, const TLErrorPtr&) override {
        add("left:" + (g ? g->groupId() : "none") + ":" + std::to_string(reason));
    }
    void didUpdateGroupList(const TLGroupList& list, const TLErrorPtr& e) override {
        add("groups:" + std::to_string(list.size()) + ":" + code(e));
    }
    static std::string code(const TLErrorPtr& e) {
        return e ? std::to_string(e->signedErrorCode()) : "ok";
    }
    // The `n`th event starting with `prefix`, once it has arrived.
    std::optional<std::string> waitFor(const std::string& prefix,
                                       std::chrono::milliseconds guard = 30s, size_t n = 1) {
        std::unique_lock l(m);
        std::optional<std::string> found;
        cv.wait_for(l, guard, [&] {
            size_t seen = 0;
            for (const auto& e : events) {
                if (e.rfind(prefix, 0) == 0 && ++seen == n) found = e;
            }
            return found.has_value();
        });
        return found;
    }
    size_t count(const std::string& prefix) {
        std::lock_guard l(m);
        return std::count_if(events.begin(), events.end(),
                             [&](const auto& e) { return e.rfind(prefix, 0) == 0; });
    }

  private:
    void add(const std::string& e) {
        {
            std::lock_guard l(m);
            events.push_back(e);
        }
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
};

// A raw session's acceptances of its applications.
class SessionNotices : public xmppmanager_testing::Events {
  public:
    void xmppDidReceiveAcceptApplyJoinGroup(XMPPManager&, const Text& room, const Text&,
                                            const Text&, const TLErrorPtr&,
                                            const Text&) override {
        accepted.put(room.value_or(""));
    }
    void xmppDidReceiveGroupInvitationFrom(XMPPManager&, const Text& room, const Text& inviter,
                                           const Text& message, const TLErrorPtr&,
                                           bool) override {
        invited.put(room.value_or("") + ":" + inviter.value_or("") + ":" + message.value_or(""));
    }
    Latch<std::string> accepted;
    Latch<std::string> invited;
};

class GroupsThroughProsodyTest : public ChatStackTest {
  protected:
    // The synchronous group calls these tests make wait for the chat server on the test's
    // thread, the caller's own thread they are made for; the window never makes them (its
    // programs' tests check that).
    platform::dispatch::netcheck::AllowedOnMain callersOwnThread_;

    void SetUp() override {
        ChatStackTest::SetUp();
        if (chat) chat->addDelegate(notices, events);
    }
    void TearDown() override {
        if (customerRoom) customerRoom->deactivate();
        if (customer) customer->teardownStream();
        if (stranger) stranger->teardownStream();
        if (chat) chat->removeDelegate(notices.get());
        ChatStackTest::TearDown();
    }

    // The address the client's own converter gives the user name, as the agent's side uses.
    std::string addressOf(const std::string& user) const {
        return std::string(kAppkey) + "_" + user + "@" + stack_->prosody().domain();
    }

    // The group list, the store and the conversation list tell the same story about `ids`: a
    // group is listed exactly when it is stored, and a group's conversation only while listed.
    void expectAgree(const std::vector<std::string>& ids, const std::string& after) {
        for (const auto& id : ids) {
            EXPECT_EQ(listed(id), stored(id)) << after << ": group " << id;
        }
        for (const auto& c : chat->conversations()) {
            if (!c || !c->isGroup()) continue;
            EXPECT_TRUE(listed(c->chatter())) << after << ": " << c->chatter();
        }
    }

    // The agent logged in with the account's groups fetched.
    void loginAgent() {
        ASSERT_EQ(login(kAgent), nullptr);
        ASSERT_TRUE(advanceUntil([&] {
            std::this_thread::sleep_for(20ms);
            return chat->hasFetchedGroupList();
        }));
    }

    void logoffAgent() {
        auto done = std::make_shared<Latch<TLErrorPtr>>();
        chat->asyncLogoffWithCompletion(
            [done](const std::optional<Json>&, const TLErrorPtr& e) { done->put(e); }, events);
        ASSERT_TRUE(advanceUntil([&] { return done->waitCount(1, 50ms); }));
    }

    // How the group service answers the account's room list: "hold" (no answer), "fail" (an
    // error), or "" (normally).
    void roomListAnswer(const std::string& word) { testControl("room-list", word); }
    // Whether the server answers the time request (a server without a time module refuses it).
    void serverTellsItsTime(bool tells) { testControl("server-time", tells ? "" : "off"); }
    // Writes the server's test control `file` with `word`, or removes it for "".
    void testControl(const std::string& file, const std::string& word) {
        auto dir = stack_->dir() / "prosody" / "test-control";
        std::filesystem::create_directories(dir);
        if (word.empty()) {
            std::filesystem::remove(dir / file);
        } else {
            std::ofstream(dir / file) << word << "\n";
        }
    }

    // The `n`th notice starting with `prefix`, with the clock moving: the delegate forms hand
    // their outcome over through the main queue.
    std::optional<std::string> noticeFor(const std::string& prefix, size_t n = 1) {
        std::optional<std::string> found;
        advanceUntil([&] { return (found = notices->waitFor(prefix, 50ms, n)).has_value(); });
        return found;
    }

    void loginCustomer() {
        customer = loginSession(kCustomer, customerEvents);
        ASSERT_TRUE(customer);
    }

    // The customer enters the group's room under its user name, asking for none of the room's
    // history: what the customer's room events show is what the room passes on live.
    void customerJoins(const std::string& room) {
        if (!customerRoom) {
            customerRoom = XMPPRoom::create(std::make_shared<platform::xmpp::MemoryRoomStorage>(),
                                            *Jid::parse(room),
                                            platform::dispatch::Queue::serial("e2e.customer.room"));
            ASSERT_TRUE(customerRoom->activate(customer->xmppStream()));
            customerRoom->addDelegate(roomEvents, events);
        }
        auto noHistory = platform::xmpp::Element::make("history");
        noHistory->setAttribute("maxstanzas", "0");
        customerRoom->joinRoomUsingNickname(kCustomer, noHistory, false);
    }

    // A text in the group from the customer, in the body format the agent's client reads:
    // `sample` is one of the agent's own bodies.
    void customerSays(const std::string& room, const std::string& sample,
                      const std::string& agentText, const std::string& text, const std::string& id) {
        auto body = Json::parse(sample);
        body["from"] = kCustomer;
        for (auto& b : body["bodies"]) {
            for (auto& [key, value] : b.items()) {
                if (value.is_string() && value.get<std::string>() == agentText) value = text;
            }
        }
        auto c = std::make_shared<XMPPChatdata>();
        c->setToJid(room);
        c->setIsGroup(true);
        c->setChatId(id);
        c->setRawMessage(body.dump());
        customer->sendMessage(c);
    }

    std::shared_ptr<TLMessage> agentSays(const std::string& groupId, const std::string& text) {
        auto m = textMessage(groupId, text);
        m->setIsGroup(true);
        auto done = std::make_shared<Latch<TLErrorPtr>>();
        chat->asyncSendMessage(
            m, nullptr, nullptr, std::nullopt,
            [done](const std::shared_ptr<TLMessage>&, const TLErrorPtr& e) { done->put(e); },
            events);
        EXPECT_TRUE(advanceUntil([&] { return done->waitCount(1, 50ms); }));
        auto s = done->snapshot();
        EXPECT_TRUE(!s.empty() && !s.front()) << "the agent's group text " << text;
        return m;
    }

    // The agent writes `hello`, the customer hears it and answers `reply`, which reaches the
    // agent; answers the agent's body as the customer saw it ("" when something did not arrive).
    std::string exchange(const std::string& id, const std::string& room, const std::string& hello,
                         const std::string& reply, const std::string& replyId) {
        agentSays(id, hello);
        auto seen = roomEvents->waitFor("message:");
        if (!seen) return {};
        std::string sample = seen->substr(std::string("message:").size());
        const size_t before = [&] {
            std::lock_guard l(recorder->mutex);
            return receivedFromGroup(id);
        }();
        customerSays(room, sample, hello, reply, replyId);
        if (!recorder->waitFor([&] { return receivedFromGroup(id) > before; })) return {};
        return sample;
    }

    size_t storedCount(const std::string& chatter) {
        auto rows = TLDBManager::sharedInstance()->loadMessagesOfChatter(
            chatter, TLChatManager::accountName());
        return rows ? rows->size() : 0;
    }
    // Only inside recorder->waitFor, which holds the recorder's lock.
    size_t receivedFromGroup(const std::string& groupId) {
        size_t n = 0;
        for (const auto& m : recorder->received) n += m->isGroup() && m->from() == groupId;
        return n;
    }
    bool stored(const std::string& groupId) {
        auto groups = TLDBManager::sharedInstance()->loadGroupsForAccount(kAgent);
        if (!groups) return false;
        for (const auto& g : *groups) {
            if (g->groupId() == groupId) return true;
        }
        return false;
    }
    bool listed(const std::string& groupId) { return chat->groupById(groupId) != nullptr; }

    std::unique_ptr<XMPPManager> customer;
    std::unique_ptr<XMPPManager> stranger;
    std::shared_ptr<GroupNotices> notices = std::make_shared<GroupNotices>();
    std::shared_ptr<SessionNotices> customerEvents = std::make_shared<SessionNotices>();
    std::shared_ptr<XMPPRoom> customerRoom;
    std::shared_ptr<roomtesting::RoomEvents> roomEvents =
        std::make_shared<roomtesting::RoomEvents>();
};

}  // namespace chate2e
