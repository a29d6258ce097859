#pragma once
// The devstack for end-to-end runs of the chat manager: Prosody and the devserver on loopback,
// the process's messaging configuration pointed at them, a recorder of the chat manager's
// delegate calls, and `devpeer` as the other party (login information is process-wide).

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devserver/DevServer.h"
#include "im/Utility/IMCommon/XMPPManager/ProsodyStack.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/chat/TLChatManager.h"
#include "im/core/TLSDKConfigInfo.h"
#include "im/core/TLSDKInfoCenter.h"
#include "im/store/TLChatText.h"
#include "im/store/TLMessage.h"
#include "im/store/TLReceipt.h"
#include "im/store/TLTextMessageBody.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "tests/support/process/ChildProcess.h"
#include "tests/support/process/PausedProcess.h"

namespace chate2e {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The seed's messaging app key and demo passwords (devserver/README.md).
inline constexpr const char* kAppkey = "pelor#ducat";
inline constexpr const char* kAgentPassword = "907382";

class ChatStack {
  public:
    explicit ChatStack(fs::path dir) : dir_(std::move(dir)) {}
    ~ChatStack() { stop(); }

    bool start(const fs::path& seedFile) {
        prosody_ = std::make_unique<xmppmanager_testing::ProsodyStack>(PROSODY_STACK_SCRIPT,
                                                                       dir_ / "prosody");
        if (!prosody_->start()) return false;
        devserver::Options o;
        o.dataDir = dir_ / "devserver";
        o.seedFile = seedFile;
        server_ = std::make_unique<devserver::DevServer>(o);
        server_->start();
        // devpeer reads the server's settings plus the app key the client addresses with.
        Json settings = prosody_->settings();
        settings["TALVANE_APPKEY"] = kAppkey;
        settings["TALVANE_API_URL"] = server_->messagingHost();
        settings["TALVANE_USING_HTTPS"] = false;
        settingsFile_ = dir_ / "settings.json";
        std::ofstream(settingsFile_) << settings.dump();
        configureClient(settings);
        return true;
    }
    void stop() {
        if (server_) server_->stop();
        server_.reset();
        prosody_.reset();
    }

    xmppmanager_testing::ProsodyStack& prosody() { return *prosody_; }
    devserver::DevServer& server() { return *server_; }
    const fs::path& settingsFile() const { return settingsFile_; }
    const fs::path& dir() const { return dir_; }

  private:
    void configureClient(const Json& settings) {
        fs::path resources = dir_ / "Resources";
        fs::create_directories(resources);
        std::ofstream(resources / "Info.json") << settings.dump();
        platform::foundation::Bundle bundle(resources);
        auto config = std::make_shared<TLSDKConfigInfo>(bundle);
        config->setAppkey(kAppkey);
        config->setApi(server_->messagingHost());
        TLSDKInfoCenter::sharedInstance().setConfigInfoForTesting(config);
        XMPPManager::sharedInstance().setStreamSecurity({prosody_->caFile(), false});
    }

    fs::path dir_;
    fs::path settingsFile_;
    std::unique_ptr<xmppmanager_testing::ProsodyStack> prosody_;
    std::unique_ptr<devserver::DevServer> server_;
};

// Every delegate call the scenarios look at, with waits bounded on the real clock.
class Recorder : public TLChatManagerDelegate {
  public:
    void didReceiveMessage(const std::shared_ptr<TLMessage>& m) override {
        update([&] { received.push_back(m); });
    }
    void didReceiveHasDeliveredResponse(const std::shared_ptr<TLReceiptResp>& r) override {
        update([&] { deliveredReceipts.push_back(r->chatId()); });
    }
    void willReceiveOfflineMessages() override {
        update([&] { ++willOffline; });
    }
    void didFinishedReceiveOfflineMessages(const TLMessageList& batch) override {
        update([&] { offlineBatches.push_back(batch); });
    }
    void didFailToSaveMessages(const TLMessageList& messages, const TLErrorPtr&) override {
        update([&] { unsaved += messages.size(); });
    }
    void didLoginWithInfo(const std::optional<nlohmann::ordered_json>& info,
                          const TLErrorPtr& error) override {
        if (info && !error) update([&] { ++logins; });
    }

    // Runs `f` under the lock and wakes the waiters.
    void update(const std::function<void()>& f) {
        {
            std::lock_guard l(mutex);
            f();
        }
        cv.notify_all();
    }
    // Waits, with no bound, until `done` holds; answers true.
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock l(mutex);
        cv.wait(l, done);
        return true;
    }
    // A short look, for a loop that moves the clock between looks: whether `done` holds.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds look) {
        std::unique_lock l(mutex);
        return cv.wait_for(l, look, done);
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::shared_ptr<TLMessage>> received;
    std::vector<std::string> deliveredReceipts;
    int willOffline = 0;
    std::vector<TLMessageList> offlineBatches;
    size_t unsaved = 0;
    int logins = 0;  // the logins that got in
};

// The outcome of one asyncSendMessage.
struct SendOutcome {
    std::shared_ptr<TLMessage> message;
    TLErrorPtr error;
};

inline std::shared_ptr<TLMessage> textMessage(const std::string& to, const std::string& text) {
    return TLMessage::initWithReceiver(
        to, {TLTextMessageBody::initWithChatObject(TLChatText::initWithText(text))});
}

inline std::string textOf(const TLMessage& m) {
    for (const auto& body : m.messageBodies()) {
        if (auto t = std::dynamic_pointer_cast<TLTextMessageBody>(body)) return t->text();
    }
    return {};
}

// Keeps the server paused while it lives: it takes connections and answers nothing.
using PausedServer = test_support::PausedProcess;

// A started devpeer; stopped with SIGTERM when still running at the end.
class DevPeer {
  public:
    DevPeer(std::vector<std::string> args, const ChatStack& stack) {
        const std::vector<std::string> common = {"--settings", stack.settingsFile().string(),
                                                 "--devstack", (stack.dir() / "none").string(),
                                                 "--appkey",   kAppkey,
                                                 "--timeout",  "20"};
        args.insert(args.end(), common.begin(), common.end());
        args.insert(args.begin(), DEVPEER_BINARY);
        pid_ = test_support::spawnWithLog(std::move(args), stack.dir() / "devpeer.log");
    }
    ~DevPeer() { test_support::stopChild(pid_); }
    DevPeer(const DevPeer&) = delete;
    DevPeer& operator=(const DevPeer&) = delete;

    // The exit status, waited for with no bound; nothing when it was never started.
    std::optional<int> exitStatus() {
        while (pid_ > 0) {
            if (auto status = test_support::exitedStatus(pid_)) return status;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

  private:
    pid_t pid_ = -1;
};

}  // namespace chate2e
