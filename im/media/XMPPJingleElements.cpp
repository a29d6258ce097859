/*
 * Turns action, reason and reply codes into Jingle XML, and reads Jingle IQs back into an
 * XMPPJingleItem. The functions are static and share no mutable state, only the two text tables,
 * so they need no call order. Builders return loose elements that the caller nests itself, such as
 * a description inside a content inside a jingle element. Reading passes through isJingleIQ first,
 * then takes the action and session id, then the first content; a stanza that fails the first
 * check yields None or no item.
 */
#include "im/media/XMPPJingleElements.h"

#include <openssl/rand.h>

#include <cstdio>

#include "platform/xmpp/Stanza.h"

namespace xmpp = platform::xmpp;

namespace {

// The index is the XMPPJingleActionType value, so the order here must follow that enum. Slot 0 is
// null because None has no text; actionType2String refuses 0 before it indexes.
// actionTypeFromString compares against the same strings, so an edit changes both what is sent and
// what is understood.
constexpr const char* kActions[] = {nullptr,
                                    "session-initiate",
                                    "session-accept",
                                    "session-terminate",
                                    "session-info",
                                    "content-accept",
                                    "content-add",
                                    "content-modify",
                                    "content-reject",
                                    "content-remove",
                                    "description-info",
                                    "security-info",
                                    "transport-accept",
                                    "transport-info",
                                    "transport-reject",
                                    "transport-replace"};

// Indexed by reason code, and unlike kActions slot 0 is a real entry. XMPPJingleReason names only
// some of the positions, so inserting or moving a string would silently change codes such as 5,
// "alternative-session".
constexpr const char* kReasons[] = {"success",
                                    "busy",
                                    "cancel",
                                    "connectivity-error",
                                    "decline",
                                    "alternative-session",
                                    "expired",
                                    "failed-application",
                                    "failed-transport",
                                    "general-error",
                                    "gone",
                                    "incompatible-parameters",
                                    "media-error",
                                    "security-error",
                                    "timeout",
                                    "unsupported-transports",
                                    "unsupported-applications"};

// Each byte becomes two hexadecimal digits, so 8 bytes give a 16-digit id.
constexpr int kSidBytes = 8;

// The one lookup that decides what counts as Jingle: name and namespace must both match. The
// result is null when there is no such child.
xmpp::ElementPtr jingleChild(const xmpp::Element& element) {
    return element.child("jingle", kJingleNamespace);
}

// Conditions are added in the order given, which is also their order in the XML. An empty type
// leaves the attribute out, so an empty type with no conditions makes a bare error element.
xmpp::ElementPtr errorWith(std::string_view type,
                           std::initializer_list<std::pair<const char*, const char*>> conditions) {
    auto error = xmpp::Element::make("error");
    if (!type.empty()) error->setAttribute("type", type);
    for (const auto& [name, ns] : conditions) error->addChild(name, ns);
    return error;
}

}  // namespace

// ---- builders ----

std::optional<std::string> XMPPElementXEP166::actionType2String(int action) {
    // The table has 16 entries, so 1 to 15 pass. Letting 0 through would build a string from a
    // null pointer.
    if (action <= 0 || action >= int(std::size(kActions))) return std::nullopt;
    return kActions[action];
}

xmpp::ElementPtr XMPPElementXEP166::jingleElementWithAction(
    int action, const std::optional<xmpp::Jid>& initiator,
    const std::optional<xmpp::Jid>& responder, const std::optional<std::string>& sid) {
    auto jingle = xmpp::Element::make("jingle", kJingleNamespace);
    if (auto text = actionType2String(action)) jingle->setAttribute("action", *text);
    if (initiator) jingle->setAttribute("initiator", initiator->full());
    if (responder) jingle->setAttribute("responder", responder->full());
    // Only an absent sid is replaced; an empty string counts as given and is written as it stands.
    // A caller that leaves it out has to read the new id back from the element.
    jingle->setAttribute("sid", sid ? *sid : generateJingleSID());
    return jingle;
}

// An absent argument leaves its attribute out altogether, which differs from an empty value.
xmpp::ElementPtr XMPPElementXEP166::jingleContentWithCreator(
    const std::optional<std::string>& creator, const std::optional<std::string>& disposition,
    const std::optional<std::string>& name, const std::optional<std::string>& senders) {
    auto content = xmpp::Element::make("content");
    if (creator) content->setAttribute("creator", *creator);
    if (disposition) content->setAttribute("disposition", *disposition);
    if (name) content->setAttribute("name", *name);
    if (senders) content->setAttribute("senders", *senders);
    return content;
}

xmpp::ElementPtr XMPPElementXEP166::jingleContentDescription() {
    return xmpp::Element::make("description", kJingleRtpNamespace);
}

xmpp::ElementPtr XMPPElementXEP166::jingleContentSecurity() {
    return xmpp::Element::make("security", kJingleSecurityNamespace);
}

std::string XMPPElementXEP166::generateJingleSID() {
    unsigned char bytes[kSidBytes];
    // RAND_bytes returns 1 on success. Otherwise the bytes can't be relied on, and the result is
    // an empty string.
    if (RAND_bytes(bytes, kSidBytes) != 1) return {};
    char text[2 * kSidBytes + 1];
    // The size 3 covers two digits and the terminating zero. Each round overwrites the zero of the
    // round before, and the last one lands in text[16], the final slot.
    for (int i = 0; i < kSidBytes; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return text;
}

// Looks only at the child, whatever the element itself is called; isJingleIQ also demands the name
// "iq".
bool XMPPElementXEP166::isJinglePacket(const xmpp::Element& element) {
    return jingleChild(element) != nullptr;
}

// A stanza without Jingle and a Jingle element without a sid both give none.
std::optional<std::string> XMPPElementXEP166::jingleSidFromIQ(const xmpp::Element& element) {
    auto jingle = jingleChild(element);
    return jingle ? jingle->attribute("sid") : std::nullopt;
}

// ---- readers ----

bool XMPPIQXEP166::isJingleIQ(const xmpp::ElementPtr& iq) {
    return iq && iq->name() == "iq" && jingleChild(*iq) != nullptr;
}

int XMPPIQXEP166::actionTypeFromString(const std::optional<std::string>& text) {
    if (!text) return XMPPJingleActionNone;
    // Only these three actions are recognised on input. Others, "transport-info" for example, come
    // back as None, just like a missing attribute.
    for (int action : {XMPPJingleActionSessionInitiate, XMPPJingleActionSessionAccept,
                       XMPPJingleActionSessionTerminate})
        if (*text == kActions[action]) return action;
    return XMPPJingleActionNone;
}

int XMPPIQXEP166::jingleActionForIQ(const xmpp::ElementPtr& iq) {
    // This check also covers a null iq and guarantees that jingleChild below finds an element to
    // dereference.
    if (!isJingleIQ(iq)) return XMPPJingleActionNone;
    return actionTypeFromString(jingleChild(*iq)->attribute("action"));
}

std::optional<XMPPJingleItem> XMPPIQXEP166::toJingleItem(const xmpp::ElementPtr& iq) {
    if (!isJingleIQ(iq)) return std::nullopt;
    XMPPJingleItem item;
    item.action = jingleActionForIQ(iq);
    auto jingle = jingleChild(*iq);
    item.sid = jingle->attributeOr("sid");
    auto content = jingle->child("content");
    // A session-terminate normally has no content, so this is a valid item with media 0 and a null
    // sdp.
    if (!content) return item;
    auto description = content->child("description", kJingleRtpNamespace);
    // Only the exact value "video" gives 1; a missing description or media attribute counts as
    // voice.
    item.mediaType = description && description->attribute("media") == "video" ? 1 : 0;
    item.sdp = TLSDP::initWithTransportNode(content->child("transport", kIceUdpNamespace));
    if (!item.sdp) return std::nullopt;  // a description beyond the bounds
    return item;
}

// The reply goes back to the sender under the request's own id, which is how the sender matches
// it. Any code but 0 makes an IQ of type "error", unknown codes included.
xmpp::ElementPtr XMPPIQXEP166::ackForIQ(const xmpp::Element& iq, int error,
                                        const std::optional<std::string>& info) {
    auto reply = xmpp::stanza::makeIq(error == XMPPJingleAckResult ? "result" : "error",
                              iq.attributeOr("from"), iq.attributeOr("id"));
    switch (error) {
        case XMPPJingleAckResult:
            break;
        case XMPPJingleAckServiceUnavailable:
            reply->addChild(errorWith("cancel", {{"service-unavailable", kStanzaErrorNamespace}}));
            break;
        case XMPPJingleAckRedirect: {
            auto e = errorWith("modify", {{"redirect", kStanzaErrorNamespace}});
            // Finds the condition errorWith has just added and puts the new address in it as text.
            // No other kind of reply uses info.
            if (info) e->child("redirect", kStanzaErrorNamespace)->setText(*info);
            reply->addChild(e);
            break;
        }
        case XMPPJingleAckResourceConstraint:
            reply->addChild(errorWith("wait", {{"resource-constraint", kStanzaErrorNamespace}}));
            break;
        case XMPPJingleAckBadRequest:
            reply->addChild(errorWith("cancel", {{"bad-request", kStanzaErrorNamespace}}));
            break;
        case XMPPJingleAckUnknownSession:
            // The Jingle condition comes first and the general stanza condition second.
            reply->addChild(errorWith("cancel", {{"unknown-session", kJingleErrorsNamespace},
                                                 {"item-not-found", kStanzaErrorNamespace}}));
            break;
        default:
            reply->addChild(errorWith("", {}));
            break;
    }
    return reply;
}

// ---- reasons and session information ----

std::optional<std::string> XMPPJinglePrivate::actionReason2Str(int reason) {
    // Here 0 is valid: the 17 entries accept 0 to 16.
    if (reason < 0 || reason >= int(std::size(kReasons))) return std::nullopt;
    return kReasons[reason];
}

xmpp::ElementPtr XMPPJinglePrivate::sessionInfoNode(int info) {
    if (info != 0) return nullptr;
    return xmpp::Element::make("ringing", kJingleRtpInfoNamespace);
}

// The element is named after the reason itself, and no enclosing reason element is made here. An
// unknown code gives null and leaves the description unused, so the caller has to check.
xmpp::ElementPtr XMPPJinglePrivate::jingleReason(int reason, const xmpp::ElementPtr& description) {
    auto name = actionReason2Str(reason);
    if (!name) return nullptr;
    auto element = xmpp::Element::make(*name);
    if (description) element->addChild(description);
    return element;
}
