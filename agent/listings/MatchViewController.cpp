/*
 * Loads the houses that match a requirement, lists them and passes the confirmed one to the
 * customer's chat as a card. The criteria and the chatter have to be set before the view loads,
 * because viewDidLoad sends the request straight away. The reply fills dataSource_, a tapped row
 * is turned into messagedIC_, and the alert's answer decides whether that card goes out, either to
 * the waiting delegate or to a chat pushed for it. Request, rows and card are built by functions
 * that take their input as arguments and need no screen.
 */
#include "agent/listings/MatchViewController.h"

#include <algorithm>

#include "agent/listings/HouseCard.h"
#include "agent/listings/HouseRows.h"
#include "agent/listings/ListingValidator.h"
#include "agent/listings/ListingViews.h"
#include "agent/shell/AgentServerRequest.h"
#include "agent/shell/PParser.h"
#include "agent/shell/ViewControllerHUD.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/ui/NavigationController.h"

using Json = nlohmann::ordered_json;
using namespace platform::ui;
using namespace listing_views;

namespace {

constexpr const char* kCloseImage = "nav_close_default";
constexpr const char* kCloseSelectedImage = "nav_close_selected";
constexpr const char* kCancel = "取消";
constexpr const char* kConfirm = "确认";
// The order here is the order of the fields in the request. houseType is left out because it
// selects the path instead.
constexpr const char* kCriteria[] = {"areaCode", "placeCode", "room", "priceStart", "priceEnd"};

}  // namespace

AgentModelPtr readHouseRow(const Json& item) {
    auto m = std::make_shared<AgentModel>();
    m->houseId = PParser::textValue(member(item, "id"));
    m->title = PParser::textValue(member(item, "title"));
    m->room = static_cast<int32_t>(PParser::integerValue(member(item, "room")));
    m->hall = static_cast<int32_t>(PParser::integerValue(member(item, "hall")));
    // The area may arrive as a number or as text. A number such as 89.5 is taken directly; text
    // goes through atof, which yields 0 when it does not begin with a number.
    const Json& area = member(item, "buildArea");
    m->buileArea = area.is_number()
                       ? area.get<float>()
                       : static_cast<float>(std::atof(PParser::textValue(area).c_str()));
    m->forward = static_cast<int32_t>(PParser::integerValue(member(item, "forward")));
    const Json& com = member(item, "ywComDic");
    m->address = PParser::textValue(member(com, "addr"));
    m->areaName = PParser::textValue(member(com, "areaName"));
    // A null place leaves placeName at the model's default, so a missing place stays distinct from
    // one that was read.
    if (const Json& place = member(com, "placeName"); !place.is_null()) {
        m->placeName = PParser::textValue(place);
    }
    m->imageUrl = ListingValidator::pictureAddress(member(item, "imageUrl"));
    m->price = PParser::textValue(member(item, "salePrice"));
    return m;
}

// The table holds this screen as data source and delegate, and matchTableView() hands out shared
// ownership of it, so it can outlive the screen. Both links are cut here; table_ is null if the
// view never loaded.
MatchViewController::~MatchViewController() {
    if (table_) {
        table_->setDataSource(nullptr);
        table_->setDelegate(nullptr);
    }
}

void MatchViewController::loadView() {
    ViewController::loadView();
    // The top bar of the screen's own layout: title and close button over a rule.
    using S = Size;
    topView_ = layoutWith(std::make_shared<View>(), [](S s) { return Rect(0, 0, s.width, 64); });
    topView_->setBackgroundColor(kBlue);
    // With a bar 320 wide the title is 200 wide and starts at 60, which leaves 60 on either side
    // and keeps it clear of the close button.
    titleView_ = layoutWith(label(*topView_, Rect(), 18, Color::white()),
                            [](S s) { return Rect(60, 27, s.width - 120, 30); });
    titleView_->setText(kTitle);
    titleView_->setTextAlignment(TextAlignment::Center);
    auto close = std::make_shared<Button>(Rect(5, 20, 44, 44));
    close->addTarget(this, &MatchViewController::backClick, ControlEvent::TouchUpInside);
    topView_->addSubview(close);
    setBackButton(close);
    setTopView(topView_);
    view()->addSubview(topView_);
}

// Each call with a bar adds a rule to it, so a bar should be handed over once. The rule starts at
// 63.5 and is 0.5 high, ending at 64 where the table begins. Null only clears the member.
void MatchViewController::setTopView(std::shared_ptr<View> topView) {
    topView_ = std::move(topView);
    if (!topView_) return;
    layoutWith(rule(*topView_, Rect()), [](Size s) { return Rect(0, 63.5, s.width, 0.5); });
}

void MatchViewController::setBackButton(std::shared_ptr<Button> backButton) {
    backButton_ = std::move(backButton);
    if (!backButton_) return;
    backButton_->setImage(Image::named(kCloseImage));
    backButton_->setImage(Image::named(kCloseSelectedImage), ControlState::Highlighted);
}

void MatchViewController::setMatchTableView(std::shared_ptr<TableView>) {
    // The list is made in code when the screen loads; a table handed in takes no part.
}

// The request goes last because handleReply uses table_ without checking it, so the table must
// exist by then.
void MatchViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    view()->setBackgroundColor(Color::white());
    dataSource_.clear();
    // The list takes what is left below the 64 high bar; max keeps the height from going negative
    // when the view is shorter than that.
    table_ = layoutWith(std::make_shared<TableView>(),
                        [](Size s) { return Rect(0, 64, s.width, std::max(0.0, s.height - 64)); });
    table_->setSeparatorStyle(SeparatorStyle::None);
    table_->setDelegate(this);
    table_->setDataSource(this);
    table_->registerCell(SecondTableViewCell::kSecondHouseCell, [] {
        return std::make_shared<SecondTableViewCell>(SecondTableViewCell::kSecondHouseCell);
    });
    view()->addSubview(table_);
    matchHouseResource();
}

// The screen draws its own top bar, so the navigation bar is hidden while it shows and brought
// back in viewWillDisappear for whichever screen follows.
void MatchViewController::viewWillAppear(bool animated) {
    ViewController::viewWillAppear(animated);
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, animated);
}

void MatchViewController::viewWillDisappear(bool animated) {
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(false, animated);
    ViewController::viewWillDisappear(animated);
}

bool MatchViewController::isSecondHand() const {
    return PParser::integerValue(member(matchDic_, "houseType")) == HouseCard::kSecondHand;
}

// A houseType of "2" given as text counts as second-hand, since it is compared as an integer.
// Whatever does not read as second-hand takes the rental path.
std::string MatchViewController::matchPath(const Json& criteria) {
    return PParser::integerValue(member(criteria, "houseType")) == HouseCard::kSecondHand
               ? kMatchEsfPath
               : kMatchZfPath;
}

// workerId and status come first, then the criteria in the order of kCriteria. A rental with only
// an upper price of 4500 still sends priceStart, as an empty text, next to priceEnd "4500".
std::vector<std::pair<std::string, std::string>> MatchViewController::matchFields(
    const Json& criteria, const std::string& workerId) {
    std::vector<std::pair<std::string, std::string>> fields = {{"workerId", workerId},
                                                               {"status", "0"}};
    for (const char* key : kCriteria)
        fields.emplace_back(key, PParser::textValue(member(criteria, key)));
    return fields;
}

void MatchViewController::matchHouseResource() {
    requestWithHud(*this, matchPath(matchDic_), matchFields(matchDic_, defaultsText("workerId")),
                   &MatchViewController::handleReply);
}

// The HUD is hidden before the reply is looked at, so it goes away on success and failure alike. A
// body that does not parse is logged as an empty text.
void MatchViewController::handleReply(const std::string& body) {
    ViewControllerHUD::hideHud(*this);
    auto reply = PParser::parseResponseString(body, 0);
    platform::foundation::logger("listings")
        ->info("match info is {}", reply ? platform::foundation::jsonText(*reply) : "");
    if (PParser::isSuccess(reply)) {
        // The text is set only after a successful reply, so an empty list does not claim "no
        // match" while the request is running or after it failed.
        table_->setEmptyText(kNoMatchHint);  // shown while the list has no rows
        // Rows are appended, not replaced; viewDidLoad emptied the list before sending the
        // request.
        for (auto& house : matchedHouses(*reply)) dataSource_.push_back(std::move(house));
        table_->reloadData();
        return;
    }
    ViewControllerHUD::showHint(*this, errorMsg(reply));
}

// A reply whose datas is missing or not an array gives an empty list, which the screen then shows
// as no match.
std::vector<AgentModelPtr> MatchViewController::matchedHouses(const Json& reply) {
    std::vector<AgentModelPtr> houses;
    const Json& datas = member(reply, "datas");
    if (datas.is_array()) {
        for (const auto& item : datas) houses.push_back(readHouseRow(item));
    }
    return houses;
}

// The kind comes from the criteria, not from the house, because the rows read by readHouseRow
// carry no kind of their own.
std::optional<Json> MatchViewController::cardFor(const AgentModel& house, const Json& criteria) {
    const int64_t kind = PParser::integerValue(member(criteria, "houseType"));
    if (kind != HouseCard::kSecondHand && kind != HouseCard::kRental) return std::nullopt;
    Json card = HouseCard::cardWith(house, static_cast<int>(kind), HouseCard::Builder::Matching);
    platform::foundation::logger("listings")->info("{}", platform::foundation::jsonText(card));
    return card;
}

// The bar is restored without animation before the dismissal starts. Without a navigation
// controller the screen dismisses itself. The sender is not used, so null will do.
void MatchViewController::backClick(Control*) {
    if (auto* nav = navigationController()) {
        nav->setNavigationBarHidden(false, false);
        nav->dismissViewController(true);
    } else {
        dismissViewController(true);
    }
}

int MatchViewController::numberOfRowsInSection(TableView&, int) {
    return static_cast<int>(dataSource_.size());
}

std::shared_ptr<TableViewCell> MatchViewController::cellForRowAtIndexPath(TableView& table,
                                                                          IndexPath ip) {
    auto cell = std::dynamic_pointer_cast<SecondTableViewCell>(
        table.dequeueReusableCell(SecondTableViewCell::kSecondHouseCell));
    // Covers a dequeue that gives nothing or a cell of another class.
    if (!cell) cell = std::make_shared<SecondTableViewCell>(SecondTableViewCell::kSecondHouseCell);
    // The second argument is 1 for second-hand rows and 2 for rentals, and it goes with the price
    // unit: 万 for a sale, 元/月 for a rental.
    cell->refreshCellWith(*dataSource_.at(static_cast<size_t>(ip.row)), isSecondHand() ? 1 : 2);
    return cell;
}

// The card is built at the tap, before the user confirms, because the alert later reports only a
// button index. It waits in messagedIC_ until then.
void MatchViewController::didSelectRowAtIndexPath(TableView&, IndexPath ip) {
    if (ip.row < 0 || static_cast<size_t>(ip.row) >= dataSource_.size()) return;
    if (auto card = cardFor(*dataSource_[static_cast<size_t>(ip.row)], matchDic_))
        messagedIC_ = std::move(*card);
    auto alert = std::make_shared<AlertView>("", kConfirmText, this, kCancel,
                                             std::vector<std::string>{kConfirm});
    alert->show();
}

// Index 0 is the cancel button and sends nothing. When the screen was opened from a chat, the card
// goes to that chat's delegate and the screen closes, even if the delegate has gone meanwhile.
// Otherwise a chat with chatter_ is created and pushed on this screen's own navigation controller.
void MatchViewController::alertViewClickedButtonAtIndex(AlertView&, int buttonIndex) {
    if (buttonIndex == 0) return;
    if (isFromChat_) {
        if (auto delegate = delegate_.lock()) delegate->postMatchHouse(messagedIC_);
        if (auto* nav = navigationController()) {
            nav->dismissViewController(true);
        } else {
            dismissViewController(true);
        }
        return;
    }
    auto chat = ChatScreens::shared().initWithChatter(chatter_, false);
    if (!chat) return;
    // The card is handed over before the push, since the chat sends it once it has loaded.
    chat->setHouseDic(messagedIC_);
    if (auto* nav = navigationController()) nav->pushViewController(chat->viewController(), true);
}
