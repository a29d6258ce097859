#include "agent/listings/HouseRows.h"

#include <cstdio>

#include "agent/listings/ListingViews.h"
#include "agent/shell/PParser.h"

using namespace platform::ui;
using namespace listing_views;

namespace {

const Color kTitle = kBodyText;
const Color kDetail = kDetailText;
const Color kPrice = kRed;

void addRule(View& content, double y) {
    rule(content, Rect(0, y, screenWidth(), 0.5));
}

}  // namespace

SecondTableViewCell::SecondTableViewCell(std::string reuseIdentifier)
    : TableViewCell(TableViewCellStyle::Default, std::move(reuseIdentifier)) {
    setFrame(Rect(0, 0, screenWidth(), kHeight));
    awakeFromNib();
}

void SecondTableViewCell::awakeFromNib() {
    const double w = screenWidth();
    auto& content = *contentView();
    titleLab = label(content, Rect(10, 10, w - 20, 16), 14, kTitle);
    roomLab = label(content, Rect(10, 35, 46, 12), 12, kDetail);
    buildAreaLab = label(content, Rect(58, 35, 60, 12), 12, kDetail);
    forwardLab = label(content, Rect(134, 35, 60, 12), 12, kDetail);
    areaLab = label(content, Rect(10, 55, 80, 12), 12, kDetail);
    addressLab = label(content, Rect(98, 55, w - 108, 12), 12, kDetail);
    priceLab = label(content, Rect(10, 74, w - 20, 18), 14, kPrice);
    addRule(content, 101.5);
}

void SecondTableViewCell::refreshCellWith(const AgentModel& m, int houseType) {
    const double w = screenWidth();
    titleLab->setText(m.title);
    roomLab->setText(std::to_string(m.room) + "房" + std::to_string(m.hall) + "厅");
    const std::string area = format("%.2f", m.buileArea) + "㎡";
    const double a = PParser::stringWith(12, w, area).width();
    buildAreaLab->setFrame(Rect(58, 35, a, 12));
    buildAreaLab->setText(area);
    forwardLab->setFrame(Rect(a + 74, 35, 60, 12));
    forwardLab->setText(PParser::stringWithForward(m.forward).value_or(""));
    // A house without a place name shows its district alone, not "南山-".
    const std::string place =
        m.placeName && !m.placeName->empty() ? m.areaName + "-" + *m.placeName : m.areaName;
    const double b = PParser::stringWith(12, w, place).width();
    areaLab->setFrame(Rect(10, 55, b, 12));
    areaLab->setText(place);
    addressLab->setFrame(Rect(b + 18, 55, w - 28 - b, 12));
    addressLab->setText(m.address);
    priceLab->setText(m.price + (houseType == 1 ? "万" : "元/月"));
}

NewTableViewCell::NewTableViewCell(std::string reuseIdentifier)
    : TableViewCell(TableViewCellStyle::Default, std::move(reuseIdentifier)) {
    setFrame(Rect(0, 0, screenWidth(), kHeight));
    awakeFromNib();
}

void NewTableViewCell::awakeFromNib() {
    const double w = screenWidth();
    auto& content = *contentView();
    titleLab = label(content, Rect(10, 12, w - 20, 16), 14, kTitle);
    placeLab = label(content, Rect(10, 38, 70, 12), 12, kDetail);
    addressLab = label(content, Rect(80, 38, w - 90, 12), 12, kDetail);
    priceLab = label(content, Rect(10, 60, w - 20, 18), 14, kPrice);
    addRule(content, 89.5);
}

void NewTableViewCell::refreshCellWith(const AgentModel& m) {
    titleLab->setText(m.title);
    placeLab->setText(m.district);
    priceLab->setText(m.price + "元/㎡");
    addressLab->setText(m.address);
}

MoreTableViewCell::MoreTableViewCell() : TableViewCell(TableViewCellStyle::Default, kIdentifier) {
    setFrame(Rect(0, 0, screenWidth(), kHeight));
    setSelectionStyle(CellSelectionStyle::None);
    moreLab = std::make_shared<Label>(Rect(0, 12, screenWidth(), 20));
    moreLab->setTextAlignment(TextAlignment::Center);
    moreLab->setFont(Font::named(kFont, 14));
    moreLab->setTextColor(Color::rgb(153, 153, 153));
    contentView()->addSubview(moreLab);
}

std::shared_ptr<ActivityIndicator> MoreTableViewCell::showMore(bool morePages) {
    // A reused row may still hold the spinner of its last use.
    for (const auto& sub : std::vector(contentView()->subviews())) {
        if (std::dynamic_pointer_cast<ActivityIndicator>(sub)) sub->removeFromSuperview();
    }
    if (!morePages) {
        moreLab->setText(kNoMoreText);
        return nullptr;
    }
    auto spinner = std::make_shared<ActivityIndicator>(ActivityIndicatorStyle::Gray);
    spinner->setFrame(Rect(30, 12, 20, 20));
    spinner->setHidesWhenStopped(true);
    spinner->startAnimating();
    contentView()->addSubview(spinner);
    moreLab->setText(kLoadingText);
    return spinner;
}
