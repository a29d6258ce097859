/*
 * Builds and reads the stanzas of a stream: iq, message and presence elements, their errors, delay
 * stamps and chat states, along with the identifiers and date strings they carry. The functions
 * hold no state and work directly on the Element they are given. Unreadable addresses and dates
 * come back as nullopt, and an unreadable priority as 0, so callers need not catch parse errors.
 * The date functions at the end form a pair: parseDateTime reads several spellings, formatDateTime
 * writes one, in UTC with milliseconds.
 */
#include "platform/xmpp/Stanza.h"

#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <random>

namespace platform::xmpp {

std::string generateUuid() {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        // Without OpenSSL's generator the bytes come from std::random_device, so an identifier is
        // still produced.
        std::random_device rd;
        for (auto& c : b) c = static_cast<unsigned char>(rd());
    }
    // These two lines set the version 4 and variant bits of a random UUID: the third group starts
    // with 4, the fourth with 8, 9, A or B.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    // 32 hex digits, 4 dashes and the closing NUL.
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

namespace stanza {

bool isIq(const Element& e) { return e.localName() == "iq"; }
bool isMessage(const Element& e) { return e.localName() == "message"; }
bool isPresence(const Element& e) { return e.localName() == "presence"; }

std::string type(const Element& e) { return e.attributeOr("type"); }

std::optional<Jid> from(const Element& e) {
    auto v = e.attribute("from");
    // A missing attribute and an address that does not parse look the same to the caller.
    return v ? Jid::parse(*v) : std::nullopt;
}

std::optional<Jid> to(const Element& e) {
    auto v = e.attribute("to");
    return v ? Jid::parse(*v) : std::nullopt;
}

ElementPtr makeIq(std::string_view type, std::string_view to, std::string_view id,
                  const ElementPtr& child) {
    auto iq = Element::make("iq");
    iq->setAttribute("type", type);
    // Empty arguments leave the attribute out instead of writing an empty one, which makeIqResult
    // and makeIqError rely on when the request has no "from" or "id".
    if (!to.empty()) iq->setAttribute("to", to);
    if (!id.empty()) iq->setAttribute("id", id);
    if (child) iq->addChild(child);
    return iq;
}

bool isGet(const Element& e) { return isIq(e) && type(e) == "get"; }
bool isSet(const Element& e) { return isIq(e) && type(e) == "set"; }
bool isResult(const Element& e) { return isIq(e) && type(e) == "result"; }
bool isErrorIq(const Element& e) { return isIq(e) && type(e) == "error"; }

ElementPtr makeIqResult(const Element& request) {
    // The reply goes to the request's sender and repeats its id, by which the sender matches the
    // two.
    auto iq = makeIq("result", request.attributeOr("from"), request.attributeOr("id"));
    return iq;
}

ElementPtr makeIqError(const Element& request, std::string_view condition,
                       std::string_view errorType) {
    auto iq = makeIq("error", request.attributeOr("from"), request.attributeOr("id"));
    // The request's payload is repeated ahead of the error element, so the sender can see what was
    // refused.
    for (const auto& c : request.children()) iq->addChild(c);
    auto err = iq->addChild("error");
    err->setAttribute("type", errorType);
    err->addChild(condition, ns::kStanzaErrors);
    return iq;
}

ElementPtr makeMessage(std::string_view type, std::string_view to, std::string_view id) {
    auto m = Element::make("message");
    if (!type.empty()) m->setAttribute("type", type);
    if (!to.empty()) m->setAttribute("to", to);
    if (!id.empty()) m->setAttribute("id", id);
    return m;
}

bool isChatMessage(const Element& e) { return isMessage(e) && type(e) == "chat"; }
bool isChatMessageWithBody(const Element& e) { return isChatMessage(e) && hasBody(e); }
bool isGroupchatMessage(const Element& e) { return isMessage(e) && type(e) == "groupchat"; }
// The type has to be written out: a message with no type attribute is not matched here, although
// XMPP treats it as normal.
bool isNormalMessage(const Element& e) { return isMessage(e) && type(e) == "normal"; }
bool isErrorMessage(const Element& e) { return isMessage(e) && type(e) == "error"; }
bool hasBody(const Element& e) { return e.hasChild("body"); }
std::string body(const Element& e) { return e.childText("body"); }
std::string subject(const Element& e) { return e.childText("subject"); }

bool hasDelay(const Element& e) { return e.hasChild("delay", ns::kDelay); }

std::optional<WallClockTime> delayStamp(const Element& e) {
    auto d = e.child("delay", ns::kDelay);
    if (!d) return std::nullopt;
    auto stamp = d->attribute("stamp");
    return stamp ? parseDateTime(*stamp) : std::nullopt;
}

// A stanza can carry several delay elements from different hops. Only those whose "from" equals
// the full address of `by` count, and of these the earliest readable stamp is returned; unreadable
// ones are passed over.
std::optional<WallClockTime> delayStampBy(const Element& e, const Jid& by) {
    std::optional<WallClockTime> earliest;
    for (const auto& d : e.children("delay", ns::kDelay)) {
        auto from = Jid::parse(d->attributeOr("from"));
        if (!from || from->full() != by.full()) continue;
        auto stamp = d->attribute("stamp");
        auto read = stamp ? parseDateTime(*stamp) : std::nullopt;
        if (read && (!earliest || *read < *earliest)) earliest = read;
    }
    return earliest;
}

namespace {
// The order matters to chatState, which returns the first state found when a message carries more
// than one.
constexpr std::pair<ChatState, const char*> kStates[] = {{ChatState::Active, "active"},
                                                         {ChatState::Composing, "composing"},
                                                         {ChatState::Paused, "paused"},
                                                         {ChatState::Inactive, "inactive"},
                                                         {ChatState::Gone, "gone"}};
}

ChatState chatState(const Element& e) {
    for (auto [state, name] : kStates) {
        if (e.hasChild(name, ns::kChatStates)) return state;
    }
    return ChatState::None;
}

void addChatState(Element& message, ChatState state) {
    for (auto [s, name] : kStates) {
        // ChatState::None has no row in the table, so passing it adds nothing.
        if (s == state) message.addChild(name, ns::kChatStates);
    }
}

ElementPtr makePresence(std::string_view type, std::string_view to) {
    auto p = Element::make("presence");
    if (!type.empty()) p->setAttribute("type", type);
    if (!to.empty()) p->setAttribute("to", to);
    return p;
}

std::string presenceType(const Element& e) {
    auto t = type(e);
    // An available presence has no type attribute on the wire; the name is supplied here so that
    // callers compare one string.
    return t.empty() ? "available" : t;
}

bool isAvailable(const Element& e) { return presenceType(e) == "available"; }

int priority(const Element& e) {
    auto p = e.child("priority");
    if (!p) return 0;
    try {
        // stoi accepts leading spaces and stops at the first character that is no digit; text
        // without a number, or one beyond int, throws and gives 0.
        return std::stoi(p->text());
    } catch (...) {
        return 0;
    }
}

std::optional<StanzaError> readError(const Element& e) {
    auto err = e.child("error");
    if (!err) return std::nullopt;
    return readErrorElement(*err);
}

StanzaError readErrorElement(const Element& err) {
    StanzaError out;
    out.code = static_cast<int>(err.attributeInt("code", 0));
    out.type = err.attributeOr("type");
    for (const auto& c : err.children()) {
        // The text is matched by name before the condition is looked for, because it usually sits
        // in the same namespace and would otherwise be taken for the condition.
        if (c->localName() == "text") {
            out.text = c->text();
        } else if (out.condition.empty() && c->xmlns() == ns::kStanzaErrors) {
            out.condition = c->localName();
        }
    }
    return out;
}

// Maps a condition to the numeric code of the older error format by exact name. Several conditions
// share a code, so it can't be mapped back, and an unknown one gives 0.
int legacyErrorCode(std::string_view condition) {
    struct Mapping {
        std::string_view condition;
        int code;
    };
    static constexpr Mapping kCodes[] = {
        {"bad-request", 400},
        {"conflict", 409},
        {"feature-not-implemented", 501},
        {"forbidden", 403},
        {"gone", 302},
        {"internal-server-error", 500},
        {"item-not-found", 404},
        {"jid-malformed", 400},
        {"not-acceptable", 406},
        {"not-allowed", 405},
        {"not-authorized", 401},
        {"payment-required", 402},
        {"recipient-unavailable", 404},
        {"redirect", 302},
        {"registration-required", 407},
        {"remote-server-not-found", 404},
        {"remote-server-timeout", 504},
        {"resource-constraint", 500},
        {"service-unavailable", 503},
        {"subscription-required", 407},
        {"undefined-condition", 500},
        {"unexpected-request", 400},
    };
    for (const auto& m : kCodes) {
        if (m.condition == condition) return m.code;
    }
    return 0;
}

void setFieldValue(Element& field, std::string_view value) {
    // Every earlier value goes first, so a field that had several ends up with exactly one.
    field.removeChildren("value");
    field.addChild("value", ns::kDataForms, value);
}

}  // namespace stanza

namespace {

// Reads exactly n decimal digits at pos. It checks the length itself, so callers may pass a
// position past the end, and `out` is written only on success.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

}  // namespace

// Reads "2002-09-10T23:08:25.5+02:00" and the legacy "20020910T23:08:25", moving pos through the
// text field by field. Anything missing, out of place or left over gives nullopt.
std::optional<WallClockTime> parseDateTime(std::string_view s) {
    int y, mo, d, h, mi, sec;
    std::size_t pos = 0;
    if (!digits(s, 0, 4, y)) return std::nullopt;
    pos = 4;
    // The character after the year decides the form: a dash means the current one, and then the
    // second dash is required too.
    bool legacy = pos < s.size() && s[pos] != '-';
    if (!legacy) ++pos;
    if (!digits(s, pos, 2, mo)) return std::nullopt;
    pos += 2;
    if (!legacy) {
        if (pos >= s.size() || s[pos] != '-') return std::nullopt;
        ++pos;
    }
    if (!digits(s, pos, 2, d)) return std::nullopt;
    pos += 2;
    if (pos >= s.size() || s[pos] != 'T') return std::nullopt;
    ++pos;
    // The colon test has its own bounds check, since digits only vouches for the two digits before
    // it.
    if (!digits(s, pos, 2, h) || pos + 2 >= s.size() || s[pos + 2] != ':') return std::nullopt;
    pos += 3;
    if (!digits(s, pos, 2, mi) || pos + 2 >= s.size() || s[pos + 2] != ':') return std::nullopt;
    pos += 3;
    if (!digits(s, pos, 2, sec)) return std::nullopt;
    pos += 2;
    long long micros = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        // The first fraction digit is worth 100000 microseconds, so ".5" gives 500000 and
        // ".123456789" gives 123456: after six digits scale is 0 and the rest are only skipped.
        long long scale = 100000;
        std::size_t start = pos;
        while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
            if (scale > 0) micros += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        // A dot with no digit after it is malformed.
        if (pos == start) return std::nullopt;
    }
    int offsetMinutes = 0;
    if (pos < s.size()) {
        char z = s[pos];
        if (z == 'Z') {
            ++pos;
        } else if (z == '+' || z == '-') {
            int oh, om;
            if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
                !digits(s, pos + 4, 2, om)) {
                return std::nullopt;
            }
            // Minutes east of UTC, so "-05:30" gives -330.
            offsetMinutes = (oh * 60 + om) * (z == '-' ? -1 : 1);
            pos += 6;
        } else {
            return std::nullopt;
        }
    } else if (!legacy) {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    // timegm reads the fields as UTC, so the machine's own time zone has no influence.
    time_t t = timegm(&tm);
    // A time the clock cannot hold (past 2262 or before 1677 in nanoseconds) is no time: it
    // would wrap around to another century.
    using Seconds = std::chrono::seconds;
    // The two days held back leave room for the fraction and an ordinary zone offset, which are
    // applied after the check.
    constexpr auto kLimit =
        std::chrono::duration_cast<Seconds>(std::chrono::system_clock::duration::max()).count() -
        2 * 86400;
    if (t > kLimit || t < -kLimit) return std::nullopt;
    // The offset is subtracted to reach UTC: 12:00+02:00 becomes 10:00.
    auto tp = std::chrono::system_clock::from_time_t(t) + std::chrono::microseconds(micros) -
              std::chrono::minutes(offsetMinutes);
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(tp);
}

std::string formatDateTime(WallClockTime t) {
    // Anything finer than a millisecond is cut off, not rounded.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    time_t secs = static_cast<time_t>(ms / 1000);
    long long frac = ms % 1000;
    // Division truncates towards zero, so a time before 1970 leaves a negative remainder. For -1
    // ms, secs 0 and frac -1 become -1 and 999, which prints as 1969-12-31T23:59:59.999Z.
    if (frac < 0) {
        frac += 1000;
        --secs;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    return buf;
}

}  // namespace platform::xmpp
