/*
 * Reads an ICE description into a TLSDP from either SDP text lines or an XMPP transport element,
 * and writes one back out as such an element. The two init functions create an object, let the
 * matching construct function fill it, and return null when that refuses the input. A refusal can
 * leave fields half filled, which is why the init functions drop the object. Both readers cap the
 * candidates and the credential length, and report the reason through the error argument.
 */
#include "im/Utility/network/ICE/internal/TLSDP.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "im/core/TLErrorCodes.h"
#include "platform/dispatch/Clock.h"

namespace {

// The result is false in every case, so a reader can record the reason and leave in one return
// statement.
bool refuse(TLErrorPtr* error, const std::string& why) {
    TLSetError(error, TLError::errorWithCode(TLErrorCode::kInvalidParameter, why));
    return false;
}

// Descriptions are plain text: a control character makes a line malformed.
bool hasControl(const std::string& line) {
    // Read as unsigned, since with a signed char the bytes of UTF-8 text from 0x80 up would be
    // negative and count as below 0x20.
    for (unsigned char c : line)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

bool tooLong(const std::optional<std::string>& value) {
    return value && value->size() > TLSDP::kMaxCredentialLength;
}

}  // namespace

std::shared_ptr<TLSDP> TLSDP::initWithSDPArray(const std::vector<std::string>& lines,
                                               TLErrorPtr* error) {
    auto sdp = std::make_shared<TLSDP>();
    if (!sdp->constructFromArray(lines, error)) return nullptr;
    return sdp;
}

std::shared_ptr<TLSDP> TLSDP::initWithTransportNode(const platform::xmpp::ElementPtr& node,
                                                    TLErrorPtr* error) {
    auto sdp = std::make_shared<TLSDP>();
    // A null node is no failure: the caller gets an object that nothing was read into.
    if (node && !sdp->constructFromTransportNode(*node, error)) return nullptr;
    return sdp;
}

bool TLSDP::constructFromArray(const std::vector<std::string>& lines, TLErrorPtr* error) {
    if (lines.size() > kMaxLines) return refuse(error, "too many SDP lines");
    // Set before reading, so a description without candidate lines ends with an empty list rather
    // than an absent one.
    candidates.emplace();
    // The first match decides, in this order.
    const std::pair<const char*, Field*> values[] = {{"v=", &v}, {"o=", &o}, {"s=", &s},
                                                     {"t=", &t}, {"m=", &m}, {"c=", &c}};
    // Cuts at the first colon, so "a=ice-ufrag:peeruf" gives "peeruf"; without a colon the value
    // is empty but present.
    auto afterColon = [](const std::string& line) -> std::string {
        const auto colon = line.find(':');
        return colon == std::string::npos ? std::string() : line.substr(colon + 1);
    };
    for (std::string line : lines) {
        // Must come before the control character check, which would refuse the trailing 0x0d.
        if (!line.empty() && line.back() == '\r') line.pop_back();  // a CRLF line end
        if (line.size() > TLCandidate::kMaxLineLength) return refuse(error, "SDP line too long");
        if (hasControl(line)) return refuse(error, "control character in an SDP line");
        if (line.find("ice-ufrag") != std::string::npos) {
            ufrag = afterColon(line);
        } else if (line.find("ice-pwd") != std::string::npos) {
            pwd = afterColon(line);
        } else if (line.find("candidate:") != std::string::npos) {
            // A line of fewer than six fields is no candidate: it is left out, and the rest of
            // the description stands.
            if (std::count(line.begin(), line.end(), ' ') + 1 < TLCandidate::kFieldCount) continue;
            if (candidates->size() >= kMaxCandidates) return refuse(error, "too many candidates");
            auto candidate = TLCandidate::initWithString(line, error);
            if (!candidate) return false;
            // The id is the position among the kept candidates, "0" for the first; lines left out
            // above use up no number.
            candidate->cand_id = std::to_string(candidates->size());
            candidates->push_back(candidate);
        } else {
            for (const auto& [key, field] : values) {
                if (line.find(key) == std::string::npos) continue;
                *field = line.size() > 2 ? line.substr(2) : std::string();
                break;
            }
        }
    }
    if (tooLong(ufrag) || tooLong(pwd)) return refuse(error, "ICE credentials too long");
    return true;
}

bool TLSDP::constructFromTransportNode(const platform::xmpp::Element& node, TLErrorPtr* error) {
    pwd = node.attribute("pwd");
    ufrag = node.attribute("ufrag");
    if (tooLong(ufrag) || tooLong(pwd)) return refuse(error, "ICE credentials too long");
    candidates.emplace();
    // Unlike a short text line, a candidate element that cannot be read refuses the whole
    // description.
    for (const auto& child : node.children("candidate")) {
        if (candidates->size() >= kMaxCandidates) return refuse(error, "too many candidates");
        auto candidate = TLCandidate::initWithCandidateNode(child, error);
        if (!candidate) return false;
        candidates->push_back(candidate);
    }
    return true;
}

platform::xmpp::ElementPtr TLSDP::toElement() const {
    // Only credentials and candidates travel in the element; the v, o, s, t, m and c values are
    // left behind.
    auto transport = XMPPElementXEP176::jingleContentTransportWithPwd(pwd, ufrag);
    if (candidates)
        for (const auto& candidate : *candidates) transport->addChild(candidate->toElement());
    return transport;
}

platform::xmpp::ElementPtr XMPPElementXEP176::jingleContentTransportWithPwd(
    const std::optional<std::string>& pwd, const std::optional<std::string>& ufrag) {
    auto transport = platform::xmpp::Element::make("transport", kIceUdpNamespace);
    if (pwd) transport->setAttribute("pwd", *pwd);
    if (ufrag) transport->setAttribute("ufrag", *ufrag);
    return transport;
}

std::string XMPPElementXEP176::generateCandidateId() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        platform::dispatch::clock().wallNow().time_since_epoch())
                        .count();
    char text[32];
    std::snprintf(text, sizeof text, "can%llx", static_cast<long long>(ms));
    const std::string all(text);
    // Keeps the last eight characters: 1700000000000 ms gives "can18bcfe56800" and so "cfe56800",
    // while 255 ms stays "canff".
    return all.size() > 8 ? all.substr(all.size() - 8) : all;
}
