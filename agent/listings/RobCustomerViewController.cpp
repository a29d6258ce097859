/*
 * Turns the stored messages of one messaging account into a table of leads that can be grabbed or
 * deleted. viewDidLoad builds the views, then tlRegister hooks up the callbacks and starts
 * messageJson, which reads on a serial queue and hands the result to the main queue. A tap travels
 * from cell to screen to server, and the reply is written to the store, from which the cells
 * redraw themselves. Table, selection and deletion share one convention: section numbers run
 * opposite to dataSource_. Members are touched on the main thread, while the background block
 * works on captured copies.
 */
#include "agent/listings/RobCustomerViewController.h"

#include "agent/listings/ChatScreens.h"
#include "agent/listings/ListingViews.h"
#include "agent/listings/RequirementTexts.h"
#include "agent/shell/AgentServerRequest.h"
#include "agent/shell/BaseViewController.h"
#include "agent/shell/ChatNotifications.h"
#include "agent/shell/PParser.h"
#include "agent/shell/ViewControllerHUD.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/TabBarController.h"
#include "platform/ui/Window.h"

using Json = nlohmann::ordered_json;
using namespace platform::ui;
using namespace listing_views;

namespace {

constexpr const char* kTitle = "抢客";
constexpr const char* kEdit = "编辑";
constexpr const char* kCancel = "取消";
constexpr const char* kSelectAll = "全选";
constexpr const char* kDeselectAll = "全不选";
constexpr const char* kDelete = "删除";
constexpr const char* kGrabText = "抢客";
constexpr const char* kGrabbedText = "抢客成功";
constexpr const char* kTakenText = "客户被抢";
constexpr const char* kBackImage = "nav_back";
// Lets selectAllCell find the button again through viewWithTag, since no member keeps it.
constexpr int kSelectAllTag = 1000;

}  // namespace

// ---- RobTableViewCell ----

RobTableViewCell::RobTableViewCell() : TableViewCell(TableViewCellStyle::Default, kIdentifier) {
    setFrame(Rect(0, 0, mainScreenBounds().width(), kHeight));
    awakeFromNib();
}

void RobTableViewCell::awakeFromNib() {
    // rule_ is the last view built below, so once it is set all the others exist too. A second
    // call would otherwise stack a second set of labels on the cell.
    if (rule_) return;
    auto& content = *contentView();
    customerLab = label(content, Rect(), 12, Color::rgb(102, 102, 102));
    typeLab = label(content, Rect(), 12, Color::white());
    typeLab->setTextAlignment(TextAlignment::Center);
    typeLab->setBackgroundColor(Color::rgb(239, 105, 69));
    typeLab->setCornerRadius(8);
    typeLab->setClipsToBounds(true);
    requireLab = label(content, Rect(), 14, Color::rgb(51, 51, 51));
    areaLab = label(content, Rect(), 14, Color::rgb(51, 51, 51));
    priceLab = label(content, Rect(), 14, Color::rgb(51, 51, 51));
    timeLab = label(content, Rect(), 10, Color::rgb(153, 153, 153));
    robButton = std::make_shared<Button>();
    robButton->addTarget(this, &RobTableViewCell::robCustom, ControlEvent::TouchUpInside);
    content.addSubview(robButton);
    rule_ = rule(content, Rect());
    useLightSelectedBackground(*this);
}

void RobTableViewCell::layoutSubviews() {
    TableViewCell::layoutSubviews();
    // The constructor sets the frame before it builds the views, so a layout pass may find the
    // labels still null.
    if (!rule_) return;  // laid out once built
    const double w = contentView()->bounds().width();
    // The type badge and the button hang from the right edge and end 10 points short of it: at w =
    // 375 the badge covers 315 to 365 and the button 295 to 365. The rule ends at 113.5 + 0.5 =
    // 114, which is kHeight.
    customerLab->setFrame(Rect(10, 10, 150, 14));
    typeLab->setFrame(Rect(w - 60, 8, 50, 18));
    placeRequirementLines(w, *requireLab, *areaLab, *priceLab);
    timeLab->setFrame(Rect(10, 98, 150, 12));
    robButton->setFrame(Rect(w - 80, 2, 70, 112));
    rule_->setFrame(Rect(0, 113.5, w, 0.5));
}

// Needs robType set beforehand. The state label is rebuilt on each call rather than restyled, so a
// border or colour from the cell's previous lead cannot linger.
void RobTableViewCell::refreshCell() {
    // Iterates over a copy, because removing a subview changes the list being walked.
    for (const auto& sub : std::vector(robButton->subviews())) sub->removeFromSuperview();
    // A lead with no stored state counts as 0 and so is drawn open, just like a stored "1".
    const int state = robType ? static_cast<int>(PParser::integerValue(Json(*robType))) : 0;
    if (state == 2 || state == 3) {
        stateLabel_ = std::make_shared<Label>(Rect(0, 0, 70, 14));
        stateLabel_->setText(state == 2 ? kGrabbedText : kTakenText);
        stateLabel_->setTextColor(state == 2 ? Color::rgb(34, 193, 26) : Color::rgb(153, 153, 153));
        // Both branches set the enabled flag, since a reused cell may come from a lead in the
        // other state.
        robButton->setEnabled(false);
    } else {
        stateLabel_ = std::make_shared<Label>(Rect(0, 0, 40, 22));
        stateLabel_->setText(kGrabText);
        stateLabel_->setTextColor(kBlue);
        stateLabel_->setClipsToBounds(true);
        stateLabel_->setCornerRadius(4);
        stateLabel_->setBorderWidth(1);
        stateLabel_->setBorderColor(kBlue);
        robButton->setEnabled(true);
    }
    // The middle of the 70 by 112 button, which suits both label sizes.
    stateLabel_->setCenter({35, 56});
    stateLabel_->setTextAlignment(TextAlignment::Center);
    stateLabel_->setFont(Font::named(kFont, 14));
    // Keeps the label from taking the tap meant for the button under it.
    stateLabel_->setUserInteractionEnabled(false);
    robButton->addSubview(stateLabel_);
}

std::string RobTableViewCell::stateText() const {
    return stateLabel_ ? stateLabel_->text() : std::string();
}

// Reports only the position stored in the cell; the screen looks up the lead itself.
void RobTableViewCell::robCustom(Control*) {
    if (delegate) delegate->robCustomWith(indexPath);
}

// ---- RobCustomerViewController ----

// The messaging callbacks the screen hears: held by the screen, reaching it weakly. Of the
// device manager's it answers none.
class RobCustomerViewController::Listener : public agent::IChatManagerDelegate,
                                            public TLDeviceManagerDelegate {
  public:
    explicit Listener(std::weak_ptr<ViewController> screen) : screen_(std::move(screen)) {}
    void didReceiveMessage(const std::shared_ptr<TLMessage>& message) override {
        // Once the screen is gone the lock yields null and the message is dropped. The static cast
        // holds because viewDidLoad passes in this screen's own weak pointer.
        if (auto s = std::static_pointer_cast<RobCustomerViewController>(screen_.lock())) {
            s->didReceiveMessage(message);
        }
    }

  private:
    std::weak_ptr<ViewController> screen_;
};

RobCustomerViewController::RobCustomerViewController()
    : queue_(platform::dispatch::Queue::serial("com.harbek.leads")) {}

// The table holds plain pointers to this screen and may be kept alive by others, so they are
// cleared. The tool bar belongs to the window, not to the screen's view, and would stay there if
// not removed. The checks cover a screen whose view never loaded.
RobCustomerViewController::~RobCustomerViewController() {
    if (listener_) messagingClient().chatManager().removeDelegate(listener_.get());
    if (table_) {
        table_->setDataSource(nullptr);
        table_->setDelegate(nullptr);
    }
    if (toolView_) toolView_->removeFromSuperview();
}

void RobCustomerViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    setNavBarWith(kTitle);
    setRightButton();
    setToolView();
    dataSource_.clear();
    dataSet_.clear();
    dbName_ = defaultsText("workerName");
    // The store and its table must be ready before the first cell is drawn, as each cell looks up
    // its state there.
    simple_ = DataBaseSimple::sharedDataBaseWith(dbName_);
    simple_->creatTableWithRob(kRobTable);
    // Made here and not in the constructor, where weak_from_this would still be empty.
    listener_ = std::make_shared<Listener>(weak_from_this());

    table_ = std::make_shared<TableView>(view()->bounds());
    table_->setFillsSuperview(true);
    table_->setSeparatorStyle(SeparatorStyle::None);
    table_->setBackgroundColor(kBackground);
    table_->registerCell(RobTableViewCell::kIdentifier,
                         [] { return std::make_shared<RobTableViewCell>(); });
    table_->setDataSource(this);
    table_->setDelegate(this);
    view()->setBackgroundColor(kBackground);
    view()->addSubview(table_);
    // Also starts the first read. The reload below therefore draws an empty list, without the "no
    // leads" text, until that read comes back.
    tlRegister();
    table_->reloadData();
}

void RobCustomerViewController::viewWillAppear(bool animated) {
    ViewController::viewWillAppear(animated);
    if (auto* tabs = tabBarController()) tabs->setTabBarHidden(true, false);
}

void RobCustomerViewController::viewWillDisappear(bool animated) {
    // Undoes the hiding done in viewWillAppear, so the next screen gets its tab bar back.
    if (auto* tabs = tabBarController()) tabs->setTabBarHidden(false, false);
    agent::markChatRead(conversation_);
    ViewController::viewWillDisappear(animated);
}

void RobCustomerViewController::setNavBarWith(const std::string& title) {
    if (auto* nav = navigationController()) {
        nav->navigationBar().setBarTintColor(kBlue);
        nav->navigationBar().setTranslucent(false);
    }
    navigationItem().setTitleView(navigationTitleLabel(title));
    auto back = std::make_shared<Button>(Rect(0, 0, 10, 20));
    back->setImage(Image::named(kBackImage));
    back->addTarget(
        this, [this](Control&) { backClick(); }, ControlEvent::TouchUpInside);
    navigationItem().setLeftBarButtonItem(std::make_shared<BarButtonItem>(back));
}

void RobCustomerViewController::backClick() {
    // Keep the screen alive through the pop so that cancelEdit can still run.
    auto self = shared_from_this();
    if (auto* nav = navigationController()) nav->popViewController(true);
    cancelEdit();
}

std::shared_ptr<Button> RobCustomerViewController::barButton(const std::string& title) {
    auto b = std::make_shared<Button>(Rect(0, 0, 40, 20));
    b->setTitle(title);
    b->setTitleColor(Color::white());
    b->setTitleFont(Font::named(kFont, 16));
    return b;
}

// Replaces the whole button instead of its title, so that title and action change together:
// editCell puts in the cancel button, and cancelEdit comes back here for the edit button.
void RobCustomerViewController::setRightButton() {
    rightButton_ = barButton(kEdit);
    rightButton_->addTarget(
        this, [this](Control&) { editCell(); }, ControlEvent::TouchUpInside);
    navigationItem().setRightBarButtonItem(std::make_shared<BarButtonItem>(rightButton_));
}

void RobCustomerViewController::setToolView() {
    auto bar = std::make_shared<LayoutView>();
    toolView_ = bar;
    toolView_->setBackgroundColor(Color::white());
    auto top = rule(*toolView_, Rect());
    auto all = std::make_shared<Button>();
    all->setTitle(kSelectAll);
    all->setTitleColor(Color::white());
    all->setBackgroundColor(Color::rgb(192, 192, 192));
    all->setCornerRadius(4);
    all->setTitleFont(Font::named(kFont, 16));
    all->setTag(kSelectAllTag);
    all->addTarget(this, &RobCustomerViewController::selectAllCell, ControlEvent::TouchUpInside);
    toolView_->addSubview(all);
    auto del = std::make_shared<Button>();
    del->setTitle(kDelete);
    del->setTitleColor(Color::white());
    del->setBackgroundColor(Color::rgb(250, 0, 0));
    del->setCornerRadius(4);
    del->setTitleFont(Font::named(kFont, 16));
    del->addTarget(this, &RobCustomerViewController::deleteCell, ControlEvent::TouchUpInside);
    toolView_->addSubview(del);
    // Its two buttons share its width, whatever that is.
    std::weak_ptr<View> weakBar = toolView_;
    // The bar owns this closure, so capturing the bar strongly would make a cycle and it would
    // never be freed. At w = 390 each button is (390 - 30) / 2 = 180 wide: one from 10 to 190, the
    // other from 200 to 380, leaving 10 at each edge and between them.
    bar->onLayout = [weakBar, top, all, del] {
        auto bar = weakBar.lock();
        if (!bar) return;
        const double w = bar->bounds().width(), bw = (w - 30) / 2;
        top->setFrame(Rect(0, 0, w, 0.5));
        all->setFrame(Rect(10, 3, bw, 44));
        del->setFrame(Rect(bw + 20, 3, bw, 44));
    };
    toolView_->setHidden(true);
    Window::keyWindow().addSubview(toolView_);
    placeToolView();
}

void RobCustomerViewController::placeToolView() {
    // Along the window's bottom edge, over where the tab bar was.
    const Rect s = Window::keyWindow().bounds();
    toolView_->setFrame(Rect(0, s.height() - 50, s.width(), 50));
}

void RobCustomerViewController::viewWillLayoutSubviews() {
    ViewController::viewWillLayoutSubviews();
    // The bar sits in the window, so laying out the screen's own view does not move it; it is
    // placed again here. Layout can also come before setToolView has run.
    if (toolView_) placeToolView();
}

void RobCustomerViewController::editCell() {
    table_->setAllowsMultipleSelectionDuringEditing(true);
    table_->setEditing(true, true);
    rightButton_ = barButton(kCancel);
    rightButton_->addTarget(
        this, [this](Control&) { cancelEdit(); }, ControlEvent::TouchUpInside);
    navigationItem().setRightBarButtonItem(std::make_shared<BarButtonItem>(rightButton_));
    placeToolView();
    toolView_->setHidden(false);
    // Views added to the window since the bar was created would otherwise cover it.
    Window::keyWindow().bringSubviewToFront(toolView_.get());
}

// The common way out of edit mode for the cancel button, the back button and deleteCell. It
// empties dataSet_, so a caller that needs the selection must read it first.
void RobCustomerViewController::cancelEdit() {
    if (table_) table_->setEditing(false, true);
    setRightButton();
    if (toolView_) toolView_->setHidden(true);
    dataSet_.clear();
}

void RobCustomerViewController::selectAllCell(Control*) {
    auto* button = dynamic_cast<Button*>(toolView_->viewWithTag(kSelectAllTag));
    const int sections = numberOfSections(*table_);
    if (!allSelectFlag_) {
        for (int i = 0; i < sections; ++i) {
            table_->selectRowAtIndexPath({i, 0}, false, ScrollPosition::Bottom);
            // Recorded by hand, so the selection does not depend on the table reporting rows
            // selected from code. As dataSet_ is a set, a section already tapped is not counted
            // twice.
            dataSet_.insert(i);
        }
        if (button) button->setTitle(kDeselectAll);
        allSelectFlag_ = true;
    } else {
        for (int i = 0; i < sections; ++i) table_->deselectRowAtIndexPath({i, 0}, true);
        dataSet_.clear();
        if (button) button->setTitle(kSelectAll);
        allSelectFlag_ = false;
    }
}

void RobCustomerViewController::deleteCell(Control*) {
    std::vector<std::string> ids;
    const int count = static_cast<int>(dataSource_.size());
    // Sections are turned into message ids before anything is erased, because erasing shifts the
    // positions. With 4 leads, section 1 is index 4 - 1 - 1 = 2. Sections outside the list are
    // skipped.
    for (int n : dataSet_) {
        if (n >= 0 && n < count)
            ids.push_back(dataSource_[static_cast<size_t>(count - 1 - n)]->messageId);
    }
    // The rows go at once; their messages are removed before the leads are read again.
    std::set<std::string> gone(ids.begin(), ids.end());
    std::erase_if(dataSource_, [&](const AgentModelPtr& m) { return gone.count(m->messageId); });
    cancelEdit();
    table_->reloadData();
    // Asking for a new read also outdates any read still under way, whose result could bring the
    // deleted leads back.
    messageJson(std::move(ids));
}

void RobCustomerViewController::tlRegister() {
    // On the main queue, held weakly; added once however often this runs.
    if (auto devices = messagingClient().deviceManager())
        devices->addDelegate(listener_, std::nullopt);
    auto& chat = messagingClient().chatManager();
    // Removing before adding keeps a single registration, as this runs again for each lead
    // received.
    chat.removeDelegate(listener_.get());
    chat.addDelegate(listener_, std::nullopt);
    conversation_ = chat.conversationForChatter(kSystemAccount, false);
    messageJson();
}

void RobCustomerViewController::messageJson(std::vector<std::string> removed) {
    // Numbers the reads so that only the latest is shown. If read 1 is under way when a delete
    // asks for read 2, result 1 finds leadsAsked_ at 2 and is dropped.
    const uint64_t asked = ++leadsAsked_;
    std::weak_ptr<ViewController> weak = weak_from_this();
    // The captures are filled on the calling thread, so the block never reads the screen's members
    // from the queue. It holds the conversation itself, so the removals do not need the screen to
    // be alive.
    queue_.async([weak, conversation = conversation_, removed = std::move(removed), asked] {
        for (const auto& id : removed) conversation->removeMessage(id);
        conversation->loadAllMessages();
        std::vector<AgentModelPtr> leads;
        for (const auto& message : conversation->messages())
            leads.push_back(RequirementTexts::readLeadMessage(*message));
        platform::dispatch::Queue::main().async([weak, leads = std::move(leads), asked] {
            auto s = std::static_pointer_cast<RobCustomerViewController>(weak.lock());
            // A later read (a lead received, a delete) shows what it finds instead.
            if (!s || asked != s->leadsAsked_) return;
            // Makes leadsRead() true until the next request.
            s->leadsShown_ = asked;
            s->dataSource_ = leads;
            // The selected section numbers referred to the list just replaced.
            s->dataSet_.clear();
            // Lasting, inside this screen (a toast would outlive it and show over another tab),
            // and only once the leads are read.
            s->table_->setEmptyText(kNoLeadsHint);
            s->table_->reloadData();
        });
    });
}

void RobCustomerViewController::didReceiveMessage(const std::shared_ptr<TLMessage>& message) {
    // A lead is only what the system account itself sent: the sender comes from the stanza.
    if (!message || message->from() != kSystemAccount) return;
    // Rereads the whole conversation rather than appending the one message.
    tlRegister();
}

int RobCustomerViewController::numberOfSections(TableView&) {
    return static_cast<int>(dataSource_.size());
}

std::shared_ptr<TableViewCell> RobCustomerViewController::cellForRowAtIndexPath(TableView& table,
                                                                                IndexPath ip) {
    auto cell = std::dynamic_pointer_cast<RobTableViewCell>(
        table.dequeueReusableCell(RobTableViewCell::kIdentifier));
    if (!cell) cell = std::make_shared<RobTableViewCell>();
    cell->delegate = this;
    cell->indexPath = ip;
    // The last element goes to section 0: with 3 leads, section 0 takes index 2 and section 2
    // takes index 0. An index outside the list makes at() throw.
    const auto& m = *dataSource_.at(dataSource_.size() - 1 - static_cast<size_t>(ip.section));
    // Looked up afresh each time a cell is filled, so after a state is written a table reload is
    // enough to show it.
    cell->robType = DataBaseSimple::selectMessageId(m.messageId, kRobTable, dbName_);
    cell->customerLab->setText(RequirementTexts::customerName(m));
    cell->typeLab->setText(m.typeStr);
    if (auto color = RequirementTexts::typeColor(m.type)) cell->typeLab->setBackgroundColor(*color);
    cell->requireLab->setText(RequirementTexts::titleText(m));
    cell->areaLab->setText(RequirementTexts::areaText(m));
    cell->priceLab->setText(RequirementTexts::priceText(m));
    cell->timeLab->setText(RequirementTexts::publishTimeText(m));
    cell->refreshCell();
    return cell;
}

std::shared_ptr<View> RobCustomerViewController::viewForHeaderInSection(TableView&, int) {
    return sectionHeader();
}

void RobCustomerViewController::didSelectRowAtIndexPath(TableView& table, IndexPath ip) {
    if (table.isEditing()) {
        dataSet_.insert(ip.section);
    } else {
        // Outside edit mode a row has nothing to open, so its highlight is simply cleared.
        table.deselectRowAtIndexPath(ip, true);
    }
}

void RobCustomerViewController::didDeselectRowAtIndexPath(TableView& table, IndexPath ip) {
    if (table.isEditing()) dataSet_.erase(ip.section);
}

void RobCustomerViewController::robCustomWith(IndexPath indexPath) {
    const size_t count = dataSource_.size();
    // The position was stored when the cell was filled, and the list may have shrunk since.
    if (indexPath.section < 0 || static_cast<size_t>(indexPath.section) >= count) return;
    const auto m = dataSource_[count - 1 - static_cast<size_t>(indexPath.section)];
    robCustomerWith(m->requireId);
    // The reply handler receives only the body, so the grabbed message and its customer are kept
    // here for writeRobState.
    messageId_ = m->messageId;
    chatter_ = m->userName;
}

void RobCustomerViewController::robCustomerWith(const std::string& requireId) {
    requestWithHud(*this, kRobPath,
                   {{"workerNo", defaultsText("workerNo")}, {"requireId", requireId}},
                   &RobCustomerViewController::handleRobReply);
}

void RobCustomerViewController::handleRobReply(const std::string& body) {
    ViewControllerHUD::hideHud(*this);
    auto reply = PParser::parseResponseString(body, 0);
    if (PParser::isSuccess(reply)) {
        ViewControllerHUD::showHint(*this, kGrabbedHint);
        writeRobState(kGrabbed, true);
        return;
    }
    const std::string errorCode = reply ? PParser::textValue(member(*reply, "errorCode")) : "";
    ViewControllerHUD::showHint(*this, errorMsg(reply));
    // Any failure other than kLeadTakenCode, including a body that does not parse, stores kOpen.
    // That also replaces an earlier kTaken, and the lead can be tried again.
    writeRobState(errorCode == kLeadTakenCode ? kTaken : kOpen, false);
}

void RobCustomerViewController::writeRobState(const std::string& state, bool openChat) {
    std::weak_ptr<ViewController> weak = weak_from_this();
    // Copied now because the block runs in a later turn of the main queue, when another grab may
    // have changed the members.
    const std::string messageId = messageId_;
    const std::string chatter = chatter_;
    // After the hint has shown, as the reply handler returns.
    platform::dispatch::Queue::main().async([weak, state, openChat, messageId, chatter] {
        auto s = std::static_pointer_cast<RobCustomerViewController>(weak.lock());
        if (!s) return;
        // Insert followed by update gives the right state both for a message without a row and for
        // one that has a row already: a stored "3" becomes "1" when the new state is open.
        DataBaseSimple::insertMessage(state, messageId, kRobTable, s->dbName_);
        DataBaseSimple::updataRob(state, messageId, kRobTable, s->dbName_);
        s->table_->reloadData();
        if (!openChat) return;
        auto chat = ChatScreens::shared().initWithChatter(chatter, false);
        // The screen may have left its navigation stack by the time the block runs.
        if (auto* nav = s->navigationController(); nav && chat) {
            nav->pushViewController(chat->viewController(), true);
        }
    });
}
