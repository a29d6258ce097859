#pragma once
// Helpers for IQ, message and presence stanzas.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/xmpp/Element.h"
#include "platform/xmpp/Jid.h"

namespace platform::xmpp {

// A fresh random UUID text (version 4, upper case), used for stanza ids.
std::string generateUuid();

using WallClockTime = std::chrono::system_clock::time_point;

namespace stanza {

bool isIq(const Element& e);
bool isMessage(const Element& e);
bool isPresence(const Element& e);

// The "type" attribute, empty when missing.
std::string type(const Element& e);
std::optional<Jid> from(const Element& e);
std::optional<Jid> to(const Element& e);

// --- IQ -----------------------------------------------------------------------------------------
ElementPtr makeIq(std::string_view type, std::string_view to = {}, std::string_view id = {},
                  const ElementPtr& child = nullptr);
bool isGet(const Element& e);
bool isSet(const Element& e);
bool isResult(const Element& e);
bool isErrorIq(const Element& e);
// A result addressed back to the sender of `request`, with its id.
ElementPtr makeIqResult(const Element& request);
// An error reply carrying `condition` (a defined condition of the stanza errors namespace).
ElementPtr makeIqError(const Element& request, std::string_view condition,
                       std::string_view errorType = "cancel");

// --- message ------------------------------------------------------------------------------------
ElementPtr makeMessage(std::string_view type = {}, std::string_view to = {},
                       std::string_view id = {});
bool isChatMessage(const Element& e);
bool isChatMessageWithBody(const Element& e);
bool isGroupchatMessage(const Element& e);
bool isNormalMessage(const Element& e);
bool isErrorMessage(const Element& e);
bool hasBody(const Element& e);
std::string body(const Element& e);
std::string subject(const Element& e);
// A delay element of urn:xmpp:delay (a message stored while the user was offline).
bool hasDelay(const Element& e);
// Its "stamp", nullopt when missing or unreadable.
std::optional<WallClockTime> delayStamp(const Element& e);
// The earliest readable "stamp" of the delay elements whose "from" names `by` (compared in full
// form): what a given server or room added, whatever other delay elements the sender wrote, and
// never later than the first of them.
std::optional<WallClockTime> delayStampBy(const Element& e, const Jid& by);

enum class ChatState { None, Active, Composing, Paused, Inactive, Gone };
ChatState chatState(const Element& e);
void addChatState(Element& message, ChatState state);

// --- presence -----------------------------------------------------------------------------------
ElementPtr makePresence(std::string_view type = {}, std::string_view to = {});
// "available" for a presence without a type.
std::string presenceType(const Element& e);
bool isAvailable(const Element& e);
int priority(const Element& e);

// --- errors -------------------------------------------------------------------------------------
struct StanzaError {
    int code = 0;             // the legacy "code" attribute, 0 when missing or not a number
    std::string type;         // "cancel", "modify", ...
    std::string condition;    // the defined condition's element name
    std::string text;         // the "text" child, empty when none
};
// The "error" child of a stanza read as a StanzaError; nullopt when there is none.
std::optional<StanzaError> readError(const Element& e);
// An "error" element itself (a presence's, handed on alone) read as a StanzaError.
StanzaError readErrorElement(const Element& error);
// The code a server of the old protocol sends with a defined condition (XEP-0086); 0 for a
// condition it gives none.
int legacyErrorCode(std::string_view condition);

// --- data forms (XEP-0004) ----------------------------------------------------------------------
// Gives a form field the one value a submitted form carries for it, whether the server's form
// held a <value> for the field, several, or none.
void setFieldValue(Element& field, std::string_view value);

}  // namespace stanza

// XEP-0082 date-times ("2002-09-10T23:08:25.123Z", also the legacy "20020910T23:08:25").
std::optional<WallClockTime> parseDateTime(std::string_view text);
std::string formatDateTime(WallClockTime t);

}  // namespace platform::xmpp
