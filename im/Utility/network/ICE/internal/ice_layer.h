#pragma once
// The process-wide ICE layer: one stream transport, its session, the local description written as
// SDP text and the remote one parsed from it, and negotiation. Operations return 0 on success and
// a negative number on failure; failures are logged (never the data that arrives on the
// transport). The engine is libnice unless a test installs another (ice_set_transport_factory).
//
// Meant to be driven from one serial queue (TLICE's "ice_queue"); completions arrive on the
// engine's thread through the configured result callback.
#include <cstddef>
#include <string>

#include "im/Utility/network/ICE/internal/IceStreamTransport.h"

inline constexpr int kIceRowSize = 1024;
inline constexpr int kIceMaxRemoteCandidates = 8;
inline constexpr int kIceMaxCredentialLength = 79;

// Operation codes of the result callback.
inline constexpr int kIceOperationInitialization = 0;
inline constexpr int kIceOperationNegotiation = 1;

// Names one transport of the layer (or the claim of its making) for its whole life; 0 is none.
using ice_transport_id = unsigned long long;

// How a caller configures the layer. Every field has an unset value; ice_set_config applies only
// the fields that are set, over the defaults.
struct ice_options {
    const char* dns_server;
    const char* log_file;
    const char* stun_host;
    int stun_port;  // unset: -1
    const char* turn_host;
    int turn_port;           // unset: -1
    unsigned char turn_tcp;  // unset: 255
    const char* turn_user;
    const char* turn_password;
    // (the transport that reports, operation, status: 0 success, negative failure, detail text or
    // null). Only the live transport reports: an ended one's completions are dropped.
    void (*result_cb)(ice_transport_id transport, int operation, int status, const char* detail);
    // Addresses for host candidates, separated by commas; unset: every interface but loopback,
    // or loopback alone when the STUN server is on loopback.
    const char* host_addresses;
    unsigned char relay_only;  // unset: 255
};

int ice_options_init(ice_options* options);
int ice_set_config(const ice_options* options);
// The transport is made in two steps so that no lock is held while the engine makes it (it may
// resolve a host name): the claim reserves the layer's one transport and names it (0: one exists
// or is being made); the making then builds it outside every lock and publishes it only if the
// claim still stands. An end meanwhile wins: the late transport is destroyed, and the making
// answers -1. Completions reported while it is made carry the claim's id.
ice_transport_id ice_instance_claim();
int ice_instance_make(ice_transport_id claim);
// Claim and make in one call.
int ice_instance_create();
// Ends the transport, or the making under way, whichever it is.
int ice_instance_destroy();
// Ends the transport (or making) `id` only if it is still the live one; another's stays.
int ice_instance_end(ice_transport_id id);
// While one lives, the calling thread's operations below act for transport `id` alone (0: for
// none): once it is ended they find no transport, whichever is live by then. Without one they act
// on the live transport.
class IceActingFor {
  public:
    explicit IceActingFor(ice_transport_id id);
    ~IceActingFor();
    IceActingFor(const IceActingFor&) = delete;
    IceActingFor& operator=(const IceActingFor&) = delete;

  private:
    ice_transport_id previous_;
};

int ice_session_open(int controlling);
int ice_session_close();
// Writes the local description; answers its length.
int ice_local_sdp_encode(char* buffer, std::size_t size);
// One line per row of kIceRowSize bytes, without the line feed; answers the number of lines.
int ice_local_sdp_rows(char (*rows)[kIceRowSize], int count);
int ice_remote_sdp_parse(const char* text, std::size_t size);
int ice_remote_sdp_rows(char (*rows)[kIceRowSize], int count);
int ice_negotiation_start();

// The pair that carries component 1 after negotiation, as
// "<type> <address>:<port> -> <type> <address>:<port>"; empty when there is none.
std::string ice_selected_pair_text();
// The engine of later transports; null restores libnice.
void ice_set_transport_factory(ice::StreamTransportFactory factory);
