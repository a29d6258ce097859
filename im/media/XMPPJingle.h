#pragma once
// The call-signalling module of the XMPP session: sends session-initiate, session-accept,
// session-terminate and session-info to one peer at a time, tracks the replies (on the dispatch
// clock), and hands incoming Jingle IQs to its delegates. It owns the call transport's TLICE.
//
// Everything runs on the module queue ("xmpp_queue" in the session manager). The module does not
// answer incoming Jingle IQs itself; its delegate does.
//
// An initiate, an accept and a negotiation need the local description: asked while the transport
// is still gathering (a call that comes right after a log-in), they wait for its end and then go,
// in the order asked. One sent before would carry no candidates, and the call could never connect.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "im/Utility/network/ICE/internal/TLICE.h"
#include "im/media/XMPPJingleElements.h"
#include "platform/xmpp/IdTracker.h"
#include "platform/xmpp/Module.h"

class XMPPJingle;

// Each callback receives the module and an IQ; the outcomes of sent requests also name the session
// id the request belonged to. Every callback is optional.
class XMPPJingleDelegate {
  public:
    using IQ = platform::xmpp::ElementPtr;
    virtual ~XMPPJingleDelegate() = default;
    virtual void jingleDidSendInitSessionToPeer(XMPPJingle&, const IQ&, const std::string&) {}
    virtual void jingleDidNotSendInitSessionToPeer(XMPPJingle&, const IQ&, const std::string&) {}
    virtual void jingleDidSendAcceptSession(XMPPJingle&, const IQ&, const std::string&) {}
    virtual void jingleDidNotSendAcceptSession(XMPPJingle&, const IQ&, const std::string&) {}
    virtual void jingleDidSendTerminateSessionForPeer(XMPPJingle&, const IQ&, const std::string&) {}
    virtual void jingleDidNotSendTerminateSessionForPeer(XMPPJingle&, const IQ&, const std::string&) {
    }
    virtual void jingleDidReceiveSessionInit(XMPPJingle&, const IQ&) {}
    virtual void jingleDidReceiveSessionAccept(XMPPJingle&, const IQ&) {}
    virtual void jingleDidReceiveSessionTerminate(XMPPJingle&, const IQ&) {}
    // The call transport finished a negotiation (ok, and the pair that carries it).
    virtual void jingleDidNegotiate(XMPPJingle&, bool /*ok*/, const std::string& /*pair*/) {}
};

class XMPPJingle : public platform::xmpp::ModuleWithDelegates<XMPPJingleDelegate> {
  public:
    static constexpr int kExtraInitiateSeconds = 5;
    static constexpr int64_t kReplySeconds = 60;
    using IceFactory = std::function<std::shared_ptr<TLICE>()>;

    // `makeIce` makes the call transport at activation (default: from the messaging settings).
    explicit XMPPJingle(std::optional<platform::dispatch::Queue> queue = std::nullopt,
                        IceFactory makeIce = nullptr);
    static std::shared_ptr<XMPPJingle> initWithDispatchQueue(
        std::optional<platform::dispatch::Queue> queue = std::nullopt) {
        return std::make_shared<XMPPJingle>(std::move(queue));
    }
    ~XMPPJingle() override;

    bool activate(const std::shared_ptr<platform::xmpp::Stream>& stream) override;
    void deactivate() override;
    std::string moduleName() const override { return "XMPPJingle"; }

    std::optional<std::string> sessionId() const;
    std::shared_ptr<TLICE> ice() const;
    // Matches replies to the requests sent; none while the module is not active.
    std::shared_ptr<platform::xmpp::IdTracker> xmppIdTracker() const;

    // media 1 is video, anything else voice. Answers the new session id.
    std::string sendInitSessionToPeer(const platform::xmpp::Jid& peer, int media,
                                      int64_t timeoutSeconds);
    // Answers `iq`'s sender for the session `sid`.
    void sendAcceptSessionForIQ(const platform::xmpp::ElementPtr& iq, int media,
                                const std::string& sid);
    void sendTerminateSessionForPeer(const platform::xmpp::Jid& peer, int reason,
                                     const std::optional<std::string>& info);
    void sendSessionInfo(int info, const platform::xmpp::Jid& peer);
    void sendUnsupportedInfoEventForPeer(const platform::xmpp::Jid& peer);
    void sendJingleConflictForPeer(const platform::xmpp::Jid& peer);
    // Negotiates with the peer's description, after a gathering under way; the outcome is told
    // through jingleDidNegotiate.
    void negotiateWithRemoteSDP(const TLSDPPtr& remote);

    bool didReceiveIq(platform::xmpp::Stream&, const platform::xmpp::ElementPtr& iq) override;
    void dispatchJingleEventForType(int action, const platform::xmpp::ElementPtr& iq);

  private:
    // <content/> with the media's description and the local ICE description.
    platform::xmpp::ElementPtr contentForMedia(int media);
    void send(const platform::xmpp::ElementPtr& iq);
    // On the module queue: runs `work` there once the transport's gathering is over, after what
    // waited before it (at once when nothing waits and no gathering is under way). The work waits
    // in the module's own list, so it may use `this`; a deactivation drops it.
    void whenGathered(std::function<void()> work);
    void runGathered();
    template <class F>
    void tell(F f) {
        delegates_.invoke(std::move(f));
    }
    void track(const platform::xmpp::ElementPtr& iq, const std::string& sid,
               platform::dispatch::Duration timeout,
               void (XMPPJingleDelegate::*didSend)(XMPPJingle&, const platform::xmpp::ElementPtr&,
                                                   const std::string&),
               void (XMPPJingleDelegate::*didNotSend)(XMPPJingle&,
                                                      const platform::xmpp::ElementPtr&,
                                                      const std::string&));

    IceFactory makeIce_;
    mutable std::mutex mutex_;
    std::shared_ptr<platform::xmpp::IdTracker> xmppIdTracker_;
    std::optional<std::string> sessionId_;
    std::shared_ptr<TLICE> ice_;
    // What waits for the gathering, in the order asked; module queue only.
    std::deque<std::function<void()>> waitingForGathering_;
};
