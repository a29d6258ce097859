/*
 * Shows an agent's listings in three tabs, each a table in a sideways pager under a tab header,
 * with an action sheet for the listing tapped. Each tab's rows, page numbers, in-flight flag and
 * generation live in tabs_, which the requests fill and the table callbacks read. A request goes
 * out through requestList, its reply comes back to handleList, and scrolling near a list's end
 * asks for the next page. Choosing a tab empties the other two and raises their generation, so
 * late replies to them are dropped. A tapped row either goes to the delegate as a card or opens
 * the sheet, whose actions work from the fields stored at that tap.
 */
#include "agent/listings/HousViewController.h"

#include <cmath>

#include "agent/listings/HouseCard.h"
#include "agent/listings/HouseDetailViewController.h"
#include "agent/listings/HouseRows.h"
#include "agent/listings/ListingValidator.h"
#include "agent/listings/ListingViews.h"
#include "agent/listings/MatchViewController.h"
#include "agent/listings/NewHouseDetailViewController.h"
#include "agent/shell/AgentServerRequest.h"
#include "agent/shell/AgentSettings.h"
#include "agent/shell/PParser.h"
#include "agent/shell/ViewControllerHUD.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/services/SocialSharing.h"
#include "platform/ui/Animation.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/Window.h"

using Json = nlohmann::ordered_json;
using namespace platform::ui;
using namespace listing_views;

namespace {

constexpr const char* kTitle = "我的房源";
// This array, kCountKeys and kPaths share the page index: 0 second-hand, 1 rental, 2 new-build.
// kindOfPage, tagOfPage and requestResource assume the same order, so a change here has to be made
// in each of them.
constexpr const char* kTabTitles[] = {"二手房（%s）", "租房（%s）", "新房（%s）"};
constexpr const char* kCountKeys[] = {"esfCount", "zfCount", "yslCount"};
constexpr const char* kPaths[] = {HousViewController::kEsfPath, HousViewController::kZfPath,
                                  HousViewController::kYslPath};
// Matched by index with kSheetCaptions and with the actions array in setSheetView; moving an entry
// in one of them alone would put a picture or caption over another button's action.
constexpr const char* kSheetImages[] = {"send_btn_default", "share_btn_default",
                                        "remark_btn_default", "viewdetail_btn_default"};
constexpr const char* kSheetCaptions[] = {"发送", "分享", "点评", "预览"};
constexpr double kSwipeSeconds = 0.1;
constexpr double kStripHeight = 40;
// The open height is what shows above the window's bottom edge. Closed, the sheet's top lies on
// that edge, so its own height no longer matters to what is seen.
constexpr double kOpenSheetHeight = 225;
constexpr double kClosedSheetHeight = 250;

// The page indexes the array unchecked and must be 0 to 2. A count of "12" for page 0 gives
// 二手房（12）.
std::string tabTitle(int page, const std::string& count) {
    return platform::foundation::formatText(kTabTitles[page], count.c_str());
}

}  // namespace

HousViewController::HousViewController() = default;

// The tables and the pager were given this object as data source and delegate, so those links are
// cut before it goes. The dimmed background and the sheet hang in the window, not in this page's
// view, and would stay there if they were not taken out. The pointers are tested because they are
// empty when viewDidLoad never ran.
HousViewController::~HousViewController() {
    for (auto& t : tables_) {
        if (t) {
            t->setDataSource(nullptr);
            t->setDelegate(nullptr);
        }
    }
    if (pager_) pager_->setScrollDelegate(nullptr);
    if (backgroundView_) backgroundView_->removeFromSuperview();
    if (whiteView_) whiteView_->removeFromSuperview();
}

// The kind is what HouseCard builds a card by and what detailClick later compares. Any page other
// than 0 or 1 counts as new-build.
int HousViewController::kindOfPage(int page) {
    return page == 0   ? HouseCard::kSecondHand
           : page == 1 ? HouseCard::kRental
                       : HouseCard::kNewBuild;
}

// The inverse of pageOfTable: pages 0, 1 and 2 give tags 121, 122 and 120. The two must change
// together, or a table would show and load another tab's rows.
int HousViewController::tagOfPage(int page) {
    return page == 0 ? 121 : page == 1 ? 122 : 120;
}

int HousViewController::pageOfTable(const TableView& table) const {
    // Tables find their kind by tag: 120 new-build, 121 second-hand, any other rental.
    return table.tag() == 120 ? 2 : table.tag() == 121 ? 0 : 1;
}

// The views are built before the requests start, since the replies write to the header and the
// tables. Just the second-hand list is fetched here; the other two are fetched when selectTab
// first finds them empty.
void HousViewController::viewDidLoad() {
    BaseViewController::viewDidLoad();
    if (auto* nav = navigationController()) nav->navigationBar().setTranslucent(false);
    for (auto& t : tabs_) t = Tab{};
    view()->setBackgroundColor(Color::white());
    setNavBarWith(kTitle);
    setUI();
    setSheetView();
    requestHouseCount();
    requestEsfResource();
}

// The detail pages hide the navigation bar over their pictures, so it is brought back each time
// this page appears.
void HousViewController::viewWillAppear(bool animated) {
    BaseViewController::viewWillAppear(animated);
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(false, animated);
}

// The pager and the tables get no frames here; viewWillLayoutSubviews places them. The titles
// start at a count of 0 and keep it until requestHouseCount is answered.
void HousViewController::setUI() {
    SegmentedTabStyle style;
    style.titleFont = Font::systemFont(14);
    header_ = std::make_shared<SegmentedTabHeader>(
        Rect(0, 0, screenWidth(), kStripHeight),
        std::vector<std::string>{tabTitle(0, "0"), tabTitle(1, "0"), tabTitle(2, "0")}, style);
    // A tap on the header has not moved the pager yet, so selectTab is told to scroll it too.
    header_->onSelect = [this](size_t page) { selectTab(static_cast<int>(page), true); };
    view()->addSubview(header_);

    pager_ = std::make_shared<ScrollView>();
    pager_->setPagingEnabled(true);
    pager_->setScrollDelegate(this);
    view()->addSubview(pager_);
    // Each table registers the cells of all three kinds, and its tag alone decides which one it
    // uses. The tag has to be set before the table asks its data source for anything, as
    // pageOfTable reads it.
    for (int k = 0; k < 3; ++k) {
        auto t = std::make_shared<TableView>();
        t->setSeparatorStyle(SeparatorStyle::None);
        t->setBackgroundColor(kBackground);
        t->setTag(tagOfPage(k));
        t->registerCell(SecondTableViewCell::kSecondHouseCell, [] {
            return std::make_shared<SecondTableViewCell>(SecondTableViewCell::kSecondHouseCell);
        });
        t->registerCell(SecondTableViewCell::kRentHouseCell, [] {
            return std::make_shared<SecondTableViewCell>(SecondTableViewCell::kRentHouseCell);
        });
        t->registerCell(NewTableViewCell::kNewCell,
                        [] { return std::make_shared<NewTableViewCell>(); });
        t->setDataSource(this);
        t->setDelegate(this);
        pager_->addSubview(t);
        tables_[static_cast<size_t>(k)] = t;
    }
}

// The tables stand side by side in the pager: at a width of 400 they start at 0, 400 and 800 in a
// content 1200 wide. A view lower than the strip gives the lists height 0 instead of a negative
// one.
void HousViewController::viewWillLayoutSubviews() {
    BaseViewController::viewWillLayoutSubviews();
    const Rect b = view()->bounds();
    const double w = b.width(), h = std::max(0.0, b.height() - kStripHeight);
    header_->setFrame({0, 0, w, kStripHeight});
    pager_->setFrame({0, kStripHeight, w, h});
    pager_->setContentSize({3 * w, h});
    for (int k = 0; k < 3; ++k) tables_[static_cast<size_t>(k)]->setFrame({k * w, 0, w, h});
    // The page shown stays the one shown.
    pager_->setContentOffset({double(header_->selectedIndex()) * w, 0});
    // A closed sheet needs no placing here, because didSelectRowAtIndexPath puts it under the
    // window's current bottom edge before showing it.
    if (isSheetOpen()) placeSheet(true);
}

// Builds the sheet once and keeps it hidden between uses. Both views go into the key window so
// that they lie over the whole window and not just this page; the background is added first, so
// the sheet is above it.
void HousViewController::setSheetView() {
    auto& window = Window::keyWindow();
    backgroundView_ = std::make_shared<View>();
    backgroundView_->setFillsSuperview(true);
    backgroundView_->setBackgroundColor(Color::rgb(0, 0, 0, 0.3));
    backgroundView_->setHidden(true);
    backgroundView_->addTapAction([this] { myTap(); });
    window.addSubview(backgroundView_);
    whiteView_ = std::make_shared<View>();
    whiteView_->setBackgroundColor(Color::rgb(240, 245, 249));
    // Out of sight (and out of the keyboard's reach) while closed.
    whiteView_->setHidden(true);
    labelTitle_ = label(*whiteView_, Rect(), 16, kBodyText);
    labelTitle_->setTextAlignment(TextAlignment::Center);
    sheetRule_ = rule(*whiteView_, Rect(), kLightRule);
    void (HousViewController::*actions[])() = {
        &HousViewController::sendClick, &HousViewController::shareClick,
        &HousViewController::remarkClick, &HousViewController::detailClick};
    for (int i = 0; i < 4; ++i) {
        auto b = std::make_shared<Button>();
        b->setImage(Image::named(kSheetImages[i]));
        // Copied into a local so that the handler holds the member pointer itself; the actions
        // array is gone by the time a button is tapped.
        auto action = actions[i];
        b->addTarget(
            this, [this, action](Control&) { (this->*action)(); }, ControlEvent::TouchUpInside);
        whiteView_->addSubview(b);
        auto caption = label(*whiteView_, Rect(), 16, Color::rgb(96, 96, 96), "");
        caption->setText(kSheetCaptions[i]);
        caption->setTextAlignment(TextAlignment::Center);
        // Kept as pairs so that placeSheet can set the frames again whenever the window's size
        // changes.
        sheetActions_[static_cast<size_t>(i)] = {b, caption};
    }
    sheetCancel_ = std::make_shared<Button>();
    sheetCancel_->setTitle("取消");
    sheetCancel_->setTitleColor(Color::rgb(96, 96, 96));
    sheetCancel_->setBackgroundColor(Color::white());
    sheetCancel_->setCornerRadius(4);
    sheetCancel_->setBorderWidth(0.5);
    sheetCancel_->setBorderColor(Color::rgb(218, 227, 234));
    sheetCancel_->addTarget(
        this, [this](Control&) { cancelClick(); }, ControlEvent::TouchUpInside);
    whiteView_->addSubview(sheetCancel_);
    window.addSubview(whiteView_);
}

// Reads the window's size on each call, so calling it again is how the sheet follows a resize. In
// a window 800 high the open sheet starts at 575 and the closed one at 800, just out of view. The
// contents are placed relative to the sheet and move with it.
void HousViewController::placeSheet(bool open) {
    const Rect window = Window::keyWindow().bounds();
    const double w = window.width();
    whiteView_->setFrame(open ? Rect(0, window.height() - kOpenSheetHeight, w, kOpenSheetHeight)
                              : Rect(0, window.height(), w, kClosedSheetHeight));
    labelTitle_->setFrame({10, 12, w - 20, 20});
    sheetRule_->setFrame({0, 45, w, 0.5});
    // The four actions as on the phone, the group in the middle of a wider sheet.
    const double xs[] = {20, 95, 170, 245};
    // The group counts as 320 wide, with 20 free on either side: the last button ends at 245 + 55
    // = 300. A sheet 400 wide gives left = 40 and buttons at 60, 135, 210 and 285; one narrower
    // than 320 starts at 0.
    const double left = std::max(0.0, (w - 320) / 2);
    for (size_t i = 0; i < sheetActions_.size(); ++i) {
        sheetActions_[i].first->setFrame({left + xs[i], 70, 55, 55});
        sheetActions_[i].second->setFrame({left + xs[i], 130, 55, 30});
    }
    sheetCancel_->setFrame({10, 173, w - 20, 44});
}

// A refused reply leaves the titles as they are without a word, while a network failure shows a
// hint.
void HousViewController::requestHouseCount() {
    // The reply may come after the page is gone. The handlers hold it weakly, so a pending request
    // neither keeps it alive nor touches it afterwards.
    std::weak_ptr<ViewController> weak = weak_from_this();
    auto self = [weak] { return std::static_pointer_cast<HousViewController>(weak.lock()); };
    AgentServerRequest::start(
        AgentServerRequest::formRequest(kCountPath, {{"workerId", defaultsText("workerId")}}),
        [self](const std::string& body) {
            auto s = self();
            if (!s) return;
            auto reply = PParser::parseResponseString(body, 0);
            if (!PParser::isSuccess(reply)) return;
            const Json& data = member(*reply, "data");
            for (int k = 0; k < 3; ++k) {
                s->header_->setTitle(static_cast<size_t>(k),
                                     tabTitle(k, PParser::textValue(member(data, kCountKeys[k]))));
            }
        },
        [self] {
            if (auto s = self())
                ViewControllerHUD::showHint(*s, AgentServerRequest::kNetworkFailureHint);
        });
}

// The way out for first and later pages alike. It marks the tab busy but leaves currPage alone;
// handleList moves that on once the page has really come, so a failed page can be asked for again
// under the same number.
void HousViewController::requestList(int page, int pageNum) {
    auto& t = tabs_.at(static_cast<size_t>(page));
    t.inFlight = true;
    // Remembered as of sending, to tell whether the tab was emptied while the request was out.
    // Sent at generation 4, a reply that finds the tab at 5 belongs to rows that are no longer
    // shown.
    const uint64_t generation = t.generation;
    requestLog_.emplace_back(kPaths[page], pageNum);
    startLoadingInView(*view(), "");
    // The new-build list names the agent by the work number, under the same field name.
    const std::string worker = defaultsText(page == 2 ? "workerNo" : "workerId");
    std::weak_ptr<ViewController> weak = weak_from_this();
    auto self = [weak] { return std::static_pointer_cast<HousViewController>(weak.lock()); };
    AgentServerRequest::start(
        AgentServerRequest::formRequest(
            kPaths[page], {{"workerId", worker}, {"pageNum", std::to_string(pageNum)}}),
        [self, page, pageNum, generation](const std::string& body) {
            if (auto s = self()) s->handleList(page, pageNum, generation, body);
        },
        [self, page, generation] {
            auto s = self();
            if (!s) return;
            s->stopLoading();
            auto& tab = s->tabs_.at(static_cast<size_t>(page));
            // After the tab was emptied, inFlight may already stand for a newer request. Clearing
            // it for the old one would let the same page be requested twice and its rows be added
            // twice.
            if (tab.generation == generation) tab.inFlight = false;
            ViewControllerHUD::showHint(*s, AgentServerRequest::kNetworkFailureHint);
        });
}

// This and its two siblings ask for the tab's currPage, not the one after it, so they serve for a
// first load; loadNextPageAtEnd calls requestList with currPage + 1 itself.
void HousViewController::requestEsfResource() {
    requestList(0, tabs_[0].currPage);
}

void HousViewController::requestZfResource() {
    requestList(1, tabs_[1].currPage);
}

void HousViewController::requestHouseResource() {
    requestList(2, tabs_[2].currPage);
}

void HousViewController::requestResource(int page) {
    if (page == 0) {
        requestEsfResource();
    } else if (page == 1) {
        requestZfResource();
    } else {
        requestHouseResource();
    }
}

// The new-build list names its fields differently from the other two, which go through
// readHouseRow. Here they are brought into the same model, with the average price as the price, so
// that cells and cards can read any row alike.
AgentModelPtr HousViewController::readNewBuildRow(const Json& item) {
    auto m = std::make_shared<AgentModel>();
    m->houseId = PParser::textValue(member(item, "id"));
    m->title = PParser::textValue(member(item, "name"));
    m->address = PParser::textValue(member(item, "addr"));
    m->district = PParser::textValue(member(item, "districtName"));
    m->imageUrl = ListingValidator::pictureAddress(member(item, "frontUrl"));
    m->price = PParser::textValue(member(item, "avgPrice"));
    return m;
}

// The loading sign is taken down before the generation is compared, so a reply that is then
// dropped still clears it.
void HousViewController::handleList(int page, int pageNum, uint64_t generation,
                                    const std::string& body) {
    stopLoading();
    auto& t = tabs_.at(static_cast<size_t>(page));
    // The list was emptied since: this reply belongs to what it held before.
    if (t.generation != generation) return;
    // Cleared before the reply is judged, so that a refused one does not block the tab from asking
    // again.
    t.inFlight = false;
    auto reply = PParser::parseResponseString(body, 0);
    if (!PParser::isSuccess(reply)) {
        if (page == 1) ViewControllerHUD::showHint(*this, errorMsg(reply));
        return;
    }
    // Moved on only by a successful reply. With page 1 of 3 loaded, the reply for page 2 sets
    // currPage to 2, and 2 < 3 keeps the extra row and further loading going.
    t.currPage = pageNum;
    t.totalPage = static_cast<int>(PParser::integerValue(member(*reply, "totalPage")));
    const Json& datas = member(*reply, "datas");
    if (!datas.is_array() || datas.empty()) return;
    // Rows are added behind those of earlier pages with no check for duplicates. selectTab asks
    // for page 1 only while the list is empty and no request is out, which keeps that page from
    // being added twice.
    for (const auto& item : datas)
        t.list.push_back(page == 2 ? readNewBuildRow(item) : readHouseRow(item));
    tables_.at(static_cast<size_t>(page))->reloadData();
}

void HousViewController::secondAction() {
    selectTab(0, true);
}
void HousViewController::rentAction() {
    selectTab(1, true);
}
void HousViewController::newAction() {
    selectTab(2, true);
}

// Keeps rows for the chosen tab alone. Going from tab 0 to 1 and back empties tab 0 on the way, so
// it loads again from page 1. Choosing the current tab again fetches nothing while it has rows or
// a request is out.
void HousViewController::selectTab(int page, bool scrollPager) {
    if (page < 0 || page > 2) return;
    for (int j = 0; j < 3; ++j) {
        if (j == page) continue;
        auto& other = tabs_.at(static_cast<size_t>(j));
        // The flag may go back to false although a request is still out, because the raised
        // generation makes its reply be dropped. Resetting the generation as well would let that
        // old reply pass as current.
        other = Tab{{}, 1, 1, false, other.generation + 1};
        tables_.at(static_cast<size_t>(j))->reloadData();
    }
    header_->setSelectedIndex(static_cast<size_t>(page));
    // Skipped when a scroll brought the tab into sight, since the pager already rests there.
    if (scrollPager) pager_->setContentOffset({page * pager_->frame().width(), 0}, true);
    auto& t = tabs_.at(static_cast<size_t>(page));
    if (t.list.empty() && !t.inFlight) {
        t.currPage = 1;
        requestResource(page);
    }
}

// While pages remain, one row more than the list holds is reported: 10 rows at page 1 of 3 give
// 11. The other row callbacks know that row by its index being no less than the list's size.
int HousViewController::numberOfRowsInSection(TableView& table, int) {
    const auto& t = tabs_.at(static_cast<size_t>(pageOfTable(table)));
    return static_cast<int>(t.list.size()) + (t.currPage < t.totalPage ? 1 : 0);
}

// Has to choose the same row types as cellForRowAtIndexPath, or a cell would be given another
// kind's height.
std::optional<double> HousViewController::heightForRowAtIndexPath(TableView& table, IndexPath ip) {
    const int page = pageOfTable(table);
    if (static_cast<size_t>(ip.row) >= tabs_.at(static_cast<size_t>(page)).list.size()) {
        return MoreTableViewCell::kHeight;
    }
    return page == 2 ? NewTableViewCell::kHeight : SecondTableViewCell::kHeight;
}

std::shared_ptr<TableViewCell> HousViewController::cellForRowAtIndexPath(TableView& table,
                                                                         IndexPath ip) {
    const int page = pageOfTable(table);
    const auto& t = tabs_.at(static_cast<size_t>(page));
    // Tested before the list is indexed, since the extra row has no model behind it.
    if (static_cast<size_t>(ip.row) >= t.list.size()) {
        auto more = std::dynamic_pointer_cast<MoreTableViewCell>(
            table.dequeueReusableCell(MoreTableViewCell::kIdentifier));
        if (!more) more = std::make_shared<MoreTableViewCell>();
        more->showMore(t.currPage < t.totalPage);
        return more;
    }
    const auto& m = *t.list[static_cast<size_t>(ip.row)];
    if (page == 2) {
        auto cell = std::dynamic_pointer_cast<NewTableViewCell>(
            table.dequeueReusableCell(NewTableViewCell::kNewCell));
        if (!cell) cell = std::make_shared<NewTableViewCell>();
        cell->refreshCellWith(m);
        return cell;
    }
    // Second-hand and rental rows use the same class under separate identifiers, so a cell is
    // reused only within its own kind.
    const char* id =
        page == 0 ? SecondTableViewCell::kSecondHouseCell : SecondTableViewCell::kRentHouseCell;
    auto cell = std::dynamic_pointer_cast<SecondTableViewCell>(table.dequeueReusableCell(id));
    if (!cell) cell = std::make_shared<SecondTableViewCell>(id);
    cell->refreshCellWith(m, page == 0 ? 1 : 2);
    return cell;
}

void HousViewController::willDisplayCell(TableView& table, TableViewCell&, IndexPath) {
    loadNextPageAtEnd(table);
}

// Called as cells appear and as a list moves, so it may run many times for one scroll; the
// inFlight test lets just the first of these calls send a request.
void HousViewController::loadNextPageAtEnd(TableView& table) {
    const int page = pageOfTable(table);
    auto& t = tabs_.at(static_cast<size_t>(page));
    // With a frame 500 high and a content of 1200, the end counts as near once the offset passes
    // 680, as 681 + 500 > 1180. A list shorter than its frame is near its end from the start.
    const bool nearEnd =
        table.contentOffset().y + table.frame().height() > table.contentSize().height - 20;
    // One request at a time per tab: the next page only once the last one has come.
    if (nearEnd && t.currPage < t.totalPage && !t.inFlight) requestList(page, t.currPage + 1);
}

// A list's end may be reached after its last row appeared (the wheel or keys move by steps), so
// every move of a list asks again.
void HousViewController::scrollViewDidScroll(ScrollView& scrollView) {
    // The pager reports its moves here too. It matches no table, so a sideways scroll loads
    // nothing by this path.
    for (auto& table : tables_) {
        if (table.get() == &scrollView) loadNextPageAtEnd(*table);
    }
}

// A scroll here never glides on after the pointer lets go: where a drag, the wheel, the scroll
// bar or a key leaves it is where it rests.
void HousViewController::scrollViewDidEndDragging(ScrollView& scrollView, bool) {
    scrollViewDidEndDecelerating(scrollView);
}

// Turns the pager's offset into a page and selects it. A list coming to rest also gets here and
// selects its own tab again, which asks for page 1 anew if that tab is empty and idle.
void HousViewController::scrollViewDidEndDecelerating(ScrollView& scrollView) {
    // Whichever view stopped, the pager says which tab is in sight.
    const double w = pager_->frame().width();
    // The pager has no width before the first layout, and the offset is divided by it next.
    if (w <= 0) return;
    // Counted in pages: at a width of 400, an offset of 400 gives 1 and one of 600 gives 1.5. Only
    // a whole number means that the pager is at rest on a tab.
    const double at = pager_->contentOffset().x / w;
    // A list that stops while the pager still glides to the tab just chosen leaves the choice to
    // that tab.
    if (&scrollView != pager_.get() && at != std::floor(at)) return;
    // The cast drops the fraction, so a pager left at 1.5 selects page 1.
    const int page = static_cast<int>(at);
    if (page < 0 || page > 2) return;
    // The underline slides to the tab the scroll ended on.
    platform::ui::animate(kSwipeSeconds, [this, page] { selectTab(page, false); });
}

void HousViewController::didSelectRowAtIndexPath(TableView& table, IndexPath ip) {
    table.deselectRowAtIndexPath(ip, true);
    const int page = pageOfTable(table);
    const auto& t = tabs_.at(static_cast<size_t>(page));
    // The row for further pages has no listing behind it, so a tap on it does nothing.
    if (static_cast<size_t>(ip.row) >= t.list.size()) return;
    const auto& m = *t.list[static_cast<size_t>(ip.row)];
    const int kind = kindOfPage(page);
    // Stored as well as handed on, because share() takes its title from this card after the sheet
    // has closed.
    houseMessageDic_ = HouseCard::cardWith(m, kind, HouseCard::Builder::MyHouses);
    if (isFromChatview_) {
        // The card is handed over before the pop, since leaving may release this page; nothing of
        // the page is used after it.
        if (delegate_) delegate_->postDicValue(houseMessageDic_);
        if (auto* nav = navigationController()) nav->popViewController(true);
        return;
    }
    // Taken out of the row because detailClick needs them later, when the list may have been
    // emptied or reloaded.
    houseId_ = m.houseId;
    houseType_ = kind;
    labelTitle_->setText(m.title);
    backgroundView_->setHidden(false);
    // The background first, then the sheet, so that the sheet ends up on top. Other views may have
    // joined the window since the two were added.
    Window::keyWindow().bringSubviewToFront(backgroundView_.get());
    Window::keyWindow().bringSubviewToFront(whiteView_.get());
    // From under the bottom edge of the window as it is now.
    placeSheet(false);
    whiteView_->setHidden(false);
    // Open, it holds the keyboard as its dimmed background holds the pointer.
    whiteView_->setKeyboardModal(true);
    // The animation's end may come after the page is gone, so it looks the page up again and does
    // nothing without it.
    std::weak_ptr<ViewController> weak = weak_from_this();
    platform::ui::animate(
        0.3, [this] { placeSheet(true); },
        [weak](bool) {
            // For the window's size when it has come up (it may have changed meanwhile).
            auto self = std::static_pointer_cast<HousViewController>(weak.lock());
            if (self && self->isSheetOpen()) self->placeSheet(true);
        });
}

// The background's visibility is the open state. closeSheet hides it at once, so the sheet counts
// as closed while it is still sliding down. Before setSheetView there is no background, and the
// answer is false.
bool HousViewController::isSheetOpen() const {
    return backgroundView_ && !backgroundView_->isHidden();
}

// Input is given back at once: the background goes and the keyboard is released before the slide
// starts. The sheet itself is hidden only at the slide's end, so that the movement can be seen.
void HousViewController::closeSheet(double seconds) {
    backgroundView_->setHidden(true);
    whiteView_->setKeyboardModal(false);
    // The end of the slide needs just these two views, not the page, and holds them weakly in case
    // they are gone by then.
    std::weak_ptr<View> sheet = whiteView_;
    std::weak_ptr<View> background = backgroundView_;
    platform::ui::animate(
        seconds, [this] { placeSheet(false); },
        [sheet, background](bool) {
            // Unless it opened again meanwhile.
            auto s = sheet.lock();
            auto b = background.lock();
            // A row tapped during the slide shows the background again; hiding the sheet then
            // would leave a dimmed window with nothing on it.
            if (s && b && b->isHidden()) s->setHidden(true);
        });
}

bool HousViewController::goBack() {
    // Escape closes the open sheet and stays on the list.
    if (!isSheetOpen()) return false;
    cancelClick();
    return true;
}

void HousViewController::sendClick() {
    closeSheet();
    showToastWith(kUnavailableToast);
}

void HousViewController::shareClick() {
    closeSheet(0.1);
    share();
}

void HousViewController::remarkClick() {
    closeSheet();
}

void HousViewController::cancelClick() {
    closeSheet();
}

void HousViewController::myTap() {
    closeSheet();
}

// The kind stored at the tap picks the page class, and an unknown kind ends with the sheet closed
// and nothing pushed. The id is set before the push, because the detail page loads its listing by
// it.
void HousViewController::detailClick() {
    closeSheet();
    std::shared_ptr<DetailPageViewController> detail;
    if (houseType_ == HouseCard::kNewBuild) {
        detail = std::make_shared<NewHouseDetailViewController>();
    } else if (houseType_ == HouseCard::kSecondHand) {
        detail = std::make_shared<SecondHouseDetailViewController>();
    } else if (houseType_ == HouseCard::kRental) {
        detail = std::make_shared<RentHouseDetailViewController>();
    } else {
        return;
    }
    detail->setDetailId(houseId_);
    if (auto* nav = navigationController()) nav->pushViewController(detail, true);
}

void HousViewController::share() {
    ViewControllerHUD::showHint(*this, kComingHint);
    platform::services::ShareContent content;
    content.text = "content";
    content.title = HouseCard::text(houseMessageDic_, "title");
    content.url = AgentSettings::shareLink();
    content.mediaType = 2;
    // The handler captures nothing, so it can run after this page is gone. The outcome goes to the
    // log and is not shown to the user here.
    platform::services::SocialSharing::sharedInstance().showShareActionSheet(
        content, [](platform::services::ShareState state, int code, const std::string& text) {
            auto log = platform::foundation::logger("listings");
            if (state == platform::services::ShareState::Success) {
                log->info("分享成功");
            } else {
                log->info("分享失败,错误码:{},错误描述:{}", code, text);
            }
        });
}
