/*
 * Builds the rows of the listing lists: one for sales and rentals, one for new projects, and a
 * closing row that shows loading or the end of the list. The two listing rows create their labels
 * once with empty frames, take new texts through refreshCellWith and get their positions in
 * layoutSubviews from the current content width. The closing row is switched by showMore instead.
 */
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

}  // namespace

SecondTableViewCell::SecondTableViewCell(std::string reuseIdentifier)
    : TableViewCell(TableViewCellStyle::Default, std::move(reuseIdentifier)) {
    setFrame(Rect(0, 0, screenWidth(), kHeight));
    awakeFromNib();
}

void SecondTableViewCell::awakeFromNib() {
    // rule_ is created last, so once it is set the labels exist too. This keeps a second call from
    // adding them twice, and layoutSubviews relies on the same test.
    if (rule_) return;
    auto& content = *contentView();
    titleLab = label(content, Rect(), 14, kTitle);
    roomLab = label(content, Rect(), 12, kDetail);
    buildAreaLab = label(content, Rect(), 12, kDetail);
    forwardLab = label(content, Rect(), 12, kDetail);
    areaLab = label(content, Rect(), 12, kDetail);
    addressLab = label(content, Rect(), 12, kDetail);
    priceLab = label(content, Rect(), 14, kPrice);
    rule_ = rule(content, Rect());
}

void SecondTableViewCell::refreshCellWith(const AgentModel& m, int houseType) {
    titleLab->setText(m.title);
    roomLab->setText(std::to_string(m.room) + "房" + std::to_string(m.hall) + "厅");
    const std::string area = format("%.2f", m.buileArea) + "㎡";
    buildAreaLab->setText(area);
    // A direction without a text clears the label; otherwise a reused row would go on showing the
    // direction of its previous listing.
    forwardLab->setText(PParser::stringWithForward(m.forward).value_or(""));
    // A house without a place name shows its district alone, not "南山-".
    const std::string place =
        m.placeName && !m.placeName->empty() ? m.areaName + "-" + *m.placeName : m.areaName;
    areaLab->setText(place);
    addressLab->setText(m.address);
    // A houseType of 1 prices the row as a sale, and any other value as a monthly rent.
    priceLab->setText(m.price + (houseType == 1 ? "万" : "元/月"));
    // The frames of the second and third lines depend on the texts just set, so new texts need a
    // new layout.
    setNeedsLayout();
}

void SecondTableViewCell::layoutSubviews() {
    TableViewCell::layoutSubviews();
    if (!rule_) return;  // laid out once built
    const double w = contentView()->bounds().width();
    titleLab->setFrame(Rect(10, 10, w - 20, 16));
    roomLab->setFrame(Rect(10, 35, 46, 12));
    // The area and the place take the width their texts need; what follows them moves along.
    const double a = PParser::stringWith(12, w, buildAreaLab->text()).width();
    buildAreaLab->setFrame(Rect(58, 35, a, 12));
    forwardLab->setFrame(Rect(a + 74, 35, 60, 12));
    const double b = PParser::stringWith(12, w, areaLab->text()).width();
    areaLab->setFrame(Rect(10, 55, b, 12));
    addressLab->setFrame(Rect(b + 18, 55, w - 28 - b, 12));
    priceLab->setFrame(Rect(10, 74, w - 20, 18));
    rule_->setFrame(Rect(0, 101.5, w, 0.5));
}

NewTableViewCell::NewTableViewCell(std::string reuseIdentifier)
    : TableViewCell(TableViewCellStyle::Default, std::move(reuseIdentifier)) {
    setFrame(Rect(0, 0, screenWidth(), kHeight));
    awakeFromNib();
}

void NewTableViewCell::awakeFromNib() {
    if (rule_) return;
    auto& content = *contentView();
    titleLab = label(content, Rect(), 14, kTitle);
    placeLab = label(content, Rect(), 12, kDetail);
    addressLab = label(content, Rect(), 12, kDetail);
    priceLab = label(content, Rect(), 14, kPrice);
    rule_ = rule(content, Rect());
}

// No new layout is asked for here, because the frames of this row depend on the width and not on
// the texts.
void NewTableViewCell::refreshCellWith(const AgentModel& m) {
    titleLab->setText(m.title);
    placeLab->setText(m.district);
    priceLab->setText(m.price + "元/㎡");
    addressLab->setText(m.address);
}

void NewTableViewCell::layoutSubviews() {
    TableViewCell::layoutSubviews();
    if (!rule_) return;  // laid out once built
    const double w = contentView()->bounds().width();
    titleLab->setFrame(Rect(10, 12, w - 20, 16));
    placeLab->setFrame(Rect(10, 38, 70, 12));
    addressLab->setFrame(Rect(80, 38, w - 90, 12));
    priceLab->setFrame(Rect(10, 60, w - 20, 18));
    rule_->setFrame(Rect(0, 89.5, w, 0.5));
}

MoreTableViewCell::MoreTableViewCell() : TableViewCell(TableViewCellStyle::Default, kIdentifier) {
    setFrame(Rect(0, 0, screenWidth(), kHeight));
    setSelectionStyle(CellSelectionStyle::None);
    // Created after setFrame, so a layout set off by the new frame can find it null;
    // layoutSubviews tests for that.
    moreLab = std::make_shared<Label>();
    moreLab->setTextAlignment(TextAlignment::Center);
    moreLab->setFont(Font::named(kFont, 14));
    moreLab->setTextColor(Color::rgb(153, 153, 153));
    contentView()->addSubview(moreLab);
}

void MoreTableViewCell::layoutSubviews() {
    TableViewCell::layoutSubviews();
    if (!moreLab) return;  // laid out once built
    moreLab->setFrame(Rect(0, 12, contentView()->bounds().width(), 20));
}

// Returns the running spinner so that the caller can stop it, or null when there are no more
// pages.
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
    // Stopping the spinner is then enough to make it disappear; it stays in the row until the next
    // showMore removes it.
    spinner->setHidesWhenStopped(true);
    spinner->startAnimating();
    contentView()->addSubview(spinner);
    moreLab->setText(kLoadingText);
    return spinner;
}
