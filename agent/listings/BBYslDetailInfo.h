#pragma once
// A plain record of a new-build project's details; nothing creates or reads it (the new-build
// detail screen keeps its reply in AgentModel).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct BBYslDetailInfo {
    using List = std::vector<nlohmann::ordered_json>;
    // Five lists start empty; exclusiveArr has no list until set.
    List imagesArr, productsArr, tagArr, favArr, accessArr;
    std::optional<List> exclusiveArr;
    std::optional<std::string> address, city, district, cityName_district, avgPrice, openDate,
        liveDate, devCompany, propCompany, plotRatio, greenRatio, rightLife, managerFee, name,
        detailID, frontURL, tagStr, favouableStr, exclusiveStr, room, hall, toilet, kitchen, place,
        buildArea, forward, floorStr, totalFloor, fitment, proType, createTime, projectId,
        projectName, customerSource, customerSourceType, intention, hdStatus, lpName, totalPrice,
        area, houseType, second_forward, decorate, floorDetai, propertyType, lpAddres, xiaoquNmae,
        assess, year, imgViewHead;
};
