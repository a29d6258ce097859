// What the server knows of a room and its people: the room information, the affiliation lists
// and the collection of all members, and the requests that change affiliations and roles.
#include <algorithm>
#include <cctype>

#include "im/Utility/IMCommon/XMPPManager/XMPPMUC.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoom.h"
#include "platform/xmpp/Stanza.h"

using platform::xmpp::Element;
using platform::xmpp::ElementPtr;
using platform::xmpp::Jid;
namespace stanza = platform::xmpp::stanza;
namespace ns = platform::xmpp::ns;

namespace {
// Part of the id of an affiliation list request. The handler reads the affiliation back from the
// text that follows it.
constexpr const char* kListMarker = "fetch_list_by_affiliation";
// Like the markers below, it is put into the id of a privileges request, so that
// handlePrivilegesResponse can choose which delegate methods to call.
constexpr const char* kKickMarker = "talvane_occupants_kick";
constexpr const char* kChangeAffiliationMarker = "talvane_occupants_change_affiliation";
constexpr const char* kBlockMarker = "talvane_occupants_block";
constexpr const char* kUnblockMarker = "talvane_occupants_unblock";
// Step name given to the delegate when the room information request itself fails. Later failures
// give the affiliation or "participant" instead.
constexpr const char* kInfoStep = "info";

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool containsIgnoringCase(const std::string& text, const std::string& part) {
    return lower(text).find(lower(part)) != std::string::npos;
}

// A null reply counts as a failure, so callers may use the reply freely once this returns true.
bool isResult(const ElementPtr& reply) {
    return reply && stanza::isResult(*reply);
}

bool isKnownAffiliation(const std::string& a) {
    return a == "owner" || a == "admin" || a == "member" || a == "none" || a == "outcast";
}
}  // namespace

// --- room information ---------------------------------------------------------------------------

void XMPPRoom::searchRoom() {
    // Does not touch isFetchingRoomInfo_, so a search can run beside a fetch. The two flags passed
    // to the handler mean a search, without members.
    onQueueAsync([self = self()] {
        auto iq = stanza::makeIq("get", self->roomJID_.bare(), platform::xmpp::Stream::generateUuid());
        iq->addChild("query", ns::kDiscoInfo);
        self->sendTracked(iq, [w = std::weak_ptr(self)](const ElementPtr& reply) {
            if (auto s = w.lock()) s->handleRoomInfoResponse(reply, true, false);
        });
    });
}

// Starts one fetch at a time. A call made while another is running returns without a request and
// without telling the delegate.
void XMPPRoom::fetchRoomInfoWithOccupants(bool includeOccupants) {
    {
        // The flag is tested and set under one lock, so two threads cannot both start a fetch. It
        // is cleared when the information alone was wanted, when the member collection completes,
        // or when a step fails.
        std::lock_guard l(mutex_);
        if (isFetchingRoomInfo_) return;
        isFetchingRoomInfo_ = true;
    }
    onQueueAsync([self = self(), includeOccupants] {
        std::string id = platform::xmpp::Stream::generateUuid() + "." + (includeOccupants ? "1" : "0");
        auto iq = stanza::makeIq("get", self->roomJID_.bare(), id);
        iq->addChild("query", ns::kDiscoInfo);
        self->sendTracked(iq, [w = std::weak_ptr(self), includeOccupants](const ElementPtr& reply) {
            if (auto s = w.lock()) s->handleRoomInfoResponse(reply, false, includeOccupants);
        });
    });
}

// Shared by search and fetch. Both refresh the subject, description and settings, but just a fetch
// takes over the user counts and may go on to collect members.
void XMPPRoom::handleRoomInfoResponse(const ElementPtr& reply, bool search, bool withMembers) {
    if (!isResult(reply)) {
        if (search) {
            tell([this, self = self(), reply](XMPPRoomDelegate& d) {
                d.xmppRoomDidNotSearchRoomInfo(*this, reply);
            });
        } else {
            endMemberCollection(reply, kInfoStep);
        }
        return;
    }
    auto info = XMPPMUC::generateRoughInfoFromIQ(reply);
    auto setting = TLGroupStyleSetting::withStyle(info->groupStyle());
    {
        std::lock_guard l(mutex_);
        // A subject or description missing from the reply clears the stored one rather than
        // keeping the old text.
        roomSubject_ = info->roomSubject.value_or("");
        roomDescription_ = info->roomDescription.value_or("");
        if (!search) {
            // Counts outside the expected range leave the stored values alone: a maximum of 0 is
            // ignored, while an occupant count of 0 is accepted and -1 is not.
            if (info->maxUsers >= 1) setting->setGroupMaxUsersCount(info->maxUsers);
            if (info->onlineOccupantsCount >= 0) roomOnlineOccupantsCount_ = info->onlineOccupantsCount;
            if (info->occupantsCount >= 0) roomOccupantsCount_ = info->occupantsCount;
        }
        roomSetting_ = setting;
    }
    if (search) {
        tell([this, self = self(), reply](XMPPRoomDelegate& d) { d.xmppRoomDidSearchRoomInfo(*this, reply); });
        return;
    }
    if (withMembers) {
        // isFetchingRoomInfo_ stays set from here until the collection completes or fails, so no
        // second fetch can mix its members into the set.
        fetchAllMembersList();
        return;
    }
    {
        std::lock_guard l(mutex_);
        fetchAllMembersSet_.clear();
        isFetchingRoomInfo_ = false;
    }
    tell([this, self = self(), reply](XMPPRoomDelegate& d) { d.xmppRoomDidUpdateRoomInfo(*this, reply, false); });
}

// Ends a fetch that failed at the named step. The partly filled set is dropped so that it cannot
// leak into the next collection, and allMembers_ keeps the result of the last complete one.
void XMPPRoom::endMemberCollection(const ElementPtr& reply, const std::string& step) {
    {
        std::lock_guard l(mutex_);
        fetchAllMembersSet_.clear();
        isFetchingRoomInfo_ = false;
    }
    tell([this, self = self(), reply, step](XMPPRoomDelegate& d) {
        d.xmppRoomDidNotUpdateRoomInfo(*this, reply, step);
    });
}

// --- affiliation lists --------------------------------------------------------------------------

void XMPPRoom::fetchListByAffiliationType(const std::string& affiliation, const std::string& tag) {
    onQueueAsync([self = self(), affiliation, tag] {
        // For affiliation "admin" and tag "only" the id ends in
        // "_fetch_list_by_affiliation_admin_only". Without a tag it ends in "_admin", and the
        // reply counts as a step of the member collection.
        std::string id = platform::xmpp::Stream::generateUuid() + "_" + kListMarker + "_" + affiliation;
        if (!tag.empty()) id += "_" + tag;
        auto iq = stanza::makeIq("get", self->roomJID_.bare(), id);
        iq->addChild("query", mucns::kAdmin)->addChild("item")->setAttribute("affiliation", affiliation);
        self->sendTracked(iq, [w = std::weak_ptr(self), id](const ElementPtr& reply) {
            if (auto s = w.lock()) s->handleAffiliationListResponse(reply, id);
        });
    });
}

// Handles two uses of the same request. An id with "_only" reports a single list to the delegate;
// other ids feed the member collection, where each reply starts the next request: owner, admin,
// member, then outcast, which completes it.
void XMPPRoom::handleAffiliationListResponse(const ElementPtr& reply, const std::string& id) {
    std::string affiliation;
    for (const char* a : {"admin", "member", "owner", "outcast"}) {
        if (containsIgnoringCase(id, std::string(kListMarker) + "_" + a)) {
            affiliation = a;
            break;
        }
    }
    std::vector<ElementPtr> items;
    if (isResult(reply)) {
        if (auto query = reply->child("query", mucns::kAdmin)) items = query->children("item");
    }
    if (containsIgnoringCase(id, "_only")) {
        if (!isResult(reply)) {
            tell([this, self = self(), reply, affiliation](XMPPRoomDelegate& d) {
                d.xmppRoomDidNotFetchOccupants(*this, reply, affiliation);
            });
            return;
        }
        std::vector<Jid> jids;
        for (const auto& item : items) {
            // Items without a readable JID are left out of the list; they do not make the whole
            // fetch fail.
            if (auto jid = Jid::parse(item->attributeOr("jid")); jid && item->hasAttribute("jid")) {
                jids.push_back(*jid);
            }
        }
        tell([this, self = self(), jids, affiliation](XMPPRoomDelegate& d) {
            d.xmppRoomDidFetchOccupants(*this, jids, affiliation);
        });
        return;
    }
    if (!isResult(reply)) {
        // One failed list ends the whole collection, with the affiliation telling the delegate how
        // far it got.
        endMemberCollection(reply, affiliation);
        return;
    }
    // Collected before the next list is requested. Since the first record of a user wins, someone
    // found among the owners is not replaced by a later list.
    collectItems(items);
    if (affiliation == "owner") {
        fetchAdminsList();
    } else if (affiliation == "admin") {
        fetchMembersList();
    } else if (affiliation == "member") {
        fetchBanList();
    } else if (affiliation == "outcast") {
        completeMemberCollection(reply);
    }
}

// Publishes the collected set as allMembers_, then empties it and allows the next fetch, all under
// one lock so that readers never see a half-finished state. The true passed to the delegate says
// that members were included.
void XMPPRoom::completeMemberCollection(const ElementPtr& reply) {
    {
        std::lock_guard l(mutex_);
        allMembers_.assign(fetchAllMembersSet_.begin(), fetchAllMembersSet_.end());
        fetchAllMembersSet_.clear();
        isFetchingRoomInfo_ = false;
    }
    tell([this, self = self(), reply](XMPPRoomDelegate& d) {
        d.xmppRoomDidUpdateRoomInfo(*this, reply, true);
    });
}

void XMPPRoom::collectItems(const std::vector<ElementPtr>& items) {
    std::lock_guard l(mutex_);
    for (const auto& item : items) {
        auto jid = Jid::parse(item->attributeOr("jid"));
        // An item whose JID cannot be parsed has nothing to identify the user by, so it is
        // skipped.
        if (!jid) continue;
        XMPPRoomOccupantTalvane o;
        o.jid = *jid;
        o.affiliation = item->attributeOr("affiliation");
        if (auto nick = item->attribute("nick")) o.groupNick = *nick;
        // A user already collected keeps the record it has.
        fetchAllMembersSet_.insert(std::move(o));
    }
}

// --- role lists ---------------------------------------------------------------------------------

void XMPPRoom::fetchListByRole(const std::string& role) {
    onQueueAsync([self = self(), role] {
        auto iq = stanza::makeIq("get", self->roomJID_.bare(), platform::xmpp::Stream::generateUuid());
        iq->addChild("query", mucns::kAdmin)->addChild("item")->setAttribute("role", role);
        const bool participants = role == "participant";
        self->sendTracked(iq, [w = std::weak_ptr(self), participants](const ElementPtr& reply) {
            auto s = w.lock();
            if (s && participants) s->handleParticipantsResponse(reply);
        });
    });
}

void XMPPRoom::fetchParticipantsList() {
    fetchListByRole("participant");
}

void XMPPRoom::fetchModeratorsList() {
    fetchListByRole("moderator");
}

// Participants come in a single list, so this handler both collects the items and completes the
// collection. A failure ends it with the step "participant".
void XMPPRoom::handleParticipantsResponse(const ElementPtr& reply) {
    if (!isResult(reply)) {
        endMemberCollection(reply, "participant");
        return;
    }
    std::vector<ElementPtr> items;
    if (auto query = reply->child("query", mucns::kAdmin)) items = query->children("item");
    collectItems(items);
    completeMemberCollection(reply);
}

// --- changes of affiliations and roles --------------------------------------------------------------

std::string XMPPRoom::editRoomPrivileges(const std::vector<ElementPtr>& items,
                                         const std::string& elementId) {
    // All items go into one iq, so a single reply, and a single delegate call, covers them
    // together. The id is returned to let the caller match that request.
    auto iq = stanza::makeIq("set", roomJID_.bare(), elementId);
    auto query = iq->addChild("query", mucns::kAdmin);
    for (const auto& item : items) query->addChild(item);
    onQueueAsync([self = self(), iq, elementId] {
        self->sendTracked(iq, [w = std::weak_ptr(self), elementId](const ElementPtr& reply) {
            if (auto s = w.lock()) s->handlePrivilegesResponse(reply, elementId);
        });
    });
    return elementId;
}

std::string XMPPRoom::editRoomPrivileges(const std::vector<ElementPtr>& items) {
    return editRoomPrivileges(items, platform::xmpp::Stream::generateUuid());
}

void XMPPRoom::changeAffiliation(const std::string& affiliation, const std::vector<Jid>& occupants) {
    // An unknown affiliation is dropped silently: no request is sent and no delegate method is
    // called.
    if (!isKnownAffiliation(affiliation)) return;
    std::vector<ElementPtr> items;
    for (const auto& j : occupants) items.push_back(itemWithAffiliation(affiliation, j));
    editRoomPrivileges(items, newId(kChangeAffiliationMarker));
}

void XMPPRoom::blockOccupants(const std::vector<Jid>& occupants) {
    std::vector<ElementPtr> items;
    // Blocking is the affiliation "outcast", which puts the user on the room's ban list.
    for (const auto& j : occupants) items.push_back(itemWithAffiliation("outcast", j));
    editRoomPrivileges(items, newId(kBlockMarker));
}

void XMPPRoom::unblockOccupants(const std::vector<Jid>& occupants) {
    std::vector<ElementPtr> items;
    // "none" lifts the ban but does not give back an affiliation the user had before it.
    for (const auto& j : occupants) items.push_back(itemWithAffiliation("none", j));
    editRoomPrivileges(items, newId(kUnblockMarker));
}

// Sends two items for each occupant, so two occupants make four items in one request. Affiliation
// "none" ends the membership, and role "none" removes the user from the room if present.
void XMPPRoom::kickOccupants(const std::vector<Jid>& occupants) {
    std::vector<ElementPtr> items;
    for (const auto& j : occupants) {
        items.push_back(itemWithAffiliation("none", j));
        items.push_back(itemWithRole(std::optional<std::string>("none"), j));
    }
    editRoomPrivileges(items, newId(kKickMarker));
}

void XMPPRoom::kickOccupantsWithUsername(const std::map<std::string, Jid>& byNickname) {
    auto setting = roomSetting();
    // Works only for rooms of the public free-join style. Without settings, for example before any
    // room information has arrived, nothing is sent either.
    if (!setting || setting->groupStyle() != TLGroupStylePublicFreeJoin) return;
    std::vector<ElementPtr> affiliations, roles;
    for (const auto& [nick, jid] : byNickname) {
        affiliations.push_back(itemWithAffiliation("none", jid));
        roles.push_back(itemWithRole("none", nick));
    }
    // Affiliations are changed by JID and roles by nickname, in two separate requests. Just the
    // first carries the kick marker, so its reply decides the kick result; the second has a plain
    // id and is reported as an edit of privileges.
    editRoomPrivileges(affiliations, newId(kKickMarker));
    editRoomPrivileges(roles);
}

void XMPPRoom::handlePrivilegesResponse(const ElementPtr& reply, const std::string& id) {
    bool ok = isResult(reply);
    // Captured by the lambdas below next to the raw this pointer, so the room stays alive until
    // the delegate has been called.
    auto self = this->self();
    if (id.find(kKickMarker) != std::string::npos) {
        tell([this, self, ok, reply](XMPPRoomDelegate& d) {
            ok ? d.xmppRoomDidKickOccupants(*this, reply) : d.xmppRoomDidNotKickOccupants(*this, reply);
        });
    } else if (id.find(kChangeAffiliationMarker) != std::string::npos) {
        tell([this, self, ok, reply](XMPPRoomDelegate& d) {
            ok ? d.xmppRoomDidChangeAffiliations(*this, reply)
               : d.xmppRoomDidNotChangeAffiliations(*this, reply);
        });
    } else if (id.find(kUnblockMarker) != std::string::npos) {
        tell([this, self, ok, reply](XMPPRoomDelegate& d) {
            ok ? d.xmppRoomDidUnblockOccupants(*this, reply)
               : d.xmppRoomDidNotUnblockOccupants(*this, reply);
        });
    } else if (id.find(kBlockMarker) != std::string::npos) {
        tell([this, self, ok, reply](XMPPRoomDelegate& d) {
            ok ? d.xmppRoomDidBlockOccupants(*this, reply) : d.xmppRoomDidNotBlockOccupants(*this, reply);
        });
    } else {
        tell([this, self, ok, reply](XMPPRoomDelegate& d) {
            ok ? d.xmppRoomDidEditPrivileges(*this, reply) : d.xmppRoomDidNotEditPrivileges(*this, reply);
        });
    }
}

// --- the room's plain lists and owner ------------------------------------------------------------

std::shared_ptr<XMPPRoomDelegate> XMPPRoom::groupInternal() const {
    // The room holds this delegate weakly, so the result is null once its owner has released it.
    std::lock_guard l(mutex_);
    return groupInternal_.lock();
}

namespace {
// Returns a copy made under the lock, so the caller can go through it while another thread
// replaces the field.
template <class T>
T copyUnder(std::mutex& mutex, const T& field) {
    std::lock_guard l(mutex);
    return field;
}
// The new value arrives by value and is moved into place, which keeps the time under the lock
// short.
template <class T>
void assignUnder(std::mutex& mutex, T& field, T value) {
    std::lock_guard l(mutex);
    field = std::move(value);
}
}  // namespace

// A snapshot that later changes do not reach. The list replies handled above go to allMembers_ or
// the delegate, not into this list.
std::vector<Jid> XMPPRoom::owners() const {
    return copyUnder(mutex_, owners_);
}
void XMPPRoom::setOwners(std::vector<Jid> v) {
    assignUnder(mutex_, owners_, std::move(v));
}
std::vector<Jid> XMPPRoom::admins() const {
    return copyUnder(mutex_, admins_);
}
void XMPPRoom::setAdmins(std::vector<Jid> v) {
    assignUnder(mutex_, admins_, std::move(v));
}
std::vector<Jid> XMPPRoom::members() const {
    return copyUnder(mutex_, members_);
}
void XMPPRoom::setMembers(std::vector<Jid> v) {
    assignUnder(mutex_, members_, std::move(v));
}
std::vector<Jid> XMPPRoom::bans() const {
    return copyUnder(mutex_, bans_);
}
void XMPPRoom::setBans(std::vector<Jid> v) {
    assignUnder(mutex_, bans_, std::move(v));
}
std::vector<Jid> XMPPRoom::participants() const {
    return copyUnder(mutex_, participants_);
}
// Replaces the whole list; nothing is merged with the earlier participants.
void XMPPRoom::setParticipants(std::vector<Jid> v) {
    assignUnder(mutex_, participants_, std::move(v));
}
