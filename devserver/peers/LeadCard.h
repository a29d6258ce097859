#pragma once
// The requirement card the system account pushes to an agent: the requirement record as the
// text of a chat message, and the extension keys that mark it as a lead.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace devserver::peers {

using Json = nlohmann::ordered_json;

struct LeadCard {
    std::string requireId;
    // The record the lead screen reads from the message text (customer, kind, rooms, area,
    // price bounds).
    Json record;
    // The message's extension dictionary: {"requireId": id, "server": 1}.
    Json ext;
};

// The lead `requireId` from the seed (its requirement, with district and place names looked
// up), or the first seed lead addressed to `agent` when no id is given. Nothing when the seed
// has no such requirement; `why` (optional) then says what was missing.
std::optional<LeadCard> leadCardFromSeed(const Json& seed, const std::string& agent,
                                         const std::optional<std::string>& requireId,
                                         std::string* why = nullptr);

// The agent that looks after `customer` in the seed, or nothing.
std::optional<std::string> agentOfCustomer(const Json& seed, const std::string& customer);

}  // namespace devserver::peers
