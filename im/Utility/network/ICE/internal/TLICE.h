#pragma once
// The call transport's ICE, as one object: every operation but destroyInstance runs synchronously
// on its serial queue "ice_queue" (inline when already there) over the process-wide ICE layer, and
// a state number says how far it got:
//
//   0 no transport, 1 gathering, 2 gathered (no session), 3 session open, 4 remote description
//   given, 5 negotiating, 6 negotiation completed (then back to 2 at once).
//
// The layer holds one transport per process, so one TLICE drives it at a time: one whose transport
// the layer refused (another's exists) stays in state 1 without one, and neither takes the other's
// completions nor destroys its transport (once that one is gone, destroyInstance and createInstance
// make its own). The making holds no lock while the engine makes the transport (it may resolve a
// host name): destroyInstance, from any thread, ends it at once without waiting for "ice_queue",
// and the making then drops what it made. Completions of the engine go by the transport's id to
// its TLICE, on "ice_queue", and an ended transport's reach nobody; a failed
// gathering drops the transport (state 0) and a failed negotiation closes the session (state 2),
// and both are told to the handlers. Work that needs the local description can wait for the
// gathering under way (runAfterGathering).
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "im/Utility/network/ICE/internal/TLSDP.h"
#include "im/Utility/network/ICE/internal/ice_layer.h"
#include "platform/dispatch/Queue.h"

class TLICE : public std::enable_shared_from_this<TLICE> {
  public:
    static constexpr int kRows = 20;
    static constexpr int kFixedRemoteRows = 8;
    static constexpr int kMaxRemoteCandidateRows = 12;

    using NegotiationHandler = std::function<void(bool ok, const std::string& selectedPair)>;
    using GatheringHandler = std::function<void(bool ok)>;

    // Configured from the messaging settings: the STUN and TURN server ("TALVANE_STUN_ADDRESS",
    // "TALVANE_STUN_PORT", "TALVANE_STUN_TRANSPORT": 0 TURN over TCP, else UDP) and the TURN
    // credentials ("TALVANE_TURN_USERNAME", "TALVANE_TURN_PASSWORD"); unset ones keep the layer's
    // defaults. Creates the transport, which starts gathering.
    static std::shared_ptr<TLICE> create();
    // With the given options (the result callback is TLICE's own).
    static std::shared_ptr<TLICE> create(ice_options options);
    ~TLICE();
    TLICE(const TLICE&) = delete;
    TLICE& operator=(const TLICE&) = delete;

    bool createInstance();
    // Any thread; never waits for a making under way. False when there was nothing to end.
    bool destroyInstance();
    bool startSession();
    bool stopSession();
    // The local description (lower case), or null before gathering has ended.
    TLSDPPtr localSDP();
    bool inputRemoteSDP(const TLSDPPtr& remote);
    bool negotiate();
    bool negotiateRemoteSDP(const TLSDPPtr& remote);

    int state() const;
    // The pair of the last completed negotiation ("" when none).
    std::string selectedPair() const;
    // Told on "ice_queue".
    void setNegotiationHandler(NegotiationHandler handler);
    void setGatheringHandler(GatheringHandler handler);
    // While a gathering is under way: `work` goes to `queue` when it ends (well or not, or the
    // transport is destroyed), after the work that waited before it, and the answer is true. With
    // none under way (gathered, failed, never made, or a transport the layer refused) the answer is
    // false and `work` is dropped: the caller runs it itself. Checked and registered in one step,
    // so no end of gathering falls between. Work still waiting when the TLICE goes is dropped.
    bool runAfterGathering(const platform::dispatch::Queue& queue, std::function<void()> work);
    const platform::dispatch::Queue& iceQueue() const { return queue_; }

    // The messaging settings as options; options() points into the object.
    struct Settings {
        std::string stunHost, turnUser, turnPassword;
        int stunPort = -1;
        unsigned char turnTcp = 255;
        ice_options options() const;
    };
    // From the given configuration, or the info center's when none is given.
    static Settings settingsFromConfiguration(
        std::shared_ptr<class TLSDKConfigInfo> config = nullptr);

  private:
    TLICE();
    void init(ice_options options);
    void onQueue(const std::function<void()>& work) const;
    // The state with the transport it is about; a step on "ice_queue" moves the state only if
    // that transport is still this TLICE's (an end from another thread may have come between).
    struct Snapshot {
        int state;
        ice_transport_id id;
    };
    Snapshot snapshot() const;
    bool moveTo(const Snapshot& from, int state);
    void handleResult(ice_transport_id id, int operation, int status);
    static void resultCallback(ice_transport_id id, int operation, int status, const char* detail);
    // With mutex_ held: the gathering is over; what waited for it goes to its queues, in order.
    void endGatheringLocked();

    platform::dispatch::Queue queue_;
    // Moved on "ice_queue", and to state 0 by destroyInstance from any thread.
    mutable std::mutex mutex_;
    int state_ = 0;
    std::string selectedPair_;
    NegotiationHandler negotiationHandler_;
    GatheringHandler gatheringHandler_;
    // The layer's transport (or the claim of its making) that is this TLICE's, 0 when none (state
    // 1 alone also holds after a creation the layer refused), and whether it is still gathering.
    ice_transport_id id_ = 0;
    bool gathering_ = false;
    std::vector<std::pair<platform::dispatch::Queue, std::function<void()>>> afterGathering_;
};
