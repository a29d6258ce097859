/*
 * Fills and draws the detail page of a new building project. readDetail copies the reply's fields
 * into model_, and layoutUI then builds the page from that model, section by section from top to
 * bottom. Each section stores its height in a member, and the sections below it are placed by
 * adding up those heights, so the building order is fixed. SecondView and ForthView create their
 * captions and empty value labels in their constructors; the controller fills in the values
 * afterwards.
 */
#include "agent/listings/NewHouseDetailViewController.h"

#include <cstdio>
#include <cstdlib>

#include "agent/listings/ListingViews.h"
#include "agent/shell/DateCategory.h"
#include "agent/shell/PParser.h"

using Json = nlohmann::ordered_json;
using namespace platform::ui;
using namespace listing_views;

namespace {

constexpr const char* kPath = "/agent/v2/queryYslDetail";

// fmt must hold exactly one int conversion. snprintf ends the text within the 64 bytes, so longer
// output would be cut at 63 characters.
std::string formatInt(const char* fmt, int value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, value);
    return buf;
}

// The division is done on integers before the cast, so parts of a second are dropped: 1999
// milliseconds become 1 second.
std::string dateText(int64_t milliseconds) {
    return PTimeConverter::timeDateFormatter(
        platform::dispatch::wallTimeFromSeconds(static_cast<double>(milliseconds / 1000)), 3);
}

// A captioned value row of the interface's layout: caption left, value right of it.
std::shared_ptr<Label> captioned(View& parent, double x, double y, double w, const char* caption) {
    // The caption takes the first 64 of the width and the value gets the rest, so a row 150 wide
    // leaves 86 for the value. Only the value label is returned; the caption stays with its parent
    // and is not changed again.
    label(parent, Rect(x, y, 64, 14), 12, kGreyText)->setText(caption);
    return label(parent, Rect(x + 64, y, w - 64, 14), 12, kBodyText);
}

}  // namespace

// The labels are placed once, from the width given here; the height plays no part and may be 0. At
// a width of 320 each column is 150 wide and the second one starts at 160.
SecondView::SecondView(const Rect& frame) : View(frame) {
    const double w = frame.width();
    lab_1 = captioned(*this, 10, 12, (w - 20) / 2, "开盘时间");
    lab_2 = captioned(*this, 10 + (w - 20) / 2, 12, (w - 20) / 2, "入住时间");
    // lab_3 is never filled: it stands without a caption, so no empty fact shows.
    lab_4 = captioned(*this, 10, 36, (w - 20) / 2, "产权年限");
    lab_3 = label(*this, Rect(10 + (w - 20) / 2, 36, (w - 20) / 2, 14), 12, kBodyText);
    // The address gets the full width, as it can be much longer than the facts above it.
    lab_5 = captioned(*this, 10, 60, w - 20, "楼盘地址");
}

// captions and values are matched by index, so a fact added or moved in one array has to be
// changed in the other as well, and the loop bounds 5 and 11 must follow.
ForthView::ForthView(const Rect& frame) : View(frame) {
    const double w = frame.width();
    label(*this, Rect(10, 10, w - 20, 14), 14, kBodyText, kBoldFont)->setText("楼盘信息");
    const char* captions[] = {"楼盘名称", "小区别名", "规划户数", "占地面积", "建筑面积", "开发商",
                              "绿化率",   "容积率",   "物业费",   "车位数",   "物业公司"};
    // Pointers to the members let the loops below assign lab1 to lab11 by index.
    std::shared_ptr<Label>* values[] = {&lab1, &lab2, &lab3, &lab4,  &lab5, &lab6,
                                        &lab7, &lab8, &lab9, &lab10, &lab11};
    // Five rows above the middle rule, then six in two columns below it.
    for (int i = 0; i < 5; ++i) *values[i] = captioned(*this, 10, 44 + i * 26, w - 20, captions[i]);
    // k counts from the first fact below the rule: its remainder picks the column and its half the
    // row. For i = 8, k is 3, which gives the right column and the second row at y 212. The last
    // fact, k = 5, stands at y 238.
    for (int i = 5; i < 11; ++i) {
        const int k = i - 5;
        const double x = k % 2 ? 10 + (w - 20) / 2 : 10;
        *values[i] = captioned(*this, x, 186 + (k / 2) * 26, (w - 20) / 2, captions[i]);
    }
}

std::string NewHouseDetailViewController::detailPath() const {
    return kPath;
}

// The reply's names differ from the model's: alias goes into xiaoquName, name into lpName, and
// avgPrice into salePrice, which is later shown with 元/㎡. The dates stay in milliseconds until
// dateText formats them.
void NewHouseDetailViewController::readDetail(const Json& data) {
    model_.xiaoquName = PParser::textValue(member(data, "alias"));
    model_.lpName = PParser::textValue(member(data, "name"));
    model_.salePrice = floatValue(member(data, "avgPrice"));
    model_.firstPay = floatValue(member(data, "firstPay"));
    model_.monthPay = floatValue(member(data, "monthPay"));
    model_.normalStr = PParser::textValue(member(data, "normalPreferential"));
    model_.exclusiveStr = PParser::textValue(member(data, "exclusivePreferential"));
    model_.openDate = PParser::integerValue(member(data, "openDate"));
    model_.liveDate = PParser::integerValue(member(data, "liveDate"));
    model_.rightLife = static_cast<int32_t>(PParser::integerValue(member(data, "rightLife")));
    model_.address = PParser::textValue(member(data, "addr"));
    model_.planningNum = static_cast<int32_t>(PParser::integerValue(member(data, "planningNum")));
    model_.totalArea = floatValue(member(data, "totalArea"));
    model_.buildArea = floatValue(member(data, "buildArea"));
    model_.devCompany = PParser::textValue(member(data, "devCompany"));
    model_.greenRatio = static_cast<int32_t>(PParser::integerValue(member(data, "greenRatio")));
    model_.plotRatio = floatValue(member(data, "plotRatio"));
    model_.managerFee = floatValue(member(data, "managerFee"));
    model_.carport = static_cast<int32_t>(PParser::integerValue(member(data, "carport")));
    model_.propCompany = PParser::textValue(member(data, "propCompany"));
    model_.lat = PParser::textValue(member(data, "lat"));
    model_.lng = PParser::textValue(member(data, "lng"));
}

// The heights are read right after the calls that set them, so no section can be moved up without
// changing the sums. With the first section F high, the second starts at top + F + 10, the fourth
// at top + F + 106 and the fifth at top + F + 384, since 86 and 268 are the fixed heights between
// and each gap is 10.
void NewHouseDetailViewController::layoutUI() {
    setNavBarWith(model_.lpName);
    const double top = setImageView(model_.lpName);
    setFirstView(top);
    setSecondView(top + firstHeight_ + 10);
    setForthView(top + firstHeight_ + secondHeight_ + 20);
    fivthHeight_ = setFivthView(top + firstHeight_ + secondHeight_ + forthHeight_ + 30);
    finishLayout(top + firstHeight_ + secondHeight_ + forthHeight_ + fivthHeight_ + 40 + 64);
}

void NewHouseDetailViewController::setFirstView(double top) {
    const double w = screenWidth();
    auto s = section(top, false);
    // c is the height of the project name wrapped to the screen's width, and everything below
    // moves with it. For c = 16 the price line stands near y 40 and the first offer at u = 62.
    const double c = DetailHeights::titleHeight(model_.lpName, w);
    const double u = c + 46;
    auto name = label(*s, Rect(10, 10, w - 20, c), 16, kBodyText);
    // Zero lifts the limit on lines, so a long name can fill the height measured for it.
    name->setNumberOfLines(0);
    name->setText(model_.lpName);
    label(*s, Rect(10, c + 24, 24, 12), 12, kRed)->setText("总价");
    const std::string price = format("%.0f", model_.salePrice);
    // The texts on the price line are measured so that each can start where the one before ends.
    // With widths p = 50, q = 30 and d = 60, the down payment starts at 130 and the monthly
    // payment at 206, each after a gap of 16.
    const double p = PParser::stringWith(18, w, price).width();
    const double q = PParser::stringWith(12, w, "元/㎡").width();
    label(*s, Rect(34, c + 20, p, 18), 18, kRed)->setText(price);
    label(*s, Rect(34 + p, c + 24, q, 12), 12, kRed)->setText("元/㎡");
    const std::string down = "首付" + format("%.0f", model_.firstPay) + "万";
    const std::string month = "月供" + format("%.0f", model_.monthPay) + "元";
    const double d = PParser::stringWith(12, w, down).width();
    const double e = PParser::stringWith(12, w, month).width();
    label(*s, Rect(34 + p + q + 16, c + 24, d, 12), 12, kDetailText)->setText(down);
    label(*s, Rect(34 + p + q + d + 32, c + 24, e, 12), 12, kDetailText)->setText(month);

    // The first offer has a fixed text; the other two come from the reply.
    struct Offer {
        const char* tag;
        Color color;
        std::string text;
    } offers[] = {{"免费看房", Color::rgb(82, 204, 82), "暂无"},
                  {"独家优惠", kRed, model_.exclusiveStr},
                  {"团购优惠", Color::rgb(255, 119, 51), model_.normalStr}};
    // The offers are 36 apart. A rule follows 26 below the top of the first two only, because the
    // section's closing rule is drawn after the loop: for u = 62 the offers start at 62, 98 and
    // 134, and the closing rule is at 159.5.
    for (int i = 0; i < 3; ++i) {
        const double y = u + 36 * i;
        auto tag = std::make_shared<JILabel>(Rect(10, y, 48, 16));
        tag->setFont(Font::named(kFont, 11));
        tag->setTextColor(Color::white());
        tag->setBackgroundColor(offers[i].color);
        tag->setEdgeInsets({2, 2, 2, 2});
        tag->setText(offers[i].tag);
        s->addSubview(tag);
        auto text = std::make_shared<JILabel>(Rect(62, y, w - 72, 16));
        text->setFont(Font::named(kFont, 11));
        text->setTextColor(kBodyText);
        text->setEdgeInsets({2, 2, 2, 2});
        text->setText(offers[i].text);
        s->addSubview(text);
        // Only the value labels are kept, in the order of the offers; the coloured tags do not
        // change.
        offers_.push_back(text);
        if (i < 2) rule(*s, Rect(10, y + 26, w - 20, 0.5), kLightRule);
    }
    rule(*s, Rect(0, u + 97.5, w, 0.5), kLightRule);
    firstHeight_ = DetailHeights::newBuildFirst(c);
    fitHeight(*s, firstHeight_);
}

// The view starts with height 0 and gets its 86 at the end. The closing rule at 85.5 is 0.5 high
// and so ends exactly at that height; the two numbers have to change together.
void NewHouseDetailViewController::setSecondView(double top) {
    const double w = screenWidth();
    secondView_ = std::make_shared<SecondView>(Rect(0, top, w, 0));
    secondView_->setBackgroundColor(Color::white());
    page_->addSubview(secondView_);
    secondView_->lab_1->setText(dateText(model_.openDate));
    secondView_->lab_2->setText(dateText(model_.liveDate));
    secondView_->lab_4->setText(formatInt("%d", model_.rightLife) + "年");
    secondView_->lab_5->setText(model_.address);
    rule(*secondView_, Rect(0, 0, w, 0.5), kLightRule);
    rule(*secondView_, Rect(0, 85.5, w, 0.5), kLightRule);
    secondHeight_ = 86;
    fitHeight(*secondView_, secondHeight_);
}

void NewHouseDetailViewController::setThirdView() {
    page_->addSubview(std::make_shared<View>(Rect(0, 0, screenWidth(), 0)));
}

// Fills the labels that ForthView made and draws the rules around them, working like setSecondView
// with a fixed height.
void NewHouseDetailViewController::setForthView(double top) {
    const double w = screenWidth();
    forthView_ = std::make_shared<ForthView>(Rect(0, top, w, 0));
    forthView_->setBackgroundColor(Color::white());
    page_->addSubview(forthView_);
    // These positions follow ForthView's rows: 33.5 lies below the heading, 176.5 between the
    // fifth row, which ends at 162, and the columns that start at 186, and 267.5 closes the
    // section.
    for (double y : {0.0, 33.5, 176.5, 267.5}) rule(*forthView_, Rect(0, y, w, 0.5), kLightRule);
    auto& f = *forthView_;
    f.lab1->setText(model_.lpName);
    f.lab2->setText(model_.xiaoquName);
    f.lab3->setText(formatInt("%d", model_.planningNum) + "户");
    // The decimals differ by fact: areas get two, the plot ratio three and the fee one, so a ratio
    // of 2.5 reads 2.500.
    f.lab4->setText(format("%.2f", model_.totalArea) + "㎡");
    f.lab5->setText(format("%.2f", model_.buildArea) + "㎡");
    f.lab6->setText(model_.devCompany);
    f.lab7->setText(formatInt("%d", model_.greenRatio) + "%");
    f.lab8->setText(format("%.3f", model_.plotRatio));
    f.lab9->setText(format("%.1f", model_.managerFee) + "元/月");
    f.lab10->setText(formatInt("%d", model_.carport) + "个");
    f.lab11->setText(model_.propCompany);
    // The last row ends at 238 + 14 = 252, which leaves 16 below it. Another row in ForthView
    // would need a larger height here and a lower closing rule.
    forthHeight_ = 268;
    fitHeight(*forthView_, forthHeight_);
}
