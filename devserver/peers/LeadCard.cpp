/*
 * Builds lead cards by joining lists of the JSON seed. The given id, or the first lead addressed
 * to the agent, picks a requirement; its area code then picks a district, and its place code a
 * place within that district only. Missing details turn into null or 0, so only a seed that is no
 * object, a missing lead or a missing requirement yields no card. The other lookup goes from a
 * customer to the agent linked to him. Both read the seed and keep nothing between calls.
 */
#include "devserver/peers/LeadCard.h"

#include <algorithm>

namespace devserver::peers {

namespace {

constexpr const char* kRequireIdKey = "requireId";
constexpr const char* kServerKey = "server";
// A requirement card is marked by "server" 1 in the extension dictionary.
constexpr int kRequirementCardMark = 1;

// Seed ids are texts; a number is taken by its decimal digits.
std::string idText(const Json& v) {
    // Lets 7 and "7" compare equal. Other types, null included, give an empty text.
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
    return {};
}

Json valueOrNull(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? Json(nullptr) : *it;
}

// A reference into `object`, so that pointers to its items stay valid.
const Json& arrayAt(const Json& object, const char* key) {
    // Static because a reference is returned: a local array would be gone before the caller
    // iterates over it.
    static const Json kEmpty = Json::array();
    if (!object.is_object()) return kEmpty;
    auto it = object.find(key);
    return it != object.end() && it->is_array() ? *it : kEmpty;
}

const Json* findById(const Json& list, const char* key, const std::string& id) {
    if (!list.is_array()) return nullptr;
    for (const auto& item : list) {
        // The key is checked first because at() throws on a missing one. The pointer returned
        // leads into `list` and lasts no longer than the seed.
        if (item.is_object() && item.contains(key) && idText(item.at(key)) == id) return &item;
    }
    return nullptr;
}

// Integers missing from the seed read as 0 on the receiving side; send them so.
Json orZero(Json v) {
    return v.is_null() ? Json(0) : v;
}

void setWhy(std::string* why, std::string text) {
    if (why) *why = std::move(text);
}

}  // namespace

std::optional<LeadCard> leadCardFromSeed(const Json& seed, const std::string& agent,
                                         const std::optional<std::string>& requireId,
                                         std::string* why) {
    if (!seed.is_object()) {
        setWhy(why, "the seed is not a JSON object");
        return std::nullopt;
    }
    // An empty id counts as none given and starts the search by agent.
    std::string id = requireId.value_or("");
    if (id.empty()) {
        for (const auto& lead : arrayAt(seed, "leads")) {
            const Json& to = arrayAt(lead, "to");
            // Compares with a JSON string, so a number in "to" matches no agent, unlike the ids,
            // which go through idText.
            if (std::find(to.begin(), to.end(), Json(agent)) != to.end()) {
                id = idText(valueOrNull(lead, kRequireIdKey));
                break;
            }
        }
        if (id.empty()) {
            setWhy(why, "the seed has no lead for " + agent);
            return std::nullopt;
        }
    }
    const Json* r = findById(arrayAt(seed, "requirements"), "id", id);
    if (!r) {
        setWhy(why, "the seed has no requirement " + id);
        return std::nullopt;
    }

    const Json* district =
        findById(arrayAt(seed, "districts"), "areaCode", idText(valueOrNull(*r, "areaCode")));
    Json placeName = nullptr;
    if (district) {
        if (const Json* place = findById(arrayAt(*district, "places"), "placeCode",
                                         idText(valueOrNull(*r, "placeCode")))) {
            placeName = valueOrNull(*place, "placeName");
        }
    }

    LeadCard card;
    card.requireId = id;
    // The ordered JSON type keeps this key order in the message text. Absent prices stay null,
    // while an absent type or room becomes 0.
    card.record = {{"username", valueOrNull(*r, "cuTlId")},
                   {"typeStr", valueOrNull(*r, "typeStr")},
                   {"type", orZero(valueOrNull(*r, "type"))},
                   {"room", orZero(valueOrNull(*r, "room"))},
                   {"areaName", district ? valueOrNull(*district, "areaName") : Json(nullptr)},
                   {"placeName", placeName},
                   {"priceStart", valueOrNull(*r, "priceStart")},
                   {"priceEnd", valueOrNull(*r, "priceEnd")}};
    card.ext = {{kRequireIdKey, id}, {kServerKey, kRequirementCardMark}};
    return card;
}

std::optional<std::string> agentOfCustomer(const Json& seed, const std::string& customer) {
    if (!seed.is_object()) return std::nullopt;
    for (const auto& link : arrayAt(seed, "agentCustomers")) {
        if (idText(valueOrNull(link, "cuTlId")) == customer) {
            std::string agent = idText(valueOrNull(link, "workerNo"));
            // A link without a worker number is passed over, and a later link of the same customer
            // can still answer.
            if (!agent.empty()) return agent;
        }
    }
    return std::nullopt;
}

}  // namespace devserver::peers
