#pragma once
// The vocabulary of call signalling: builders of Jingle elements, readers of Jingle IQ stanzas,
// the parsed form of a Jingle IQ, and the action and reason tables.
//
// The Jingle element's namespace value is "xmlns=urn:xmpp:jingle:1", prefix included, in both
// directions: peers of this service speak it so, and a <jingle/> in "urn:xmpp:jingle:1" is not
// taken for Jingle.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "im/Utility/network/ICE/internal/TLSDP.h"
#include "platform/xmpp/Element.h"
#include "platform/xmpp/Jid.h"

inline constexpr const char* kJingleNamespace = "xmlns=urn:xmpp:jingle:1";
inline constexpr const char* kJingleRtpNamespace = "urn:xmpp:jingle:apps:rtp:1";
inline constexpr const char* kJingleSecurityNamespace = "urn:xmpp:jingle:security:xtls:0";
inline constexpr const char* kJingleRtpInfoNamespace = "urn:xmpp:jingle:apps:rtp:1:info";
inline constexpr const char* kJingleErrorsNamespace = "urn:xmpp:jingle:errors:1";
inline constexpr const char* kStanzaErrorNamespace = "urn:ietf:params:xml:ns:xmpp-stanzas";

enum XMPPJingleActionType : int {
    XMPPJingleActionNone = 0,
    XMPPJingleActionSessionInitiate = 1,
    XMPPJingleActionSessionAccept = 2,
    XMPPJingleActionSessionTerminate = 3,
    XMPPJingleActionSessionInfo = 4,
    XMPPJingleActionContentAccept = 5,
    XMPPJingleActionContentAdd = 6,
    XMPPJingleActionContentModify = 7,
    XMPPJingleActionContentReject = 8,
    XMPPJingleActionContentRemove = 9,
    XMPPJingleActionDescriptionInfo = 10,
    XMPPJingleActionSecurityInfo = 11,
    XMPPJingleActionTransportAccept = 12,
    XMPPJingleActionTransportInfo = 13,
    XMPPJingleActionTransportReject = 14,
    XMPPJingleActionTransportReplace = 15,
};

// The reason codes of a session-terminate, 0 "success" to 16 "unsupported-applications".
enum XMPPJingleReason : int {
    XMPPJingleReasonSuccess = 0,
    XMPPJingleReasonBusy = 1,
    XMPPJingleReasonCancel = 2,
    XMPPJingleReasonAlternativeSession = 5,
    XMPPJingleReasonUnsupportedApplications = 16,
};

enum XMPPJingleAckError : int {
    XMPPJingleAckResult = 0,
    XMPPJingleAckServiceUnavailable = 1,
    XMPPJingleAckRedirect = 2,
    XMPPJingleAckResourceConstraint = 3,
    XMPPJingleAckBadRequest = 4,
    XMPPJingleAckUnknownSession = 5,
};

// A Jingle IQ as read: its action (only 0 to 3 are read), session id, media (1 video, 0 else) and
// the first content's transport.
struct XMPPJingleItem {
    int action = XMPPJingleActionNone;
    std::string sid;
    int mediaType = 0;
    TLSDPPtr sdp;
};

// Builders of Jingle elements.
class XMPPElementXEP166 {
  public:
    // The action's text, or none.
    static std::optional<std::string> actionType2String(int action);
    // <jingle/> with action (when it has a text), initiator, responder and sid (a new one when
    // none is given), in that order.
    static platform::xmpp::ElementPtr jingleElementWithAction(
        int action, const std::optional<platform::xmpp::Jid>& initiator,
        const std::optional<platform::xmpp::Jid>& responder, const std::optional<std::string>& sid);
    static platform::xmpp::ElementPtr jingleContentWithCreator(
        const std::optional<std::string>& creator, const std::optional<std::string>& disposition,
        const std::optional<std::string>& name, const std::optional<std::string>& senders);
    static platform::xmpp::ElementPtr jingleContentDescription();
    static platform::xmpp::ElementPtr jingleContentSecurity();
    // A new session id: 16 hexadecimal digits from the system's random source, so that nobody
    // can guess the id of a call.
    static std::string generateJingleSID();
    static bool isJinglePacket(const platform::xmpp::Element& element);
    static std::optional<std::string> jingleSidFromIQ(const platform::xmpp::Element& element);
};

// Readers of Jingle IQ stanzas.
class XMPPIQXEP166 {
  public:
    static bool isJingleIQ(const platform::xmpp::ElementPtr& iq);
    static int actionTypeFromString(const std::optional<std::string>& text);
    static int jingleActionForIQ(const platform::xmpp::ElementPtr& iq);
    // None for an IQ that is not Jingle or whose transport is beyond the description's bounds.
    static std::optional<XMPPJingleItem> toJingleItem(const platform::xmpp::ElementPtr& iq);
    // A reply to `iq` of the given kind (see XMPPJingleAckError).
    static platform::xmpp::ElementPtr ackForIQ(const platform::xmpp::Element& iq, int error,
                                               const std::optional<std::string>& info);
};

// The reason and session-information builders of the Jingle module.
class XMPPJinglePrivate {
  public:
    static std::optional<std::string> actionReason2Str(int reason);
    // <ringing/> for 0; none otherwise.
    static platform::xmpp::ElementPtr sessionInfoNode(int info);
    // An element named after the reason holding `description` (when given).
    static platform::xmpp::ElementPtr jingleReason(int reason,
                                                   const platform::xmpp::ElementPtr& description);
};
