// The room's configuration form and the changes of name, description and password made through
// it; the subject by message; invitations and applications to join.
#include "im/Utility/IMCommon/XMPPManager/XMPPRoom.h"
#include "platform/xmpp/Stanza.h"

using platform::xmpp::Element;
using platform::xmpp::ElementPtr;
using platform::xmpp::Jid;
namespace stanza = platform::xmpp::stanza;
namespace ns = platform::xmpp::ns;

namespace {
// These markers travel in the iq id, first of the form request and then of the submitted form. The
// reply handlers find them there and so know which change a reply belongs to.
constexpr const char* kRoomNameMarker = "talvane_change_roomname";
constexpr const char* kDescriptionMarker = "talvane_change_description";
constexpr const char* kPasswordMarker = "talvane_change_password";

bool has(const std::string& id, const char* marker) {
    return id.find(marker) != std::string::npos;
}

// Returns the first field whose var matches, or null. The element still belongs to the form, so
// setting its value changes the form itself.
ElementPtr firstField(const Element& form, const std::string& var) {
    for (const auto& f : form.children("field")) {
        if (f->attributeOr("var") == var) return f;
    }
    return nullptr;
}

// `form` with the value of its field `var` set; null without the form or the field.
ElementPtr withFieldValue(const ElementPtr& form, const std::string& var,
                          const std::string& value) {
    auto field = form ? firstField(*form, var) : nullptr;
    if (!field) return nullptr;
    stanza::setFieldValue(*field, value);
    return form;
}
}  // namespace

void XMPPRoom::fetchConfigurationForm() {
    // A plain UUID holds no marker, so the reply goes to the delegate as a fetched form and starts
    // no change.
    fetchConfigurationFormWithElementId(platform::xmpp::Stream::generateUuid());
}

void XMPPRoom::fetchConfigurationFormWithElementId(const std::string& elementId) {
    onQueueAsync([self = self(), elementId] {
        auto iq = stanza::makeIq("get", self->roomJID_.bare(), elementId);
        iq->addChild("query", mucns::kOwner);
        // The callback holds the room weakly, so a request still waiting for its reply does not
        // keep the room alive. If the room is gone by then, the reply is dropped.
        self->sendTracked(iq, [w = std::weak_ptr(self), elementId](const ElementPtr& reply) {
            if (auto s = w.lock()) s->handleFormResponse(reply, elementId);
        });
    });
}

// Takes the form out of the reply so that it can be put under a new iq. Gives null when the reply,
// its owner query or the form is missing.
ElementPtr XMPPRoom::detachedForm(const ElementPtr& iq) {
    auto query = iq ? iq->child("query", mucns::kOwner) : nullptr;
    auto form = query ? query->child("x", ns::kDataForms) : nullptr;
    if (form) form->detach();
    return form;
}

// A marked id continues the change it names, with the value that the change method has already
// stored in the room. Other ids hand the form to the delegate, null if the result carries none.
void XMPPRoom::handleFormResponse(const ElementPtr& reply, const std::string& id) {
    if (!reply || !stanza::isResult(*reply)) return;
    if (has(id, kDescriptionMarker)) return continueChangeRoomDescription(roomDescription(), reply);
    if (has(id, kPasswordMarker)) return continueChangeRoomPassword(roomPassword(), reply);
    if (has(id, kRoomNameMarker)) return continueChangeRoomName(roomName(), reply);
    auto query = reply->child("query", mucns::kOwner);
    auto form = query ? query->child("x", ns::kDataForms) : nullptr;
    tell([this, self = self(), form](XMPPRoomDelegate& d) {
        d.xmppRoomDidFetchConfigurationForm(*this, form);
    });
}

void XMPPRoom::configureRoomUsingOptions(const ElementPtr& form) {
    configureRoomUsingOptions(form, platform::xmpp::Stream::generateUuid());
}

// Sends the given form back as a submit, changing its type attribute in place. Without a form it
// submits an empty one, by which a MUC owner accepts the default configuration.
void XMPPRoom::configureRoomUsingOptions(const ElementPtr& form, const std::string& elementId) {
    onQueueAsync([self = self(), form, elementId] {
        ElementPtr x = form;
        if (x) {
            x->setAttribute("type", "submit");
        } else {
            x = Element::make("x", ns::kDataForms);
            x->setAttribute("type", "submit");
        }
        auto iq = stanza::makeIq("set", self->roomJID_.bare(), elementId);
        iq->addChild("query", mucns::kOwner)->addChild(x);
        self->sendTracked(iq, [w = std::weak_ptr(self), elementId](const ElementPtr& reply) {
            if (auto s = w.lock()) s->handleConfigureResponse(reply, elementId);
        });
    });
}

// Changing a setting takes two round trips: fetch the form, then submit it with one field
// replaced. The new name is stored at once because handleFormResponse reads it from the room, and
// the old one is kept for handleConfigureResponse to restore if the server refuses.
void XMPPRoom::changeRoomName(const std::string& name) {
    {
        std::lock_guard l(mutex_);
        prevRoomName_ = roomName_;
        roomName_ = name;
    }
    fetchConfigurationFormWithElementId(newId(kRoomNameMarker));
}

void XMPPRoom::changeDescription(const std::string& description) {
    {
        std::lock_guard l(mutex_);
        prevRoomDescription_ = roomDescription_;
        roomDescription_ = description;
    }
    // The id must be built from the description marker, or the fetched form would go to the
    // delegate instead of continuing the change.
    fetchConfigurationFormWithElementId(newId(kDescriptionMarker));
}

void XMPPRoom::changePassword(const std::string& password) {
    {
        std::lock_guard l(mutex_);
        prevPassword_ = roomPassword_;
        roomPassword_ = password;
    }
    fetchConfigurationFormWithElementId(newId(kPasswordMarker));
}

void XMPPRoom::continueChangeRoomName(const std::string& name, const ElementPtr& iq) {
    // A form without the room name field gives null here, and then nothing is submitted.
    if (auto form = withFieldValue(detachedForm(iq), "muc#roomconfig_roomname", name)) {
        configureRoomUsingOptions(form, newId(kRoomNameMarker));
    }
}

void XMPPRoom::continueChangeRoomDescription(const std::string& description, const ElementPtr& iq) {
    if (auto form = withFieldValue(detachedForm(iq), "muc#roomconfig_roomdesc", description)) {
        configureRoomUsingOptions(form, newId(kDescriptionMarker));
    }
}

void XMPPRoom::continueChangeRoomPassword(const std::string& password, const ElementPtr& iq) {
    auto form = detachedForm(iq);
    if (!form) return;
    auto isProtected = firstField(*form, "muc#roomconfig_passwordprotectedroom");
    auto secret = firstField(*form, "muc#roomconfig_roomsecret");
    // Both fields must be in the form; with just one of them nothing is sent, so the flag and the
    // secret cannot drift apart.
    if (!isProtected || !secret) return;
    // An empty password turns protection off: "" sends "0" with an empty secret, while "abc" sends
    // "1" with "abc".
    stanza::setFieldValue(*isProtected, password.empty() ? "0" : "1");
    stanza::setFieldValue(*secret, password);
    configureRoomUsingOptions(form, newId(kPasswordMarker));
}

std::string XMPPRoom::prevRoomSubject() const {
    std::lock_guard l(mutex_);
    return prevRoomSubject_;
}
std::string XMPPRoom::prevRoomDescription() const {
    std::lock_guard l(mutex_);
    return prevRoomDescription_;
}
std::string XMPPRoom::prevPassword() const {
    std::lock_guard l(mutex_);
    return prevPassword_;
}
std::string XMPPRoom::prevRoomName() const {
    std::lock_guard l(mutex_);
    return prevRoomName_;
}

// Settles a submitted form. The attempted value is added to the reply as a "result" child before
// any rollback, so a refused change from "A" to "B" reports "B" while the room goes back to "A". A
// missing reply counts as a refusal, and the delegate then receives null.
void XMPPRoom::handleConfigureResponse(const ElementPtr& reply, const std::string& id) {
    bool ok = reply && stanza::isResult(*reply);
    auto self = this->self();
    auto withResult = [&](const std::string& value) {
        if (reply) reply->addChild("result", {}, value);
    };
    if (has(id, kDescriptionMarker)) {
        std::lock_guard l(mutex_);
        withResult(roomDescription_);
        if (!ok) roomDescription_ = prevRoomDescription_;
    } else if (has(id, kPasswordMarker)) {
        std::lock_guard l(mutex_);
        withResult(roomPassword_);
        if (!ok) roomPassword_ = prevPassword_;
    } else if (has(id, kRoomNameMarker)) {
        std::lock_guard l(mutex_);
        withResult(roomName_);
        if (!ok) roomName_ = prevRoomName_;
        // Runs after the rollback, so the subject takes the name that is finally in force.
        roomSubject_ = roomName_;
    }
    // The ids are tested a second time so that the delegate is told after mutex_ has been
    // released. The getters lock the same mutex, which is not recursive.
    if (has(id, kDescriptionMarker)) {
        tell([this, self, ok, reply](XMPPRoomDelegate& d) {
            ok ? d.xmppRoomDidChangeDescription(*this, reply)
               : d.xmppRoomDidNotChangeDescription(*this, reply);
        });
    } else if (has(id, kPasswordMarker)) {
        tell([this, self, ok, reply](XMPPRoomDelegate& d) {
            ok ? d.xmppRoomDidChangePassword(*this, reply) : d.xmppRoomDidNotChangePassword(*this, reply);
        });
    } else if (has(id, kRoomNameMarker)) {
        tell([this, self, ok, reply](XMPPRoomDelegate& d) {
            ok ? d.xmppRoomDidChangeRoomName(*this, reply) : d.xmppRoomDidNotChangeRoomName(*this, reply);
        });
    } else {
        tell([this, self, ok, reply](XMPPRoomDelegate& d) {
            ok ? d.xmppRoomDidConfigure(*this, reply) : d.xmppRoomDidNotConfigure(*this, reply);
        });
    }
}

void XMPPRoom::changeRoomSubject(const std::string& subject) {
    Jid me;
    // The stream is asked for the own address before mutex_ is taken, and the from attribute is
    // left out when there is no address.
    if (auto s = stream()) me = s->myJid();
    {
        std::lock_guard l(mutex_);
        prevRoomSubject_ = roomSubject_;
        // The subject is set locally without waiting for the server. The message is sent
        // untracked, so no reply handler here restores the old one; it stays readable through
        // prevRoomSubject().
        roomSubject_ = subject;
    }
    auto m = stanza::makeMessage("groupchat", roomJID_.bare(), platform::xmpp::Stream::generateUuid());
    if (!me.empty()) m->setAttribute("from", me.full());
    m->addChild("subject", {}, subject);
    onQueueAsync([self = self(), m] { self->send(m); });
}

// The invitation is addressed to the room, which passes it on to the user named in the invite
// element.
void XMPPRoom::inviteUser(const Jid& user, const std::string& message) {
    onQueueAsync([self = self(), user, message] {
        auto m = Element::make("message");
        m->setAttribute("to", self->roomJID_.bare());
        auto x = m->addChild("x", mucns::kUser);
        auto invite = x->addChild("invite");
        invite->setAttribute("to", user.full());
        if (!message.empty()) invite->addChild("reason", {}, message);
        // Read when the queued work runs, not when inviteUser is called, so a password changed in
        // between is the one sent. It sits beside the invite element, not inside it.
        if (auto password = self->roomPassword(); !password.empty()) {
            x->addChild("password", {}, password);
        }
        self->send(m);
    });
}

// Unlike an invitation this goes straight to the owner, and the room is named only in the apply
// element. The group name travels in the toNick attribute.
void XMPPRoom::applyJoinGroupFrom(const Jid& me, const Jid& owner, const std::string& groupName,
                                  const std::string& message) {
    onQueueAsync([self = self(), me, owner, groupName, message] {
        auto m = Element::make("message");
        m->setAttribute("to", owner.full());
        m->setAttribute("from", me.full());
        m->setAttribute("id", platform::xmpp::Stream::generateUuid());
        auto apply = m->addChild("x", mucns::kUser)->addChild("apply");
        apply->setAttribute("to", self->roomJID_.bare());
        apply->setAttribute("from", me.bare());
        apply->setAttribute("toNick", groupName);
        if (!message.empty()) apply->addChild("reason", {}, message);
        self->send(m);
    });
}
