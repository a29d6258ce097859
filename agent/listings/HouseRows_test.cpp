#include "agent/listings/HouseRows.h"

#include <gtest/gtest.h>

#include "agent/listings/ListingViews.h"
#include "agent/listings/MatchViewController.h"
#include "agent/shell/PParser.h"
#include "agent/shell/testsupport/ScreensTestSupport.h"

namespace {

using Json = nlohmann::ordered_json;

class HouseRows : public ShellScreenTest {};

// The second-hand and rental row filled from list replies: the middle lines and where they stand.
TEST_F(HouseRows, MiddleLinesReadFromTheReply) {
    struct Case {
        const char* reply;
        const char* room;
        const char* area;
        const char* forward;
        const char* place;
        const char* address;
        const char* salePrice;
        const char* rentPrice;
    } cases[] = {
        {R"({"id":1,"title":"a","room":3,"hall":2,"buildArea":89.5,"forward":2,"salePrice":320,
             "ywComDic":{"areaName":"南山","placeName":"蛇口","addr":"工业八路12号"}})",
         "3房2厅", "89.50㎡", "朝南", "南山-蛇口", "工业八路12号", "320万", "320元/月"},
        // Area as text, a third decimal rounded up, orientation 10, price as text.
        {R"({"id":"2","title":"b","room":"1","hall":"0","buildArea":"45.126","forward":10,
             "salePrice":"2800","ywComDic":{"areaName":"福田","placeName":"香蜜湖","addr":"x"}})",
         "1房0厅", "45.13㎡", "东西向", "福田-香蜜湖", "x", "2800万", "2800元/月"},
        // No place name (null, missing or empty): the district alone, no trailing hyphen.
        {R"({"id":3,"room":2,"hall":1,"buildArea":120,"forward":0,"salePrice":500,
             "ywComDic":{"areaName":"南山","placeName":null,"addr":"南海大道"}})",
         "2房1厅", "120.00㎡", "", "南山", "南海大道", "500万", "500元/月"},
        {R"({"id":4,"room":2,"hall":1,"buildArea":60,"forward":11,"salePrice":1,
             "ywComDic":{"areaName":"宝安","addr":""}})",
         "2房1厅", "60.00㎡", "", "宝安", "", "1万", "1元/月"},
        {R"({"id":5,"room":0,"hall":0,"buildArea":1234.5,"forward":9,"salePrice":"0",
             "ywComDic":{"areaName":"罗湖","placeName":"","addr":"深南东路"}})",
         "0房0厅", "1234.50㎡", "南北通透", "罗湖", "深南东路", "0万", "0元/月"},
    };
    const double w = listing_views::screenWidth();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        auto m = readHouseRow(Json::parse(c.reply));
        auto row = std::make_shared<SecondTableViewCell>("SecondHouseCell");
        auto& cell = *row;
        cell.refreshCellWith(*m, 1);
        EXPECT_EQ(cell.roomLab->text(), c.room);
        EXPECT_EQ(cell.buildAreaLab->text(), c.area);
        EXPECT_EQ(cell.forwardLab->text(), c.forward);
        EXPECT_EQ(cell.areaLab->text(), c.place);
        EXPECT_EQ(cell.addressLab->text(), c.address);
        EXPECT_EQ(cell.priceLab->text(), c.salePrice);
        // The orientation starts 16 points after the area's end, the address 8 after the place's
        // (once the row is laid out, as the table does before it shows it).
        cell.layoutIfNeeded();
        const double a = PParser::stringWith(12, w, c.area).width();
        const double b = PParser::stringWith(12, w, c.place).width();
        EXPECT_EQ(cell.buildAreaLab->frame(), platform::ui::Rect(58, 35, a, 12));
        EXPECT_EQ(cell.forwardLab->frame(), platform::ui::Rect(a + 74, 35, 60, 12));
        EXPECT_EQ(cell.areaLab->frame(), platform::ui::Rect(10, 55, b, 12));
        EXPECT_EQ(cell.addressLab->frame(), platform::ui::Rect(b + 18, 55, w - 28 - b, 12));
        cell.refreshCellWith(*m, 2);
        EXPECT_EQ(cell.priceLab->text(), c.rentPrice);
    }
}

}  // namespace
