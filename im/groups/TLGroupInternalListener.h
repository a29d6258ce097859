/*
 * Links the callback interfaces of the room and the session to a TLGroupInternal. It derives from
 * both delegates, so a single object can be registered for the outcome of room requests and for
 * the answer on whether a room exists. Requests that change or fetch something come in pairs, one
 * callback for success and one for refusal, the latter with the iq that came back. The room
 * callbacks name their room, which lets workerFor match an event to the worker before anything is
 * changed.
 */
#pragma once
// Receives the room's events and the session's room check for one worker (held weakly), on the
// worker's queue.
#include <memory>

#include "im/Utility/IMCommon/XMPPManager/XMPPDelegate.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoomDelegate.h"
#include "im/groups/TLGroupInternal.h"

// Being nested in TLGroupInternal, it may use the worker's private members although it is defined
// in a header of its own.
class TLGroupInternal::Listener : public XMPPRoomDelegate, public XMPPDelegate {
  public:
    explicit Listener(std::weak_ptr<TLGroupInternal> worker) : worker_(std::move(worker)) {}

    void xmppRoomDidCreate(XMPPRoom&) override;
    void xmppRoomDidSucceedToJoin(XMPPRoom&) override;
    void xmppRoomDidFailToJoin(XMPPRoom&, const ElementPtr& error) override;
    void xmppRoomDidLeave(XMPPRoom&, int32_t reason) override;
    void xmppRoomDidFetchConfigurationForm(XMPPRoom&, const ElementPtr& form) override;
    void xmppRoomDidConfigure(XMPPRoom&, const ElementPtr&) override;
    void xmppRoomDidDestroy(XMPPRoom&, const ElementPtr&) override;
    void xmppRoomDidNotDestroy(XMPPRoom&, const ElementPtr& iq) override;
    void xmppRoomDidNotConfigure(XMPPRoom&, const ElementPtr& iq) override;
    void xmppRoomDidChangeRoomName(XMPPRoom&, const ElementPtr&) override;
    void xmppRoomDidNotChangeRoomName(XMPPRoom&, const ElementPtr& iq) override;
    void xmppRoomDidChangeDescription(XMPPRoom&, const ElementPtr&) override;
    void xmppRoomDidNotChangeDescription(XMPPRoom&, const ElementPtr& iq) override;
    void xmppRoomDidChangePassword(XMPPRoom&, const ElementPtr&) override;
    void xmppRoomDidNotChangePassword(XMPPRoom&, const ElementPtr& iq) override;
    void xmppRoomDidKickOccupants(XMPPRoom&, const ElementPtr&) override;
    void xmppRoomDidNotKickOccupants(XMPPRoom&, const ElementPtr& iq) override;
    void xmppRoomDidBlockOccupants(XMPPRoom&, const ElementPtr&) override;
    void xmppRoomDidNotBlockOccupants(XMPPRoom&, const ElementPtr& iq) override;
    void xmppRoomDidUnblockOccupants(XMPPRoom&, const ElementPtr&) override;
    void xmppRoomDidNotUnblockOccupants(XMPPRoom&, const ElementPtr& iq) override;
    void xmppRoomDidChangeAffiliations(XMPPRoom&, const ElementPtr&) override;
    void xmppRoomDidNotChangeAffiliations(XMPPRoom&, const ElementPtr& iq) override;
    // The affiliation travels with both outcomes because one pair of callbacks serves the
    // different lists: it tells whether owners, admins, members or outcasts were asked for.
    void xmppRoomDidFetchOccupants(XMPPRoom&, const std::vector<platform::xmpp::Jid>& jids,
                                   const std::string& affiliation) override;
    void xmppRoomDidNotFetchOccupants(XMPPRoom&, const ElementPtr& iq,
                                      const std::string& affiliation) override;
    void xmppRoomDidSearchRoomInfo(XMPPRoom&, const ElementPtr&) override;
    void xmppRoomDidNotSearchRoomInfo(XMPPRoom&, const ElementPtr& iq) override;
    void xmppRoomDidUpdateRoomInfo(XMPPRoom&, const ElementPtr&, bool includesOccupants) override;
    void xmppRoomDidNotUpdateRoomInfo(XMPPRoom&, const ElementPtr& iq,
                                      const std::string& step) override;

    // Comes from XMPPDelegate and hands over the room as a string, so it can't be matched through
    // workerFor, which takes an XMPPRoom.
    void xmppDidCheckIfGroupExists(XMPPManager&, const std::string& room, bool isExists) override;

  private:
    // The worker, when the event is about its own room.
    std::shared_ptr<TLGroupInternal> workerFor(const XMPPRoom& room) const;
    // A strong pointer here would keep the worker alive for as long as the listener exists. Lock
    // it for the length of a callback and expect null once the worker is gone.
    std::weak_ptr<TLGroupInternal> worker_;
};
