#pragma once
// One ICE candidate, every field as text, read from and written as an SDP "a=candidate:" line and
// a Jingle ICE-UDP <candidate/> element.
//
// Candidates come from peers: a line is read only up to kMaxLineLength characters, needs at
// least six pieces and no field longer than kMaxAttributeLength; anything else is refused with an
// error rather than half-read.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "im/core/TLError.h"
#include "platform/xmpp/Element.h"

class TLCandidate {
  public:
    static constexpr std::size_t kMaxLineLength = 1023;
    // Foundation, component, protocol, priority, address and port.
    static constexpr std::ptrdiff_t kFieldCount = 6;
    static constexpr std::size_t kMaxAttributeLength = 255;

    TLCandidate() = default;
    // Null, with the error, for a line that is too long, has fewer than six pieces or a field too long.
    static std::shared_ptr<TLCandidate> initWithString(const std::string& line,
                                                       TLErrorPtr* error = nullptr);
    // Every field null without an element; null, with the error, when an attribute is too long.
    static std::shared_ptr<TLCandidate> initWithCandidateNode(
        const platform::xmpp::ElementPtr& node, TLErrorPtr* error = nullptr);

    // "a=candidate:<foundation> <component> <protocol> <priority> <ip> <port> typ <type>".
    std::string toString() const;
    // <candidate/> with the non-empty fields as attributes, in name order.
    platform::xmpp::ElementPtr toElement() const;

    // The reading steps.
    static std::optional<std::string> parseFoundation(const std::string& piece);
    // Reads the key-value pieces from `index` on.
    void parseKV(const std::vector<std::string>& pieces, std::size_t index);
    bool constructFromArray(const std::vector<std::string>& pieces);
    bool constructFromCandidateNode(const platform::xmpp::Element& node);

    using Field = std::optional<std::string>;
    Field foundation, component, protocol, priority, ip, port, type, raddr, rport, generation,
        network, cand_id;

    bool operator==(const TLCandidate&) const = default;
};

using TLCandidatePtr = std::shared_ptr<TLCandidate>;

// The ICE-UDP transport namespace.
inline constexpr const char* kIceUdpNamespace = "urn:xmpp:jingle:transports:ice-udp:1";
