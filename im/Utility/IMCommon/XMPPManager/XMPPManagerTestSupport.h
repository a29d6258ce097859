#pragma once
// Shared by the session tests: a listener that records what the session manager reports.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/core/TLSDKInfoCenter.h"
#include "im/store/TLDBManager.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"
#include "tests/support/xmpp/ScriptedXmppServer.h"

namespace xmppmanager_testing {

class Events : public XMPPDelegate {
  public:
    void xmppDidLoginWithInfo(XMPPManager&, const nlohmann::ordered_json& info,
                              const TLErrorPtr& e) override {
        set([&] {
            lastInfo = info;
            lastError = e;
        });
        add(e ? "login:" + std::to_string(e->signedErrorCode()) : "login:ok");
    }
    void xmppDidRegisterNewJidWithInfo(XMPPManager&, const nlohmann::ordered_json& info,
                                       const TLErrorPtr& e) override {
        set([&] {
            lastInfo = info;
            lastError = e;
        });
        add(e ? "register:" + std::to_string(e->signedErrorCode()) : "register:ok");
    }
    void xmppDidChangeOldPassword(XMPPManager&, const std::string&, const nlohmann::ordered_json&,
                                  const TLErrorPtr& e) override {
        add(e ? "password:" + std::to_string(e->signedErrorCode()) : "password:ok");
    }
    void xmppDidLogoff() override { add("logoff"); }
    void xmppDidLoginFromOtherDevice() override { add("otherDevice"); }
    void xmppDidRemovedFromServer() override { add("removed"); }
    void xmppDidLoseAuthorization(XMPPManager&, uint64_t, const TLErrorPtr& e) override {
        set([&] { lastError = e; });
        add("lostAuthorization:" + std::to_string(e ? e->signedErrorCode() : 0));
    }
    void xmppWillReconnect() override { add("willReconnect"); }
    void xmppDidReconnect() override { add("didReconnect"); }
    void xmppDidReceiveMessage(XMPPManager&, const std::shared_ptr<XMPPChatdata>& c) override {
        set([&] { messages.push_back(c); });
        add("message");
    }
    void xmppDidMessageSendSuccess(XMPPManager&,
                                   const std::shared_ptr<XMPPReceiptResp>& r) override {
        set([&] { receipts.push_back(r); });
        add("ack");
    }
    void xmppDidReceiveHasReadResponse(XMPPManager&,
                                       const std::shared_ptr<XMPPReceiptResp>& r) override {
        set([&] { receipts.push_back(r); });
        add("read");
    }
    void xmppDidReceiveHasDeliveredResponse(XMPPManager&,
                                            const std::shared_ptr<XMPPReceiptResp>& r) override {
        set([&] { receipts.push_back(r); });
        add("delivered");
    }
    void xmppDidMessageSendFailure(XMPPManager&, const platform::xmpp::ElementPtr&) override {
        add("failure");
    }
    void xmppRoomDidPassOnOwnMessage(XMPPManager&, const std::string& room,
                                     const std::string& chatId) override {
        add("passedOn:" + room + ":" + chatId);
    }
    void xmppChatStateDidChanged(XMPPManager&, const std::string& chatter, int state) override {
        add("chatState:" + chatter + ":" + std::to_string(state));
    }

    int count(const std::string& ev) {
        std::lock_guard l(m);
        return counts[ev];
    }
    // Waits, with no bound, until `ev` happened `n` times; answers true.
    bool waitFor(const std::string& ev, int n = 1) {
        std::unique_lock l(m);
        cv.wait(l, [&] { return counts[ev] >= n; });
        return true;
    }
    std::vector<std::string> order() {
        std::lock_guard l(m);
        return order_;
    }

    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, int> counts;
    std::vector<std::string> order_;
    nlohmann::ordered_json lastInfo;
    TLErrorPtr lastError;
    std::vector<std::shared_ptr<XMPPChatdata>> messages;
    std::vector<std::shared_ptr<XMPPReceiptResp>> receipts;

  private:
    template <class F>
    void set(F f) {
        std::lock_guard l(m);
        f();
    }
    void add(const std::string& ev) {
        {
            std::lock_guard l(m);
            ++counts[ev];
            order_.push_back(ev);
        }
        cv.notify_all();
    }
};

using Json = nlohmann::ordered_json;
using platform::xmpp::Element;
using testsupport::NegotiationOptions;
using testsupport::ScriptedConnection;
using testsupport::ScriptedXmppServer;
using testsupport::XmlEquals;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A manager configured for the scripted server, on the virtual clock.
class XMPPManagerTest : public ::testing::Test {
  public:
    void SetUp() override { TLSDKInfoCenter::sharedInstance().loginInfo().removeAll(); }
    void TearDown() override {
        if (manager) {
            manager->teardownStream();
            clock->settle();
        }
    }

    // A manager whose configuration points at the scripted server.
    void start(const Json& overrides = Json::object()) {
        Json info = {{"TALVANE_CHAT_DOMAIN", "localhost"}, {"TALVANE_CHAT_ADDRESS", "127.0.0.1"},
                     {"TALVANE_CHAT_PORT", server.port()}, {"TALVANE_USING_SSL", true},
                     {"TALVANE_LOGIN_RESOURCE", "phone"},  {"TALVANE_PING_INTERVAL_WIFI", 60},
                     {"TALVANE_PING_INTERVAL_WWAN", 30}};
        for (auto& [k, v] : overrides.items()) info[k] = v;
        fs::path root = home.path() / "Resources";
        fs::create_directories(root);
        std::ofstream(root / "Info.json") << info.dump();
        platform::foundation::Bundle bundle(root);
        config = std::make_shared<TLSDKConfigInfo>(bundle);
        manager = XMPPManager::createIsolated(config);
        manager->setStreamSecurity({server.caCert().string(), false});
        db = TLDBManager::openAt(home.path() / "outbox.sqlite");
        manager->setDBManager(db);
        manager->addDelegate(events, eventQueue);
    }

    // Logs alice in through a full negotiation; answers the connection.
    // With `holdingRooms`, group chats wait for their rooms to be entered again on the log-in's
    // connection, as the chat manager holds them (XMPPManager::beginRoomRejoin).
    std::unique_ptr<ScriptedConnection> login(const NegotiationOptions& o = {},
                                              bool holdingRooms = false) {
        TLErrorPtr err;
        const uint64_t ticket = manager->newLoginTicket();
        if (holdingRooms) manager->beginRoomRejoin(ticket);
        EXPECT_TRUE(manager->loginWithJid("Alice@LOCALHOST", o.password, ticket, &err));
        auto c = server.accept();
        EXPECT_TRUE(c);
        if (!c) return c;
        EXPECT_TRUE(c->negotiate(o));
        EXPECT_TRUE(events->waitFor("login:ok"));
        // The version announcement and the presence follow every authentication, then the
        // request whose answer ends what the server delivers from its offline store (left
        // unanswered here: see endOfflineDelivery).
        EXPECT_TRUE(c->readElementNamed("presence"));
        offlineDeliveryEnd = c->readElementNamed("iq");
        while (offlineDeliveryEnd && !offlineDeliveryEnd->child("ping", "urn:xmpp:ping")) {
            offlineDeliveryEnd = c->readElementNamed("iq");
        }
        EXPECT_TRUE(offlineDeliveryEnd);
        return c;
    }
    // The server's answer to that request: what follows on `c` is live.
    void endOfflineDelivery(ScriptedConnection& c) {
        if (offlineDeliveryEnd) {
            c.send("<iq type='result' from='localhost' id='" +
                   offlineDeliveryEnd->attributeOr("id") + "'/>");
        }
    }

    // Socket events arrive on the real clock.
    void waitUntilDisconnected() {
        while (!manager->isDisconnected()) std::this_thread::yield();
        settle();
    }

    // The session comes back by itself after its connection was lost: the server answers its
    // attempt 2 s on. Null when it did not come back.
    std::unique_ptr<ScriptedConnection> reconnected() {
        const int before = events->count("didReconnect");
        clock->advance(2s);
        auto next = server.accept();
        if (!next || !next->negotiate() || !events->waitFor("didReconnect", before + 1))
            return nullptr;
        return next;
    }

    void settle() {
        clock->settle();
        manager->xmppQueue().sync([] {});
        eventQueue.sync([] {});
    }

    platform::foundation::ScopedTemporaryHome home;
    platform::dispatch::ScopedVirtualClock clock;
    ScriptedXmppServer server{home.path() / "pki"};
    TLSDKConfigInfoPtr config;
    std::shared_ptr<TLDBManager> db;
    std::shared_ptr<Events> events = std::make_shared<Events>();
    platform::dispatch::Queue eventQueue = platform::dispatch::Queue::serial("test.events");
    std::unique_ptr<XMPPManager> manager;
    platform::xmpp::ElementPtr offlineDeliveryEnd;
};

// A manager with the group service configured, logged in on `c` (holding group chats for the
// rooms when a fixture sets `holdsRooms`).
class XMPPManagerChatTest : public XMPPManagerTest {
  public:
    void SetUp() override {
        XMPPManagerTest::SetUp();
        start({{"TALVANE_GROUP_DOMAIN", "conference.localhost"}});
        c = login({}, holdsRooms);
        ASSERT_TRUE(c);
    }
    bool holdsRooms = false;
    // Sends a stanza to the client and waits until the manager has sorted it.
    void deliver(const std::string& xml) {
        c->send(xml);
        // The receipt answer or the listener call follows; a ping through the stream settles it.
        c->send("<iq type='get' id='sync-" + std::to_string(++syncs) +
                "' from='localhost'><ping xmlns='urn:xmpp:ping'/></iq>");
        while (true) {
            auto e = c->readElement();
            if (!e) break;
            if (e->localName() == "iq" && e->attributeOr("id") == "sync-" + std::to_string(syncs)) {
                break;
            }
            answers.push_back(e);
        }
        settle();
    }
    std::unique_ptr<ScriptedConnection> c;
    std::vector<platform::xmpp::ElementPtr> answers;
    int syncs = 0;
};

}  // namespace xmppmanager_testing
