/*
 * Loads the agent's customers from the server page by page and lists them, each with a chat
 * button. Pulling the footer leads through beginToReloadData, after a short delay, to
 * requestMyCustomerWith; handleReply then appends the rows and moves curPage_ on. A footer is
 * attached while curPage_ is below totalPage_, and the table's bottom inset has to match the
 * footer's position. Tapping a row opens that customer's requirements, while the button opens a
 * chat.
 */
#include "agent/listings/CustomerViewController.h"

#include <chrono>

#include "agent/listings/ChatScreens.h"
#include "agent/listings/CustomRequireViewController.h"
#include "agent/listings/ListingViews.h"
#include "agent/listings/RequirementTexts.h"
#include "agent/shell/AgentServerRequest.h"
#include "agent/shell/DataBaseSimple.h"
#include "agent/shell/DateCategory.h"
#include "agent/shell/PParser.h"
#include "agent/shell/ViewControllerHUD.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/NavigationController.h"

using Json = nlohmann::ordered_json;
using namespace platform::ui;
using namespace listing_views;

namespace {

constexpr const char* kTitle = "我的客户";
constexpr const char* kGrabTimeFormat = "抢单时间 ";
constexpr const char* kMessageIcon = "tabbar_message_normal";
constexpr const char* kButtonBackground = "button_background";

}  // namespace

// ---- CustomTableViewCell ----

CustomTableViewCell::CustomTableViewCell()
    : TableViewCell(TableViewCellStyle::Default, kIdentifier) {
    setFrame(Rect(0, 0, screenWidth(), 60));
    awakeFromNib();
}

void CustomTableViewCell::awakeFromNib() {
    // rule_ is created last, so a set rule_ means that the labels and the button exist and a
    // second call has nothing to build.
    if (rule_) return;
    auto& content = *contentView();
    customerLab = label(content, Rect(), 14, kBodyText);
    timeLab = label(content, Rect(), 12, kGreyText);
    message = std::make_shared<Button>();
    // The centre (20, 30) is the middle of the button, which layoutSubviews makes 40 wide and 60
    // high.
    auto icon = std::make_shared<ImageView>(Rect(0, 0, 24, 24).centeredAt({20, 30}));
    icon->setImage(Image::named(kMessageIcon));
    icon->setUserInteractionEnabled(false);
    message->addSubview(icon);
    message->setBackgroundImage(Image::named(kButtonBackground), ControlState::Highlighted);
    message->addTarget(this, &CustomTableViewCell::chatWith, ControlEvent::TouchUpInside);
    content.addSubview(message);
    rule_ = rule(content, Rect());
}

void CustomTableViewCell::layoutSubviews() {
    TableViewCell::layoutSubviews();
    if (!rule_) return;  // laid out once built
    const double w = contentView()->bounds().width();
    // At a width of 320 the labels end at 250 and the button starts at 270, so long names stay
    // clear of it.
    customerLab->setFrame(Rect(10, 12, w - 80, 18));
    timeLab->setFrame(Rect(10, 36, w - 80, 14));
    message->setFrame(Rect(w - 50, 0, 40, 60));
    rule_->setFrame(Rect(0, 59.5, w, 0.5));
}

void CustomTableViewCell::chatWith(Control*) {
    // The cell doesn't open the chat itself; it passes on the user name it holds at the moment of
    // the tap, which belongs to the row it currently shows.
    if (delegate) delegate->chatMessageWith(chatter);
}

// ---- CustomerViewController ----

CustomerViewController::~CustomerViewController() {
    if (table_) {
        table_->setDataSource(nullptr);
        table_->setDelegate(nullptr);
    }
    // The footer keeps its own pointer to this screen, separate from the table's, so it is cleared
    // too.
    if (footer_) footer_->setDelegate(nullptr);
}

void CustomerViewController::viewDidLoad() {
    BaseViewController::viewDidLoad();
    // Pages are appended, so the list must be empty before page 1 is asked for again.
    dataSource_.clear();
    setNavBarWith(kTitle);
    table_ = std::make_shared<TableView>(Rect(0, 0, screenWidth(), screenHeight() - 64));
    table_->setFillsSuperview(true);
    table_->setSeparatorStyle(SeparatorStyle::None);
    table_->setDataSource(this);
    table_->setDelegate(this);
    table_->registerCell(CustomTableViewCell::kIdentifier,
                         [] { return std::make_shared<CustomTableViewCell>(); });
    view()->setBackgroundColor(Color::white());
    view()->addSubview(table_);
    curPage_ = 1;
    requestMyCustomerWith(1);
}

void CustomerViewController::requestMyCustomerWith(int page) {
    ViewControllerHUD::showHudInView(*this, *view(), "");
    // The reply may come after the screen has been closed. A weak pointer lets the screen go
    // meanwhile, and the callbacks then do nothing.
    std::weak_ptr<ViewController> weak = weak_from_this();
    auto self = [weak] { return std::static_pointer_cast<CustomerViewController>(weak.lock()); };
    AgentServerRequest::start(
        AgentServerRequest::formRequest(
            kPath, {{"workerNo", defaultsText("workerNo")}, {"pageNum", std::to_string(page)}}),
        [self, page](const std::string& body) {
            if (auto s = self()) s->handleReply(page, body);
        },
        [self] {
            auto s = self();
            if (!s) return;
            AgentServerRequest::showNetworkFailure(*s);
            // A network failure doesn't pass through handleReply, so the loading state and the
            // footer are reset here.
            s->finishReloadingData();
        });
}

void CustomerViewController::handleReply(int page, const std::string& body) {
    ViewControllerHUD::hideHud(*this);
    // The old footer goes before the rows arrive because its position depends on the height of the
    // content; refreshTableView attaches a new one if more pages remain.
    if (footer_) removeFooterView();
    auto reply = PParser::parseResponseString(body, 0);
    if (PParser::isSuccess(reply)) {
        // The page counts as loaded only now: a failed pull asks for the same page again.
        curPage_ = page;
        totalPage_ = static_cast<int>(PParser::integerValue(reply->value("totalPage", Json())));
        auto datas = reply->find("datas");
        table_->setEmptyText(kNoCustomersHint);  // shown while the list has no rows
        if (datas != reply->end() && datas->is_array()) {
            for (const auto& item : *datas) {
                auto m = std::make_shared<AgentModel>();
                m->userName = PParser::textValue(item.value("cuTlId", Json()));
                m->time = PParser::integerValue(item.value("lastRobTime", Json()));
                // A missing or null name leaves nickName empty, which displayName and
                // writeNickName both test for.
                if (auto name = item.find("name"); name != item.end() && !name->is_null()) {
                    m->nickName = PParser::textValue(*name);
                }
                dataSource_.push_back(m);
                // The writes are queued one per customer instead of being done inside this loop.
                // The block holds the model and nothing of the screen, so it can run after the
                // screen is gone.
                platform::dispatch::Queue::main().async([m] { writeNickName(*m); });
            }
            refreshTableView();
        }
    } else {
        ViewControllerHUD::showHint(*this, errorMsg(reply));
    }
    finishReloadingData();
    // The room kept below the rows goes only now: taken away before the new rows were in, it
    // would pull the list back up under the agent's eyes.
    if (!footer_) table_->setContentInset({});
}

// The table is created before it is written to. The update follows the insert so that a customer
// stored earlier also gets the current name, and an empty name is stored as kNoNickName.
void CustomerViewController::writeNickName(const AgentModel& m) {
    const std::string worker = defaultsText("workerName");
    DataBaseSimple::sharedDataBaseWith(worker)->creatTableWithNickName(kNickNameTable);
    const std::string nick = m.nickName.empty() ? kNoNickName : m.nickName;
    DataBaseSimple::insertNickName(nick, m.userName, kNickNameTable, worker);
    DataBaseSimple::updataNickName(nick, m.userName, kNickNameTable, worker);
}

void CustomerViewController::refreshTableView() {
    // The reload comes first because setFooterView measures the height of the content. With three
    // pages in total, pages 1 and 2 are followed by a footer and page 3 is not.
    table_->reloadData();
    if (curPage_ < totalPage_) setFooterView();
}

void CustomerViewController::setFooterView() {
    // With few rows the footer starts at the table's bottom edge, not right under the last row.
    // For content 300 high in a table of 600, y is 600 and the inset is 300 plus the trigger
    // height; for content of 900, y is 900 and the inset is the trigger height alone.
    const double y = std::max(table_->contentSize().height, table_->frame().height());
    const Rect frame(0, y, table_->frame().width(), view()->frame().height());
    // A footer that is already attached is only moved, so the object and its state are kept.
    if (footer_ && footer_->superview()) {
        footer_->setFrame(frame);
    } else {
        footer_ = std::make_shared<RefreshFooterView>(frame);
        footer_->setDelegate(this);
        table_->addSubview(footer_);
    }
    // The footer lies below the rows; the inset lets a drag reach it.
    table_->setContentInset(
        {0, 0, y - table_->contentSize().height + RefreshFooterView::kTriggerHeight, 0});
    footer_->refreshLastUpdatedDate();
}

void CustomerViewController::removeFooterView() {
    if (!footer_) return;
    // Cleared before the footer is let go, so that a footer still held elsewhere can't call this
    // screen.
    footer_->setDelegate(nullptr);
    footer_->removeFromSuperview();
    footer_.reset();
}

void CustomerViewController::beginToReloadData(int position) {
    reloading_ = true;
    if (position != RefreshFooterView::kPositionDown) return;
    // The page is chosen now, but curPage_ changes only when its reply succeeds. Closing the
    // screen during the delay means that no request is sent.
    const int next = curPage_ + 1;
    std::weak_ptr<ViewController> weak = weak_from_this();
    platform::dispatch::Queue::main().after(
        std::chrono::milliseconds(static_cast<int64_t>(kLoadDelaySeconds * 1000)), [weak, next] {
            if (auto s = std::static_pointer_cast<CustomerViewController>(weak.lock())) {
                s->requestMyCustomerWith(next);
            }
        });
}

// No time of the last load is stored; the text gives the moment of the call.
std::string CustomerViewController::lastUpdatedText() const {
    return DateCategory::formattedTime(platform::dispatch::clock().wallNow());
}

// The footer is told that loading has ended before setFooterView places it again and renews the
// inset.
void CustomerViewController::finishReloadingData() {
    reloading_ = false;
    if (footer_) {
        footer_->refreshScrollViewDataSourceDidFinishedLoading(*table_);
        setFooterView();
    }
}

void CustomerViewController::chatMessageWith(const std::string& userName) {
    auto chat = ChatScreens::shared().initWithChatter(userName, false);
    // Without an installed chat side the factory returns null, and the tap then does nothing.
    if (auto* nav = navigationController(); nav && chat) {
        nav->pushViewController(chat->viewController(), true);
    }
}

std::string CustomerViewController::displayName(const AgentModel& m) {
    return m.nickName.empty() ? RequirementTexts::customerName(m) : m.nickName;
}

int CustomerViewController::numberOfRowsInSection(TableView&, int) {
    return static_cast<int>(dataSource_.size());
}

std::shared_ptr<TableViewCell> CustomerViewController::cellForRowAtIndexPath(TableView& table,
                                                                             IndexPath ip) {
    auto cell = std::dynamic_pointer_cast<CustomTableViewCell>(
        table.dequeueReusableCell(CustomTableViewCell::kIdentifier));
    if (!cell) cell = std::make_shared<CustomTableViewCell>();
    const auto& m = *dataSource_.at(static_cast<size_t>(ip.row));
    // The delegate and the chatter are set on each use, since a reused cell still holds the user
    // name of its former row.
    cell->delegate = this;
    cell->customerLab->setText(displayName(m));
    cell->timeLab->setText(kGrabTimeFormat + DateCategory::formattedTimeFromTimeInterval(m.time));
    cell->chatter = m.userName;
    return cell;
}

void CustomerViewController::didSelectRowAtIndexPath(TableView& table, IndexPath ip) {
    table.deselectRowAtIndexPath(ip, true);
    // Guards the index below; the negative test comes first because the cast would make a negative
    // row very large.
    if (ip.row < 0 || static_cast<size_t>(ip.row) >= dataSource_.size()) return;
    auto next = std::make_shared<CustomRequireViewController>();
    next->setChatter(dataSource_[static_cast<size_t>(ip.row)]->userName);
    if (auto* nav = navigationController()) nav->pushViewController(next, true);
}

void CustomerViewController::scrollViewDidScroll(ScrollView& scrollView) {
    // The footer sees the table's scrolling only through these two callbacks. When it is gone, as
    // after the last page, scrolling starts no further load.
    if (footer_) footer_->refreshScrollViewDidScroll(scrollView);
}

void CustomerViewController::scrollViewDidEndDragging(ScrollView& scrollView, bool) {
    if (footer_) footer_->refreshScrollViewDidEndDragging(scrollView);
}
