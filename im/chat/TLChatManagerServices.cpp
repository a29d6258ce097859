#include "im/chat/TLChatManagerServices.h"

#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/chat/TLPushManager.h"
#include "im/chat/TLPushNotificationOptions.h"

namespace dispatch = platform::dispatch;

void TLXMPPManagerSession::addDelegate(const std::shared_ptr<XMPPDelegate>& delegate,
                                       dispatch::Queue queue) {
    manager_.addDelegate(delegate, std::move(queue));
}

void TLXMPPManagerSession::removeDelegate(const XMPPDelegate* delegate) {
    manager_.removeDelegate(delegate);
}

bool TLXMPPManagerSession::loginWithJid(const std::string& jid, const std::string& password,
                                        TLErrorPtr* error) {
    return manager_.loginWithJid(jid, password, error);
}

bool TLXMPPManagerSession::registerNewJid(const std::string& jid, const std::string& password,
                                          TLErrorPtr* error) {
    return manager_.registerNewJid(jid, password, error);
}

void TLXMPPManagerSession::logoff() {
    manager_.logoff();
}

bool TLXMPPManagerSession::isConnected() const {
    return manager_.isConnected();
}

TLChatSendResult TLXMPPManagerSession::sendMessage(const std::shared_ptr<XMPPChatdata>& chat) {
    switch (manager_.submitMessage(chat)) {
        case XMPPManager::SendResult::Sent:
            return TLChatSendResult::Sent;
        case XMPPManager::SendResult::Queued:
            return TLChatSendResult::Queued;
        default:
            return TLChatSendResult::Refused;
    }
}

void TLXMPPManagerSession::cancelMessages(const std::vector<std::string>& chatIds) {
    manager_.cancelMessages(chatIds);
}

void TLXMPPManagerSession::sendAck(const XMPPReceiptResp& receipt) {
    manager_.sendAck(receipt);
}

void TLXMPPManagerSession::sendDelivered(const XMPPReceiptResp& receipt) {
    manager_.sendDelivered(receipt);
}

void TLChatGroupService::asyncFetchMyGroupsList(FetchCompletion completion) {
    if (!completion) return;
    dispatch::Queue::main().async([completion] { completion(std::nullopt, nullptr); });
}

void TLChatPushService::asyncUnbindDevice(const std::string&, const std::string&,
                                          UnbindCompletion completion) {
    if (!completion) return;
    dispatch::Queue::main().async([completion] { completion(nullptr); });
}

void TLChatPushService::updatePushNickname(const std::string&,
                                           std::function<void(const TLErrorPtr&)> done) {
    if (done) done(nullptr);
}

void TLPushManagerService::loadIgnoredGroupIdsForAccount(const std::string& username) {
    manager_()->loadIgnoredGroupIdsForAccount(username);
}

void TLPushManagerService::setPushNickname(const std::string& nickname) {
    if (auto options = manager_()->pushNotificationOptions()) options->nickname = nickname;
}

bool TLPushManagerService::isPushReady() const {
    return manager_()->isPushReady();
}

bool TLPushManagerService::isBindDevice() const {
    return manager_()->isBindDevice();
}

void TLPushManagerService::asyncBindDevice() {
    manager_()->asyncBindDevice();
}

void TLPushManagerService::asyncUnbindDevice(const std::string& username, const std::string& token,
                                             UnbindCompletion completion) {
    auto manager = manager_();
    dispatch::Queue::global().async([manager, username, token, completion] {
        TLErrorPtr error;
        manager->unbindDevice(username, token, &error);
        if (completion) dispatch::Queue::main().async([completion, error] { completion(error); });
    });
}

void TLPushManagerService::updatePushNickname(const std::string& nickname,
                                              std::function<void(const TLErrorPtr&)> done) {
    auto manager = manager_();
    auto current = manager->pushNotificationOptions();
    auto options = std::make_shared<TLPushNotificationOptions>(
        current ? *current : TLPushNotificationOptions{});
    options->nickname = nickname;
    TLErrorPtr error;
    manager->updateServerPushNotification(options, &error);
    if (done) done(error);
}

std::shared_ptr<TLDeviceNetworkService> TLDeviceNetworkService::sharedInstance() {
    static std::shared_ptr<TLDeviceNetworkService> instance = [] {
        auto service = std::make_shared<TLDeviceNetworkService>();
        service->monitor_ = std::make_shared<TLNetworkMonitor>();
        service->monitor_->setNetworkMonitorDelegate(service);
        service->monitor_->startMonitor();
        auto monitor = service->monitor_;
        XMPPManager::sharedInstance().setConnectionTypeProvider(
            [monitor] { return monitor->currentConnectionType(); });
        return service;
    }();
    return instance;
}

TLConnectionType TLDeviceNetworkService::currentConnectionType() const {
    return monitor_ ? monitor_->currentConnectionType() : TLConnectionTypeNone;
}

void TLDeviceNetworkService::setListener(Listener listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void TLDeviceNetworkService::networkMonitor(TLNetworkMonitor&, TLConnectionType now,
                                            TLConnectionType before) {
    XMPPManager::sharedInstance().didConnectionChanged(now, before);
    Listener listener;
    {
        std::lock_guard lock(mutex_);
        listener = listener_;
    }
    if (listener) listener(now, before);
}
