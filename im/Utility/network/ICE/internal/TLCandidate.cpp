/*
 * Turns peer candidate text or a candidate element into optional string fields and writes them
 * back in either form. A line passes length and control-character checks, is split at spaces,
 * fills six fields by position and the rest by key. An element is read attribute by attribute. The
 * reading steps may leave a candidate partly filled when they return false, so the two init
 * functions drop it and return null with an error.
 */
#include "im/Utility/network/ICE/internal/TLCandidate.h"

#include <algorithm>
#include <cctype>

#include "im/core/TLErrorCodes.h"

namespace {

constexpr const char* kCandidatePrefix = "a=candidate:";
// Index 6, the first piece after the fixed ones; held as size_t so that it compares with vector
// sizes without a sign mismatch.
constexpr std::size_t kFirstKeyIndex = TLCandidate::kFieldCount;

std::string lower(std::string s) {
    // The unsigned char parameter keeps bytes from 0x80 up from reaching tolower as negative
    // values, which is undefined behaviour.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Empty pieces are kept: "a  b" gives "a", "" and "b". Positions therefore hold even where
// toString wrote an absent field as nothing.
std::vector<std::string> splitAtSpaces(const std::string& line) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t space = line.find(' ', start);
        pieces.push_back(line.substr(start, space - start));
        if (space == std::string::npos) break;
        start = space + 1;
    }
    return pieces;
}

void refuse(TLErrorPtr* error, const std::string& why) {
    TLSetError(error, TLError::errorWithCode(TLErrorCode::kInvalidParameter, why));
}

}  // namespace

std::shared_ptr<TLCandidate> TLCandidate::initWithString(const std::string& line,
                                                         TLErrorPtr* error) {
    // Checked before any splitting, which bounds the work; 1023 characters pass and 1024 are
    // refused.
    if (line.size() > kMaxLineLength) {
        refuse(error, "candidate line too long");
        return nullptr;
    }
    // Read as unsigned so that bytes of 0x80 and above pass instead of comparing as negative. Tabs
    // and a trailing CR or LF are refused.
    for (unsigned char c : line) {
        if (c < 0x20 || c == 0x7f) {
            refuse(error, "control character in a candidate line");
            return nullptr;
        }
    }
    auto candidate = std::make_shared<TLCandidate>();
    if (!candidate->constructFromArray(splitAtSpaces(line))) {
        refuse(error, "malformed candidate line");
        return nullptr;
    }
    return candidate;
}

std::shared_ptr<TLCandidate> TLCandidate::initWithCandidateNode(
    const platform::xmpp::ElementPtr& node, TLErrorPtr* error) {
    auto candidate = std::make_shared<TLCandidate>();
    // A null node skips the reading and yields an empty candidate without an error.
    if (node && !candidate->constructFromCandidateNode(*node)) {
        refuse(error, "candidate attribute too long");
        return nullptr;
    }
    return candidate;
}

std::optional<std::string> TLCandidate::parseFoundation(const std::string& piece) {
    if (piece.find(kCandidatePrefix) == std::string::npos) return std::nullopt;
    std::string out = piece;
    // Searches again from the start after each removal, since an erase can join a new prefix:
    // "a=canda=candidate:idate:7" becomes "a=candidate:7", then "7".
    for (std::size_t at; (at = out.find(kCandidatePrefix)) != std::string::npos;)
        out.erase(at, std::char_traits<char>::length(kCandidatePrefix));
    return out;
}

void TLCandidate::parseKV(const std::vector<std::string>& pieces, std::size_t index) {
    // A key needs the piece after it; a trailing key is dropped.
    while (index + 1 < pieces.size()) {
        const std::string key = lower(pieces[index]);
        Field* field = key == "raddr"        ? &raddr
                       : key == "rport"      ? &rport
                       : key == "typ"        ? &type
                       : key == "generation" ? &generation
                                             : nullptr;
        if (!field) {
            ++index;
            continue;
        }
        *field = lower(pieces[index + 1]);
        index += 2;
    }
}

bool TLCandidate::constructFromArray(const std::vector<std::string>& pieces) {
    if (pieces.size() < kFirstKeyIndex) return false;
    auto store = [](Field& field, const std::string& value) {
        if (!value.empty()) field = lower(value);
    };
    if (auto f = parseFoundation(pieces[0])) store(foundation, *f);
    store(component, pieces[1]);
    store(protocol, pieces[2]);
    store(priority, pieces[3]);
    store(ip, pieces[4]);
    store(port, pieces[5]);
    parseKV(pieces, kFirstKeyIndex);
    // The line form has no place for a network, so a fixed one is set for toElement to write;
    // cand_id stays null.
    network = "1";
    // A field the element form would refuse is refused here too, so what is read always writes
    // out as a candidate the other side accepts.
    for (const Field* field : {&foundation, &component, &protocol, &priority, &ip, &port, &type,
                               &raddr, &rport, &generation})
        if (*field && (*field)->size() > kMaxAttributeLength) return false;
    return true;
}

// Values keep their case here, unlike those of a line, so the same candidate read both ways may
// compare unequal.
bool TLCandidate::constructFromCandidateNode(const platform::xmpp::Element& node) {
    const std::pair<const char*, Field*> attributes[] = {
        {"foundation", &foundation}, {"component", &component}, {"protocol", &protocol},
        {"priority", &priority},     {"ip", &ip},               {"port", &port},
        {"type", &type},             {"rel-addr", &raddr},      {"rel-port", &rport},
        {"generation", &generation}, {"network", &network},     {"id", &cand_id}};
    for (const auto& [name, field] : attributes) {
        *field = node.attribute(name);
        if (*field && (*field)->size() > kMaxAttributeLength) return false;
    }
    return true;
}

// Null fields are written as empty text with their spaces kept, so later fields stay in position.
// The related address, its port and the generation are not written; only toElement carries them.
std::string TLCandidate::toString() const {
    auto v = [](const Field& f) { return f.value_or(""); };
    return kCandidatePrefix + v(foundation) + " " + v(component) + " " + v(protocol) + " " +
           v(priority) + " " + v(ip) + " " + v(port) + " typ " + v(type);
}

platform::xmpp::ElementPtr TLCandidate::toElement() const {
    auto element = platform::xmpp::Element::make("candidate");
    const std::pair<const char*, const Field*> attributes[] = {
        {"component", &component}, {"foundation", &foundation}, {"generation", &generation},
        {"id", &cand_id},          {"ip", &ip},                 {"network", &network},
        {"port", &port},           {"priority", &priority},     {"protocol", &protocol},
        {"rel-addr", &raddr},      {"rel-port", &rport},        {"type", &type}};
    for (const auto& [name, field] : attributes)
        if (*field && !(*field)->empty()) element->setAttribute(name, **field);
    return element;
}
