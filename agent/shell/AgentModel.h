#pragma once
// The one plain record for what comes from the agent server or from lead messages: leads,
// requirements, customers and their nicknames, house-list rows and house details. Each screen
// fills the fields it needs; the others stay empty or 0.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct AgentModel {
    // Leads, requirements and customers.
    std::string userName;
    std::string nickName;
    std::string typeStr;
    int32_t type = 0;
    int32_t room = 0;
    std::string areaName;
    // Absent when the reply had none or null (an empty text is a present one).
    std::optional<std::string> placeName;
    std::string priceStart;
    std::string priceEnd;
    int64_t time = 0;
    std::string messageId;
    std::string requireId;
    std::string robCustomer;
    std::string areaCode;
    std::optional<std::string> placeCode;

    // House list rows.
    std::string houseId;
    std::string title;
    std::string address;
    std::string price;
    std::string district;
    std::string imageUrl;
    int32_t hall = 0;
    float buileArea = 0;
    int32_t forward = 0;

    // House details.
    std::string lpName;
    float salePrice = 0;
    float avgPrice = 0;
    float firstPay = 0;
    float monthPay = 0;
    std::string exclusiveStr;
    std::string normalStr;
    int64_t openDate = 0;
    int64_t liveDate = 0;
    int32_t rightLife = 0;
    std::string tagStr;
    std::string xiaoquName;
    int32_t planningNum = 0;
    float totalArea = 0;
    float buildArea = 0;
    std::string devCompany;
    int32_t greenRatio = 0;
    float plotRatio = 0;
    float managerFee = 0;
    int32_t carport = 0;
    std::string propCompany;
    std::string lat;
    std::string lng;
    std::string floorStr;
    int32_t totalFloor = 0;
    std::string payMentStr;
    // Start empty (not absent) so a detail reader can append at once.
    std::vector<std::string> imagesArr;
    std::vector<nlohmann::ordered_json> accessArr;

    std::string isFirst;
    std::string city;
};

using AgentModelPtr = std::shared_ptr<AgentModel>;
