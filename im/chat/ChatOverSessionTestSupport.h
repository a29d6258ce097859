#pragma once
// The chat manager over the real session manager, against the scripted XMPP server: a login as
// "me", answers of the server's own (its time, the end of what it kept), and log-ins asked on
// threads of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/chat/TLChatManagerTestSupport.h"
#include "im/groups/TLGroupContext.h"
#include "im/groups/TLGroupInternal.h"
#include "platform/xmpp/Stanza.h"
#include "tests/support/xmpp/ScriptedXmppServer.h"

namespace chattest {

using testsupport::NegotiationOptions;
using testsupport::ScriptedConnection;
using testsupport::ScriptedXmppServer;

class ChatOverSessionTest : public ::testing::Test {
  public:
    void SetUp() override {
        platform::dispatch::storecheck::AllowedOnMain fixture;
        TLSDKInfoCenter::sharedInstance().loginInfo().removeAll();
        TLDBManager::resetSharedInstance();
        TLMessagePool::clearPool();
        Json info = {{"TALVANE_CHAT_DOMAIN", "localhost"},
                     {"TALVANE_CHAT_ADDRESS", "127.0.0.1"},
                     {"TALVANE_CHAT_PORT", server.port()},
                     {"TALVANE_USING_SSL", true},
                     {"TALVANE_GROUP_DOMAIN", "conference.localhost"},
                     {"TALVANE_LOGIN_RESOURCE", "phone"}};
        std::filesystem::path root = home.path() / "Resources";
        std::filesystem::create_directories(root);
        std::ofstream(root / "Info.json") << info.dump();
        platform::foundation::Bundle bundle(root);
        auto config = std::make_shared<TLSDKConfigInfo>(bundle);
        config->setAppkey(std::string("org#app"));
        TLSDKInfoCenter::sharedInstance().setConfigInfoForTesting(config);
        session = XMPPManager::createIsolated(config);
        session->setStreamSecurity({server.caCert().string(), false});
        TLGroupContext::setXMPPManager(session.get());

        TLChatManager::Environment env;
        env.session = std::make_shared<TLXMPPManagerSession>(*session);
        env.network = network;
        env.push = std::make_shared<FakePush>();
        env.updateToken = [](std::stop_token, TLErrorPtr*) {
            return std::optional<Json>(Json{{"access_token", "t"}});
        };
        env.addMessageToDownloadQueue = [](const std::shared_ptr<TLMessage>&) {};
        manager = TLChatManager::create(std::move(env));
        manager->addDelegate(recorder, std::nullopt);
    }
    void TearDown() override {
        asked.clear();
        session->teardownStream();
        clock->settle();
        // The chat manager reaches `session` by reference, as it does the process's session,
        // which outlives it: work of the chat manager still running (a rejoin of the rooms waits
        // for each join, which the ended stream never answers) ends before the session goes.
        std::weak_ptr<TLChatManager> ended = manager;
        manager.reset();
        for (int i = 0; i < kWaitsAtMost && !ended.expired(); ++i) {
            clock->advance(std::chrono::seconds(TLGroupInternal::kWaitSeconds));
        }
        EXPECT_TRUE(ended.expired()) << "the chat manager's work outlives its session";
        TLGroupContext::setXMPPManager(nullptr);
        chattest::forgetChatManagerState();
    }

    // Logs "me" in; the server side negotiates as the account's address.
    std::unique_ptr<ScriptedConnection> login() {
        std::optional<Json> info;
        TLErrorPtr error;
        std::thread t([&] { info = manager->loginWithUsername("me", "secret", &error); });
        auto c = server.accept();
        EXPECT_TRUE(c);
        if (c) {
            NegotiationOptions o;
            o.user = "org#app_me";
            EXPECT_TRUE(c->negotiate(o));
            EXPECT_TRUE(c->readElementNamed("presence"));
        }
        t.join();
        EXPECT_TRUE(info) << (error ? error->description() : "");
        clock->settle();
        return c;
    }

    // The server's clock is this computer's at `at`: the calendar is set to it, and the time
    // request of the session on `c` is answered in whole seconds, as servers answer.
    void serveSessionAt(ScriptedConnection& c, platform::dispatch::WallTime at) {
        clock->setWallNow(at);
        tellServerTime(c, at);
    }
    static void tellServerTime(ScriptedConnection& c, platform::dispatch::WallTime serverTime) {
        for (const auto& e : c.skipped()) {
            if (e->localName() != "iq" || !e->child("time", "urn:xmpp:time")) continue;
            c.send("<iq type='result' from='localhost' id='" + e->attributeOr("id") +
                   "'><time xmlns='urn:xmpp:time'><tzo>+00:00</tzo><utc>" +
                   platform::xmpp::formatDateTime(
                       std::chrono::floor<std::chrono::seconds>(serverTime)) +
                   "</utc></time></iq>");
        }
    }
    // The server has handed over what it kept: it answers the ping that closes the delivery.
    static void endOfflineDelivery(ScriptedConnection& c) {
        auto ping = c.readElementNamed("iq");
        while (ping && !ping->child("ping", "urn:xmpp:ping")) ping = c.readElementNamed("iq");
        ASSERT_TRUE(ping);
        c.send("<iq type='result' from='localhost' id='" + ping->attributeOr("id") + "'/>");
    }
    // A chat from bob whose text is its id; `delay` is a delay element or nothing.
    static std::string chatFromBob(const std::string& id, const std::string& delay = {}) {
        const std::string body =
            R"({"from":"bob","to":"me","bodies":[{"type":"txt","msg":")" + id + R"("}]})";
        return "<message from='org#app_bob@localhost/pc' to='org#app_me@localhost/phone' "
               "type='chat' id='" +
               id + "'><body>" + body + "</body>" + delay + "</message>";
    }
    // True once `n` messages were received in all.
    bool receivedAtLeast(size_t n) {
        return platform::dispatch::runMainQueueUntil([&] {
            clock->settle();
            return recorder->count("receive") >= n;
        });
    }
    // The ids of bob's conversation as stored, in order.
    static std::vector<std::string> storedWithBob() {
        std::vector<std::string> ids;
        auto rows = ownStore()->loadMessagesOfChatter("bob", "me");
        for (const auto& row : rows.value_or(std::vector<TLMessageRow>{})) {
            ids.push_back(row.messageId);
        }
        return ids;
    }
    // A log-in asked on a thread of its own; await() tells whether it got in within a few
    // seconds, and ends it with the session's memory when it did not, so that nothing hangs.
    struct AskedLogin {
        ChatOverSessionTest* test;
        std::optional<Json> info;
        TLErrorPtr error;
        std::atomic<bool> done{false};
        std::thread thread;
        bool await() {
            const bool answered = platform::dispatch::runMainQueueUntil([&] { return done.load(); },
                                                                        std::chrono::seconds(5));
            if (!answered) test->manager->_clearMemoryInfo();
            thread.join();
            if (error) ADD_FAILURE() << "log-in answered " << error->description();
            return answered && info.has_value();
        }
        ~AskedLogin() {
            if (thread.joinable()) await();
        }
    };
    AskedLogin& loginAsked(const std::string& user, const std::string& password) {
        asked.push_back(std::make_unique<AskedLogin>());
        auto& a = *asked.back();
        a.test = this;
        a.thread = std::thread([&a, this, user, password] {
            a.info = manager->loginWithUsername(user, password, &a.error);
            a.done = true;
        });
        return a;
    }
    std::vector<std::unique_ptr<AskedLogin>> asked;
    // The server takes the next connection and lets "me" in with `password`.
    std::unique_ptr<ScriptedConnection> acceptLetIn(const std::string& password) {
        NegotiationOptions o;
        o.user = "org#app_me";
        o.password = password;
        auto c = server.accept();
        if (!c || !c->negotiate(o)) return nullptr;
        return c;
    }

    // More than the waits (for a list, for each room's join) a test here leaves running.
    static constexpr int kWaitsAtMost = 12;
    platform::foundation::ScopedTemporaryHome home;
    platform::dispatch::ScopedVirtualClock clock;
    ScriptedXmppServer server{home.path() / "pki"};
    std::unique_ptr<XMPPManager> session;
    std::shared_ptr<TLChatManager> manager;
    std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

}  // namespace chattest
