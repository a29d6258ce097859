#include "im/Utility/network/ICE/internal/TLICE.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "im/core/TLSDKInfoCenter.h"
#include "platform/foundation/Log.h"

namespace dispatch = platform::dispatch;

namespace {

constexpr int kStateNone = 0;
constexpr int kStateGathering = 1;
constexpr int kStateGathered = 2;
constexpr int kStateSession = 3;
constexpr int kStateRemote = 4;
constexpr int kStateNegotiating = 5;
constexpr int kStateCompleted = 6;

// Which TLICE the layer's live transport (or the claim of its making) reports to. Set when the
// claim is taken, before the engine makes anything, so that a gathering reported from inside the
// making reaches its maker; never held across the layer's work.
struct Route {
    ice_transport_id id = 0;
    std::weak_ptr<TLICE> ice;
};
std::mutex gRouteMutex;
Route& route() {
    static Route instance;
    return instance;
}
void dropRoute(ice_transport_id id) {
    std::lock_guard l(gRouteMutex);
    if (route().id == id) route() = {};
}

auto log() {
    return platform::foundation::logger("ice");
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

ice_options TLICE::Settings::options() const {
    ice_options o;
    ice_options_init(&o);
    if (!stunHost.empty()) o.stun_host = o.turn_host = stunHost.c_str();
    o.stun_port = o.turn_port = stunPort;
    o.turn_tcp = turnTcp;
    if (!turnUser.empty()) o.turn_user = turnUser.c_str();
    if (!turnPassword.empty()) o.turn_password = turnPassword.c_str();
    return o;
}

TLICE::Settings TLICE::settingsFromConfiguration(std::shared_ptr<TLSDKConfigInfo> config) {
    Settings s;
    if (!config) config = TLSDKInfoCenter::sharedInstance().configInfo();
    if (!config) return s;
    s.stunHost = config->stunAddress().value_or("");
    if (config->stunPort() > 0) s.stunPort = static_cast<int>(config->stunPort());
    // 0, the packaged default, keeps TURN over TCP.
    s.turnTcp = config->stunTransportMethod() == 0 ? 1 : 0;
    s.turnUser = config->turnUsername().value_or("");
    s.turnPassword = config->turnPassword().value_or("");
    return s;
}

std::shared_ptr<TLICE> TLICE::create() {
    const Settings settings = settingsFromConfiguration();
    return create(settings.options());
}

std::shared_ptr<TLICE> TLICE::create(ice_options options) {
    auto ice = std::shared_ptr<TLICE>(new TLICE());
    ice->init(options);
    return ice;
}

TLICE::TLICE() : queue_(dispatch::Queue::serial("ice_queue")) {}

void TLICE::onQueue(const std::function<void()>& work) const {
    queue_.sync([&] {  // inline when already on the queue
        // Should an end from another thread come meanwhile, the layer's next transport (another
        // TLICE's, perhaps) is out of this work's reach.
        IceActingFor acting(snapshot().id);
        work();
    });
}

void TLICE::init(ice_options options) {
    onQueue([&] {
        options.result_cb = &TLICE::resultCallback;
        ice_set_config(&options);
        {
            std::lock_guard l(mutex_);
            state_ = kStateNone;
        }
        createInstance();
    });
}

TLICE::~TLICE() {
    ice_transport_id id;
    {
        std::lock_guard l(mutex_);
        id = id_;
    }
    // No making is under way: it runs inside a call that holds a reference.
    ice_instance_end(id);
    dropRoute(id);
}

int TLICE::state() const {
    std::lock_guard l(mutex_);
    return state_;
}

TLICE::Snapshot TLICE::snapshot() const {
    std::lock_guard l(mutex_);
    return {state_, id_};
}

bool TLICE::moveTo(const Snapshot& from, int state) {
    std::lock_guard l(mutex_);
    if (id_ != from.id || state_ == kStateNone) return false;
    state_ = state;
    return true;
}

std::string TLICE::selectedPair() const {
    std::lock_guard l(mutex_);
    return selectedPair_;
}

void TLICE::setNegotiationHandler(NegotiationHandler handler) {
    std::lock_guard l(mutex_);
    negotiationHandler_ = std::move(handler);
}

void TLICE::setGatheringHandler(GatheringHandler handler) {
    std::lock_guard l(mutex_);
    gatheringHandler_ = std::move(handler);
}

bool TLICE::runAfterGathering(const dispatch::Queue& queue, std::function<void()> work) {
    std::lock_guard l(mutex_);
    if (!gathering_) return false;
    afterGathering_.emplace_back(queue, std::move(work));
    return true;
}

void TLICE::endGatheringLocked() {
    gathering_ = false;
    // Handed over under the lock: work a caller runs itself once it is released comes after these.
    for (auto& [queue, work] : std::exchange(afterGathering_, {})) queue.async(std::move(work));
}

bool TLICE::createInstance() {
    bool ok = false;
    onQueue([&] {
        if (state() != kStateNone) return;
        ice_transport_id id;
        {
            // Claimed and routed in one step: completions go to the TLICE whose transport it is
            // (one the layer refused, as another's exists, leaves that one its results).
            std::lock_guard g(gRouteMutex);
            id = ice_instance_claim();
            if (id != 0) route() = {id, weak_from_this()};
        }
        {
            // Recorded before the making so that an end meanwhile (from any thread) finds it.
            std::lock_guard l(mutex_);
            state_ = kStateGathering;
            id_ = id;
            gathering_ = id != 0;
        }
        if (id == 0) return;
        ok = ice_instance_make(id) == 0;
        if (ok) return;
        dropRoute(id);
        std::lock_guard l(mutex_);
        if (id_ != id) return;  // ended meanwhile: that end has set the state
        id_ = 0;
        endGatheringLocked();
    });
    return ok;
}

// Not on "ice_queue": an end (the log-off's) must not wait for a making under way there, which may
// be inside a name resolution; the making finds its claim gone and drops what it made.
bool TLICE::destroyInstance() {
    ice_transport_id id;
    {
        std::lock_guard l(mutex_);
        if (state_ == kStateNone) return false;
        id = std::exchange(id_, 0);
        state_ = kStateNone;
        endGatheringLocked();
    }
    // Only this TLICE's own transport: one the layer refused it is another's.
    ice_instance_end(id);
    dropRoute(id);
    return true;
}

bool TLICE::startSession() {
    bool ok = false;
    onQueue([&] {
        const Snapshot s = snapshot();
        if (s.state == kStateGathered) {
            ok = ice_session_open(1) == 0;
            moveTo(s, kStateSession);
        } else if (s.state == kStateNone) {
            log()->warn("can't start ice session before construct ice instance.");
        } else {
            log()->warn("ice session already exists, no need to start it.");
        }
    });
    return ok;
}

bool TLICE::stopSession() {
    bool ok = false;
    onQueue([&] {
        const Snapshot s = snapshot();
        if (s.state <= kStateGathered) return;
        ok = ice_session_close() == 0;
        moveTo(s, kStateGathered);
    });
    return ok;
}

TLSDPPtr TLICE::localSDP() {
    TLSDPPtr sdp;
    onQueue([&] {
        if (state() < kStateGathered) return;
        if (state() == kStateGathered) startSession();
        char rows[kRows][kIceRowSize] = {};
        const int count = ice_local_sdp_rows(rows, kRows);
        if (count < 0) return;
        std::vector<std::string> lines;
        for (int i = 0; i < count; ++i) lines.push_back(lower(rows[i]));
        TLErrorPtr error;
        sdp = TLSDP::initWithSDPArray(lines, &error);
        if (!sdp) log()->error("the local description cannot be read: {}", error->description());
    });
    return sdp;
}

bool TLICE::inputRemoteSDP(const TLSDPPtr& remote) {
    bool ok = false;
    onQueue([&] {
        if (state() < kStateGathered || !remote) return;
        if (state() == kStateGathered) startSession();
        const Snapshot s = snapshot();
        char rows[kRows][kIceRowSize] = {};
        const std::pair<const char*, const TLSDP::Field*> fixed[kFixedRemoteRows] = {
            {"v=%s", &remote->v},
            {"o=%s", &remote->o},
            {"s=%s", &remote->s},
            {"t=%s", &remote->t},
            {"a=ice-ufrag:%s", &remote->ufrag},
            {"a=ice-pwd:%s", &remote->pwd},
            {"m=%s", &remote->m},
            {"c=%s", &remote->c}};
        for (int i = 0; i < kFixedRemoteRows; ++i) {
            if (*fixed[i].second)
                std::snprintf(rows[i], kIceRowSize, fixed[i].first, (*fixed[i].second)->c_str());
        }
        int candidates = 0;
        if (remote->candidates) {
            for (const auto& c : *remote->candidates) {
                if (candidates >= kMaxRemoteCandidateRows) break;
                std::snprintf(rows[kFixedRemoteRows + candidates], kIceRowSize, "%s",
                              c->toString().c_str());
                ++candidates;
            }
        }
        ok = ice_remote_sdp_rows(rows, kFixedRemoteRows + candidates) == 0;
        moveTo(s, kStateRemote);
    });
    return ok;
}

bool TLICE::negotiate() {
    bool ok = false;
    onQueue([&] {
        const Snapshot s = snapshot();
        if (s.state <= kStateSession) return;
        ok = ice_negotiation_start() == 0;
        moveTo(s, kStateNegotiating);
    });
    return ok;
}

bool TLICE::negotiateRemoteSDP(const TLSDPPtr& remote) {
    bool ok = false;
    onQueue([&] {
        if (state() < kStateGathered) {
            log()->warn("ICE instance not initialized, initialize it first.");
            return;
        }
        if (state() == kStateGathered) startSession();
        if (!inputRemoteSDP(remote)) {
            log()->warn("input remote SDP failed.");
            return;
        }
        ok = negotiate();
    });
    return ok;
}

// On the engine's thread (or the making one): handed to "ice_queue" of the transport's TLICE.
void TLICE::resultCallback(ice_transport_id id, int operation, int status, const char*) {
    std::shared_ptr<TLICE> ice;
    {
        std::lock_guard l(gRouteMutex);
        if (route().id == id) ice = route().ice.lock();
    }
    if (!ice) return;
    std::weak_ptr<TLICE> weak = ice;
    ice->queue_.async([weak, id, operation, status] {
        if (auto self = weak.lock())
            self->onQueue([&] { self->handleResult(id, operation, status); });
    });
}

void TLICE::handleResult(ice_transport_id id, int operation, int status) {
    const bool ok = status == 0;
    const Snapshot s = snapshot();
    // A completion of a transport this TLICE has since ended (or replaced) is not its own.
    if (s.id != id) return;
    if (operation == kIceOperationInitialization) {
        if (s.state != kStateGathering) return;
        if (!ok) {
            // A transport without candidates cannot call: let a new one be made.
            log()->error("ICE gathering failed; the transport is dropped");
            ice_instance_end(id);
            dropRoute(id);
        }
        {
            std::lock_guard l(mutex_);
            if (id_ != id) return;  // ended meanwhile
            state_ = ok ? kStateGathered : kStateNone;
            if (!ok) id_ = 0;
            endGatheringLocked();
        }
        GatheringHandler handler;
        {
            std::lock_guard l(mutex_);
            handler = gatheringHandler_;
        }
        if (handler) handler(ok);
    } else if (operation == kIceOperationNegotiation) {
        if (s.state != kStateNegotiating) return;
        std::string pair;
        if (ok) {
            pair = ice_selected_pair_text();
            std::lock_guard l(mutex_);
            if (id_ != id) return;
            state_ = kStateCompleted;
            selectedPair_ = pair;
        } else {
            log()->error("ICE negotiation failed");
        }
        stopSession();
        NegotiationHandler handler;
        {
            std::lock_guard l(mutex_);
            handler = negotiationHandler_;
        }
        if (handler) handler(ok, pair);
    }
}
