#pragma once
// One call endpoint's ICE description: user fragment, password, candidates and the few SDP values
// that travel, read from SDP text lines or from a Jingle ICE-UDP <transport/> element.
//
// Descriptions come from peers, so reading is bounded: at most kMaxLines lines of at most
// TLCandidate::kMaxLineLength characters, at most kMaxCandidates candidates, and credentials of at
// most kMaxCredentialLength characters. Anything beyond, or a malformed candidate, is refused with
// an error.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "im/Utility/network/ICE/internal/TLCandidate.h"
#include "im/core/TLError.h"
#include "platform/xmpp/Element.h"

class TLSDP {
  public:
    static constexpr std::size_t kMaxLines = 64;
    static constexpr std::size_t kMaxCandidates = 32;
    static constexpr std::size_t kMaxCredentialLength = 255;

    TLSDP() = default;
    // Null, with the error, for input beyond the bounds or a malformed candidate line.
    static std::shared_ptr<TLSDP> initWithSDPArray(const std::vector<std::string>& lines,
                                                   TLErrorPtr* error = nullptr);
    // Every field null without an element; null, with the error, as above.
    static std::shared_ptr<TLSDP> initWithTransportNode(const platform::xmpp::ElementPtr& node,
                                                        TLErrorPtr* error = nullptr);

    // <transport/> with pwd and ufrag and one <candidate/> per candidate.
    platform::xmpp::ElementPtr toElement() const;

    bool constructFromArray(const std::vector<std::string>& lines, TLErrorPtr* error);
    bool constructFromTransportNode(const platform::xmpp::Element& node, TLErrorPtr* error);

    using Field = std::optional<std::string>;
    Field ufrag, pwd;
    std::optional<std::vector<TLCandidatePtr>> candidates;
    Field v, o, s, t, m, c;
};

using TLSDPPtr = std::shared_ptr<TLSDP>;

// Builders of the ICE-UDP transport element.
class XMPPElementXEP176 {
  public:
    // An empty <transport/> in the ICE-UDP namespace with pwd and then ufrag, each when given.
    static platform::xmpp::ElementPtr jingleContentTransportWithPwd(
        const std::optional<std::string>& pwd, const std::optional<std::string>& ufrag);
    // "can" and the time in milliseconds as hexadecimal, of which the last 8 characters remain.
    static std::string generateCandidateId();
};
