/*
 * Shows one requirement as a fixed table of a header and four rows, with the texts taken from
 * RequirementTexts. The model has to be set before the view loads, because viewDidLoad fills the
 * table and decides from the type whether there is a match button. A tap on that button turns the
 * model into criteria and presents the match screen with them.
 */
#include "agent/listings/RequireDetailViewController.h"

#include <algorithm>
#include <cmath>

#include "agent/listings/ListingViews.h"
#include "agent/listings/MatchViewController.h"
#include "agent/listings/RequirementTexts.h"
#include "agent/shell/PParser.h"
#include "platform/ui/NavigationController.h"

using Json = nlohmann::ordered_json;
using namespace platform::ui;
using namespace listing_views;

namespace {

constexpr const char* kTitle = "意向详情";
constexpr const char* kCellId = "detailCell";
// Finds the hairline again in a reused cell.
constexpr int kRuleTag = 43;

}  // namespace

// The table is shared with the view tree and may outlive this screen, so its pointers back to the
// screen are cleared first.
RequireDetailViewController::~RequireDetailViewController() {
    if (detailTableView_) {
        detailTableView_->setDataSource(nullptr);
        detailTableView_->setDelegate(nullptr);
    }
}

void RequireDetailViewController::viewDidLoad() {
    BaseViewController::viewDidLoad();
    view()->setBackgroundColor(kBackground);
    setNavBarWith(kTitle);
    view()->addSubview(detailTableView());
    detailTableView_->reloadData();
    // For other types matchButton_ stays null, which is how the layout step knows that there is no
    // button to place.
    if (agentModel_->type == 1 || agentModel_->type == 2) view()->addSubview(matchButton());
}

void RequireDetailViewController::viewWillLayoutSubviews() {
    BaseViewController::viewWillLayoutSubviews();
    const double w = view()->bounds().width();
    // The height holds the 44-point header and leaves 176 for the rows, 44 for each of the four.
    // The button starts 20 points below.
    detailTableView_->setFrame(Rect(0, 0, w, 220));
    if (matchButton_) matchButton_->setFrame(Rect(10, 240, w - 20, 44));
}

// The frame made here is provisional; viewWillLayoutSubviews sets it again from the real width of
// the view.
const std::shared_ptr<TableView>& RequireDetailViewController::detailTableView() {
    if (detailTableView_) return detailTableView_;
    detailTableView_ = std::make_shared<TableView>(Rect(0, 0, screenWidth(), 220));
    detailTableView_->setDataSource(this);
    detailTableView_->setDelegate(this);
    // Header and rows fit the frame exactly, so there is nothing to scroll to.
    detailTableView_->setScrollEnabled(false);
    // Each cell draws its own hairline instead.
    detailTableView_->setSeparatorStyle(SeparatorStyle::None);
    return detailTableView_;
}

// Creates the button without adding it to the view; viewDidLoad does that.
const std::shared_ptr<Button>& RequireDetailViewController::matchButton() {
    if (matchButton_) return matchButton_;
    const Rect frame(10, 240, screenWidth() - 20, 44);
    matchButton_ = std::make_shared<Button>(frame);
    matchButton_->setCornerRadius(4);
    matchButton_->setClipsToBounds(true);
    matchButton_->setTitle(kMatchTitle);
    matchButton_->setTitleColor(Color::white());
    matchButton_->setTitleFont(Font::named(kBoldFont, 16));
    matchButton_->setBackgroundImage(
        PParser::buttonBackImageFromColor(Color::rgb(54, 198, 27), frame));
    matchButton_->setBackgroundImage(
        PParser::buttonBackImageFromColor(Color::rgb(24, 136, 15), frame),
        ControlState::Highlighted);
    matchButton_->addTarget(this, &RequireDetailViewController::matchHouse,
                            ControlEvent::TouchUpInside);
    return matchButton_;
}

// Type 1 becomes house type "2", and type 2, the other type that gets a button, becomes "3". The
// room count is sent even when it is 0. For example, type 1 with area code "440304", 3 rooms and
// only a lower price of "100" gives houseType "2", areaCode "440304", room "3" and priceStart
// "100".
Json RequireDetailViewController::matchCriteria(const AgentModel& m) {
    Json criteria = Json::object();
    criteria["houseType"] = m.type == 1 ? "2" : "3";
    if (!m.areaCode.empty()) criteria["areaCode"] = m.areaCode;
    if (m.placeCode) criteria["placeCode"] = *m.placeCode;
    criteria["room"] = std::to_string(m.room);
    if (!m.priceStart.empty()) criteria["priceStart"] = m.priceStart;
    if (!m.priceEnd.empty()) criteria["priceEnd"] = m.priceEnd;
    return criteria;
}

std::string RequireDetailViewController::rowText(const AgentModel& m, int row) {
    switch (row) {
        case 0:
            return "意向类型：" + m.typeStr;
        case 1:
            return RequirementTexts::areaText(m);
        case 2:
            return "户型：" + std::to_string(m.room) + "居";
        // Row 3, the last of the four.
        default:
            return RequirementTexts::priceText(m);
    }
}

// The criteria are built at the tap, from the model as it is then. The match screen gets its own
// navigation controller, presented from this screen's one if it has one and otherwise from the
// screen itself.
void RequireDetailViewController::matchHouse(Control*) {
    auto match = std::make_shared<MatchViewController>();
    match->setMatchDic(matchCriteria(*agentModel_));
    match->setChatter(agentModel_->userName);
    auto nav = std::make_shared<NavigationController>(match);
    if (auto* own = navigationController()) {
        own->presentViewController(nav, true);
    } else {
        presentViewController(nav, true);
    }
}

std::shared_ptr<TableViewCell> RequireDetailViewController::cellForRowAtIndexPath(TableView& table,
                                                                                  IndexPath ip) {
    auto cell = table.dequeueReusableCell(kCellId);
    if (!cell) {
        cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, kCellId);
        rule(*cell->contentView(), Rect())->setTag(kRuleTag);
    }
    // The frame is set on each use, not only at creation, so that a reused cell follows the
    // table's current width.
    cell->contentView()->viewWithTag(kRuleTag)->setFrame(Rect(0, 43.5, table.frame().width(), 0.5));
    cell->setSelectionStyle(CellSelectionStyle::None);
    cell->textLabel()->setFont(Font::named(kFont, 14));
    cell->textLabel()->setTextColor(kBodyText);
    cell->textLabel()->setText(rowText(*agentModel_, ip.row));
    return cell;
}

std::shared_ptr<View> RequireDetailViewController::viewForHeaderInSection(TableView&, int) {
    const double w = screenWidth();
    auto header = std::make_shared<View>(Rect(0, 0, w, 44));
    header->setBackgroundColor(Color::rgb(240, 245, 249));
    auto name = label(*header, Rect(10, 13, 150, 18), 14, kBodyText);
    name->setText(RequirementTexts::customerName(*agentModel_));
    // The badge follows a name longer than the room before it, so that it hides no character.
    const double nameEnd = name->frame().x() + name->sizeThatFits({}).width;
    // The badge starts at 116 or 6 points after the name, whichever is further right. A name 80
    // wide ends at 90, so the badge stays at 116; one 130.2 wide ends at 140.2, which rounds up to
    // 141 and puts the badge at 147.
    auto type = label(*header, Rect(std::max(116.0, std::ceil(nameEnd) + 6), 14, 30, 16), 12,
                      Color::white());
    type->setText(agentModel_->typeStr);
    type->setTextAlignment(TextAlignment::Center);
    type->setClipsToBounds(true);
    // Half the label's height of 16, which makes the ends round.
    type->setCornerRadius(8);
    if (auto color = RequirementTexts::typeColor(agentModel_->type))
        type->setBackgroundColor(*color);
    auto time = label(*header, Rect(w - 160, 13, 150, 18), 12, kGreyText);
    time->setText(RequirementTexts::publishTimeText(*agentModel_));
    time->setTextAlignment(TextAlignment::Right);
    rule(*header, Rect(0, 43.5, w, 0.5));
    return header;
}
