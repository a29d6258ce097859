#pragma once
// The chat manager's callback interface, in its parts, and the registry that calls them. Every
// callback is optional (no-op by default) and arrives asynchronously on the queue the delegate
// was registered with.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "im/core/TLError.h"
#include "platform/dispatch/Queue.h"

class TLMessage;
class TLConversation;
class TLReceiptResp;
class TLGroup;
class TLBuddy;
class TLBuddyGroup;
class TLChatVoice;
class TLPushNotificationOptions;

enum TLConnectionState : uint64_t {
    TLConnectionConnected = 0,     // a network is available
    TLConnectionDisconnected = 1,  // none
};

using TLMessageList = std::vector<std::shared_ptr<TLMessage>>;
using TLConversationList = std::vector<std::shared_ptr<TLConversation>>;
using TLGroupList = std::vector<std::shared_ptr<TLGroup>>;

class TLChatManagerDelegateBase {
  public:
    virtual ~TLChatManagerDelegateBase() = default;
};

class TLChatManagerChatDelegate : public virtual TLChatManagerDelegateBase {
  public:
    virtual void willSendMessage(const std::shared_ptr<TLMessage>&, const TLErrorPtr&) {}
    virtual void didSendMessage(const std::shared_ptr<TLMessage>&, const TLErrorPtr&) {}
    virtual void didReceiveMessage(const std::shared_ptr<TLMessage>&) {}
    // Received messages that could not be stored: they were not answered to the server, which
    // delivers them again (at the next log-in at the latest).
    virtual void didFailToSaveMessages(const TLMessageList&, const TLErrorPtr&) {}
    virtual void didFetchingMessageAttachments(const std::shared_ptr<TLMessage>&, float) {}
    virtual void didMessageAttachmentsStatusChanged(const std::shared_ptr<TLMessage>&,
                                                    const TLErrorPtr&) {}
    virtual void didReceiveHasReadResponse(const std::shared_ptr<TLReceiptResp>&) {}
    virtual void didReceiveHasDeliveredResponse(const std::shared_ptr<TLReceiptResp>&) {}
    virtual void didUpdateConversationList(const TLConversationList&) {}
    virtual void didUnreadMessagesCountChanged() {}
    virtual void willReceiveOfflineMessages() {}
    virtual void didFinishedReceiveOfflineMessages(const TLMessageList&) {}
};

class TLChatManagerLoginDelegate : public virtual TLChatManagerDelegateBase {
  public:
    virtual void didLoginWithInfo(const std::optional<nlohmann::ordered_json>&, const TLErrorPtr&) {
    }
    // A login's session has not answered for a few seconds: the connection is down for now. The
    // login goes on, and its outcome follows as ever.
    virtual void didLoginWaitWithoutAnswer() {}
    virtual void didLogoffWithError(const TLErrorPtr&) {}
    virtual void didLoginFromOtherDevice() {}
    virtual void didRemovedFromServer() {}
    // The server refused the account when the session came back (its password was changed, it
    // was disabled): the session has ended as after a login elsewhere. `error` is 1005.
    virtual void didLoseAuthorization(const TLErrorPtr&) {}
    virtual void didReconnect() {}
    virtual void didRegisterNewAccount(const std::string& /*username*/,
                                       const std::string& /*password*/, const TLErrorPtr&) {}
    virtual void willAutoReconnect() {}
    virtual void didAutoReconnectFinishedWithError(const TLErrorPtr&) {}
};

class TLChatManagerEncryptionDelegate : public virtual TLChatManagerDelegateBase {};

class TLChatManagerMediaDelegate : public virtual TLChatManagerDelegateBase {
  public:
    virtual void didPlaySystemSound(uint32_t /*soundId*/) {}
    virtual void didPlayAudio(const std::shared_ptr<TLChatVoice>&, const TLErrorPtr&) {}
    virtual void didRecordAudio(const std::shared_ptr<TLChatVoice>&, const TLErrorPtr&) {}
    virtual void didCancelRecordAudio(const std::shared_ptr<TLChatVoice>&, const TLErrorPtr&) {}
    virtual void didInterruptionRecordAudio() {}
};

class TLChatManagerBuddyDelegate : public virtual TLChatManagerDelegateBase {
  public:
    using Buddies = std::vector<std::shared_ptr<TLBuddy>>;
    virtual void didReceiveBuddyRequest(const std::string& /*username*/,
                                        const std::string& /*message*/) {}
    virtual void didAcceptedByBuddy(const std::string&) {}
    virtual void didRejectedByBuddy(const std::string&) {}
    virtual void didAcceptBuddySucceed(const std::string&) {}
    virtual void didRemovedByBuddy(const std::string&) {}
    virtual void didUpdateBuddyList(const Buddies& /*list*/, const Buddies& /*changed*/,
                                    bool /*isAdd*/) {}
    virtual void didUpdateBuddyGroupList(const std::vector<std::shared_ptr<TLBuddyGroup>>&) {}
    virtual void didFetchedBuddyList(const Buddies&, const TLErrorPtr&) {}
    virtual void didChangedOnlineStatus(bool, const std::shared_ptr<TLBuddy>&) {}
    virtual void didUpdateBlockedList(const std::vector<std::string>&) {}
    virtual void didBlockBuddy(const std::string& /*username*/, const TLErrorPtr&) {}
    virtual void didUnblockBuddy(const std::string& /*username*/, const TLErrorPtr&) {}
};

class TLChatManagerUtilDelegate : public virtual TLChatManagerDelegateBase {
  public:
    virtual void didFetchMessage(const std::shared_ptr<TLMessage>&, const TLErrorPtr&) {}
    virtual void didFetchMessageThumbnail(const std::shared_ptr<TLMessage>&, const TLErrorPtr&) {}
    virtual void didConnectionStateChanged(TLConnectionState) {}
};

class TLChatManagerGroupDelegate : public virtual TLChatManagerDelegateBase {
  public:
    using Group = std::shared_ptr<TLGroup>;
    virtual void groupDidCreateWithError(const Group&, const TLErrorPtr&) {}
    virtual void groupDidLeave(const Group&, int32_t /*reason*/, const TLErrorPtr&) {}
    virtual void groupDidUpdateInfo(const Group&, const TLErrorPtr&) {}
    virtual void didAutoAcceptedGroupInvitationFrom(const std::string& /*groupId*/,
                                                    const std::string& /*inviter*/,
                                                    const std::string& /*message*/) {}
    virtual void didReceiveGroupInvitationFrom(const std::string&, const std::string&,
                                               const std::string&) {}
    virtual void didReceiveGroupInvitationFrom(const std::string&, const std::string&,
                                               const std::string&, const TLErrorPtr&) {}
    virtual void didAcceptInvitationFromGroup(const Group&, const TLErrorPtr&) {}
    virtual void didReceiveGroupRejectFrom(const std::string& /*groupId*/,
                                           const std::string& /*invitee*/,
                                           const std::string& /*reason*/) {}
    virtual void didReceiveGroupRejectFrom(const std::string&, const std::string&,
                                           const std::string&, const TLErrorPtr&) {}
    virtual void didReceiveApplyToJoinGroup(const std::string& /*groupId*/,
                                            const std::string& /*groupname*/,
                                            const std::string& /*applyUsername*/,
                                            const std::string& /*reason*/) {}
    virtual void didReceiveApplyToJoinGroup(const std::string&, const std::string&,
                                            const std::string&, const std::string&,
                                            const TLErrorPtr&) {}
    virtual void didReceiveRejectApplyToJoinGroupFrom(const std::string& /*groupId*/,
                                                      const std::string& /*groupname*/,
                                                      const std::string& /*reason*/) {}
    virtual void didReceiveRejectApplyToJoinGroupFrom(const std::string&, const std::string&,
                                                      const std::string&, const TLErrorPtr&) {}
    virtual void didReceiveAcceptApplyToJoinGroup(const std::string& /*groupId*/,
                                                  const std::string& /*groupname*/) {}
    virtual void didReceiveAcceptApplyToJoinGroup(const std::string&, const std::string&,
                                                  const TLErrorPtr&) {}
    virtual void didUpdateGroupList(const TLGroupList&, const TLErrorPtr&) {}
    virtual void didFetchAllPublicGroups(const TLGroupList&, const TLErrorPtr&) {}
    virtual void didFetchGroupInfo(const Group&, const TLErrorPtr&) {}
    virtual void didFetchGroupOccupantsList(const std::vector<std::string>&, const TLErrorPtr&) {}
    virtual void didFetchGroupBans(const std::string& /*groupId*/, const std::vector<std::string>&,
                                   const TLErrorPtr&) {}
    virtual void didJoinPublicGroup(const Group&, const TLErrorPtr&) {}
    virtual void didApplyJoinPublicGroup(const Group&, const TLErrorPtr&) {}
};

class TLChatManagerPushNotificationDelegate : public virtual TLChatManagerDelegateBase {
  public:
    virtual void didUpdatePushOptions(const std::shared_ptr<const TLPushNotificationOptions>&,
                                      const TLErrorPtr&) {}
    virtual void didIgnoreGroupPushNotification(const std::vector<std::string>& /*result*/,
                                                const TLErrorPtr&) {}
};

class TLChatManagerDelegate : public TLChatManagerChatDelegate,
                              public TLChatManagerLoginDelegate,
                              public TLChatManagerEncryptionDelegate,
                              public TLChatManagerMediaDelegate,
                              public TLChatManagerBuddyDelegate,
                              public TLChatManagerUtilDelegate,
                              public TLChatManagerGroupDelegate,
                              public TLChatManagerPushNotificationDelegate {};

// The name under which applications declare their delegates.
class IChatManagerDelegate : public TLChatManagerDelegate {};

// Registrations of delegates with their queues, in order. Delegates are held weakly; the same
// delegate may be registered more than once and is then called once per registration.
class TLChatManagerDelegates {
  public:
    // A null delegate is ignored; no queue means the main queue.
    void addDelegate(const std::shared_ptr<TLChatManagerDelegate>& delegate,
                     std::optional<platform::dispatch::Queue> queue);
    // Removes every registration of the delegate; null does nothing.
    void removeDelegate(const TLChatManagerDelegate* delegate);
    // Registrations whose delegate still exists.
    size_t count() const;

    // Queues `f(delegate)` on each live registration's queue, in registration order, and drops
    // the registrations whose delegate has gone. Never waits for a delegate.
    template <class F>
    void invoke(F f) const {
        for (auto& [weak, queue] : liveRegistrations()) {
            queue.async([w = weak, f]() mutable {
                if (auto d = w.lock()) f(*d);
            });
        }
    }

  private:
    using Registration = std::pair<std::weak_ptr<TLChatManagerDelegate>, platform::dispatch::Queue>;
    std::vector<Registration> liveRegistrations() const;

    mutable std::mutex mutex_;
    mutable std::vector<Registration> registrations_;
    mutable std::vector<const TLChatManagerDelegate*> keys_;
};
