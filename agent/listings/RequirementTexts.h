#pragma once
// A customer's requirement, from a lead message of the system account or from the agent
// server's requirement list, read into AgentModel, and the texts every lead and requirement
// screen derives from it.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/shell/AgentModel.h"
#include "platform/ui/Color.h"

class TLMessage;

struct RequirementTexts {
    RequirementTexts() = delete;

    static constexpr const char* kRequireIdKey = "requireId";

    // The requirement record's own keys (customer, kind, rooms, area, price bounds).
    static void readRecord(const nlohmann::ordered_json& record, AgentModel& model);
    // An item of the requirement list: the record plus its codes, time and id.
    static AgentModelPtr readListItem(const nlohmann::ordered_json& item);
    // A lead message: the last body's text (bracket emoticons turned into emoji first) as the
    // record, and the message's time, id and extension `requireId`. Text that is no JSON object
    // gives no record; the message's own fields are read all the same.
    static AgentModelPtr readLeadMessage(const TLMessage& message);

    // 万 for types 1 and 3, 元/月 for every other.
    static std::string unit(int type);
    static std::string priceText(const AgentModel& model);
    static std::string titleText(const AgentModel& model);
    static std::string areaText(const AgentModel& model);
    static std::string publishTimeText(const AgentModel& model);
    static std::string customerName(const AgentModel& model);
    // The type label's background; nothing for types outside 1 to 4 (the label keeps its own).
    static std::optional<platform::ui::Color> typeColor(int type);
};
