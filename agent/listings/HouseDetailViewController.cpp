/*
 * Turns one listing's JSON reply into a page of stacked sections. readDetail copies the reply into
 * model_ and tagStr_, and layoutUI then builds the sections from the top down out of those two.
 * The price, facts and review methods each take their top edge and leave their height in a member,
 * from which the next top is added up, so they have to run in that order and after readDetail.
 * rental_, fixed at construction, chooses the request path, the price section, the tag colours and
 * how null coordinates are read.
 */
#include "agent/listings/HouseDetailViewController.h"

#include <cstdio>
#include <cstdlib>

#include "agent/listings/ListingValidator.h"
#include "agent/listings/ListingViews.h"
#include "agent/shell/PParser.h"
#include "platform/ui/ImageLoader.h"

using Json = nlohmann::ordered_json;
using namespace platform::ui;
using namespace listing_views;

namespace {

constexpr const char* kEsfPath = "/agent/v2/queryEsfDetail";
constexpr const char* kZfPath = "/agent/v2/queryZfDetail";
constexpr const char* kHeadPlaceholder = "chat_agent_default";

// The model holds these numbers in 32 bits; a value outside the int32_t range would not survive
// the cast.
int32_t intValue(const Json& v) {
    return static_cast<int32_t>(PParser::integerValue(v));
}

// Text of a JSON value as "%@" writes it; JSON null reads "<null>".
std::string describe(const Json& v) {
    if (v.is_null()) return "<null>";
    return PParser::textValue(v);
}

// Empty parts are kept: "a;;b" gives "a", "" and "b", and an empty text gives one empty part, so
// the result has at least one element.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t at = text.find(sep, start);
        out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return out;
}

}  // namespace

std::string HouseDetailViewController::detailPath() const {
    return rental_ ? kZfPath : kEsfPath;
}

// Expects a fresh model: the reviews are appended to accessArr, so a second call on the same model
// would list them twice.
void HouseDetailViewController::readDetail(const Json& data) {
    if (const Json& access = member(data, "access"); access.is_array()) {
        for (const auto& a : access) model_.accessArr.push_back(a);
    }
    const Json& com = member(data, "ywComDic");
    model_.lpName = PParser::textValue(member(data, "title"));
    model_.salePrice = floatValue(member(data, "salePrice"));
    if (rental_) {
        // A payMent of 0 shows kNegotiable, whatever payMentStr holds.
        model_.payMentStr = PParser::integerValue(member(data, "payMent")) != 0
                                ? PParser::textValue(member(data, "payMentStr"))
                                : kNegotiable;
    } else {
        model_.avgPrice = floatValue(member(data, "avgPrice"));
        model_.firstPay = floatValue(member(data, "firstPay"));
        model_.monthPay = floatValue(member(data, "monthPay"));
    }
    model_.room = intValue(member(data, "room"));
    model_.hall = intValue(member(data, "hall"));
    model_.buildArea = floatValue(member(data, "buildArea"));
    model_.floorStr = PParser::textValue(member(data, "floorStr"));
    model_.totalFloor = intValue(member(data, "totalFloor"));
    model_.forward = intValue(member(data, "forward"));
    model_.xiaoquName = PParser::textValue(member(com, "comName"));
    // tagStr_ stays unset for null but is set for an empty text; hasTags(), and with it the height
    // of the facts band, rests on that difference.
    if (const Json& tags = member(data, "tags"); !tags.is_null()) {
        tagStr_ = PParser::textValue(tags);
        model_.tagStr = *tagStr_;
    }
    model_.address = PParser::textValue(member(com, "addr"));
    // The estate's name and address come from ywComDic, its coordinates from comInfo.
    const Json& info = member(data, "comInfo");
    if (rental_) {
        // The rental page writes the coordinates without a null test.
        model_.lat = describe(member(info, "comLat"));
        model_.lng = describe(member(info, "comLng"));
    } else {
        // A null coordinate leaves the model's value as it was rather than storing the text
        // "<null>".
        if (const Json& lat = member(info, "comLat"); !lat.is_null()) model_.lat = describe(lat);
        if (const Json& lng = member(info, "comLng"); !lng.is_null()) model_.lng = describe(lng);
    }
}

// Sections stand 10 points apart. With the pictures ending at 240, a price section of 84, facts of
// 121 and reviews of 137, the tops are 240, 334, 465 and 612.
void HouseDetailViewController::layoutUI() {
    setNavBarWith(model_.lpName);
    const double p = setImageView(model_.xiaoquName);
    setFirstView(p);
    setThirdView(p + firstHeight_ + 10);
    setForthView(p + firstHeight_ + thirdHeight_ + 20);
    // The surroundings method returns its height, unlike the three before it, which set their
    // members themselves.
    fivthHeight_ = setFivthView(p + firstHeight_ + thirdHeight_ + forthHeight_ + 30);
    finishLayout(p + firstHeight_ + thirdHeight_ + forthHeight_ + fivthHeight_ + 134);
}

void HouseDetailViewController::setFirstView(double top) {
    const double w = screenWidth();
    auto s = section(top, true);
    // Everything below the title is placed relative to h, so a title that wraps pushes the price
    // line down instead of running into it.
    const double h = DetailHeights::titleHeight(model_.lpName, w);
    auto title = label(*s, Rect(10, 10, w - 20, h), 16, kBodyText);
    title->setNumberOfLines(0);
    title->setText(model_.lpName);
    const std::string price = format("%.0f", model_.salePrice);
    const std::string unit = rental_ ? "元/月" : "万";
    const double pw = PParser::stringWith(18, w, price).width();
    const double uw = PParser::stringWith(12, w, unit).width();
    auto caption = label(*s, Rect(10, h + 24, 24, 12), 12, kRed);
    caption->setText(rental_ ? "租金" : "总价");
    // Each text on this line starts where the measured one before it ends. With pw = 30 and uw =
    // 12 the unit runs from 64 to 76, and the next text starts at 92, after a gap of 16.
    auto priceLab = label(*s, Rect(34, h + 20, pw, 18), 18, kRed);
    priceLab->setText(price);
    auto unitLab = label(*s, Rect(34 + pw, h + 24, uw, 12), 12, kRed);
    unitLab->setText(unit);
    // The order is fixed, as firstLabels() is read by index: title, caption, price, unit, then the
    // terms of a rental or the down payment, monthly payment and unit price of a sale.
    firstLabels_ = {title, caption, priceLab, unitLab};
    if (rental_) {
        const double qw = PParser::stringWith(12, w, model_.payMentStr).width();
        auto pay = label(*s, Rect(50 + pw + uw, h + 24, qw, 12), 12, kDetailText);
        pay->setText(model_.payMentStr);
        firstLabels_.push_back(pay);
        rule(*s, Rect(0, h + 49.5, w, 0.5), kLightRule);
        // The rule fills the last half point of the section: for h = 40 it lies at 89.5 and the
        // height is 90.
        firstHeight_ = DetailHeights::rentalFirst(h);
        fitHeight(*s, firstHeight_);
        return;
    }
    const std::string down = "首付" + format("%.0f", model_.firstPay) + "万";
    const std::string month = "月供" + format("%.0f", model_.monthPay) + "元";
    const double dw = PParser::stringWith(12, w, down).width();
    const double mw = PParser::stringWith(12, w, month).width();
    auto downLab = label(*s, Rect(50 + pw + uw, h + 24, dw, 12), 12, kDetailText);
    downLab->setText(down);
    auto monthLab = label(*s, Rect(66 + pw + uw + dw, h + 24, mw, 12), 12, kDetailText);
    monthLab->setText(month);
    auto unitPrice = label(*s, Rect(10, h + 42, w - 20, 12), 12, kDetailText);
    unitPrice->setText("单价" + format("%.0f", model_.avgPrice) + "元/㎡");
    firstLabels_.insert(firstLabels_.end(), {downLab, monthLab, unitPrice});
    rule(*s, Rect(0, h + 63.5, w, 0.5), kLightRule);
    // For h = 40 this is 104, 14 more than a rental's 90, which makes room for the unit-price row.
    firstHeight_ = DetailHeights::secondHandFirst(h);
    fitHeight(*s, firstHeight_);
}

void HouseDetailViewController::setThirdView(double top) {
    const double w = screenWidth();
    thirdView_ = std::make_shared<ThirdView>(Rect(0, top, w, 0));
    thirdView_->setBackgroundColor(Color::white());
    page_->addSubview(thirdView_);
    rule(*thirdView_, Rect(0, 0, w, 0.5), kLightRule);
    rule(*thirdView_, Rect(0, 120.5, w, 0.5), kLightRule);
    thirdView_->lab1->setText(std::to_string(model_.room) + "室" + std::to_string(model_.hall) +
                              "厅");
    thirdView_->lab2->setText(format("%.2f", model_.buildArea) + "㎡");
    thirdView_->lab3->setText(model_.floorStr + "/" + std::to_string(model_.totalFloor));
    thirdView_->lab4->setText(PParser::stringWithForward(model_.forward).value_or(""));
    thirdView_->lab5->setText(model_.xiaoquName);
    // layoutUI places the reviews by this value, 121 with tags and 88 without, not by the height
    // of the view.
    thirdHeight_ = DetailHeights::facts(hasTags());
    // The line at 120.5 shows also without tags.
    fitHeight(*thirdView_, 121);
    if (!hasTags()) return;
    label(*thirdView_, Rect(10, 98, 42, 13), 13, Color::black())->setText("特点：");
    rule(*thirdView_, Rect(10, 87.5, w - 20, 0.5), kLightRule);
    auto parts = split(*tagStr_, ';');
    // A label is 4 points wider than its text and the next starts 4 points after it: a text of 52
    // fills 50 to 106, and the next tag begins at 110.
    double x = 50;
    for (size_t i = 0; i < parts.size() && i < 3; ++i) {
        const double tw = PParser::stringWith(13, w, parts[i]).width();
        auto tag = std::make_shared<JILabel>(Rect(x, 98, tw + 4, 16));
        tag->setFont(Font::named(kFont, 13));
        tag->setTextAlignment(TextAlignment::Center);
        tag->setEdgeInsets({1.5, 0, 1.5, 0});
        tag->setText(parts[i]);
        // Sales and rentals have separate colour lookups; the text and the border of a tag share
        // the result.
        const Color color =
            rental_ ? PParser::colorWithRentString(parts[i]) : PParser::colorWithString(parts[i]);
        tag->setTextColor(color);
        tag->setBorderColor(color);
        tag->setBorderWidth(0.5);
        thirdView_->addSubview(tag);
        tags_.push_back(tag);
        x += tw + 8;
    }
}

void HouseDetailViewController::setForthView(double top) {
    // Cleared first because both early returns leave it so: the surroundings then start 10 points
    // below this section's top.
    forthHeight_ = 0;
    if (model_.accessArr.empty()) return;
    const double w = screenWidth();
    auto s = section(top, true);
    // Without contents the section keeps no height, though its header, picture and name show.
    fitHeight(*s, 137);
    const Json& r = model_.accessArr.front();
    rule(*s, Rect(0, 0, w, 0.5), kLightRule);
    rule(*s, Rect(0, 39.5, w, 0.5), kLightRule);
    // The heading counts all the reviews, though just the first one is shown.
    label(*s, Rect(10, 13, w - 20, 14), 14, kBodyText, kBoldFont)
        ->setText("房源点评(" + std::to_string(model_.accessArr.size()) + ")");
    auto head = std::make_shared<ImageView>(Rect(10, 50, 44, 59));
    head->setClipsToBounds(true);
    head->setCornerRadius(2);
    head->setBorderWidth(0.5);
    head->setBorderColor(Color::rgb(229, 229, 229));
    s->addSubview(head);
    ImageLoader::shared().setImage(head, ListingValidator::pictureAddress(member(r, "headPic")),
                                   Image::named(kHeadPlaceholder));
    auto name = label(*s, Rect(0, 115, 64, 12), 12, kDetailText);
    name->setTextAlignment(TextAlignment::Center);
    name->setText(PParser::textValue(member(r, "workerName")));
    const Json& contents = member(r, "assessContents");
    if (!contents.is_array() || contents.empty()) return;
    const Json& c = contents.front();
    const std::string title = PParser::textValue(member(c, "title"));
    const std::string content = PParser::textValue(member(c, "content"));
    const double ch = DetailHeights::reviewContentHeight(content, w);
    // A title takes the first line of the column and moves the content down by 21 points, from 50
    // to 71.
    double contentY = 50;
    if (!title.empty()) {
        label(*s, Rect(64, 50, w - 74, 13), 13, kBodyText, kBoldFont)->setText(title);
        contentY = 71;
    }
    auto body = label(*s, Rect(64, contentY, w - 74, ch), 13, kBodyText);
    body->setNumberOfLines(0);
    body->setText(content);
    // The height covers the content but does not fall below 137, which leaves room for the picture
    // and the name under it.
    forthHeight_ = DetailHeights::reviews(model_.accessArr, w);
    fitHeight(*s, forthHeight_);
    rule(*s, Rect(0, forthHeight_ == 137 ? 136.5 : forthHeight_ - 0.5, w, 0.5), kLightRule);
}
