/*
 * Fetches one customer's requirements in a single request and shows each as a separate block in a
 * table. viewDidLoad builds the table before it starts the request, because handleReply writes to
 * that table. Each entry of the reply becomes a model in dataSource_, and its index there is its
 * section number. The cell turns the model into text through RequirementTexts, and a tap hands the
 * same model to the detail screen.
 */
#include "agent/listings/CustomRequireViewController.h"

#include "agent/listings/ListingViews.h"
#include "agent/listings/RequireDetailViewController.h"
#include "agent/listings/RequirementTexts.h"
#include "agent/shell/AgentServerRequest.h"
#include "agent/shell/PParser.h"
#include "agent/shell/ViewControllerHUD.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/NavigationController.h"

using Json = nlohmann::ordered_json;
using namespace platform::ui;
using namespace listing_views;

namespace {

constexpr const char* kTitle = "客户意向";
constexpr const char* kArrowImage = "require_arrow";
constexpr const char* kButtonBackground = "button_background";

}  // namespace

RequireTableViewCell::RequireTableViewCell()
    : TableViewCell(TableViewCellStyle::Default, kIdentifier) {
    setFrame(Rect(0, 0, screenWidth(), kHeight));
    awakeFromNib();
}

void RequireTableViewCell::awakeFromNib() {
    // rule_ is made after the labels and the button, so once it is set layoutSubviews can use all
    // of them.
    if (rule_) return;
    auto& content = *contentView();
    customerLab = label(content, Rect(), 12, kDetailText);
    typeLab = label(content, Rect(), 12, Color::white());
    typeLab->setTextAlignment(TextAlignment::Center);
    // This colour stays until fill finds one for the requirement's type.
    typeLab->setBackgroundColor(Color::rgb(255, 89, 89));
    typeLab->setClipsToBounds(true);
    typeLab->setCornerRadius(8);
    requireLab = label(content, Rect(), 14, kBodyText);
    areaLab = label(content, Rect(), 14, kBodyText);
    priceLab = label(content, Rect(), 14, kBodyText);
    timeLab = label(content, Rect(), 10, kGreyText);
    arrowButton = std::make_shared<Button>();
    // The centre (40, 59) is the middle of the button, which is 80 wide and 118 high after layout.
    auto arrow = std::make_shared<ImageView>(Rect(0, 0, 8, 15).centeredAt({40, 59}));
    arrow->setImage(Image::named(kArrowImage));
    arrow->setUserInteractionEnabled(false);
    arrowButton->addSubview(arrow);
    arrowButton->setBackgroundImage(Image::named(kButtonBackground), ControlState::Highlighted);
    // The button is only decoration: with touches off, a tap on the arrow selects the row and
    // opens the detail like a tap anywhere else.
    arrowButton->setUserInteractionEnabled(false);
    content.addSubview(arrowButton);
    rule_ = rule(content, Rect());
    useLightSelectedBackground(*this);
}

void RequireTableViewCell::layoutSubviews() {
    TableViewCell::layoutSubviews();
    if (!rule_) return;  // laid out once built
    const double w = contentView()->bounds().width();
    customerLab->setFrame(Rect(10, 10, 150, 14));
    // The badge ends where the arrow button begins: at a width of 320 it runs from 190 to 240, and
    // the button from 240 to 320.
    typeLab->setFrame(Rect(w - 130, 8, 50, 18));
    placeRequirementLines(w, *requireLab, *areaLab, *priceLab);
    timeLab->setFrame(Rect(10, 100, 150, 12));
    arrowButton->setFrame(Rect(w - 80, 0, 80, kHeight));
    // The half-point line ends exactly at the cell's height, 117.5 + 0.5 = 118.
    rule_->setFrame(Rect(0, 117.5, w, 0.5));
}

void RequireTableViewCell::fill(const AgentModel& m) {
    customerLab->setText(RequirementTexts::customerName(m));
    typeLab->setText(m.typeStr);
    if (auto color = RequirementTexts::typeColor(m.type)) typeLab->setBackgroundColor(*color);
    requireLab->setText(RequirementTexts::titleText(m));
    areaLab->setText(RequirementTexts::areaText(m));
    priceLab->setText(RequirementTexts::priceText(m));
    timeLab->setText(RequirementTexts::publishTimeText(m));
}

CustomRequireViewController::~CustomRequireViewController() {
    // The table was given plain pointers to this screen, so they are cleared in case something
    // else still holds the table.
    if (table_) {
        table_->setDataSource(nullptr);
        table_->setDelegate(nullptr);
    }
}

void CustomRequireViewController::viewDidLoad() {
    BaseViewController::viewDidLoad();
    // Emptied first so that loading the view again does not list the requirements twice.
    dataSource_.clear();
    setNavBarWith(kTitle);
    table_ = std::make_shared<TableView>(Rect(0, 0, screenWidth(), screenHeight() - 64));
    table_->setFillsSuperview(true);
    table_->setSeparatorStyle(SeparatorStyle::None);
    table_->setBackgroundColor(kBackground);
    table_->setDataSource(this);
    table_->setDelegate(this);
    table_->registerCell(RequireTableViewCell::kIdentifier,
                         [] { return std::make_shared<RequireTableViewCell>(); });
    view()->setBackgroundColor(kBackground);
    view()->addSubview(table_);
    requestMyCustomerRequire();
}

void CustomRequireViewController::requestMyCustomerRequire() {
    requestWithHud(*this, kPath, {{"workerNo", defaultsText("workerNo")}, {"cuTlId", chatter_}},
                   &CustomRequireViewController::handleReply);
}

void CustomRequireViewController::handleReply(const std::string& body) {
    // The HUD goes before the reply is examined, so it disappears on an error reply as well.
    ViewControllerHUD::hideHud(*this);
    auto reply = PParser::parseResponseString(body, 0);
    if (!PParser::isSuccess(reply)) {
        ViewControllerHUD::showHint(*this, errorMsg(reply));
        return;
    }
    auto datas = reply->find("datas");
    // Set only after a successful reply, so neither the wait nor an error is presented as a
    // customer without requirements.
    table_->setEmptyText(kNoRequirementsHint);  // shown while the list has no rows
    // A reply whose "datas" is missing or not an array is treated as an empty list.
    if (datas != reply->end() && datas->is_array()) {
        for (const auto& item : *datas) dataSource_.push_back(RequirementTexts::readListItem(item));
    }
    table_->reloadData();
}

int CustomRequireViewController::numberOfSections(TableView&) {
    return static_cast<int>(dataSource_.size());
}

std::shared_ptr<TableViewCell> CustomRequireViewController::cellForRowAtIndexPath(TableView& table,
                                                                                  IndexPath ip) {
    auto cell = std::dynamic_pointer_cast<RequireTableViewCell>(
        table.dequeueReusableCell(RequireTableViewCell::kIdentifier));
    if (!cell) cell = std::make_shared<RequireTableViewCell>();
    // The section picks the model because each section has a single row.
    cell->fill(*dataSource_.at(static_cast<size_t>(ip.section)));
    return cell;
}

std::shared_ptr<View> CustomRequireViewController::viewForHeaderInSection(TableView&, int) {
    return sectionHeader();
}

void CustomRequireViewController::didSelectRowAtIndexPath(TableView& table, IndexPath ip) {
    // Deselecting comes before the range check, so the highlight fades even when no detail opens.
    table.deselectRowAtIndexPath(ip, true);
    // The negative check must stand before the cast, which would turn -1 into a huge index.
    if (ip.section < 0 || static_cast<size_t>(ip.section) >= dataSource_.size()) return;
    auto detail = std::make_shared<RequireDetailViewController>();
    detail->setAgentModel(dataSource_[static_cast<size_t>(ip.section)]);
    if (auto* nav = navigationController()) nav->pushViewController(detail, true);
}
