/*
 * Turns receipt records into message stanzas, reads them back, and sorts incoming messages by
 * their type attribute and child elements. Both toXMPPMessage overrides go through receiptMessage
 * and differ only in the child they write, "received" for a request and "acked" for a response. On
 * the way in, addresses are cut to bare JIDs, and a response takes its chat id from whichever
 * receipt children are present. The predicates look at the stanza alone and keep no state.
 */
#include "im/Utility/IMCommon/XMPPManager/XMPPReceipt.h"
#include "platform/foundation/Ascii.h"

#include <algorithm>
#include <cctype>

#include "platform/xmpp/Stanza.h"

namespace {

using platform::xmpp::Element;
using platform::xmpp::ElementPtr;
namespace stanza = platform::xmpp::stanza;

// A missing address becomes an empty string, so a stanza without from or to still gives a record.
std::string bareOf(const std::optional<platform::xmpp::Jid>& jid) {
    return jid ? jid->bare() : std::string();
}

std::string resourceOf(const std::optional<platform::xmpp::Jid>& jid) {
    return jid ? jid->resource() : std::string();
}

// The chat id is written twice, on the message and on the receipt child, so "m1" appears as the id
// of both.
ElementPtr receiptMessage(const XMPPReceipt& r, const char* childName) {
    auto m = Element::make("message");
    m->setAttribute("from", r.fromJid());
    m->setAttribute("to", r.toJid());
    m->setAttribute("id", r.chatId());
    auto child = m->addChild(childName, kXMPPReceiptsNamespace);
    child->setAttribute("id", r.chatId());
    return m;
}

}  // namespace

ElementPtr XMPPReceiptReq::toXMPPMessage() const {
    return receiptMessage(*this, "received");
}

// The id comes from the message element itself, and nothing here checks for a receipt child;
// isXMPPReceiptReq is the separate test for that.
std::shared_ptr<XMPPReceiptReq> XMPPReceiptReq::createFromXMPPMessage(const Element& message) {
    auto r = std::make_shared<XMPPReceiptReq>();
    r->setFromJid(bareOf(stanza::from(message)));
    r->setToJid(bareOf(stanza::to(message)));
    r->setChatId(message.attributeOr("id"));
    return r;
}

bool XMPPReceiptReq::isXMPPReceiptReq(const Element& message) {
    return message.hasChild("received", kXMPPReceiptsNamespace);
}

ElementPtr XMPPReceiptResp::toXMPPMessage() const {
    return receiptMessage(*this, "acked");
}

// Starts from the message's own id and lets each receipt child found replace it, in the order
// acked, received, delivery. With acked id m5 and delivery id m6 the result is m6, whatever their
// order in the stanza.
std::shared_ptr<XMPPReceiptResp> XMPPReceiptResp::createFromXMPPMessage(const Element& message) {
    auto r = std::make_shared<XMPPReceiptResp>();
    auto from = stanza::from(message);
    r->setFromJid(bareOf(from));
    r->setToJid(bareOf(stanza::to(message)));
    r->setChatId(message.attributeOr("id"));
    // Must come before the receipt children are read, because those steps ask isAnonymous() to
    // decide whether to keep the nick.
    r->setIsAnonymous(XMPPMessagePredicates::isAnonymousChat(message));
    if (auto acked = message.child("acked", kXMPPReceiptsNamespace)) {
        r->setChatId(acked->attributeOr("id"));
        if (r->isAnonymous()) r->setAnonymousNick(resourceOf(from));
    }
    if (auto received = message.child("received", kXMPPReceiptsNamespace)) {
        // Here the id is the element's text, not its attribute: <received id='attr'>m2</received>
        // gives m2.
        r->setChatId(received->text());
    }
    if (auto delivery = message.child("delivery", kXMPPReceiptsNamespace)) {
        r->setChatId(delivery->attributeOr("id"));
        if (r->isAnonymous()) r->setAnonymousNick(resourceOf(from));
    }
    r->setTimestamp(0);
    r->setIsGroup(false);
    return r;
}

bool XMPPReceiptResp::isXMPPReceiptHasReadResp(const Element& message) {
    return message.hasChild("acked", kXMPPReceiptsNamespace);
}

// The body tells a send acknowledgement from a peer's plain receipt, which has the same "received"
// child.
bool XMPPReceiptResp::isXMPPMessageSendSuccessResp(const Element& message) {
    return message.hasChild("received", kXMPPReceiptsNamespace) && message.hasChild("body");
}

bool XMPPReceiptResp::isXMPPReceiptHasDeliveredResp(const Element& message) {
    return message.hasChild("delivery", kXMPPReceiptsNamespace);
}

namespace XMPPMessagePredicates {

namespace ns = platform::xmpp::ns;

bool isGroupchatMessage(const Element& m) {
    return stanza::type(m) == "groupchat";
}

bool isNormalStateMessage(const Element& m) {
    // Servers often leave the default type out.
    auto type = m.attribute("type");
    return !type || *type == "normal";
}

// A message with a body counts as chat even if it also carries "composing". Other states, such as
// "active", give false.
bool isChatStateMessage(const Element& m) {
    if (stanza::isChatMessageWithBody(m)) return false;
    return m.hasChild("composing", ns::kChatStates) || m.hasChild("paused", ns::kChatStates);
}

bool isEncryptMessage(const Element& m) {
    return m.hasChild("encrypt");
}

bool isAnonymousChat(const Element& m) {
    return platform::foundation::asciiLower(m.attributeOr("isAnonymous")) == "true";
}

bool isOfflineMessage(const Element& m) {
    return m.hasChild("delay", ns::kDelay);
}

bool isGroupChatMessage(const Element& m) {
    return isGroupchatMessage(m);
}

bool isGroupChatMessageWithBody(const Element& m) {
    return isGroupChatMessage(m) && !m.childText("body").empty();
}

bool isGroupChatMessageWithSubject(const Element& m) {
    return isGroupChatMessage(m) && !m.childText("subject").empty();
}

// An empty <subject/> is enough here, unlike in isGroupChatMessageWithSubject, which needs text.
bool isGroupChatChangeRoomSubjectErrorMessage(const Element& m) {
    return stanza::type(m) == "error" && m.hasChild("subject");
}

}  // namespace XMPPMessagePredicates
