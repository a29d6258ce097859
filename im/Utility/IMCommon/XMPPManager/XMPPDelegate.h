#pragma once
// The listener interface of the XMPP session manager. Every operation has a no-op default; the
// manager calls each listener asynchronously on the queue it registered with, in the order it
// heard what each call reports: what the stream said about the rooms (lists, memberships, a
// room's end of the account's membership, invitations) reaches a listener in the stream's order.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "im/Utility/IMCommon/XMPPManager/XMPPRoomRoughInfo.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPSessionScope.h"
#include "im/core/TLError.h"
#include "platform/xmpp/Element.h"

class XMPPManager;
class XMPPChatdata;
class XMPPReceiptResp;
class XMPPBuddyData;
class XMPPBuddyGroupData;
class XMPPCallSession;
class XMPPGroupRoughInfo;

class XMPPDelegateBase {
  public:
    virtual ~XMPPDelegateBase() = default;
};

class XMPPDelegateChat : public virtual XMPPDelegateBase {
  public:
    // state: 0 none, 1 composing, 2 paused.
    virtual void xmppChatStateDidChanged(XMPPManager&, const std::string& /*chatter*/,
                                         int /*newState*/) {}
    virtual void xmppDidReceiveMessage(XMPPManager&, const std::shared_ptr<XMPPChatdata>&) {}
    virtual void xmppDidMessageSendFailure(XMPPManager&, const platform::xmpp::ElementPtr&) {}
    virtual void xmppDidMessageSendSuccess(XMPPManager&, const std::shared_ptr<XMPPReceiptResp>&) {}
    // The room (bare address) passed on a message with this id from this session's own occupant,
    // live or in the history a join brings: that group chat of the account has reached the room.
    virtual void xmppRoomDidPassOnOwnMessage(XMPPManager&, const std::string& /*room*/,
                                             const std::string& /*chatId*/) {}
    virtual void xmppDidReceiveHasReadResponse(XMPPManager&,
                                               const std::shared_ptr<XMPPReceiptResp>&) {}
    virtual void xmppDidReceiveHasDeliveredResponse(XMPPManager&,
                                                    const std::shared_ptr<XMPPReceiptResp>&) {}
};

class XMPPDelegateLogin : public virtual XMPPDelegateBase {
  public:
    virtual void xmppDidRegisterNewJidWithInfo(XMPPManager&, const nlohmann::ordered_json& /*info*/,
                                               const TLErrorPtr& /*error*/) {}
    virtual void xmppDidLoginWithInfo(XMPPManager&, const nlohmann::ordered_json& /*info*/,
                                      const TLErrorPtr& /*error*/) {}
    // As xmppDidLoginWithInfo (which the default calls), with the ticket of the login answered
    // (XMPPManager::newLoginTicket): an owner of several logins tells an older one's answer apart.
    // `forNow`: the server refused the account for now ("temporary-auth-failure"); the error is
    // 1005 as for every refusal, and the login may be tried again later. A login that got in
    // carries the scope of its connection (`work`): what the answer starts belongs to it.
    virtual void xmppDidAnswerLoginAttempt(XMPPManager& manager, uint64_t /*ticket*/,
                                           const nlohmann::ordered_json& info,
                                           const TLErrorPtr& error, bool /*forNow*/,
                                           const std::optional<XMPPSessionScope>& /*work*/) {
        xmppDidLoginWithInfo(manager, info, error);
    }
    virtual void xmppDidChangeOldPassword(XMPPManager&, const std::string& /*oldPassword*/,
                                          const nlohmann::ordered_json& /*loginInfo*/,
                                          const TLErrorPtr& /*error*/) {}
    virtual void xmppDidLogoff() {}
    virtual void xmppDidLoginFromOtherDevice() {}
    virtual void xmppDidRemovedFromServer() {}
    // As the two above (which the defaults call), with the ticket of the session the server ended.
    virtual void xmppDidLoginFromOtherDeviceInSession(uint64_t /*ticket*/) {
        xmppDidLoginFromOtherDevice();
    }
    virtual void xmppDidRemovedFromServerInSession(uint64_t /*ticket*/) {
        xmppDidRemovedFromServer();
    }
    // The server refused a reconnection of the session of `ticket` for good (the password was
    // changed elsewhere, the account was disabled): the session has ended, as after a login
    // elsewhere. `error` is 1005 with the server's refusal as text. A refusal that says to try
    // later is retried instead.
    virtual void xmppDidLoseAuthorization(XMPPManager&, uint64_t /*ticket*/,
                                          const TLErrorPtr& /*error*/) {}
};

// Raised by the group operations. Rooms and people travel as address texts; a text the stanza
// lacks is none. `error` is the stanza's error when it was an error message.
class XMPPDelegateGroup : public virtual XMPPDelegateBase {
  public:
    using Text = std::optional<std::string>;
    using GroupInfos = std::vector<std::shared_ptr<XMPPGroupRoughInfo>>;
    // Bare room address -> what the room's affiliation lists say of the account.
    using GroupMemberships = std::map<std::string, XMPPRoomMembership>;
    // `mediated`: the invitation came through the room (its "from" is the room's address); a
    // direct invitation names its room inside and comes from the inviter's own account.
    virtual void xmppDidReceiveGroupInvitationFrom(XMPPManager&, const Text& /*room*/,
                                                   const Text& /*inviter*/, const Text& /*message*/,
                                                   const TLErrorPtr&, bool /*mediated*/) {}
    // As above, with the scope of the connection the invitation came on: what it starts is that
    // session's work.
    virtual void xmppDidReceiveGroupInvitationFrom(XMPPManager& m, const Text& room,
                                                   const Text& inviter, const Text& message,
                                                   const TLErrorPtr& error, bool mediated,
                                                   const std::optional<XMPPSessionScope>&) {
        xmppDidReceiveGroupInvitationFrom(m, room, inviter, message, error, mediated);
    }
    virtual void xmppDidReceiveGroupRejectFrom(XMPPManager&, const Text& /*room*/,
                                               const Text& /*invitee*/, const Text& /*reason*/,
                                               const TLErrorPtr&) {}
    virtual void xmppDidReceiveApplyJoinGroup(XMPPManager&, const Text& /*room*/,
                                              const Text& /*fromJID*/, const Text& /*groupname*/,
                                              const std::string& /*reason*/, const TLErrorPtr&) {}
    virtual void xmppDidReceiveRejectApplyJoinGroupFrom(XMPPManager&, const Text& /*owner*/,
                                                        const Text& /*groupname*/,
                                                        const std::string& /*reason*/,
                                                        const TLErrorPtr&) {}
    // `sender` is the bare address the notice came from (the "accept" element's own "from" is
    // only what the sender wrote).
    virtual void xmppDidReceiveAcceptApplyJoinGroup(XMPPManager&, const Text& /*room*/,
                                                    const Text& /*fromJID*/,
                                                    const Text& /*groupname*/, const TLErrorPtr&,
                                                    const Text& /*sender*/) {}
    // As above, with the scope of the connection the acceptance came on.
    virtual void xmppDidReceiveAcceptApplyJoinGroup(XMPPManager& m, const Text& room,
                                                    const Text& fromJID, const Text& groupname,
                                                    const TLErrorPtr& error, const Text& sender,
                                                    const std::optional<XMPPSessionScope>&) {
        xmppDidReceiveAcceptApplyJoinGroup(m, room, fromJID, groupname, error, sender);
    }
    // `sender` is the bare address the notice came from.
    virtual void xmppDidReceiveBeKickFromGroup(XMPPManager&, const Text& /*room*/,
                                               const Text& /*sender*/, const Text& /*groupname*/,
                                               const TLErrorPtr&) {}
    // As above, with the scope of the connection the notice came on.
    virtual void xmppDidReceiveBeKickFromGroup(XMPPManager& m, const Text& room, const Text& sender,
                                               const Text& groupname, const TLErrorPtr& error,
                                               const std::optional<XMPPSessionScope>&) {
        xmppDidReceiveBeKickFromGroup(m, room, sender, groupname, error);
    }
    virtual void xmppDidCheckIfGroupExists(XMPPManager&, const std::string& /*room*/,
                                           bool /*isExists*/) {}
    // The account's rooms, with the scope of the connection the answer came on (the session's own
    // while none is up; see XMPPManager::scopeOfEventOn).
    virtual void xmppDidFetchMyGroupsList(XMPPManager&, const GroupInfos&,
                                          const std::optional<XMPPSessionScope>& /*work*/) {}
    virtual void xmppDidFetchAllPublicGroups(XMPPManager&, const GroupInfos&) {}
    // The answer to fetchGroupMemberships, for every room asked about, with the scope of the
    // connection it came on, as above.
    virtual void xmppDidFetchGroupMemberships(XMPPManager&, const GroupMemberships&,
                                              const std::optional<XMPPSessionScope>& /*work*/) {}
    // The same two answers naming the request they answer (the `request` of fetchMyGroupsList
    // and fetchGroupMemberships); by default they are heard as above.
    virtual void xmppDidAnswerMyGroupsList(XMPPManager& m, uint64_t /*request*/,
                                           const GroupInfos& list,
                                           const std::optional<XMPPSessionScope>& work) {
        xmppDidFetchMyGroupsList(m, list, work);
    }
    virtual void xmppDidAnswerGroupMemberships(XMPPManager& m, uint64_t /*request*/,
                                               const GroupMemberships& found,
                                               const std::optional<XMPPSessionScope>& work) {
        xmppDidFetchGroupMemberships(m, found, work);
    }
    // One room's word in the memberships answer of `request`, as soon as the room said it, in the
    // order of the stream (the whole answer follows its rooms' words).
    virtual void xmppDidSayGroupMembership(XMPPManager&, uint64_t /*request*/,
                                           const std::string& /*room*/, XMPPRoomMembership,
                                           const std::optional<XMPPSessionScope>& /*work*/) {}
    // A room of the group service ended the account's membership (its presence to the account's
    // own occupant says so), with the scope of the connection it came on.
    virtual void xmppDidEndGroupMembership(XMPPManager&, const std::string& /*room*/,
                                           XMPPRoomMembershipEnd,
                                           const std::optional<XMPPSessionScope>& /*work*/) {}
};

// Raised by the contact operations; people travel as bare address texts.
class XMPPDelegateBuddy : public virtual XMPPDelegateBase {
  public:
    using Buddies = std::vector<std::shared_ptr<XMPPBuddyData>>;
    using BuddyGroups = std::vector<std::shared_ptr<XMPPBuddyGroupData>>;
    // `message` is none when the request carried no text.
    virtual void xmppDidReceiveBuddyRequest(XMPPManager&, const std::string& /*user*/,
                                            const std::optional<std::string>& /*message*/) {}
    virtual void xmppDidAcceptedByBuddy(XMPPManager&, const std::string& /*user*/) {}
    virtual void xmppDidAcceptBuddySucceed(XMPPManager&, const std::string& /*user*/) {}
    virtual void xmppDidRejectedByBuddy(XMPPManager&, const std::string& /*user*/) {}
    virtual void xmppDidRemovedByBuddy(XMPPManager&, const std::string& /*user*/) {}
    virtual void xmppDidUpdateBuddy(XMPPManager&, const std::shared_ptr<XMPPBuddyData>&) {}
    virtual void xmppDidFetchedBuddyList(XMPPManager&, const Buddies&) {}
    // The roster request was refused or not answered; the contacts stay as they were.
    virtual void xmppDidNotFetchBuddyList(XMPPManager&, const TLErrorPtr&) {}
    virtual void xmppDidUpdateBuddyList(XMPPManager&, const Buddies& /*list*/,
                                        const Buddies& /*changed*/, bool /*isAdd*/) {}
    virtual void xmppDidUpdateGroupList(XMPPManager&, const BuddyGroups&) {}
    virtual void xmppDidChangedOnlineStatus(XMPPManager&, bool /*online*/,
                                            const std::shared_ptr<XMPPBuddyData>&) {}
    virtual void xmppDidFetchBlockedListSucceed(XMPPManager&, const std::vector<std::string>&) {}
    virtual void xmppDidFetchBlockedListFailure(XMPPManager&, const TLErrorPtr&) {}
    virtual void xmppDidBlockBuddySucceed(XMPPManager&, const std::string&) {}
    virtual void xmppDidBlockBuddyFailure(XMPPManager&, const TLErrorPtr&) {}
    virtual void xmppDidUnblockBuddySucceed(XMPPManager&, const std::string&) {}
    virtual void xmppDidUnblockBuddyFailure(XMPPManager&, const TLErrorPtr&) {}
};

class XMPPDelegateConnection : public virtual XMPPDelegateBase {
  public:
    virtual void xmppWillReconnect() {}
    virtual void xmppDidReconnect() {}
    // As xmppDidReconnect (which the default calls), with the ticket of the login whose session
    // came back and the scope of the connection that came back: the rejoin of the rooms belongs
    // to it, and is not started once it is closed. Group chats wait for that connection's rooms
    // (XMPPManager::beginRoomRejoin) when its session's owner enters them again.
    virtual void xmppDidReconnectSession(uint64_t /*ticket*/, const XMPPSessionScope& /*work*/) {
        xmppDidReconnect();
    }
};

class XMPPDelegateJingle : public virtual XMPPDelegateBase {
  public:
    virtual void xmppDidCallStatusChanged(XMPPManager&, int /*status*/,
                                          const std::shared_ptr<XMPPCallSession>&, int /*reason*/) {
    }
};

class XMPPDelegate : public XMPPDelegateChat,
                     public XMPPDelegateLogin,
                     public XMPPDelegateGroup,
                     public XMPPDelegateBuddy,
                     public XMPPDelegateConnection,
                     public XMPPDelegateJingle {};
