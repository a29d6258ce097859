/*
 * Runs a single ICE transport for the whole process behind plain functions. The expected order is
 * configure, claim and make the instance, open a session, encode the local description, parse the
 * remote one, then start negotiation; results come back later through the configured callback,
 * marked with the transport's id. Settings, engine and remote description share one structure
 * guarded by one mutex. The slow or blocking steps, making and destroying a transport, happen
 * outside that mutex, so ids are compared again afterwards to see whether the instance is still
 * the same. A thread can bind itself to one id and is then kept from acting on a later transport.
 */
#include "im/Utility/network/ICE/internal/ice_layer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "im/core/DirectoryUtils.h"
#include "platform/dispatch/Scheduling.h"
#include "platform/foundation/Log.h"

namespace {

// With no STUN host configured this loopback address is used, and ice_making_config then also
// limits the host addresses to it unless a list was given.
constexpr const char* kDefaultServer = "127.0.0.1";
constexpr int kDefaultPort = 3488;
constexpr const char* kDefaultLogFile = "ice.log";
constexpr std::size_t kMaxServerLength = 255;
constexpr std::size_t kMaxPathLength = 1023;
// Lower numbers are more severe: ice_log sends levels up to this one to the error log and the rest
// to info.
constexpr int kLogError = 1;
constexpr int kLogInfo = 3;

struct RemoteCandidate {
    ice::Candidate candidate;
};

// The state shared by the functions here. The settings are replaced together by ice_set_config;
// the engine part changes only as instances are claimed, made and ended; the remote part belongs
// to the current session.
struct IceData {
    // Recursive because ice_log takes it too, and is often called by functions that already hold
    // it. A plain mutex would deadlock there.
    std::recursive_mutex mutex;
    // Settings.
    std::string dnsServer;
    std::string logFile;
    int components = 1;
    int maxHostCandidates = 4;
    bool regularNomination = true;
    std::string stunHost;
    int stunPort = kDefaultPort;
    std::string turnHost;
    int turnPort = kDefaultPort;
    bool turnTcp = true;
    std::string turnUser;
    std::string turnPassword;
    void (*resultCb)(ice_transport_id, int, int, const char*) = nullptr;
    std::vector<std::string> hostAddresses;
    // Kept apart from the list itself, since a given list may turn out empty: a lone comma yields
    // no addresses but still switches off the loopback rule in ice_making_config.
    bool hostAddressesSet = false;
    bool relayOnly = false;
    // The engine and its one transport. `live` names the transport or the claim of its making
    // (0: none); `transport` is set once the making is published.
    ice::StreamTransportFactory factory;
    ice_transport_id live = 0;
    // Only ever counts up, so an id is not handed out again and a late completion of an ended
    // transport cannot match its successor.
    ice_transport_id lastId = 0;
    std::unique_ptr<ice::StreamTransport> transport;
    // Opened when an instance is made and closed when it ends; null means that lines go to the
    // platform logger alone.
    std::FILE* log = nullptr;
    // The remote description.
    std::string remoteUfrag;
    std::string remotePwd;
    std::optional<std::pair<std::string, int>> remoteRtcp;
    std::vector<ice::Candidate> remoteCandidates;
    // The highest component number among the remote candidates, not a count: candidates for
    // component 2 alone give 2.
    int remoteComponents = 0;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
IceData& g_ice_data() {
    static IceData data;
    return data;
}

void ice_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats the text once and sends it to the platform logger and, if open, to the log file. Text
// beyond 2047 characters is cut. It may be called with or without the mutex held.
void ice_log(int level, const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    auto log = platform::foundation::logger("ice");
    if (level <= kLogError)
        log->error("{}", text);
    else
        log->info("{}", text);
    auto& d = g_ice_data();
    std::lock_guard l(d.mutex);
    if (d.log) {
        std::fprintf(d.log, "%s\n", text);
        // Flushed per line so that the file is up to date even if the process ends abruptly.
        std::fflush(d.log);
    }
}

void ice_report_error(const char* call, const std::string& why) {
    ice_log(kLogError, "%s: %s", call, why.c_str());
}

// Expects the mutex to be held. Credentials and candidates belong together, so they are dropped
// together; candidates left behind could otherwise be paired with another peer's password.
void ice_clear_remote() {
    auto& d = g_ice_data();
    d.remoteUfrag.clear();
    d.remotePwd.clear();
    d.remoteRtcp.reset();
    d.remoteCandidates.clear();
    d.remoteComponents = 0;
}

// Resets the settings only. The claim, the transport, the factory and the open log stay as they
// are, so this can run while an instance is live. Expects the mutex to be held.
void ice_load_defaults() {
    auto& d = g_ice_data();
    d.dnsServer.clear();
    d.logFile = (std::filesystem::path(DirectoryUtils::applicationLogDirectory()) / kDefaultLogFile)
                    .string();
    d.components = 1;
    d.maxHostCandidates = 4;
    d.regularNomination = true;
    d.stunHost = kDefaultServer;
    d.stunPort = kDefaultPort;
    d.turnHost = kDefaultServer;
    d.turnPort = kDefaultPort;
    d.turnTcp = true;
    d.turnUser.clear();
    d.turnPassword.clear();
    d.resultCb = nullptr;
    d.hostAddresses.clear();
    d.hostAddressesSet = false;
    d.relayOnly = false;
}

// Null and empty both count as not given.
bool isSet(const char* text) {
    return text && *text;
}

// Cuts overlong text silently instead of refusing it. The text must not be null; callers check
// with isSet first.
std::string bounded(const char* text, std::size_t limit) {
    std::string s(text);
    if (s.size() > limit) s.resize(limit);
    return s;
}

bool isLoopback(const std::string& host) {
    in_addr a{};
    return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

void ice_apply_config(const ice_options& o) {
    // Starting from the defaults means that an option left out goes back to its default and does
    // not keep the value of an earlier call.
    ice_load_defaults();
    auto& d = g_ice_data();
    if (isSet(o.dns_server)) d.dnsServer = bounded(o.dns_server, kMaxPathLength);
    if (isSet(o.log_file)) d.logFile = bounded(o.log_file, kMaxPathLength);
    if (isSet(o.stun_host)) d.stunHost = bounded(o.stun_host, kMaxServerLength);
    if (o.stun_port != -1) d.stunPort = o.stun_port;
    if (isSet(o.turn_host)) d.turnHost = bounded(o.turn_host, kMaxServerLength);
    if (o.turn_port != -1) d.turnPort = o.turn_port;
    // 255 stands for not given, 0 for off and any other value for on.
    if (o.turn_tcp != 255) d.turnTcp = o.turn_tcp != 0;
    if (isSet(o.turn_user)) d.turnUser = bounded(o.turn_user, kIceMaxCredentialLength);
    if (isSet(o.turn_password)) d.turnPassword = bounded(o.turn_password, kIceMaxCredentialLength);
    if (o.result_cb) d.resultCb = o.result_cb;
    if (isSet(o.host_addresses)) {
        std::stringstream in(o.host_addresses);
        for (std::string a; std::getline(in, a, ',');)
            if (!a.empty()) d.hostAddresses.push_back(a);
        d.hostAddressesSet = true;
    }
    if (o.relay_only != 255) d.relayOnly = o.relay_only != 0;
}

// On the engine's thread (or the making one). A transport that was ended, or never published,
// reports to nobody: its completion is not the live transport's.
void ice_complete_cb(ice_transport_id id, ice::Operation operation, bool ok,
                     const std::string& error) {
    const int op = operation == ice::Operation::Initialization ? kIceOperationInitialization
                                                               : kIceOperationNegotiation;
    const char* name = op == kIceOperationInitialization ? "initialization" : "negotiation";
    // Non-null only for a successful negotiation; the callback must expect null otherwise.
    const char* detail = nullptr;
    if (!ok) {
        ice_log(kLogError, "ICE %s failed: %s", name, error.c_str());
    } else {
        ice_log(kLogInfo, "ICE %s successful", name);
        if (op == kIceOperationNegotiation) detail = "ok";
    }
    // Copied under the lock and called after its release, so the callback may take its time or
    // enter this layer from another thread without a deadlock.
    void (*cb)(ice_transport_id, int, int, const char*);
    {
        auto& d = g_ice_data();
        std::lock_guard l(d.mutex);
        // The id is live from the claim on, so an initialization that completes before
        // ice_instance_make has stored the transport is still reported.
        if (d.live != id) return;
        cb = d.resultCb;
    }
    // The transport may be ended, and another claimed, before its completion is routed: the
    // callback goes by the id, never by whichever transport is live by then.
    platform::dispatch::schedulingPoint("ice completion reported");
    if (cb) cb(id, op, ok ? 0 : -1, detail);
}

// Only the size is recorded: what arrives is the peer's and stays out of every log.
void ice_rx_data_cb(int component, std::size_t bytes) {
    ice_log(kLogInfo, "Component %d: received %zu bytes", component, bytes);
}

// The id this thread is bound to, or 0 when unbound, in which case it may act on whichever
// transport is live. Set and restored by IceActingFor.
thread_local ice_transport_id tActingFor = 0;

// With d.mutex held: whether the calling thread may act on the live transport, and that transport.
bool ice_may_act() {
    // A thread bound to 3 is turned away once 4 is live, so work left over from an ended call
    // cannot touch the next one.
    return tActingFor == 0 || tActingFor == g_ice_data().live;
}
ice::StreamTransport* ice_transport() {
    // Null also while an instance is claimed but not yet made, so callers must check it.
    return ice_may_act() ? g_ice_data().transport.get() : nullptr;
}

// Expects the mutex to be held. Clearing the pointer keeps ice_log from writing to a closed file
// and lets the next making open it again.
void ice_close_log() {
    auto& d = g_ice_data();
    if (d.log) {
        std::fclose(d.log);
        d.log = nullptr;
    }
}

// With d.mutex held: opens the log and says how the claimed transport is made.
bool ice_making_config(ice_transport_id id, ice::StreamTransportConfig& config,
                       ice::StreamTransportEvents& events, ice::StreamTransportFactory& factory) {
    auto& d = g_ice_data();
    if (!d.logFile.empty() && !d.log) {
        // With an error code the directory call reports failure without throwing. If the file
        // cannot be opened the pointer stays null and making goes on without it.
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(d.logFile).parent_path(), ec);
        d.log = std::fopen(d.logFile.c_str(), "a");
    }
    // The host is empty until ice_set_config has run once, since only that loads the defaults.
    // Making an instance before any configuration therefore fails here.
    if (d.stunHost.empty()) {
        ice_report_error("ice_stack_init", "no stun server info provided.");
        return false;
    }
    config.components = d.components;
    config.maxHostCandidates = d.maxHostCandidates;
    config.aggressiveNomination = !d.regularNomination;
    config.stunHost = d.stunHost;
    config.stunPort = d.stunPort;
    config.dnsServer = d.dnsServer;
    config.relayOnly = d.relayOnly;
    // A given list takes precedence. Otherwise a loopback STUN server restricts the host addresses
    // to that same address, and for other servers the field is left as the engine's configuration
    // sets it up.
    if (d.hostAddressesSet)
        config.hostAddresses = d.hostAddresses;
    else if (isLoopback(d.stunHost))
        config.hostAddresses = {d.stunHost};
    if (!d.turnHost.empty())
        config.turn =
            ice::TurnServer{d.turnHost, d.turnPort, d.turnTcp, d.turnUser, d.turnPassword, 300};
    // The id is captured by value, so a report names the transport it came from even after another
    // one has been claimed.
    events.complete = [id](ice::Operation operation, bool ok, const std::string& error) {
        ice_complete_cb(id, operation, ok, error);
    };
    events.received = &ice_rx_data_cb;
    // Copied out so that ice_instance_make can call it after releasing the lock. Without a factory
    // set, the nice one is used.
    factory = d.factory ? d.factory : ice::niceStreamTransportFactory();
    return true;
}

void appendLine(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Cuts a line to one character less than the row size, so that it fits a row of ice_local_sdp_rows
// with its terminator. The line break is added after the cut and is not lost.
void appendLine(std::string& out, const char* format, ...) {
    char line[kIceRowSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    out += line;
    out += '\n';
}

// Only checks the text. A colon selects IPv6, anything else is tried as IPv4, and the buffer is
// sized for the larger of the two. Host names are refused, so nothing from the peer leads to a
// name lookup here.
bool parseAddress(const std::string& text) {
    unsigned char buffer[sizeof(in6_addr)];
    const int family = text.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    return inet_pton(family, text.c_str(), buffer) == 1;
}

}  // namespace

// Must run before fields are filled in. The marks for "not given" are not zero: a merely zeroed
// structure would set both ports to 0 and turn TCP to the TURN server off.
int ice_options_init(ice_options* o) {
    if (!o) return -1;
    *o = ice_options{};
    o->stun_port = -1;
    o->turn_port = -1;
    o->turn_tcp = 255;
    o->relay_only = 255;
    return 0;
}

// Replaces the settings as a whole. Servers and addresses are read when an instance is made, so a
// live one keeps its own, while the callback is looked up at each completion and changes at once.
int ice_set_config(const ice_options* o) {
    if (!o) return -1;
    std::lock_guard l(g_ice_data().mutex);
    ice_apply_config(*o);
    return 0;
}

// Takes effect at the next making; an empty factory brings back the default one.
void ice_set_transport_factory(ice::StreamTransportFactory factory) {
    std::lock_guard l(g_ice_data().mutex);
    g_ice_data().factory = std::move(factory);
}

// Reserves the one instance and returns its id, or 0 if one is already claimed. Splitting this
// from the making gives the caller an id with which it can end the instance while the slow part is
// still running.
ice_transport_id ice_instance_claim() {
    auto& d = g_ice_data();
    std::lock_guard l(d.mutex);
    if (d.live != 0) {
        ice_log(kLogError, "ICE instance already created, destroy it first");
        return 0;
    }
    // Incremented before use, so the first id is 1 and 0 remains free to mean none.
    d.live = ++d.lastId;
    return d.live;
}

// Makes the transport for a claim and stores it if the claim still stands. Returns 0 on success;
// on failure the claim is given up, so a new one can follow.
int ice_instance_make(ice_transport_id claim) {
    auto& d = g_ice_data();
    ice::StreamTransportConfig config;
    ice::StreamTransportEvents events;
    ice::StreamTransportFactory factory;
    {
        std::lock_guard l(d.mutex);
        // The claim may have been ended, or replaced by a newer one, before this call got here.
        if (claim == 0 || d.live != claim) return -1;
        if (!ice_making_config(claim, config, events, factory)) {
            // Without releasing the claim, later calls to ice_instance_claim would keep being
            // refused.
            d.live = 0;
            ice_close_log();
            return -1;
        }
    }
    // Outside the lock: the engine may resolve the STUN server's name here, and whoever ends the
    // claim meanwhile must not wait for that.
    std::string why;
    auto made = factory(config, std::move(events), &why);
    std::unique_lock l(d.mutex);
    // The lock was released during the making, so the claim is compared again before the transport
    // is stored.
    if (d.live == claim && made) {
        d.transport = std::move(made);
        ice_log(kLogInfo, "ICE initialization succeeded.");
        return 0;
    }
    // The live id is left alone here: it is either 0 or belongs to a newer claim, which must not
    // be cancelled.
    if (d.live != claim) {
        ice_log(kLogInfo, "ICE instance ended while it was made; it is dropped");
        l.unlock();
        made.reset();  // outside the lock: its thread may be reporting
        return -1;
    }
    d.live = 0;
    ice_close_log();
    l.unlock();
    ice_report_error("ice_strans_create", why);
    ice_log(kLogError, "ICE initialization failure.");
    return -1;
}

int ice_instance_create() {
    const ice_transport_id claim = ice_instance_claim();
    return claim == 0 ? -1 : ice_instance_make(claim);
}

namespace {

// Ends the live instance if its id matches, or whichever is live when given 0. An id that is no
// longer live is not an error, so ending twice does no harm.
int ice_end_if(ice_transport_id only) {
    auto& d = g_ice_data();
    std::unique_ptr<ice::StreamTransport> transport;
    {
        std::lock_guard l(d.mutex);
        // Compared and cleared under the same lock, so a newer instance cannot slip in between and
        // be ended by mistake.
        if (only != 0 && d.live != only) return 0;
        // Cleared before the transport is destroyed, so completions that arrive during the
        // teardown find another id and are dropped.
        d.live = 0;
        transport = std::move(d.transport);
        ice_clear_remote();
    }
    transport.reset();  // outside the lock: its thread may be reporting
    std::lock_guard l(d.mutex);
    // Another thread may have claimed an instance while the transport was destroyed; the log is
    // then in its use and stays open.
    if (d.live == 0) ice_close_log();
    return 0;
}

}  // namespace

int ice_instance_destroy() {
    return ice_end_if(0);
}

// 0 means the caller has no instance. It must not reach ice_end_if, where 0 would end any live
// one.
int ice_instance_end(ice_transport_id id) {
    return id == 0 ? 0 : ice_end_if(id);
}

// Binds the calling thread for the life of this object and remembers the earlier binding, so
// scopes can nest. An id of 0 is turned into the value with all bits set, because 0 would mean
// unbound and let the thread act on any transport.
IceActingFor::IceActingFor(ice_transport_id id)
    : previous_(std::exchange(tActingFor, id == 0 ? ~ice_transport_id(0) : id)) {}

// Restores a thread-local value, so the object must be destroyed on the thread that created it.
IceActingFor::~IceActingFor() {
    tActingFor = previous_;
}

int ice_session_open(int controlling) {
    // The caller decided on a session from its state: an end may come between.
    platform::dispatch::schedulingPoint("ice session opens");
    auto& d = g_ice_data();
    std::lock_guard l(d.mutex);
    // Looked up under the lock, so an instance ended since the caller's decision shows up as null.
    auto* t = ice_transport();
    if (!t) {
        ice_log(kLogError, "Error: No ICE instance, create it first");
        return -1;
    }
    std::string why;
    if (!t->initSession(controlling != 0, &why)) {
        ice_report_error("ice_session_open", why);
        return -1;
    }
    // A new session starts without a remote description, so ice_remote_sdp_parse has to come after
    // this call. If the session cannot be started, the earlier description is kept.
    ice_clear_remote();
    return 0;
}

// Returns 0 even without a transport or when stopping fails; the failure is only logged.
int ice_session_close() {
    auto& d = g_ice_data();
    std::lock_guard l(d.mutex);
    auto* t = ice_transport();
    std::string why;
    if (t && !t->stopSession(&why)) ice_report_error("ice_session_close", why);
    ice_clear_remote();
    return 0;
}

// Writes the local description as SDP text and returns its length without the terminator. Errors
// are -1 without a session, -2 when a component has no default candidate and -3 when the buffer is
// too small. The text is built apart and copied last, so the buffer is untouched on error.
int ice_local_sdp_encode(char* buffer, std::size_t size) {
    auto& d = g_ice_data();
    std::lock_guard l(d.mutex);
    auto* t = ice_transport();
    if (!t || !t->hasSession()) {
        ice_log(kLogError, "Error: No ICE session, initialize first");
        return -1;
    }
    std::string out;
    const auto [ufrag, pwd] = t->localCredentials();
    appendLine(out, "v=0");
    appendLine(out, "o=- 3414953978 3414953978 IN IP4 localhost");
    appendLine(out, "s=ice");
    appendLine(out, "t=0 0");
    appendLine(out, "a=ice-ufrag:%s", ufrag.c_str());
    appendLine(out, "a=ice-pwd:%s", pwd.c_str());
    for (int component = 1; component <= d.components; ++component) {
        auto def = t->defaultCandidate(component);
        if (!def) {
            ice_log(kLogError, "Error: no default candidate for component %d", component);
            return -2;
        }
        // A default candidate without an address of its own is described by its base, and the port
        // must come from the same place as the address.
        const std::string& address = def->address.empty() ? def->baseAddress : def->address;
        const int port = def->address.empty() ? def->basePort : def->port;
        // Component 1 supplies the media and connection lines, component 2 the rtcp attribute, and
        // higher ones an attribute of their own.
        if (component == 1) {
            appendLine(out, "m=audio %d RTP/AVP 0", port);
            appendLine(out, "c=IN IP4 %s", address.c_str());
        } else if (component == 2) {
            appendLine(out, "a=rtcp:%d IN IP4 %s", port, address.c_str());
        } else {
            appendLine(out, "a=Xice-defcand:%d IN IP4 %s", port, address.c_str());
        }
        int written = 0;
        for (const auto& c : t->localCandidates(component)) {
            // The count starts anew for each component, so the limit applies per component.
            if (written++ >= kIceMaxRemoteCandidates) break;
            // A host candidate is its own base, so it has no related address to name; the other
            // types put theirs ahead of the type.
            if (c.type == ice::CandidateType::Host) {
                appendLine(out, "a=candidate:%s %u UDP %u %s %u typ %s generation 0",
                           c.foundation.c_str(), unsigned(c.component), c.priority,
                           c.address.c_str(), unsigned(c.port), ice::candidateTypeName(c.type));
            } else {
                appendLine(out,
                           "a=candidate:%s %u UDP %u %s %u raddr %s rport %d typ %s generation 0",
                           c.foundation.c_str(), unsigned(c.component), c.priority,
                           c.address.c_str(), unsigned(c.port), c.baseAddress.c_str(), c.basePort,
                           ice::candidateTypeName(c.type));
            }
        }
    }
    // The terminator needs one byte more: a text of 100 characters takes a buffer of 101.
    if (out.size() + 1 > size) {
        ice_log(kLogError, "Error: the local description does not fit");
        return -3;
    }
    std::memcpy(buffer, out.c_str(), out.size() + 1);
    return static_cast<int>(out.size());
}

// Gives the local description as one line per row and returns the number of rows filled. Lines
// beyond count are left out without an error, and any failure of the encoder becomes -1.
int ice_local_sdp_rows(char (*rows)[kIceRowSize], int count) {
    char text[kIceRowSize * 20];
    const int length = ice_local_sdp_encode(text, sizeof text);
    if (length < 0) return -1;
    int n = 0;
    std::stringstream in(std::string(text, std::size_t(length)));
    for (std::string line; n < count && std::getline(in, line);) {
        std::snprintf(rows[n], kIceRowSize, "%s", line.c_str());
        ++n;
    }
    return n;
}

// Reads the peer's description into the shared state and returns 0 once it holds both credentials
// and at least one candidate. The size includes a final terminator byte. On failure nothing is
// kept, not even a description read earlier.
int ice_remote_sdp_parse(const char* text, std::size_t size) {
    auto& d = g_ice_data();
    std::lock_guard l(d.mutex);
    if (!ice_may_act()) return -1;  // the remote description is the live transport's
    ice_clear_remote();
    if (!text || size == 0) {
        ice_log(kLogError, "Error: not enough info");
        return -1;
    }
    // The last byte of the given size ends the text.
    std::string copy(text, size - 1);
    copy = copy.substr(0, std::strlen(copy.c_str()));
    std::stringstream in(copy);
    int mediaLines = 0;
    bool stop = false;
    for (std::string line; !stop && std::getline(in, line);) {
        if (line.empty()) continue;
        if (line.size() > std::size_t(kIceRowSize - 1)) line.resize(kIceRowSize - 1);
        std::size_t at = line.find_first_not_of(" \t\r");
        // A line of blanks alone ends the reading, whereas an empty line is merely skipped.
        if (at == std::string::npos) break;
        const char type = line[at];
        // Skips the type letter and the character after it, so "a=ice-pwd:x" gives "ice-pwd:x". A
        // line too short for that gives an empty value.
        const std::string value = line.size() > at + 2 ? line.substr(at + 2) : std::string();
        // Once a second media line has been seen, the rest is passed over; only the first media
        // section counts.
        if (mediaLines >= 2) continue;
        switch (type) {
            case 'a': {
                const auto colon = value.find(':');
                // Without a colon the whole value is the name and the attribute text is empty.
                const std::string name = value.substr(0, colon);
                const std::string attr = colon == std::string::npos ? "" : value.substr(colon + 1);
                if (name == "ice-ufrag" || name == "ice-pwd") {
                    if (attr.size() > std::size_t(kIceMaxCredentialLength)) {
                        ice_log(kLogError, "Error: %s too long", name.c_str());
                        stop = true;
                        // Leaves only the switch; it is the stop flag that ends the loop over the
                        // lines.
                        break;
                    }
                    (name == "ice-ufrag" ? d.remoteUfrag : d.remotePwd) = attr;
                } else if (name == "rtcp") {
                    int port = 0;
                    char net[32] = {}, address[80] = {};
                    if (std::sscanf(attr.c_str(), "%d IN %31s %79s", &port, net, address) != 3) {
                        ice_log(kLogError, "Error parsing rtcp attribute");
                        stop = true;
                    } else if (!parseAddress(address)) {
                        ice_log(kLogError, "Invalid IP address");
                        stop = true;
                    } else {
                        d.remoteRtcp = std::make_pair(std::string(address), port);
                    }
                } else if (name == "candidate") {
                    char foundation[33] = {}, transport[16] = {}, address[80] = {}, typ[16] = {};
                    int component = 0, port = 0;
                    unsigned priority = 0;
                    // The type must follow the port directly: a line with raddr ahead of typ
                    // yields six fields and is refused. Text after the type, such as "generation
                    // 0", is ignored.
                    const int got =
                        std::sscanf(attr.c_str(), "%32s %d %15s %u %79s %d typ %15s", foundation,
                                    &component, transport, &priority, address, &port, typ);
                    if (got != 7) {
                        ice_log(kLogError, "error: Invalid ICE candidate line");
                        stop = true;
                        break;
                    }
                    ice::Candidate c;
                    const std::string t = typ;
                    if (t == "host") {
                        c.type = ice::CandidateType::Host;
                    } else if (t == "srflx") {
                        c.type = ice::CandidateType::ServerReflexive;
                    } else if (t == "relay") {
                        c.type = ice::CandidateType::Relayed;
                    } else {
                        // Only the three types above are taken; a peer-reflexive one, for example,
                        // ends the reading.
                        ice_log(kLogError, "Error: invalid candidate type '%s'", typ);
                        stop = true;
                        break;
                    }
                    if (!parseAddress(address)) {
                        ice_log(kLogError, "Error: invalid IP address '%s'", address);
                        stop = true;
                        break;
                    }
                    // Components count from 1, and the port is read as a signed number, so both
                    // ends of its range need checking.
                    if (component < 1 || port < 0 || port > 65535) {
                        ice_log(kLogError, "error: Invalid ICE candidate line");
                        stop = true;
                        break;
                    }
                    // The description holds a fixed number; later ones are left out.
                    if (int(d.remoteCandidates.size()) >= kIceMaxRemoteCandidates) break;
                    c.component = component;
                    c.foundation = foundation;
                    c.priority = priority;
                    c.address = address;
                    c.port = port;
                    d.remoteCandidates.push_back(c);
                    d.remoteComponents = std::max(d.remoteComponents, component);
                }
                break;
            }
            case 'c': {
                char a[32] = {}, b[32] = {}, c[80] = {};
                // Checked for its three parts but not stored; the addresses used for the checks
                // come from the candidates.
                if (std::sscanf(value.c_str(), "%31s %31s %79s", a, b, c) != 3) {
                    ice_log(kLogError, "Error parsing connection line");
                    stop = true;
                }
                break;
            }
            case 'm': {
                // The first media line is only checked for form, with its port read as text and
                // not kept.
                if (++mediaLines == 1) {
                    char media[32] = {}, port[16] = {};
                    if (std::sscanf(value.c_str(), "%31s %15s RTP/", media, port) != 2) {
                        ice_log(kLogError, "Error parsing media line");
                        stop = true;
                    }
                } else {
                    ice_log(kLogInfo, "Media line ignored");
                }
                break;
            }
            default:
                break;
        }
    }
    // A stop above ends the reading but does not decide the result: what was gathered up to that
    // point is judged here.
    if (d.remoteCandidates.empty() || d.remoteUfrag.empty() || d.remotePwd.empty() ||
        d.remoteComponents == 0) {
        ice_log(kLogError, "Error: not enough info");
        ice_clear_remote();
        return -1;
    }
    ice_log(kLogInfo, "Done, %d remote candidate(s) added", int(d.remoteCandidates.size()));
    return 0;
}

// Joins the rows into one text for ice_remote_sdp_parse, adding 1 to the length for the terminator
// that function expects. A count of 0 or less returns before the stored description is touched.
int ice_remote_sdp_rows(char (*rows)[kIceRowSize], int count) {
    if (count <= 0) return -1;
    std::string text;
    for (int i = 0; i < count; ++i) {
        // The bounded length allows a row that fills its array with no terminator.
        text += std::string(rows[i], strnlen(rows[i], kIceRowSize));
        text += '\n';
    }
    return ice_remote_sdp_parse(text.c_str(), text.size() + 1);
}

// Starts the connectivity checks; a transport, an open session and a parsed remote description
// must exist. A return of 0 means only that the checks began, and their outcome arrives through
// the result callback.
int ice_negotiation_start() {
    auto& d = g_ice_data();
    std::lock_guard l(d.mutex);
    auto* t = ice_transport();
    if (!t) {
        ice_log(kLogError, "Error: No ICE instance, create it first");
        return -1;
    }
    if (!t->hasSession()) {
        ice_log(kLogError, "Error: No ICE session, initialize first");
        return -1;
    }
    // The parser keeps candidates only along with both credentials, so this one test covers them
    // all.
    if (d.remoteCandidates.empty()) {
        ice_log(kLogError, "Error: No remote info, input remote info first");
        return -1;
    }
    ice_log(kLogInfo, "Starting ICE negotiation..");
    std::string why;
    if (!t->startChecks(d.remoteUfrag, d.remotePwd, d.remoteCandidates, &why)) {
        ice_report_error("Error starting ICE", why);
        return -1;
    }
    ice_log(kLogInfo, "ICE negotiation started");
    return 0;
}

std::string ice_selected_pair_text() {
    auto& d = g_ice_data();
    std::lock_guard l(d.mutex);
    auto* t = ice_transport();
    if (!t) return {};
    auto pair = t->selectedPair(1);
    if (!pair) return {};
    auto side = [](const ice::Candidate& c) {
        return std::string(ice::candidateTypeName(c.type)) + " " + c.address + ":" +
               std::to_string(c.port);
    };
    return side(pair->first) + " -> " + side(pair->second);
}
