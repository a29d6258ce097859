#pragma once
// A call: its Jingle session id, status and type, its participants, and the ringing timer that
// ends it when nobody completes it in time (on the dispatch clock).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "im/Utility/network/ICE/internal/TLSDP.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TimerSource.h"
#include "platform/xmpp/Jid.h"

enum XMPPCallStatus : int {
    XMPPCallStatusEnded = 0,
    XMPPCallStatusCalling = 1,
    XMPPCallStatusAccepted = 2,
    XMPPCallStatusIncoming = 5,
};

enum XMPPCallType : int { XMPPCallTypeVoice = 0, XMPPCallTypeVideo = 1 };

class XMPPCallSession;

class XMPPCallSessionDelegate {
  public:
    virtual ~XMPPCallSessionDelegate() = default;
    virtual void xmppCallSessionDidTimeout(const std::shared_ptr<XMPPCallSession>&) {}
};

// One participant; two are equal when their addresses are, without resource.
class XMPPCallPeer {
  public:
    XMPPCallPeer(platform::xmpp::Jid peerJid, int callType, TLSDPPtr sdp, bool isLocal)
        : peerJid(std::move(peerJid)), callType(callType), sdp(std::move(sdp)), isLocal(isLocal) {}
    bool operator==(const XMPPCallPeer& o) const { return peerJid.equalsBare(o.peerJid); }

    platform::xmpp::Jid peerJid;
    int callType = XMPPCallTypeVoice;
    TLSDPPtr sdp;
    bool isLocal = false;
};

using XMPPCallPeerPtr = std::shared_ptr<XMPPCallPeer>;

class XMPPCallInfo {
  public:
    XMPPCallInfo() = default;
    explicit XMPPCallInfo(XMPPCallPeerPtr peer);
    // The list holds exactly `peer` when one is given.
    static std::shared_ptr<XMPPCallInfo> initWithPeer(XMPPCallPeerPtr peer) {
        return std::make_shared<XMPPCallInfo>(std::move(peer));
    }

    std::vector<XMPPCallPeerPtr> peers() const;
    XMPPCallPeerPtr localPeer();
    // False when an equal participant is listed already.
    bool addPeer(const XMPPCallPeerPtr& peer);
    bool addPeer(const platform::xmpp::Jid& jid, int callType, TLSDPPtr sdp, bool isLocal);
    bool removePeer(const platform::xmpp::Jid& jid);
    bool updatePeer(const platform::xmpp::Jid& jid, int callType, TLSDPPtr sdp, bool isLocal);
    // The first participant with the address, without resource.
    XMPPCallPeerPtr peerWithJid(const platform::xmpp::Jid& jid) const;

  private:
    mutable std::mutex peersLock_;
    std::vector<XMPPCallPeerPtr> peers_;
    XMPPCallPeerPtr localPeer_;
};

using XMPPCallInfoPtr = std::shared_ptr<XMPPCallInfo>;

class XMPPCallSession : public std::enable_shared_from_this<XMPPCallSession> {
  public:
    // The timer fires on `queue` (the global queue when none is given).
    static std::shared_ptr<XMPPCallSession> initWithDelegate(
        std::weak_ptr<XMPPCallSessionDelegate> delegate = {},
        std::optional<platform::dispatch::Queue> queue = std::nullopt);
    ~XMPPCallSession();

    bool startRingingTimer(int64_t seconds);
    bool stopRingingTimer();
    bool restartRingingTimer();
    bool isRinging() const;
    int64_t ringingTimeout() const;

    std::string sessionId() const;
    void setSessionId(std::string id);
    int callStatus() const;
    void setCallStatus(int status);
    int callType() const;
    void setCallType(int type);
    XMPPCallInfoPtr callInfo() const;
    void setCallInfo(XMPPCallInfoPtr info);
    std::shared_ptr<XMPPCallSessionDelegate> sessionDelegate() const;
    void setSessionDelegate(std::weak_ptr<XMPPCallSessionDelegate> delegate);
    // Where the ringing timer fires.
    const platform::dispatch::Queue& sessionQueue() const { return *queue_; }

    bool operator==(const XMPPCallSession& o) const { return sessionId() == o.sessionId(); }

  private:
    XMPPCallSession() = default;
    mutable std::mutex mutex_;
    std::string sessionId_;
    int callStatus_ = XMPPCallStatusEnded;
    int callType_ = XMPPCallTypeVoice;
    XMPPCallInfoPtr callInfo_;
    std::weak_ptr<XMPPCallSessionDelegate> delegate_;
    std::optional<platform::dispatch::Queue> queue_;
    std::shared_ptr<platform::dispatch::TimerSource> ringingTimer_;
    int64_t ringingTimeout_ = 0;
    bool isRinging_ = false;
};

using XMPPCallSessionPtr = std::shared_ptr<XMPPCallSession>;
