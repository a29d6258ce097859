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

std::mutex gCurrentMutex;
// The TLICE whose transport this thread is making: an engine whose gathering ends at once (host
// candidates alone) reports it from inside the making, with gCurrentMutex held by this thread.
thread_local TLICE* tMaking = nullptr;
std::weak_ptr<TLICE>& current() {
    static std::weak_ptr<TLICE> instance;
    return instance;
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
    queue_.sync(work);  // inline when already on the queue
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
    bool owned;
    {
        std::lock_guard l(mutex_);
        owned = owns_;
    }
    queue_.sync([owned] {
        if (owned) ice_instance_destroy();
    });
    std::lock_guard l(gCurrentMutex);
    if (current().expired()) current().reset();
}

int TLICE::state() const {
    std::lock_guard l(mutex_);
    return state_;
}

bool TLICE::owned() const {
    std::lock_guard l(mutex_);
    return owns_;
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
        {
            // Made and claimed in one step: the completions go to the TLICE whose transport it is
            // (one the layer refused, as another's exists, leaves that one its results), and none
            // is routed before the claim.
            std::lock_guard g(gCurrentMutex);
            tMaking = this;
            ok = ice_instance_create() == 0;
            tMaking = nullptr;
            if (ok) current() = weak_from_this();
        }
        std::lock_guard l(mutex_);
        state_ = kStateGathering;
        gathering_ = owns_ = ok;
    });
    return ok;
}

bool TLICE::destroyInstance() {
    bool ok = false;
    onQueue([&] {
        if (state() == kStateNone) return;
        // Only this TLICE's own transport: one the layer refused it is another's.
        ok = !owned() || ice_instance_destroy() == 0;
        std::lock_guard l(mutex_);
        state_ = kStateNone;
        owns_ = false;
        endGatheringLocked();
    });
    return ok;
}

bool TLICE::startSession() {
    bool ok = false;
    onQueue([&] {
        const int s = state();
        if (s == kStateGathered) {
            ok = ice_session_open(1) == 0;
            std::lock_guard l(mutex_);
            state_ = kStateSession;
        } else if (s == kStateNone) {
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
        if (state() <= kStateGathered) return;
        ok = ice_session_close() == 0;
        std::lock_guard l(mutex_);
        state_ = kStateGathered;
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
        std::lock_guard l(mutex_);
        state_ = kStateRemote;
    });
    return ok;
}

bool TLICE::negotiate() {
    bool ok = false;
    onQueue([&] {
        if (state() <= kStateSession) return;
        ok = ice_negotiation_start() == 0;
        std::lock_guard l(mutex_);
        state_ = kStateNegotiating;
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

// On the engine's thread: handed to "ice_queue".
void TLICE::resultCallback(int operation, int status, const char*) {
    std::shared_ptr<TLICE> ice;
    if (tMaking) {
        // Reported while the transport is made, on the thread making it and inside its claim.
        ice = tMaking->shared_from_this();
    } else {
        std::lock_guard l(gCurrentMutex);
        ice = current().lock();
    }
    if (!ice) return;
    std::weak_ptr<TLICE> weak = ice;
    ice->queue_.async([weak, operation, status] {
        if (auto self = weak.lock()) self->handleResult(operation, status);
    });
}

void TLICE::handleResult(int operation, int status) {
    const bool ok = status == 0;
    if (operation == kIceOperationInitialization) {
        if (state() != kStateGathering) return;
        if (!ok) {
            // A transport without candidates cannot call: let a new one be made.
            log()->error("ICE gathering failed; the transport is dropped");
            ice_instance_destroy();
        }
        {
            std::lock_guard l(mutex_);
            state_ = ok ? kStateGathered : kStateNone;
            owns_ = ok;
            endGatheringLocked();
        }
        GatheringHandler handler;
        {
            std::lock_guard l(mutex_);
            handler = gatheringHandler_;
        }
        if (handler) handler(ok);
    } else if (operation == kIceOperationNegotiation) {
        if (state() != kStateNegotiating) return;
        std::string pair;
        if (ok) {
            pair = ice_selected_pair_text();
            std::lock_guard l(mutex_);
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
