/*
 * Sends service-discovery and membership queries for group chat, and turns their replies and
 * incoming group messages into delegate calls. A request is queued on the module queue, registered
 * with responseTracker_ under a fresh id and sent; didReceiveIq hands the reply back to the
 * tracker, whose handler parses it and passes the result to tell(). The tracker exists between
 * activate and deactivate, and requests made outside that span send nothing. rooms_ is filled and
 * emptied by module registration events and is guarded by its own mutex, so it can be read from
 * other queues.
 */
#include "im/Utility/IMCommon/XMPPManager/XMPPMUC.h"

#include "im/Utility/IMCommon/XMPPManager/XMPPRoom.h"
#include "im/core/TLSDKInfoCenter.h"
#include "platform/xmpp/Stanza.h"

using platform::xmpp::Element;
using platform::xmpp::ElementPtr;
using platform::xmpp::Jid;
using platform::xmpp::Stream;
namespace stanza = platform::xmpp::stanza;
namespace ns = platform::xmpp::ns;

namespace {
// Accepts text only when the whole of it is a number: "12" gives 12, while "12a" stops after two
// of three characters and gives 0. Empty and out-of-range text throws inside stoll and gives 0
// too, so a caller cannot tell a failure from a real zero.
int64_t decimal(const std::string& text) {
    try {
        size_t used = 0;
        int64_t v = std::stoll(text, &used);
        return used == text.size() ? v : 0;
    } catch (...) {
        return 0;
    }
}
}  // namespace

std::shared_ptr<XMPPMUC> XMPPMUC::create(platform::dispatch::Queue queue, ConfigProvider config) {
    // The constructor is private, which rules out make_shared. The object has to be owned by a
    // shared_ptr from the start because self() relies on shared_from_this.
    return std::shared_ptr<XMPPMUC>(new XMPPMUC(std::move(queue), std::move(config)));
}

XMPPMUC::XMPPMUC(platform::dispatch::Queue queue, ConfigProvider config)
    : ModuleWithDelegates(std::move(queue)), config_(std::move(config)) {}

XMPPMUC::~XMPPMUC() = default;

TLSDKConfigInfoPtr XMPPMUC::config() const {
    // Asked again on each call, so a change of domain or app key takes effect with the next
    // request.
    return config_ ? config_() : TLSDKInfoCenter::sharedInstance().configInfo();
}

bool XMPPMUC::activate(const std::shared_ptr<Stream>& stream) {
    if (!Module::activate(stream)) return false;
    onQueueSync([&] {
        // Capabilities modules already on the stream are joined here; those registered later are
        // joined in didRegisterModule.
        for (auto& caps : stream->modulesOfType<platform::xmpp::Capabilities>()) {
            caps->addDelegate(self(), moduleQueue());
        }
        // Built on the module queue because it is used there without a lock.
        responseTracker_ = std::make_unique<platform::xmpp::IdTracker>(moduleQueue(), stream);
    });
    return true;
}

void XMPPMUC::deactivate() {
    // Taken before Module::deactivate at the end, while the module is still attached, so the
    // delegates can be removed from the stream's capabilities modules.
    auto s = stream();
    onQueueSync([&] {
        if (s) {
            for (auto& caps : s->modulesOfType<platform::xmpp::Capabilities>()) caps->removeDelegate(this);
        }
        if (responseTracker_) responseTracker_->removeAll();
        // From here on a null tracker is the sign of an inactive module: query, askAffiliationList
        // and didReceiveIq all test for it, including in blocks that were queued before this ran.
        responseTracker_.reset();
    });
    Module::deactivate();
}

bool XMPPMUC::isMUCRoomElement(const Element& stanza) const {
    auto from = stanza::from(stanza);
    if (!from) return false;
    std::lock_guard l(roomsMutex_);
    // Compares bare addresses, so a stanza from an occupant such as room@host/bob matches the
    // entry room@host.
    return rooms_.count(from->bare()) > 0;
}

std::set<std::string> XMPPMUC::rooms() const {
    std::lock_guard l(roomsMutex_);
    // Copying into a set folds the repeated entries of a room that was registered more than once.
    return {rooms_.begin(), rooms_.end()};
}

void XMPPMUC::didRegisterModule(Stream&, const std::shared_ptr<platform::xmpp::Module>& module) {
    if (auto room = std::dynamic_pointer_cast<XMPPRoom>(module)) {
        std::lock_guard l(roomsMutex_);
        // Inserted without looking for an earlier entry: a room that is re-registered while its
        // old entry awaits removal must count twice, so that the delayed removal leaves one.
        rooms_.insert(room->roomJID().bare());
    } else if (auto caps = std::dynamic_pointer_cast<platform::xmpp::Capabilities>(module)) {
        caps->addDelegate(self(), moduleQueue());
    }
}

void XMPPMUC::willUnregisterModule(Stream&, const std::shared_ptr<platform::xmpp::Module>& module) {
    auto room = std::dynamic_pointer_cast<XMPPRoom>(module);
    if (!room) return;
    // The room's late presences (its unavailable answers) still must not reach the roster.
    std::string jid = room->roomJID().bare();
    // The address is copied because the room object may be gone when the timer fires, and the weak
    // pointer keeps the timer from prolonging this module's life.
    moduleQueue().after(kRoomForgetDelay, [w = std::weak_ptr(self()), jid] {
        auto s = w.lock();
        if (!s) return;
        std::lock_guard l(s->roomsMutex_);
        // Erases one entry through the iterator; erasing by key would drop all of them. If a room
        // leaves and is registered again ten seconds later, it has two entries, the timer removes
        // one, and the room stays known.
        if (auto it = s->rooms_.find(jid); it != s->rooms_.end()) s->rooms_.erase(it);
    });
}

void XMPPMUC::collectingMyCapabilities(platform::xmpp::Capabilities&, Element& query) {
    query.addChild("feature")->setAttribute("var", mucns::kMuc);
}

// --- requests -------------------------------------------------------------------------------------

void XMPPMUC::query(const std::string& to, const char* xmlns, const std::string& node,
                    platform::xmpp::IdTracker::Handler handler,
                    platform::dispatch::Duration timeout) {
    // The strings are copied into the block, but xmlns is kept as a bare pointer, so it must point
    // to storage that outlives the call, such as a namespace constant.
    onQueueAsync([self = self(), to, xmlns, node, handler = std::move(handler),
                  timeout]() mutable {
        auto s = self->stream();
        // Without a stream or tracker the request ends here and its handler is dropped uncalled,
        // so the asker gets no answer of any kind.
        if (!s || !self->responseTracker_) return;
        auto iq = stanza::makeIq("get", to, Stream::generateUuid());
        auto q = iq->addChild("query", xmlns);
        if (!node.empty()) q->setAttribute("node", node);
        // Registering first means that even an immediate reply finds its id waiting.
        self->responseTracker_->add(iq, std::move(handler), timeout);
        s->send(iq);
    });
}

platform::xmpp::IdTracker::Handler XMPPMUC::replyTo(void (XMPPMUC::*handle)(const ElementPtr&)) {
    // The tracker belongs to this module and stores the handler, so a strong pointer here would
    // form a cycle that keeps both alive while a request waits.
    return [w = std::weak_ptr(self()), handle](const ElementPtr& reply) {
        if (auto s = w.lock()) ((*s).*handle)(reply);
    };
}

void XMPPMUC::fetchMyRoomsList(uint64_t request) {
    auto domain = config()->groupDomain().value_or("");
    // Uses its own lambda instead of replyTo because the request number has to travel with the
    // reply. The zero duration lifts the time limit that the other queries have.
    query(domain, ns::kDiscoItems, {},
          [w = std::weak_ptr(self()), request](const ElementPtr& reply) {
              if (auto s = w.lock()) s->handleFetchMyRoomsListResponse(request, reply);
          },
          platform::dispatch::Duration::zero());
}

void XMPPMUC::fetchAllPublicRoomList() {
    auto cfg = config();
    // The app key goes out as the query's node, which is what sets this request apart from
    // fetchMyRoomsList on the same domain.
    query(cfg->groupDomain().value_or(""), ns::kDiscoItems, cfg->appkey().value_or(""),
          replyTo(&XMPPMUC::handleFetchAllPublicRoomListResponse));
}

void XMPPMUC::discoverServices() {
    query(config()->chatDomain().value_or(""), ns::kDiscoItems, {},
          replyTo(&XMPPMUC::handleDiscoverServicesResponse));
}

void XMPPMUC::checkRoomExistency(const Jid& room) {
    query(room.bare(), ns::kDiscoInfo, {}, replyTo(&XMPPMUC::handleCheckRoomExistencyResponse));
}

// --- memberships ---------------------------------------------------------------------------------

struct XMPPMUC::MembershipBatch {
    // One batch is shared by the reply handlers of all rooms in a fetch. It is touched only on the
    // module queue, so it has no lock.
    uint64_t request = 0;
    Jid me;
    // Holds an entry for each room from the start, set to Unknown and overwritten as rooms settle.
    XMPPMUCDelegate::Memberships found;
    // Rooms not yet settled; the one that brings it to zero triggers the combined answer.
    size_t pending = 0;
};

namespace {
// The position in this array is the step number of askAffiliationList, so its order is the order
// of asking.
constexpr const char* kMembershipLists[] = {"owner", "admin", "member"};
}  // namespace

void XMPPMUC::fetchMemberships(const std::vector<Jid>& rooms, uint64_t request) {
    onQueueAsync([self = self(), rooms, request] {
        auto s = self->stream();
        auto batch = std::make_shared<MembershipBatch>();
        batch->request = request;
        // Keying by bare address merges duplicates: room@host and room@host/bob make one entry,
        // and pending, taken from the map's size, becomes 1 and not 2.
        for (const auto& room : rooms) batch->found[room.bare()] = XMPPRoomMembership::Unknown;
        batch->pending = batch->found.size();
        if (!s || !self->responseTracker_ || batch->pending == 0) {
            // Nobody to ask: every room stays unknown.
            batch->pending = 0;
            // An empty room list also comes through here and is answered with an empty map, so the
            // asker is not left waiting.
            self->tell([self, request, found = batch->found](XMPPMUCDelegate& d) {
                d.xmppMUCDidAnswerMemberships(*self, request, found);
            });
            return;
        }
        batch->me = s->myJid().bareJid();
        // The rooms are asked side by side; only the lists within one room go one after another.
        // Settling a room during this loop overwrites an existing key, which leaves the map's
        // iterators valid.
        for (const auto& [address, _] : batch->found) {
            if (auto room = Jid::parse(address)) self->askAffiliationList(batch, *room, 0);
        }
    });
}

void XMPPMUC::askAffiliationList(const std::shared_ptr<MembershipBatch>& batch, const Jid& room,
                                 size_t step) {
    auto s = stream();
    // The stream may go away between two steps of a room. Settling it as unknown still counts it
    // down, so the batch can finish.
    if (!s || !responseTracker_) {
        settleMembership(batch, room, XMPPRoomMembership::Unknown);
        return;
    }
    auto iq = stanza::makeIq("get", room.bare(), Stream::generateUuid());
    iq->addChild("query", mucns::kAdmin)
        ->addChild("item")
        ->setAttribute("affiliation", kMembershipLists[step]);
    responseTracker_->add(
        iq,
        [w = std::weak_ptr(self()), batch, room, step](const ElementPtr& reply) {
            // The handler owns a reference to the batch, which keeps it alive until the last
            // waiting request is done.
            auto self = w.lock();
            if (!self) return;
            if (!reply || !stanza::isResult(*reply)) {
                // A room that is gone has no members; one that keeps its lists to itself (a
                // member who is not its owner may be refused) or fails tells nothing.
                auto e = reply ? stanza::readError(*reply) : std::nullopt;
                // A named condition takes precedence, and the numeric code decides only when there
                // is none. Code 404 alone means gone, but 404 together with another condition
                // leaves the membership unknown.
                bool gone = e && (e->condition == "item-not-found" || e->condition == "gone" ||
                                  (e->condition.empty() && (e->code == 404 || e->code == 302)));
                self->settleMembership(
                    batch, room,
                    gone ? XMPPRoomMembership::NotAffiliated : XMPPRoomMembership::Unknown);
                return;
            }
            auto query = reply->child("query", mucns::kAdmin);
            // A result without the expected query counts as an empty list, so the search moves on
            // to the next one.
            for (const auto& item : query ? query->children("item") : std::vector<ElementPtr>{}) {
                auto jid = Jid::parse(item->attributeOr("jid"));
                if (jid && jid->equalsBare(batch->me)) {
                    self->settleMembership(batch, room, XMPPRoomMembership::Affiliated);
                    return;
                }
            }
            // With three lists, steps 0 and 1 lead to the next request. Only when step 2 also
            // fails to name the account is it said to be unaffiliated, because a failure at an
            // earlier step ends the room as unknown.
            if (step + 1 < std::size(kMembershipLists)) {
                self->askAffiliationList(batch, room, step + 1);
            } else {
                self->settleMembership(batch, room, XMPPRoomMembership::NotAffiliated);
            }
        },
        kMembershipRequestTimeout);
    s->send(iq);
}

void XMPPMUC::settleMembership(const std::shared_ptr<MembershipBatch>& batch, const Jid& room,
                               XMPPRoomMembership membership) {
    batch->found[room.bare()] = membership;
    // pending is unsigned, so decrementing it at zero would wrap to a huge count. Once the batch
    // has been answered, nothing more is told.
    if (batch->pending == 0) return;
    tell([self = self(), request = batch->request, room, membership](XMPPMUCDelegate& d) {
        d.xmppMUCDidSayMembership(*self, request, room, membership);
    });
    // With two rooms, the first to settle leaves 1 and returns here; the second reaches 0 and goes
    // on to the full answer, after its own room's word.
    if (--batch->pending > 0) return;
    // Takes a copy of the map, because listeners on other queues read it after this method has
    // returned.
    tell([self = self(), request = batch->request, found = batch->found](XMPPMUCDelegate& d) {
        d.xmppMUCDidAnswerMemberships(*self, request, found);
    });
}

// --- lists ---------------------------------------------------------------------------------------

void XMPPMUC::handleFetchMyRoomsListResponse(uint64_t request, const ElementPtr& reply) {
    handleRoomList(reply, request);
}

void XMPPMUC::handleFetchAllPublicRoomListResponse(const ElementPtr& reply) {
    handleRoomList(reply, std::nullopt);
}

void XMPPMUC::handleDiscoverServicesResponse(const ElementPtr& reply) {
    // A time-out or a reply without an items query ends silently; a query with no items is still
    // reported, as an empty list.
    auto q = reply ? reply->child("query", ns::kDiscoItems) : nullptr;
    if (!q) return;
    std::vector<Jid> services;
    for (const auto& item : q->children("item")) {
        if (auto j = Jid::parse(item->attributeOr("jid"))) services.push_back(*j);
    }
    auto s = self();
    tell([s, services](XMPPMUCDelegate& d) { d.xmppMUCDidFetchServices(*s, services); });
}

void XMPPMUC::handleCheckRoomExistencyResponse(const ElementPtr& reply) {
    // An error reply keeps its sender, so a listener can tell which room the failure is about.
    std::optional<Jid> from = reply ? stanza::from(*reply) : std::nullopt;
    auto s = self();
    if (reply && stanza::isResult(*reply)) {
        tell([s, from, reply](XMPPMUCDelegate& d) {
            d.xmppMUCDidCheckRoomExistency(*s, from, reply);
        });
    } else {
        tell([s, from, reply](XMPPMUCDelegate& d) {
            d.xmppMUCDidNotCheckRoomExistency(*s, from, reply);
        });
    }
}

std::string XMPPMUC::publicRoomSubject(const std::string& name) {
    // Searches from the end so that brackets within the name survive: "A (b) (12)" becomes "A
    // (b)".
    auto p = name.rfind('(');
    if (p == std::string::npos) return name;
    // "Name (12)" loses " (12)"; a name that starts with its only "(" has nothing before it.
    return p == 0 ? std::string() : name.substr(0, p - 1);
}

void XMPPMUC::handleRoomList(const ElementPtr& reply, std::optional<uint64_t> request) {
    const bool publicList = !request;
    auto q = reply ? reply->child("query", ns::kDiscoItems) : nullptr;
    // Listeners hear nothing when the reply is missing or has no items query, whereas an empty
    // query gives them an empty list.
    if (!q) return;
    XMPPMUCDelegate::RoomList rooms;
    for (const auto& item : q->children("item")) {
        auto info = std::make_shared<XMPPRoomRoughInfo>();
        // An entry whose address cannot be parsed stays in the list without a roomJid.
        info->roomJid = Jid::parse(item->attributeOr("jid"));
        std::string name = item->attributeOr("name");
        info->roomSubject = publicList ? publicRoomSubject(name) : name;
        rooms.push_back(std::move(info));
    }
    auto s = self();
    if (publicList) {
        tell([s, rooms](XMPPMUCDelegate& d) { d.xmppMUCDidFetchAllPublicRoomList(*s, rooms); });
    } else {
        tell([s, rooms, request = *request](XMPPMUCDelegate& d) {
            d.xmppMUCDidAnswerMyRoomsList(*s, request, rooms);
        });
    }
}

std::shared_ptr<XMPPRoomRoughInfo> XMPPMUC::generateRoughInfoFromIQ(const ElementPtr& iq) {
    // Only a missing IQ gives null. One without an info query still yields a summary, with just
    // the sender's address filled in.
    if (!iq) return nullptr;
    auto info = std::make_shared<XMPPRoomRoughInfo>();
    auto q = iq->child("query", ns::kDiscoInfo);
    if (q) {
        if (auto identity = q->child("identity")) {
            if (auto name = identity->attributeOr("name"); !name.empty()) info->roomSubject = name;
        }
        if (auto form = q->child("x", ns::kDataForms)) {
            for (const auto& field : form->children("field")) {
                std::string var = field->attributeOr("var");
                std::string value = field->childText("value");
                // Skipping empty values leaves the field unset, which differs from being set to
                // nothing.
                if (value.empty()) continue;
                if (var == "muc#roominfo_description") {
                    info->roomDescription = value;
                    if (value == "true") info->isAllowPrivateMessage = true;
                } else if (var == "muc#roominfo_maxusers") {
                    // decimal gives 0 for unreadable text, so requiring at least 1 leaves maxUsers
                    // untouched for that as well as for a zero or negative limit.
                    if (int64_t v = decimal(value); v >= 1) info->maxUsers = v;
                } else if (var == "muc#roominfo_affiliations") {
                    if (int64_t v = decimal(value); v >= 0) info->occupantsCount = v;
                } else if (var == "muc#roominfo_occupants") {
                    if (int64_t v = decimal(value); v >= 0) info->onlineOccupantsCount = v;
                }
            }
        }
    }
    info->roomJid = stanza::from(*iq);
    if (q) {
        // Features are only ever switched on here; one that the room does not list keeps the
        // summary's default.
        for (const auto& feature : q->children("feature")) {
            std::string var = feature->attributeOr("var");
            if (var == "muc_membersonly") {
                info->isMembersOnly = true;
            } else if (var == "muc_public") {
                info->isPublic = true;
            } else if (var == "muc_allowinvites") {
                info->isAllowInvite = true;
            }
        }
    }
    return info;
}

// --- incoming stanzas -----------------------------------------------------------------------------

bool XMPPMUC::didReceiveIq(Stream&, const ElementPtr& iq) {
    if (!iq || !responseTracker_) return false;
    auto type = stanza::type(*iq);
    // Requests of type get or set are left unclaimed, since they cannot answer anything sent from
    // here.
    if (type != "result" && type != "error") return false;
    return responseTracker_->invoke(iq);
}

void XMPPMUC::didReceiveMessage(Stream&, const ElementPtr& message) {
    if (!message) return;
    auto x = message->child("x", mucns::kUser);
    auto from = stanza::from(*message);
    auto s = self();
    // The checks run in a fixed order and the first match wins, so a message raises at most one
    // event. A decline is tested first and always ends the method, even when its type is
    // unfamiliar and no event follows.
    if (x && x->hasChild("decline")) {
        std::string type = x->child("decline")->attributeOr("type");
        if (type == "apply") {
            tell([s, message](XMPPMUCDelegate& d) { d.xmppMUCDidReceiveRejectApplyJoinGroup(*s, message); });
        } else if (type == "beKick") {
            tell([s, message](XMPPMUCDelegate& d) { d.xmppMUCDidReceiveBeKickFromGroup(*s, message); });
        } else if (type.empty()) {
            tell([s, from, message](XMPPMUCDelegate& d) {
                d.xmppMUCDidReceiveInvitationDecline(*s, from, message);
            });
        }
        return;
    }
    // Either form of invitation is enough, and it outranks an apply or accept element in the same
    // message.
    if ((x && x->hasChild("invite")) || message->hasChild("x", mucns::kConference)) {
        tell([s, from, message](XMPPMUCDelegate& d) { d.xmppMUCDidReceiveInvitation(*s, from, message); });
        return;
    }
    if (!x) return;
    if (x->hasChild("apply")) {
        tell([s, message](XMPPMUCDelegate& d) { d.xmppMUCDidReceiveApplyJoinGroup(*s, message); });
    } else if (x->hasChild("accept")) {
        tell([s, message](XMPPMUCDelegate& d) { d.xmppMUCDidReceiveAcceptApplyJoinGroup(*s, message); });
    }
}
