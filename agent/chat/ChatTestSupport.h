#pragma once
// Fixture of the chat screens' tests: the chat manager's fixture (a temporary home and store,
// the virtual clock, a fake session), that chat manager installed for the screens, the offscreen
// application, fresh user defaults with an agent's session, and message makers.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "agent/chat/ChatServices.h"
#include "im/chat/TLChatManagerTestSupport.h"
#include "im/media/TLDeviceManager.h"
#include "im/store/TLChatImage.h"
#include "im/store/TLChatLocation.h"
#include "im/store/TLDBManager.h"
#include "im/store/TLImageMessageBody.h"
#include "im/store/TLLocationMessageBody.h"
#include "im/store/TLMessage+TLCategory.h"
#include "im/store/TLVideoMessageBody.h"
#include "im/store/TLVoiceMessageBody.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/Window.h"

namespace chattest {

// The button of `alert` titled `title`, or null.
inline platform::ui::Button* alertButton(const platform::ui::AlertView& alert, const std::string& title) {
    for (const auto& box : alert.subviews())
        for (const auto& v : box->subviews())
            if (auto* b = dynamic_cast<platform::ui::Button*>(v.get());
                b && b->titleForState(platform::ui::ControlState::Normal) == title)
                return b;
    return nullptr;
}

// Runs Qt's events (animations move on the real clock under ScopedRealTimeAnimations) until no
// animation runs, calling `sample` after each turn.
inline void runAnimations(const std::function<void()>& sample = {}) {
    while (platform::ui::runningAnimations() > 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (sample) sample();
    }
}

class ChatScreenTest : public ChatManagerTest {
  protected:
    static constexpr const char* kCustomer = "fcwtl13800000001";

    void SetUp() override {
        ChatManagerTest::SetUp();
        platform::ui::Application::ensure();
        platform::ui::Window::keyWindow().makeKeyAndVisible();
        ChatServices::setChatManager(manager_);
        platform::foundation::UserDefaults::resetStandard();
        auto& d = platform::foundation::UserDefaults::standard();
        d.set("workerId", "17");
        // The agent's own store is shared per name in the process: a name per test keeps each
        // test's store in its own home.
        static int tests = 0;
        workerName_ = "王经理" + std::to_string(++tests);
        d.set("workerName", workerName_);
        d.set("headPic", "http://img.example/17.jpg");
        d.set("showPhone", "13800000000");
        d.set("workerNo", kMe);
        d.set("token", "tok");
        setAccount();
        // A whole login information, as a successful login leaves it.
        TLSDKInfoCenter::sharedInstance().loginInfo().set("password", "secret");
        TLSDKInfoCenter::sharedInstance().loginInfo().set("token", "tok-0");
    }
    void TearDown() override {
        platform::ui::Window::keyWindow().setRootViewController(nullptr);
        platform::dispatch::drainMainQueue();
        ChatServices::setChatManager(nullptr);
        ChatMedia::setShared(nullptr);
        platform::foundation::UserDefaults::resetStandard();
        ChatManagerTest::TearDown();
    }

    // A device manager of each test's own: the process's shared one would carry a recorder's
    // last stop, taken on an earlier test's clock, into this test.
    void adjust(TLChatManager::Environment& env) override {
        auto devices = TLDeviceManager::create({});
        env.deviceManager = [devices] { return devices; };
    }

    std::string workerName_;

    // A message of one body from `from` to `to`, stamped at `timestamp` ms.
    static std::shared_ptr<TLMessage> messageOf(const std::shared_ptr<ITLMessageBody>& body,
                                                const std::string& from, const std::string& to,
                                                int64_t timestamp = 1000) {
        auto m = TLMessage::initWithReceiver(to, {body});
        m->setFrom(from);
        m->setTimestamp(timestamp);
        return m;
    }
    static std::shared_ptr<TLMessage> text(const std::string& from, const std::string& to,
                                           const std::string& t) {
        return messageOf(TLTextMessageBody::initWithChatObject(TLChatText::initWithText(t)), from,
                         to);
    }
    // A picture file of `w` x `h` in the Library folder (where message files live).
    std::string pictureFile(const std::string& name, int w, int h) {
        auto path = platform::foundation::libraryDir() / name;
        std::filesystem::create_directories(path.parent_path());
        QImage q(w, h, QImage::Format_RGB32);
        q.fill(Qt::darkCyan);
        q.save(QString::fromStdString(path.string()));
        return path.string();
    }
    // Stores the messages as receiving and sending store them (the chat manager's own saves
    // only change stored rows).
    // The test's own store work, on the main thread (not the window's).
    static void storeMessages(const TLMessageList& messages) {
        platform::dispatch::storecheck::AllowedOnMain test;
        TLDBManager::sharedInstance()->saveMessages(messages, kMe);
    }
    // The stored row of a message of the logged-in account.
    static std::optional<TLMessageRow> storedRow(const std::string& messageId) {
        platform::dispatch::storecheck::AllowedOnMain test;
        return TLDBManager::sharedInstance()->loadMessage(messageId, kMe);
    }
    static Json storedExt(const std::string& messageId) {
        auto row = storedRow(messageId);
        if (!row || !row->ext) return nullptr;
        return Json::parse(*row->ext, nullptr, false);
    }
};

}  // namespace chattest
