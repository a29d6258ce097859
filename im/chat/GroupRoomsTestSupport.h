#pragma once
// Shared by the chat manager's group tests: the group workers' rooms run on a session of their
// own that never connects, so whatever they ask goes unanswered unless a test answers it.
#include <memory>
#include <string>

#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoomRoughInfo.h"
#include "im/chat/TLChatManagerTestSupport.h"
#include "im/groups/TLGroupContext.h"
#include "platform/xmpp/Jid.h"

namespace chattest {

class GroupRoomsTestBase : public ChatManagerTest {
  public:
    void SetUp() override {
        ChatManagerTest::SetUp();
        rooms_ = XMPPManager::createIsolated(TLSDKInfoCenter::sharedInstance().configInfo());
        rooms_->setupStreamWithIPAddress("127.0.0.1");
        rooms_->xmppStream()->setMyJid(*platform::xmpp::Jid::parse(address(kMe) + "/phone"));
        TLGroupContext::setXMPPManager(rooms_.get());
    }
    void TearDown() override {
        settle();
        ChatManagerTest::TearDown();
        TLGroupContext::setXMPPManager(nullptr);
        rooms_.reset();
    }
    static std::string address(const std::string& user) {
        return std::string(kAppkey) + "_" + user + "@" + kChatDomain;
    }
    static std::string room(const std::string& id) {
        return std::string(kAppkey) + "_" + id + "@" + kGroupDomain;
    }
    // The service's public list holds the one group `id`, named `subject`.
    void servicePublicGroup(const std::string& id, const std::string& subject) {
        auto info = std::make_shared<XMPPGroupRoughInfo>();
        info->groupJid = room(id);
        info->groupSubject = subject;
        std::lock_guard l(session_->mutex);
        session_->publicGroups = {info};
    }

    std::unique_ptr<XMPPManager> rooms_;
};

}  // namespace chattest
