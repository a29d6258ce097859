#pragma once
#include <string>

namespace platform::xmpp {

// An error of the XMPP library: a domain, a code within it and a readable description.
struct Error {
    std::string domain;
    int code = 0;
    std::string description;
};

namespace errors {
inline constexpr const char* kStreamDomain = "xmpp.stream";
inline constexpr const char* kSocketDomain = "xmpp.socket";
inline constexpr const char* kResolverDomain = "xmpp.resolver";
inline constexpr const char* kTlsDomain = "xmpp.tls";

// Stream codes.
inline constexpr int kInvalidState = 1;
inline constexpr int kInvalidProperty = 2;
inline constexpr int kInvalidParameter = 3;
inline constexpr int kUnsupportedAction = 4;
inline constexpr int kConnectTimeout = 5;
inline constexpr int kInsecureAuthentication = 6;
inline constexpr int kNotConnected = 7;
inline constexpr int kStreamError = 8;
inline constexpr int kMalformedStream = 9;
inline constexpr int kTlsRequired = 10;
inline constexpr int kBindFailed = 11;
inline constexpr int kPingTimeout = 12;
// The program dropped the connection to have a new one made at once.
inline constexpr int kRenewRequested = 13;
// Socket codes.
inline constexpr int kClosedByPeer = 7;
// Resolver: the host name could not be resolved. Kept at the value session code compares with.
inline constexpr int kHostNotFound = 8;
// TLS codes.
inline constexpr int kHandshakeFailed = 1;
inline constexpr int kTrustRefused = 2;
}  // namespace errors

}  // namespace platform::xmpp
