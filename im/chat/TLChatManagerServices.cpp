/*
 * Connects the chat manager's small interfaces to the real session, push and device managers.
 * Session calls go straight to one XMPPManager held by reference, which must outlive the adapter;
 * only the two result enums are translated on the way back. Unbinding a device and changing the
 * push nickname run as jobs on the push manager's queue, while network changes travel from the
 * device manager through a Forwarder to the listener that is set. The base-class versions do no
 * work but still complete, so a caller waiting for a completion is not left hanging.
 */
#include "im/chat/TLChatManagerServices.h"

#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/chat/TLPushManager.h"
#include "im/chat/TLPushNotificationOptions.h"
#include "im/core/TLErrorCodes.h"
#include "im/groups/TLGroupContext.h"
#include "im/media/TLDeviceManager.h"
#include "platform/xmpp/Jid.h"

namespace dispatch = platform::dispatch;

void TLXMPPManagerSession::addDelegate(const std::shared_ptr<XMPPDelegate>& delegate,
                                       dispatch::Queue queue) {
    manager_.addDelegate(delegate, std::move(queue));
}

void TLXMPPManagerSession::removeDelegate(const XMPPDelegate* delegate) {
    manager_.removeDelegate(delegate);
}

uint64_t TLXMPPManagerSession::newLoginTicket() {
    return manager_.newLoginTicket();
}

bool TLXMPPManagerSession::loginWithJid(const std::string& jid, const std::string& password,
                                        uint64_t ticket, TLErrorPtr* error) {
    return manager_.loginWithJid(jid, password, ticket, error);
}

bool TLXMPPManagerSession::registerNewJid(const std::string& jid, const std::string& password,
                                          TLErrorPtr* error) {
    return manager_.registerNewJid(jid, password, error);
}

void TLXMPPManagerSession::logoff() {
    manager_.logoff();
}

void TLXMPPManagerSession::connectAgain(uint64_t ticket) {
    manager_.connectAgain(ticket);
}

TLChatSession::Resume TLXMPPManagerSession::resumeSession(uint64_t ticket) {
    // No default case here, so a compiler that checks enum switches can point out an enumerator
    // added later. Over leaves the switch and shares the final return with any unlisted value.
    switch (manager_.resumeSession(ticket)) {
        case XMPPManager::SessionResume::Up:
            return Resume::Up;
        case XMPPManager::SessionResume::Reconnecting:
            return Resume::Reconnecting;
        case XMPPManager::SessionResume::Over:
            break;
    }
    return Resume::Over;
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
        case XMPPManager::SendResult::Delivered:
            return TLChatSendResult::Delivered;
        // Every result other than the three above counts as Refused, so a new manager result
        // reaches the caller as a chat that will never go out until it gets its own case.
        default:
            return TLChatSendResult::Refused;
    }
}

void TLXMPPManagerSession::cancelMessages(const std::vector<std::string>& chatIds) {
    manager_.cancelMessages(chatIds);
}

void TLXMPPManagerSession::beginRoomRejoin(uint64_t ticket) {
    manager_.beginRoomRejoin(ticket);
}

void TLXMPPManagerSession::roomRejoined(const XMPPSessionScope& work, const std::string& room) {
    manager_.roomRejoined(work, room);
}

void TLXMPPManagerSession::endRoomRejoin(const XMPPSessionScope& work) {
    manager_.endRoomRejoin(work);
}

void TLXMPPManagerSession::sendAck(const XMPPReceiptResp& receipt) {
    manager_.sendAck(receipt);
}

void TLXMPPManagerSession::sendDelivered(const XMPPReceiptResp& receipt) {
    manager_.sendDelivered(receipt);
}

void TLXMPPManagerSession::answerReceived(const std::string& to, const std::string& chatId) {
    manager_.answerReceived(to, chatId);
}

void TLXMPPManagerSession::forgetReceived(const std::string& to, const std::string& chatId) {
    manager_.forgetReceived(to, chatId);
}

void TLXMPPManagerSession::renewConnection() {
    manager_.renewConnection();
}

std::optional<int64_t> TLXMPPManagerSession::serverNowMilliseconds() const {
    return manager_.serverNowMilliseconds();
}

std::optional<int64_t> TLXMPPManagerSession::serverClockBehind() const {
    return manager_.serverClockBehind();
}

std::shared_ptr<platform::dispatch::Scope> TLXMPPManagerSession::sessionScope() const {
    return manager_.sessionScope();
}

void TLXMPPManagerSession::fetchMyGroupsList(uint64_t request) {
    manager_.fetchMyGroupsList(request);
}

void TLXMPPManagerSession::fetchGroupMemberships(const std::vector<std::string>& rooms,
                                                 uint64_t request) {
    manager_.fetchGroupMemberships(rooms, request);
}

void TLXMPPManagerSession::fetchAllPublicGroups() {
    manager_.fetchAllPublicGroups();
}

void TLXMPPManagerSession::rejectInvitationForGroup(const std::string& room,
                                                    const std::string& inviter,
                                                    const std::string& reason) {
    manager_.rejectInvitationForGroup(room, inviter, reason);
}

void TLXMPPManagerSession::rejectApplyJoinGroup(const std::string& room,
                                                const std::string& groupname,
                                                const std::string& applicant,
                                                const std::string& reason) {
    manager_.rejectApplyJoinGroup(room, groupname, applicant, reason);
}

void TLXMPPManagerSession::acceptApplyJoinGroup(const std::string& room,
                                                const std::string& groupname,
                                                const std::string& applicant,
                                                const std::string& reason) {
    manager_.acceptApplyJoinGroup(room, groupname, applicant, reason);
}

// Replaces the base class's comparison: the answer comes from the manager's own session, not from
// TLGroupContext. An absent address is handed on as it is.
bool TLXMPPManagerSession::roomJidIsEqualToUserJidStr(const std::optional<std::string>& jid) const {
    return manager_.roomJidIsEqualToUserJidStr(jid);
}

// Used by sessions that don't override it. Both addresses are parsed and compared in bare form, so
// the resource plays no part: "ann@host/phone" matches a login of "ann@host". A missing or empty
// address matches nobody.
bool TLChatSession::roomJidIsEqualToUserJidStr(const std::optional<std::string>& jid) const {
    if (!jid || jid->empty()) return false;
    auto other = platform::xmpp::Jid::parse(*jid);
    // The session's own address, else the one the logged-in user name converts to.
    auto mine = TLGroupContext::loginJid();
    // The stored login address wins; the conversion runs only when there is none but a user name
    // is known. With neither, the text parsed below is empty.
    if (mine.empty() && !TLGroupContext::loginUsername().empty()) {
        mine = TLGroupContext::usernameConverter()->username2Key(TLGroupContext::loginUsername(),
                                                                 TLGroupContext::converterInfo());
    }
    auto me = platform::xmpp::Jid::parse(mine);
    // Parsing can fail on either side, so both results are tested before they are dereferenced; an
    // address that can't be parsed gives false, even if both texts are the same.
    return other && me && me->equalsBare(*other);
}

void TLChatGroupService::asyncFetchMyGroupsList(uint64_t, FetchCompletion completion) {
    // Calling an empty std::function throws, so nothing is queued without a completion.
    if (!completion) return;
    // Queued rather than called here, so the completion doesn't run inside the caller's own call.
    // It gets nullopt, meaning no list was fetched, which differs from an empty list of groups.
    dispatch::Queue::main().async([completion] { completion(std::nullopt, nullptr); });
}

void TLChatPushService::asyncUnbindDevice(const std::string&, const std::string&,
                                          UnbindCompletion completion) {
    if (!completion) return;
    dispatch::Queue::main().async([completion] { completion(nullptr); });
}

void TLChatPushService::updatePushNickname(const std::string&,
                                           std::shared_ptr<platform::dispatch::Scope>,
                                           std::function<void(const TLErrorPtr&)> done) {
    // Unlike the unbind above, this runs on the caller's thread before the function returns, so
    // the caller must not hold a lock that `done` needs.
    if (done) done(nullptr);
}

void TLPushManagerService::loadIgnoredGroupIdsForAccount(const std::string& username) {
    // `manager_` is a function asked afresh on each call, so a replaced push manager is picked up.
    // Its result is dereferenced unchecked here and in the methods below: it must not be null.
    manager_()->loadIgnoredGroupIdsForAccount(username);
}

void TLPushManagerService::setPushNickname(const std::string& nickname) {
    manager_()->setNickname(nickname);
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
    // Resolved once on the caller's thread; the job's copy keeps this manager alive until it has
    // run. The strings are copied too, as the caller's references may be gone by then.
    auto manager = manager_();
    // After the changes to the user's record asked before it.
    manager->queue().async([manager, username, token, completion] {
        TLErrorPtr error;
        manager->unbindDevice(username, token, &error);
        // The job runs on the push manager's queue, so the outcome is sent on to the main queue. A
        // null error means success.
        if (completion) dispatch::Queue::main().async([completion, error] { completion(error); });
    });
}

std::shared_ptr<const TLPushNotificationOptions> TLPushManagerService::updatePushOptions(
    TLPushManager& manager, const std::shared_ptr<const TLPushNotificationOptions>& options,
    const std::shared_ptr<dispatch::Scope>& session, TLErrorPtr* error) {
    // Catches a session that ended while the job was waiting. An end after this check is covered
    // by the stop token passed below; without a session, the default token never asks for a stop.
    if (session && !session->isOpen()) {
        TLSetError(error, TLErrors::loginEnded());
        return nullptr;
    }
    return manager.updateServerPushNotification(options, error,
                                                session ? session->token() : std::stop_token{});
}

void TLPushManagerService::updatePushNickname(const std::string& nickname,
                                              std::shared_ptr<dispatch::Scope> session,
                                              std::function<void(const TLErrorPtr&)> done) {
    auto manager = manager_();
    // Shares the queue used by asyncUnbindDevice. Holding `session` keeps the scope object alive
    // while the job waits, but doesn't keep it open: updatePushOptions still checks that.
    manager->queue().async([manager, nickname, session, done] {
        // The options as they are when the request goes, with the new nickname.
        auto current = manager->pushNotificationOptions();
        // Works on a copy, leaving the manager's current options untouched. The other settings go
        // out unchanged with the new nickname; if there are no options yet, the defaults are used.
        auto options = std::make_shared<TLPushNotificationOptions>(
            current ? *current : TLPushNotificationOptions{});
        options->nickname = nickname;
        TLErrorPtr error;
        updatePushOptions(*manager, options, session, &error);
        // Runs on the push manager's queue, not the main one, and also when the session had ended,
        // with the login-ended error.
        if (done) done(error);
    });
}

// Hands the device manager's network changes to a function, on the queue it was registered with.
class TLDeviceManagerNetworkService::Forwarder : public TLDeviceManagerDelegate {
  public:
    using Change = std::function<void(TLConnectionType, TLConnectionType)>;
    explicit Forwarder(Change change = nullptr) : change_(std::move(change)) {}
    void set(Change change) {
        std::lock_guard lock(mutex_);
        change_ = std::move(change);
    }
    // Copies the function under the lock and calls it after releasing it. A listener may therefore
    // call setListener from inside its callback without deadlocking on the non-recursive mutex.
    // The price is that a change already being delivered can still reach the old listener just
    // after it was replaced.
    void didConnectionChanged(TLConnectionType now, TLConnectionType before) override {
        Change change;
        {
            std::lock_guard lock(mutex_);
            change = change_;
        }
        if (change) change(now, before);
    }

  private:
    // Guards `change_`, since the setter and the delivery queue can be on different threads.
    std::mutex mutex_;
    Change change_;
};

std::shared_ptr<TLDeviceManagerNetworkService> TLDeviceManagerNetworkService::sharedInstance() {
    // The initializer runs once, even if several threads make the first call together, so the
    // session manager is hooked up a single time. Services built directly with the constructor
    // skip this wiring.
    static std::shared_ptr<TLDeviceManagerNetworkService> instance = [] {
        auto device = TLDeviceManager::sharedInstance();
        auto& session = XMPPManager::sharedInstance();
        auto monitor = device->networkMonitor();
        // The provider keeps the monitor fetched here, whereas currentConnectionType() asks the
        // device for its monitor on each call.
        session.setConnectionTypeProvider([monitor] { return monitor->currentConnectionType(); });
        // Lives with the process, like the session manager it feeds.
        static auto toSession =
            std::make_shared<Forwarder>([](TLConnectionType now, TLConnectionType before) {
                XMPPManager::sharedInstance().didConnectionChanged(now, before);
            });
        // This forwarder is separate from the one the constructor registers, so setting or
        // clearing the chat listener doesn't cut off the session manager.
        device->addDelegate(toSession, session.xmppQueue());
        return std::make_shared<TLDeviceManagerNetworkService>(device);
    }();
    return instance;
}

TLDeviceManagerNetworkService::TLDeviceManagerNetworkService(
    std::shared_ptr<TLDeviceManager> device)
    : device_(std::move(device)), forwarder_(std::make_shared<Forwarder>()) {
    // The forwarder starts with no function, so changes are dropped until setListener is called.
    // The serial queue hands them over one at a time. `device_` is used because the parameter has
    // been moved from.
    device_->addDelegate(forwarder_, dispatch::Queue::serial("chat_network"));
}

TLDeviceManagerNetworkService::~TLDeviceManagerNetworkService() {
    // The delegate is identified by its address, so it must be the same object that was
    // registered; `device_` is still held at this point.
    device_->removeDelegate(forwarder_.get());
}

TLConnectionType TLDeviceManagerNetworkService::currentConnectionType() const {
    auto monitor = device_->networkMonitor();
    // Without a monitor the device counts as having no connection.
    return monitor ? monitor->currentConnectionType() : TLConnectionTypeNone;
}

void TLDeviceManagerNetworkService::setListener(Listener listener) {
    // Replaces the previous listener, as only one is kept; an empty function stops the forwarding
    // while the delegate stays registered.
    forwarder_->set(std::move(listener));
}
