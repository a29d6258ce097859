#pragma once
// A house card: six texts describing one listing, sent into a customer's chat as a text message
// whose text is the card's JSON and whose extension carries "isHouse".
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/shell/AgentModel.h"

class TLMessage;

struct HouseCard {
    HouseCard() = delete;

    // Listing kind codes, also the card's `houseType` texts.
    static constexpr int kNewBuild = 1;
    static constexpr int kSecondHand = 2;
    static constexpr int kRental = 3;
    static constexpr const char* kIsHouseKey = "isHouse";

    // Which screen builds the card: they write a rental's price differently.
    enum class Builder { MyHouses, Matching };

    // The card of `house` of kind `kind` (1, 2 or 3).
    static nlohmann::ordered_json cardWith(const AgentModel& house, int kind, Builder builder);

    // A card read back from a message: the text parsed as JSON when the extension has "isHouse",
    // accepted only when `houseId` is a listing id and `imageUrl` is empty or on the image server.
    static std::optional<nlohmann::ordered_json> fromMessage(const TLMessage& message);
    // The same checks on a card's text.
    static std::optional<nlohmann::ordered_json> fromText(const std::string& text);
    static bool isAcceptable(const nlohmann::ordered_json& card);

    // The detail screen a card opens: its `houseType` read as an integer, 1 and 2 as they are,
    // anything else rental.
    static int detailKind(const nlohmann::ordered_json& card);
    static std::string text(const nlohmann::ordered_json& card, const char* key);
};
