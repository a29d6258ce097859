// The stream transport over libnice. The agent runs on a GLib main loop of its own, in the thread
// "ice_thread"; its signals arrive there and go to the layer's events unchanged in meaning. Built
// as a module that the ICE layer loads when it makes its first transport (NiceStreamTransport.cpp).
#include <arpa/inet.h>
#include <netdb.h>
#include <nice/agent.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "im/Utility/network/ICE/internal/IceStreamTransport.h"

namespace ice {
namespace {

// Linux limits a thread name to 15 characters; a longer one makes pthread_setname_np fail and
// leaves the thread unnamed. This one has 10.
constexpr const char* kThreadName = "ice_thread";
// ICE asks for at least 4 characters in the user fragment and 22 in the password, so neither
// length may go below that.
constexpr int kUfragLength = 8;
constexpr int kPasswordLength = 24;

std::string randomLowerHex(int length) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The upper end of g_random_int_range is exclusive, so the index runs from 0 to 15 and stays
    // inside the 16 digits.
    for (int i = 0; i < length; ++i) out += digits[g_random_int_range(0, 16)];
    return out;
}

// A host name as a dotted IPv4 address, for the agent's STUN setting.
std::string ipv4Of(const std::string& host) {
    in_addr a{};
    // A literal address comes back as it is, without asking the resolver.
    if (inet_pton(AF_INET, host.c_str(), &a) == 1) return host;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    // This can block on name resolution, so call it where waiting is acceptable. An empty result
    // tells the caller that the name has no IPv4 address.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return {};
    char text[INET_ADDRSTRLEN] = {};
    // The AF_INET hint makes the cast to sockaddr_in valid. The first address found is used and
    // the others are ignored.
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text,
              sizeof text);
    freeaddrinfo(found);
    return text;
}

// Host doubles as the answer for a type this switch does not know.
CandidateType typeOf(NiceCandidateType t) {
    switch (t) {
        case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return CandidateType::ServerReflexive;
        case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return CandidateType::PeerReflexive;
        case NICE_CANDIDATE_TYPE_RELAYED: return CandidateType::Relayed;
        default: return CandidateType::Host;
    }
}

NiceCandidateType niceTypeOf(CandidateType t) {
    switch (t) {
        case CandidateType::ServerReflexive: return NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
        case CandidateType::PeerReflexive: return NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
        case CandidateType::Relayed: return NICE_CANDIDATE_TYPE_RELAYED;
        default: return NICE_CANDIDATE_TYPE_HOST;
    }
}

// An unset address becomes an empty string and port 0, so callers need no validity check of their
// own. The text holds the address without its port.
std::pair<std::string, int> addressOf(const NiceAddress& a) {
    if (!nice_address_is_valid(&a)) return {"", 0};
    char text[NICE_ADDRESS_STRING_LEN] = {};
    nice_address_to_string(&a, text);
    return {text, static_cast<int>(nice_address_get_port(&a))};
}

// Copies everything out, so the result stays usable after the libnice candidate is freed.
Candidate fromNice(const NiceCandidate& c) {
    Candidate out;
    out.type = typeOf(c.type);
    out.component = static_cast<int>(c.component_id);
    out.foundation = c.foundation;
    out.priority = c.priority;
    std::tie(out.address, out.port) = addressOf(c.addr);
    std::tie(out.baseAddress, out.basePort) = addressOf(c.base_addr);
    return out;
}

// Call start() once, before the other methods; after it, initSession() has to succeed before
// startChecks(). The agent's callbacks carry a raw `this`, so the object must stay in place until
// the destructor has joined the loop's thread.
class NiceStreamTransport : public StreamTransport {
  public:
    NiceStreamTransport(const StreamTransportConfig& config, StreamTransportEvents events)
        : config_(config), events_(std::move(events)) {}

    ~NiceStreamTransport() override {
        // Cleared first because the loop keeps running during the wait below: signals that still
        // arrive find the flag down and report nothing to the layer.
        alive_->store(false);
        // The relay allocations are released while the loop still runs, so the server learns it.
        // The release starts on the loop's thread: its completion comes back to the thread-default
        // context of the thread that starts it, and only the loop's own context is sure to run
        // (the main thread's stops when the application ends).
        if (agent_ && loop_) {
            // Shared and on the heap because the wait may time out. A completion arriving after
            // that still writes to live memory, not to a finished stack frame.
            auto closed = std::make_shared<Closed>();
            closed->agent = agent_;
            // This heap-held shared_ptr belongs to the main loop source, which frees it through
            // dropClosed whether or not startClose got to run.
            g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT,
                                       &NiceStreamTransport::startClose,
                                       new std::shared_ptr<Closed>(closed), &dropClosed);
            bool answered = false;
            {
                // Bounds how long destruction can hang on a relay server that does not answer. The
                // predicate covers a completion that came before the wait began.
                std::unique_lock l(closed->m);
                answered =
                    closed->cv.wait_for(l, config_.releaseWait, [&] { return closed->done; });
            }
            // Called on the destroying thread, with false when the wait ran out.
            if (events_.released) events_.released(answered);
        }
        // Once the loop's thread has ended, no signal of the agent runs any more.
        if (loop_) {
            g_main_loop_quit(loop_);
            if (thread_.joinable()) thread_.join();
        }
        // Each piece is checked because start() may have failed half way. The agent goes before
        // the loop and context that it was made to run on.
        if (agent_) {
            if (stream_) nice_agent_remove_stream(agent_, stream_);
            g_object_unref(agent_);
        }
        if (loop_) g_main_loop_unref(loop_);
        if (context_) g_main_context_unref(context_);
    }

    // On false the reason is in `why`, which must not be null, and whatever was already made stays
    // in the members for the destructor to release.
    bool start(std::string* why) {
        const std::string stun = ipv4Of(config_.stunHost);
        if (stun.empty()) {
            *why = "no stun server info provided.";
            return false;
        }
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        // The lambda takes the loop and context by value, so the thread does not read members
        // while start() goes on filling them. Making the context the thread's default brings the
        // completions of asynchronous calls started there back to this loop.
        thread_ = std::thread([loop = loop_, context = context_] {
            pthread_setname_np(pthread_self(), kThreadName);
            g_main_context_push_thread_default(context);
            g_main_loop_run(loop);
            g_main_context_pop_thread_default(context);
        });
        // Regular nomination is an option flag in libnice; without it the agent nominates
        // aggressively.
        const int options = config_.aggressiveNomination ? NICE_AGENT_OPTION_NONE
                                                         : NICE_AGENT_OPTION_REGULAR_NOMINATION;
        agent_ = nice_agent_new_full(context_, NICE_COMPATIBILITY_RFC5245,
                                     static_cast<NiceAgentOption>(options));
        if (!agent_) {
            *why = "the ICE agent cannot be made";
            return false;
        }
        // The agent expects an IP address as its STUN server, which is why the name was resolved
        // above. With ICE-TCP off, candidates are UDP ones.
        g_object_set(agent_, "stun-server", stun.c_str(), "stun-server-port",
                     static_cast<guint>(config_.stunPort), "ice-tcp", FALSE, "upnp", FALSE,
                     "keepalive-conncheck", FALSE, "force-relay",
                     config_.relayOnly ? TRUE : FALSE, nullptr);
        // Text that is not an address is skipped. If nothing gets added, libnice looks up the
        // machine's interfaces itself when it gathers.
        for (const auto& host : config_.hostAddresses) {
            NiceAddress address;
            nice_address_init(&address);
            if (nice_address_set_from_string(&address, host.c_str()))
                nice_agent_add_local_address(agent_, &address);
        }
        // libnice answers 0 on failure, so 0 in stream_ can also mean "no stream" to the
        // destructor.
        stream_ = nice_agent_add_stream(agent_, static_cast<guint>(config_.components));
        if (stream_ == 0) {
            *why = "the ICE stream cannot be made";
            return false;
        }
        // Relay settings have to be in place before gathering starts. A TURN host that does not
        // resolve skips them without failing start().
        if (config_.turn) {
            const std::string turn = ipv4Of(config_.turn->host);
            for (int c = 1; c <= config_.components && !turn.empty(); ++c)
                nice_agent_set_relay_info(agent_, stream_, static_cast<guint>(c), turn.c_str(),
                                          static_cast<guint>(config_.turn->port),
                                          config_.turn->user.c_str(),
                                          config_.turn->password.c_str(),
                                          config_.turn->tcp ? NICE_RELAY_TYPE_TURN_TCP
                                                            : NICE_RELAY_TYPE_TURN_UDP);
        }
        // Component ids count from 1 in ICE. Passing our context makes the data callback run on
        // the loop's thread.
        for (int c = 1; c <= config_.components; ++c)
            nice_agent_attach_recv(agent_, stream_, static_cast<guint>(c), context_,
                                   &NiceStreamTransport::onReceive, this);
        // Both signals are connected before gathering begins, because the loop is already running
        // and could finish gathering before a later connect.
        g_signal_connect(agent_, "candidate-gathering-done",
                         G_CALLBACK(&NiceStreamTransport::onGatheringDone), this);
        g_signal_connect(agent_, "component-state-changed",
                         G_CALLBACK(&NiceStreamTransport::onComponentState), this);
        if (!nice_agent_gather_candidates(agent_, stream_)) {
            *why = "candidate gathering cannot start";
            return false;
        }
        return true;
    }

    // libnice emits signals from inside its calls: no lock of ours is held around them.
    bool initSession(bool controlling, std::string* why) override {
        bool restart;
        {
            // The first session uses the stream as it was made; each later one restarts it.
            // Clearing negotiating_ first makes onComponentState ignore state changes that the
            // restart itself causes.
            std::lock_guard l(mutex_);
            restart = hadSession_;
            session_ = negotiating_ = false;
        }
        if (restart && !nice_agent_restart_stream(agent_, stream_)) {
            *why = "the ICE stream cannot restart";
            return false;
        }
        // The role and credentials come after the restart, since a restart generates fresh
        // credentials and would replace ones set earlier.
        g_object_set(agent_, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
        // The description travels in lower case, so the credentials are made lower case.
        const std::string ufrag = randomLowerHex(kUfragLength);
        const std::string pwd = randomLowerHex(kPasswordLength);
        if (!nice_agent_set_local_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str())) {
            *why = "the session credentials were refused";
            return false;
        }
        std::lock_guard l(mutex_);
        // hadSession_ is set on success and stays set after stopSession(), so the next
        // initSession() knows it must restart the stream.
        hadSession_ = session_ = true;
        negotiating_ = false;
        // Indexed by component id, so slot 0 is unused: 2 components need 3 slots.
        ready_.assign(config_.components + 1, false);
        return true;
    }
    bool hasSession() const override {
        std::lock_guard l(mutex_);
        return session_;
    }
    // Changes flags alone: the agent, its stream and the gathered candidates stay. Later component
    // signals are dropped because negotiating_ is false, and startChecks() refuses until the next
    // initSession().
    bool stopSession(std::string*) override {
        std::lock_guard l(mutex_);
        session_ = negotiating_ = false;
        return true;
    }

    // libnice hands over newly allocated strings, which are copied and then freed here. On failure
    // both parts are empty, and g_free accepts the null pointers.
    std::pair<std::string, std::string> localCredentials() const override {
        gchar* ufrag = nullptr;
        gchar* pwd = nullptr;
        std::pair<std::string, std::string> out;
        if (nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd)) out = {ufrag, pwd};
        g_free(ufrag);
        g_free(pwd);
        return out;
    }

    std::optional<Candidate> defaultCandidate(int component) const override {
        NiceCandidate* c =
            nice_agent_get_default_local_candidate(agent_, stream_, static_cast<guint>(component));
        if (!c) return std::nullopt;
        Candidate out = fromNice(*c);
        nice_candidate_free(c);
        return out;
    }

    // Lists the UDP candidates of one component, with at most maxHostCandidates host ones; a
    // negative limit means no limit. Reflexive and relayed candidates do not count towards it.
    std::vector<Candidate> localCandidates(int component) const override {
        std::vector<Candidate> out;
        GSList* list = nice_agent_get_local_candidates(agent_, stream_, static_cast<guint>(component));
        int hosts = 0;
        for (GSList* i = list; i; i = i->next) {
            const auto* c = static_cast<NiceCandidate*>(i->data);
            if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP) continue;
            // The order of the conditions matters: hosts goes up for host candidates alone. With a
            // limit of 2 the counter reads 0, 1, 2, so the first two are kept and the third is
            // skipped.
            if (c->type == NICE_CANDIDATE_TYPE_HOST && config_.maxHostCandidates >= 0 &&
                hosts++ >= config_.maxHostCandidates)
                continue;
            out.push_back(fromNice(*c));
        }
        // The list and its candidates belong to the caller, so both are freed; `out` holds copies.
        g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
        return out;
    }

    // True means that the checks have begun; their outcome comes later through onComponentState.
    bool startChecks(const std::string& ufrag, const std::string& pwd,
                     const std::vector<Candidate>& remote, std::string* why) override {
        {
            std::lock_guard l(mutex_);
            if (!session_) {
                *why = "Error: No ICE session, initialize first";
                return false;
            }
            // Set before any remote data reaches the agent, because state signals can be emitted
            // from inside the calls below and would otherwise be dropped.
            negotiating_ = true;
            reported_ = false;
        }
        if (!nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str())) {
            *why = "the remote credentials were refused";
            return false;
        }
        int added = 0;
        // libnice takes remote candidates one component at a time, so the mixed list is split by
        // component id. Entries for ids outside 1 to config_.components are left out.
        for (int component = 1; component <= config_.components; ++component) {
            GSList* list = nullptr;
            for (const auto& r : remote) {
                if (r.component != component) continue;
                NiceCandidate* c = nice_candidate_new(niceTypeOf(r.type));
                c->component_id = static_cast<guint>(component);
                c->stream_id = stream_;
                c->transport = NICE_CANDIDATE_TRANSPORT_UDP;
                c->priority = r.priority;
                // g_strlcpy cuts a foundation that is too long for the fixed array and keeps it
                // terminated.
                g_strlcpy(c->foundation, r.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
                // An unreadable address drops that one candidate and leaves the rest of the list
                // in use.
                if (!nice_address_set_from_string(&c->addr, r.address.c_str())) {
                    nice_candidate_free(c);
                    continue;
                }
                nice_address_set_port(&c->addr, static_cast<guint>(r.port));
                list = g_slist_append(list, c);
            }
            if (list) {
                const int n = nice_agent_set_remote_candidates(agent_, stream_,
                                                               static_cast<guint>(component), list);
                // A negative answer is an error and counts as 0, so it cannot cancel another
                // component's candidates: 3 for component 1 and -1 for component 2 give 3, and the
                // checks go on.
                added += n > 0 ? n : 0;
            }
            // The agent copies what it needs, so the list stays ours to free. A null list is fine
            // here.
            g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
        }
        // With no usable candidate for any component there is nothing to check, so the caller
        // hears it now and need not wait for a signal.
        if (added == 0) {
            *why = "Error: No remote info, input remote info first";
            return false;
        }
        return true;
    }

    // Empty until the agent has selected a pair for the component.
    std::optional<std::pair<Candidate, Candidate>> selectedPair(int component) const override {
        NiceCandidate* local = nullptr;
        NiceCandidate* remote = nullptr;
        if (!nice_agent_get_selected_pair(agent_, stream_, static_cast<guint>(component), &local,
                                          &remote) ||
            !local || !remote)
            return std::nullopt;
        return std::make_pair(fromNice(*local), fromNice(*remote));
    }

  private:
    // The release of the relays: started on the loop's thread, told when the server answered.
    struct Closed {
        // Held without a reference of its own. startClose runs on the loop's thread, which the
        // destructor joins before it drops the agent.
        NiceAgent* agent = nullptr;
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    static void dropClosed(gpointer data) { delete static_cast<std::shared_ptr<Closed>*>(data); }
    static gboolean startClose(gpointer data) {
        const auto& closed = *static_cast<std::shared_ptr<Closed>*>(data);
        // The completion gets a second heap-held shared_ptr, since the source frees its own as
        // soon as this function returns.
        nice_agent_close_async(closed->agent, &NiceStreamTransport::onClosed,
                               new std::shared_ptr<Closed>(closed));
        // Removes the source, so the close is started once.
        return G_SOURCE_REMOVE;
    }
    static void onClosed(GObject*, GAsyncResult*, gpointer data) {
        const auto& closed = *static_cast<std::shared_ptr<Closed>*>(data);
        {
            std::lock_guard l(closed->m);
            closed->done = true;
        }
        closed->cv.notify_all();
        // Must come last: `closed` refers into the very object that this deletes.
        dropClosed(data);
    }

    // Reports success once gathering ends, without looking at how many candidates were found.
    static void onGatheringDone(NiceAgent*, guint, gpointer self) {
        auto* t = static_cast<NiceStreamTransport*>(self);
        if (t->alive_->load() && t->events_.complete)
            t->events_.complete(Operation::Initialization, true, {});
    }

    // Turns the states of single components into one outcome per startChecks(): success when every
    // component is ready, failure as soon as one fails.
    static void onComponentState(NiceAgent*, guint, guint component, guint state, gpointer self) {
        auto* t = static_cast<NiceStreamTransport*>(self);
        if (!t->alive_->load()) return;
        std::optional<bool> outcome;
        {
            std::lock_guard l(t->mutex_);
            // reported_ keeps a second outcome from going out, and the size check keeps an
            // unexpected component id from indexing past ready_.
            if (!t->negotiating_ || t->reported_ || component >= t->ready_.size()) return;
            if (state == NICE_COMPONENT_STATE_FAILED) {
                outcome = false;
            } else if (state == NICE_COMPONENT_STATE_READY) {
                // With 2 components, the first READY leaves the other slot false and reports
                // nothing; the second fills it and the outcome becomes true.
                t->ready_[component] = true;
                bool all = true;
                for (int c = 1; c <= t->config_.components; ++c) all = all && t->ready_[c];
                if (all) outcome = true;
            }
            if (outcome) t->reported_ = true;
        }
        // The event is called after the lock is released, so its handler may call methods such as
        // hasSession() without deadlocking on mutex_.
        if (outcome && t->events_.complete)
            t->events_.complete(Operation::Negotiation, *outcome,
                                *outcome ? std::string() : "connectivity checks failed");
    }

    // Passes on the component and the number of bytes; the buffer itself is left untouched.
    static void onReceive(NiceAgent*, guint, guint component, guint length, gchar*, gpointer self) {
        auto* t = static_cast<NiceStreamTransport*>(self);
        if (t->alive_->load() && t->events_.received) t->events_.received(int(component), length);
    }

    StreamTransportConfig config_;
    StreamTransportEvents events_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    NiceAgent* agent_ = nullptr;
    guint stream_ = 0;
    // Guards the session flags and ready_, which the caller's thread and the loop's thread both
    // use.
    mutable std::mutex mutex_;
    bool session_ = false;
    bool hadSession_ = false;
    bool negotiating_ = false;
    bool reported_ = false;
    std::vector<bool> ready_;
    // Turned false at the start of destruction to silence the callbacks while the loop winds down.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace
}  // namespace ice

// A transport that has started gathering, or null with the reason.
extern "C" __attribute__((visibility("default"))) ice::StreamTransport* hb_ice_stream_transport(
    const ice::StreamTransportConfig* config, ice::StreamTransportEvents* events, std::string* why) {
    // C linkage gives the module a plain symbol name to look up. The config is copied, but the
    // caller's events are moved from and should not be used afterwards.
    auto transport = std::make_unique<ice::NiceStreamTransport>(*config, std::move(*events));
    // On failure the unique_ptr destroys the half-started transport, joining its thread if there
    // is one, before null is returned. On success the caller owns the raw pointer and must delete
    // it.
    if (!transport->start(why)) return nullptr;
    return transport.release();
}
