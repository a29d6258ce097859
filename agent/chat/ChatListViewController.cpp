/*
 * Shows the agent's conversations as a table, newest first, and opens, deletes and refreshes them.
 * The chat manager holds the conversations; the controller keeps a sorted copy in dataSource_, and
 * each refresh replaces that copy and reloads the table. Cells are filled from the copy through
 * public fields, which reach their labels at the next layout. Two listeners bring in the manager's
 * events: one registered while the list is on view, the other from construction to destruction.
 * Both hold a plain pointer to the controller, so the destructor detaches them before it lets go
 * of the rest.
 */
#include "agent/chat/ChatListViewController.h"

#include <spdlog/spdlog.h>
#include <algorithm>

#include "agent/chat/ChatSendHelper.h"
#include "agent/chat/ChatServices.h"
#include "agent/chat/ChatViewController.h"
#include "agent/chat/Emoji.h"
#include "agent/shell/AgentSettings.h"
#include "agent/shell/ChatNotifications.h"
#include "agent/shell/CustomerName.h"
#include "agent/shell/DateCategory.h"
#include "agent/shell/PParser.h"
#include "im/chat/TLChatManagerDelegate.h"
#include "im/groups/TLGroup.h"
#include "im/store/TLTextMessageBody.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/ImageLoader.h"
#include "platform/ui/NavigationController.h"

namespace ui = platform::ui;
using Json = nlohmann::ordered_json;

namespace {

// Two identifiers keep the admin's row and the customers' rows in separate reuse pools.
constexpr const char* kCellIdentifier = "chatListCell";
constexpr const char* kAdminCellIdentifier = "chatAdminCell";
constexpr const char* kMessagingPasswordKey = "MessagingPassword";
constexpr const char* kFont = "TrebuchetMS";
// The arguments must follow in this order and with these types, text and then long long. With 二手房
// and 3 it reads 我需要二手房一套房源【3居】.
constexpr const char* kRequirementTitle = "我需要%s一套房源【%lld居】";

std::shared_ptr<ui::Label> label(double size, ui::Color color) {
    auto l = std::make_shared<ui::Label>();
    l->setFont(ui::Font::named(kFont, size));
    l->setTextColor(color);
    l->setBackgroundColor(ui::Color::clear());
    return l;
}

// Only the last body counts. The result is empty when the message has no bodies or when the last
// one is not text.
std::string lastBodyText(const TLMessage& m) {
    auto bodies = m.messageBodies();
    if (bodies.empty()) return {};
    auto text = std::dynamic_pointer_cast<TLTextMessageBody>(bodies.back());
    return text ? text->text() : std::string();
}

}  // namespace

// ---- ChatListCell ------------------------------------------------------------------------------

ChatListCell::ChatListCell(const std::string& reuseIdentifier)
    : SwipeableTableViewCell(ui::TableViewCellStyle::Default, reuseIdentifier),
      timeLabel_(label(12, ui::Color::rgb(160, 160, 160))),
      unreadLabel_(std::make_shared<ui::Label>(ui::Rect(55, 0, 20, 20))),
      detailLabel_(label(14, ui::Color::rgb(103, 233, 254))),
      lastLabel_(label(14, ui::Color::rgb(153, 153, 153))),
      lineView_(std::make_shared<ui::View>()) {
    timeLabel_->setTextAlignment(ui::TextAlignment::Right);
    unreadLabel_->setBackgroundColor(ui::Color::rgb(255, 80, 80));
    unreadLabel_->setTextColor(ui::Color::white());
    unreadLabel_->setTextAlignment(ui::TextAlignment::Center);
    // Half of the badge's 20 points, which makes it a circle; the clipping cuts the background to
    // that shape.
    unreadLabel_->setCornerRadius(10);
    unreadLabel_->setClipsToBounds(true);
    lineView_->setBackgroundColor(ui::Color::rgb(153, 153, 153));
    textLabel()->setFont(ui::Font::named(kFont, 16));
    textLabel()->setTextColor(ui::Color::rgb(51, 51, 51));
    for (auto& v : std::initializer_list<std::shared_ptr<ui::View>>{
             timeLabel_, detailLabel_, lastLabel_, lineView_, unreadLabel_})
        contentView()->addSubview(v);
}

void ChatListCell::setName(const std::string& name) {
    textLabel()->setText(name);
}

// Smaller type makes room for more digits in a badge of fixed width: 9 is drawn at 13, 10 to 98 at
// 12, and 99 or more at 10.
double ChatListCell::badgeFontSize(int64_t count) {
    if (count < 10) return 13;
    if (count < 99) return 12;
    return 10;
}

// Copies the public fields into the labels and places them. A change to a field therefore shows
// only after a layout, and whoever sets one on a cell in use has to ask for it with
// setNeedsLayout.
void ChatListCell::layoutSubviews() {
    SwipeableTableViewCell::layoutSubviews();
    // The phone's row at 320 points; a wider row gives its texts the width and keeps the time
    // at its right end.
    const double rowWidth = bounds().width();
    auto head = imageView();
    // The loader may call back after the cell is gone, so the crop holds the image view weakly and
    // does nothing once it has been destroyed.
    std::weak_ptr<ui::ImageView> weakHead = head;
    auto crop = [weakHead](const ui::Image& image, const std::string&, const std::string&) {
        auto view = weakHead.lock();
        if (!view || image.isNull()) return;
        ui::Size px = image.pixelSize();
        // Keeps at most 120 by 120 pixels from the top left corner; the minimum stops the crop
        // from reaching past a smaller picture. One of 200 by 90 becomes 120 by 90.
        view->setImage(
            image.cropped({0, 0, std::min(px.width, 120.0), std::min(px.height, 120.0)}));
    };
    if (!imageURL.empty())
        ui::ImageLoader::shared().setImage(head, imageURL, ui::Image::named("agent_head_default"),
                                           crop);
    else
        head->setImage(placeholderImage);
    head->setHidden(false);
    head->setFrame({10, 10, 50, 50});
    head->setCornerRadius(4);
    head->setClipsToBounds(true);
    textLabel()->setFrame({70, 10, rowWidth - 155, 20});
    detailLabel_->setText(detailMsg);
    detailLabel_->setFrame({70, 40, 175, 20});
    lastLabel_->setText(lastMsg);
    // Without a kind tag the last message starts at the left edge of the texts; with one it moves
    // right by 50 points to leave the tag room. In a row of 320 points it is 240 or 190 wide, and
    // ends at 310 either way.
    lastLabel_->setFrame(detailMsg.empty() ? ui::Rect{70, 40, rowWidth - 80, 20}
                                           : ui::Rect{120, 40, rowWidth - 130, 20});
    timeLabel_->setText(time);
    timeLabel_->setFrame({rowWidth - 90, 10, 80, 16});
    // A reused cell may carry the badge of another conversation, so its visibility is set on each
    // layout, also when the count is zero.
    unreadLabel_->setHidden(unreadCount < 1);
    if (unreadCount >= 1) {
        unreadLabel_->setText(std::to_string(unreadCount));
        unreadLabel_->setFont(ui::Font::systemFont(badgeFontSize(unreadCount)));
        contentView()->bringSubviewToFront(unreadLabel_.get());
    }
    const ui::Rect c = contentView()->bounds();
    lineView_->setFrame({0, c.height() - 1, c.width(), 0.5});
}

void ChatListCell::setSelected(bool selected, bool animated) {
    SwipeableTableViewCell::setSelected(selected, animated);
    // The base class handles the selection first, so the colour chosen here is the one that stays.
    // A hidden badge is left alone.
    if (!unreadLabel_->isHidden())
        unreadLabel_->setBackgroundColor(selected ? ui::Color::red() : ui::Color::rgb(255, 80, 80));
}

void ChatListCell::setHighlighted(bool highlighted, bool animated) {
    SwipeableTableViewCell::setHighlighted(highlighted, animated);
    if (!unreadLabel_->isHidden())
        unreadLabel_->setBackgroundColor(highlighted ? ui::Color::red()
                                                     : ui::Color::rgb(255, 80, 80));
}

// ---- ChatListViewController --------------------------------------------------------------------

class ChatListViewController::Listener : public TLChatManagerDelegate {
  public:
    explicit Listener(ChatListViewController* list) : list_(list) {}
    // Called when the controller is destroyed. An event that still reaches the listener afterwards
    // finds a null pointer and is dropped.
    void detach() { list_ = nullptr; }
    // The message itself is not used: the rows are read anew from the manager, which gives the
    // order, the texts and the counts together.
    void didReceiveMessage(const std::shared_ptr<TLMessage>&) override { refresh(); }
    void didUnreadMessagesCountChanged() override { refresh(); }
    void didUpdateGroupList(const TLGroupList&, const TLErrorPtr&) override { refresh(); }
    void didFinishedReceiveOfflineMessages(const TLMessageList&) override {
        spdlog::info("离线消息接收成功");
        refresh();
    }
    void willReceiveOfflineMessages() override { spdlog::info("开始接收离线消息"); }

  private:
    void refresh() {
        if (list_) list_->refreshDataSource();
    }
    // Not owned. The controller owns the listener, so a shared pointer back would keep both alive
    // for good.
    ChatListViewController* list_;
};

// Hears the messaging logins for as long as the list lives, shown or not: a login the chat
// manager tried again by itself that got in takes the connection notice away.
class ChatListViewController::LoginListener : public TLChatManagerDelegate {
  public:
    explicit LoginListener(ChatListViewController* list) : list_(list) {}
    void detach() { list_ = nullptr; }
    void didLoginWithInfo(const std::optional<Json>&, const TLErrorPtr& error) override {
        // A failed login leaves both the notice and the rows as they are.
        if (error || !list_) return;
        list_->showNetworkState(false);
        list_->refreshDataSource();
    }

  private:
    ChatListViewController* list_;
};

// Only the login listener is registered here; the other one waits for viewWillAppear. The house
// observer captures this, so it must be removed before the controller goes.
ChatListViewController::ChatListViewController()
    : listener_(std::make_shared<Listener>(this)),
      loginListener_(std::make_shared<LoginListener>(this)) {
    auto manager = ChatServices::chatManager();
    manager->addDelegate(loginListener_, std::nullopt);
    // Kept so that the destructor removes the listener from the very manager it was added to, and
    // only if that manager still exists.
    loginManager_ = manager;
    houseObserver_ = platform::foundation::NotificationCenter::defaultCenter().addObserver(
        kHouseMessageSend, nullptr,
        [this](const platform::foundation::Notification& n) { postVule(n); });
}

// The manager, the notification centre, the table and the pull view can each be held elsewhere, so
// every link back to this object is cut here. The table and the pull view are null if the view was
// never loaded.
ChatListViewController::~ChatListViewController() {
    platform::foundation::NotificationCenter::defaultCenter().removeObserver(houseObserver_);
    listener_->detach();
    loginListener_->detach();
    if (auto manager = loginManager_.lock()) manager->removeDelegate(loginListener_.get());
    unregisterNotifications();
    if (tableView_) {
        tableView_->setDataSource(nullptr);
        tableView_->setDelegate(nullptr);
    }
    if (slimeView_) slimeView_->setDelegate(nullptr);
}

void ChatListViewController::loadView() {
    auto root = std::make_shared<ui::LayoutView>(ui::mainScreenBounds());
    // The root may be laid out before viewDidLoad has made the table, hence the check.
    root->onLayout = [this] {
        if (tableView_) tableView_->setFrame(view()->bounds());
    };
    setView(root);
}

void ChatListViewController::viewDidLoad() {
    dataSource_.clear();
    view()->setBackgroundColor(ui::Color::rgb(246, 246, 246));
    if (auto* nav = navigationController()) {
        nav->navigationBar().setBarTintColor(ui::Color::rgb(85, 164, 242));
        nav->navigationBar().setTranslucent(false);
    }
    auto title = std::make_shared<ui::Label>(ui::Rect(0, 0, 100, 30));
    title->setFont(ui::Font::named(kFont, 18));
    title->setTextColor(ui::Color::white());
    title->setTextAlignment(ui::TextAlignment::Center);
    title->setText(kTitle);
    navigationItem().setTitleView(title);

    tableView_ = std::make_shared<ui::TableView>(view()->bounds());
    tableView_->setBackgroundColor(ui::Color::white());
    tableView_->setSeparatorStyle(ui::SeparatorStyle::None);
    tableView_->setTableFooterView(std::make_shared<ui::View>());
    tableView_->setEmptyText("暂无消息");  // while there is no conversation
    tableView_->setDataSource(this);
    tableView_->setDelegate(this);
    view()->addSubview(tableView_);
    slimeView_ = std::make_shared<ui::PullToRefreshView>();
    slimeView_->setDelegate(this);
    slimeView_->setMissWhenApplying(true);
    slimeView_->setBackgroundColor(ui::Color::white());
    slimeView_->attachToScrollView(*tableView_);

    const double w = ui::mainScreenBounds().width();
    auto header = std::make_shared<ui::LayoutView>(ui::Rect(0, 0, w, 44));
    // The notice is built once and kept, so that showNetworkState can attach it and take it off
    // without building it again.
    networkStateView_ = header;
    networkStateView_->setBackgroundColor(ui::Color::rgb(255, 199, 199, 0.5));
    auto icon = std::make_shared<ui::ImageView>(ui::Rect(10, 12, 20, 20));
    icon->setImage(ui::Image::named("messageSendFail"));
    networkStateView_->addSubview(icon);
    auto notice = std::make_shared<ui::Label>(ui::Rect(35, 0, w - 45, 44));
    notice->setFont(ui::Font::systemFont(15));
    notice->setTextColor(ui::Color::gray());
    notice->setText(kNetworkStateText);
    networkStateView_->addSubview(notice);
    // The table gives its header its own width.
    std::weak_ptr<ui::View> weakHeader = networkStateView_;
    // The header owns this closure, so a strong pointer to itself would keep it from ever being
    // freed. The width leaves 35 points on the left for the icon and 10 on the right: 275 in a
    // header of 320.
    header->onLayout = [weakHeader, notice] {
        if (auto h = weakHeader.lock()) notice->setFrame({35, 0, h->bounds().width() - 45, 44});
    };
    // The connection may have been reported before the view was loaded. showNetworkState could
    // then only store the flag, which is applied here.
    if (showingNetworkState_) tableView_->setTableHeaderView(networkStateView_);

    setupUnreadMessageCount();
    // The line is placed by the height of the screen and not of the view: on a screen of 568
    // points it lies at 519.
    auto line = layoutWith(std::make_shared<ui::View>(), [](ui::Size s) {
        return ui::Rect(0, ui::mainScreenBounds().height() - 49, s.width, 0.5);
    });
    line->setBackgroundColor(ui::Color::rgb(184, 184, 184));
    view()->addSubview(line);
}

void ChatListViewController::viewWillAppear(bool animated) {
    ViewController::viewWillAppear(animated);
    // Heard first: what arrives while the rows are read (the stored groups before the first
    // log-in, read on the store's queue) refreshes them again.
    registerNotifications();
    refreshDataSource();
}

void ChatListViewController::viewWillDisappear(bool animated) {
    ViewController::viewWillDisappear(animated);
    unregisterNotifications();
}

// Runs on each appearance and again after a login, so the listener is removed before it is added.
// This keeps it registered once, and one event from causing several refreshes.
void ChatListViewController::registerNotifications() {
    auto manager = ChatServices::chatManager();
    manager->removeDelegate(listener_.get());
    manager->addDelegate(listener_, std::nullopt);
}

void ChatListViewController::unregisterNotifications() {
    ChatServices::chatManager()->removeDelegate(listener_.get());
}

// The flag is stored even without a table, and viewDidLoad picks it up.
void ChatListViewController::showNetworkState(bool show) {
    showingNetworkState_ = show;
    if (tableView_) tableView_->setTableHeaderView(show ? networkStateView_ : nullptr);
}

bool ChatListViewController::isShowingNetworkState() const {
    return showingNetworkState_;
}

void ChatListViewController::isConnect(bool connected) {
    showNetworkState(!connected);
    if (connected) talvaneLogin();
}

// Only state 1 counts as offline and shows the notice. Any other value hides it and logs in again,
// so a change from one working network to another also leads to a login.
void ChatListViewController::networkChanged(int state) {
    showNetworkState(state == 1);
    if (state != 1) talvaneLogin();
}

// The controller must already be owned by a shared pointer, or shared_from_this throws. That rules
// out calling this from the constructor.
void ChatListViewController::talvaneLogin() {
    auto workerNo = platform::foundation::UserDefaults::standard().string("workerNo").value_or("");
    // The login may finish after the list is gone, so the completion holds it weakly and then does
    // no more than log.
    std::weak_ptr<ChatListViewController> weak =
        std::static_pointer_cast<ChatListViewController>(shared_from_this());
    ChatServices::chatManager()->asyncLoginWithUsername(
        workerNo, AgentSettings::text(kMessagingPasswordKey, ""),
        [weak](const std::optional<Json>&, const TLErrorPtr& error) {
            if (error) {
                spdlog::info("Talvane登录失败");
                return;
            }
            spdlog::info("Talvane登录成功");
            auto self = weak.lock();
            if (!self) return;
            // After a successful login the rows, the registration and the unread total are all
            // brought up to date.
            self->refreshDataSource();
            self->registerNotifications();
            self->setupUnreadMessageCount();
        },
        std::nullopt);
}

void ChatListViewController::setupUnreadMessageCount() {
    // Summed over the manager's conversations and not over the rows, so the system account, which
    // the list leaves out, is counted too. Counts of 2, 0 and 3 post 5.
    uint64_t sum = 0;
    for (const auto& c : ChatServices::chatManager()->conversations())
        sum += c->unreadMessagesCount();
    platform::foundation::NotificationCenter::defaultCenter().postNotification(
        kUnreadCountNotification, nullptr, Json(sum));
}

// Works on the vector returned by the manager and does not touch dataSource_; refreshDataSource
// puts the result in place.
std::vector<std::shared_ptr<TLConversation>> ChatListViewController::loadDataSource() const {
    auto list = ChatServices::chatManager()->conversations();
    auto it = std::find_if(list.begin(), list.end(),
                           [](const auto& c) { return c && c->chatter() == kSystemAccount; });
    if (it != list.end()) list.erase(it);
    auto stamp = [](const std::shared_ptr<TLConversation>& c) {
        auto latest = c ? c->latestMessage() : nullptr;
        // A conversation without a message gets 0 and so sinks below those with a positive time.
        return latest ? latest->timestamp() : 0;
    };
    // The stable sort keeps the manager's order among equal times, so such rows do not change
    // places between refreshes. Times of 50, 90, 0 and 90 come out as 90, 90, 50 and 0, the two
    // 90s in their former order.
    std::stable_sort(list.begin(), list.end(),
                     [&](const auto& a, const auto& b) { return stamp(a) > stamp(b); });
    return list;
}

// The rows are replaced before the reload, because the table reads its count and cells from
// dataSource_. Before the view is loaded only the data changes.
void ChatListViewController::refreshDataSource() {
    dataSource_ = loadDataSource();
    if (tableView_) tableView_->reloadData();
}

// Gives the tag shown before the last message, chosen by its last body. Plain text has none, and
// the empty result lets the cell use the full width for the words.
std::string ChatListViewController::subTitleMessageByConversation(const TLConversation& c) {
    auto latest = c.latestMessage();
    if (!latest) return {};
    auto bodies = latest->messageBodies();
    if (bodies.empty()) return {};
    switch (bodies.back()->messageBodyType()) {
        case TLMessageBodyTypeText:
            return chatext::has(latest->ext(), chatext::kIsHouse) ? "[房源]" : "";
        case TLMessageBodyTypeImage:
            return "[图片]";
        case TLMessageBodyTypeVideo:
            return "[视频]";
        case TLMessageBodyTypeLocation:
            return "[位置]";
        case TLMessageBodyTypeVoice:
            return "[声音]";
        default:
            return {};
    }
}

// Gives the words beside or instead of the tag. Other kinds than text return nothing here, so a
// picture's row shows its tag alone.
std::string ChatListViewController::getHouseMessageByConversation(const TLConversation& c) {
    auto latest = c.latestMessage();
    if (!latest) return {};
    auto bodies = latest->messageBodies();
    if (bodies.empty() || bodies.back()->messageBodyType() != TLMessageBodyTypeText) return {};
    std::string t = ConvertToCommonEmoticonsHelper::convertToSystemEmoticons(lastBodyText(*latest));
    const Json& ext = latest->ext();
    if (chatext::has(ext, chatext::kIsHouse)) {
        // A house card's text is JSON. If it does not parse to an object with a title, the result
        // is empty, so the raw JSON never reaches the row.
        auto card = PParser::parseResponseString(t, 0);
        return card && card->is_object() && card->contains("title")
                   ? PParser::textValue((*card)["title"])
                   : std::string();
    }
    // A requirement is text whose ext has server set to 1. In the admin's own conversation that
    // mark is ignored and the text is shown as it stands.
    if (c.chatter() != kAdmin && chatext::integer(ext, chatext::kServer) == 1) {
        auto r = PParser::parseResponseString(t, 0);
        // value() throws on JSON that is not an object, so text that cannot be parsed is replaced
        // by an empty object and its fields read as null.
        Json req = r && r->is_object() ? *r : Json::object();
        return platform::foundation::formatText(
            kRequirementTitle, PParser::textValue(req.value("typeStr", Json())).c_str(),
            static_cast<long long>(PParser::integerValue(req.value("room", Json()))));
    }
    return t;
}

std::string ChatListViewController::lastMessageTimeByConversation(const TLConversation& c) {
    auto latest = c.latestMessage();
    return latest ? DateCategory::formattedTimeFromTimeInterval(latest->timestamp())
                  : std::string();
}

int64_t ChatListViewController::unreadMessageCountByConversation(const TLConversation& c) {
    return int64_t(c.unreadMessagesCount());
}

// The position in this list is the index that didTriggerRightUtilityButtonWithIndex receives;
// delete has to stay at 0 unless both change.
std::vector<ui::UtilityButton> ChatListViewController::rightButtons() {
    return {{kDeleteTitle, ui::Color::rgb(255, 172, 41)}};
}

// Returns the title and writes the name of the fallback picture to placeholder, which must not be
// null. A group that is not in the manager's list keeps the title made from its chatter and the
// public picture.
std::string ChatListViewController::titleForConversation(const TLConversation& c,
                                                         std::string* placeholder) const {
    *placeholder = "agent_head_default";
    std::string title;
    if (c.chatter() == kAdmin) {
        title = kAdminTitle;
    } else {
        title = customerDisplayName(c.chatter());
    }
    if (c.isGroup()) {
        *placeholder = "groupPublicHeader";
        for (const auto& g : ChatServices::chatManager()->groupList()) {
            if (g && g->groupId() == c.chatter()) {
                title = g->groupSubject();
                *placeholder = g->isPublic() ? "groupPublicHeader" : "groupPrivateHeader";
                break;
            }
        }
    }
    return title;
}

int ChatListViewController::numberOfRowsInSection(ui::TableView&, int) {
    return int(dataSource_.size());
}

std::shared_ptr<ui::TableViewCell> ChatListViewController::cellForRowAtIndexPath(
    ui::TableView& table, ui::IndexPath ip) {
    // at() throws on a row outside the data, so dataSource_ and the table's row count must agree
    // whenever the table asks for cells.
    const auto& c = *dataSource_.at(size_t(ip.row));
    const char* id = c.chatter() == kAdmin ? kAdminCellIdentifier : kCellIdentifier;
    auto cell = std::dynamic_pointer_cast<ChatListCell>(table.dequeueReusableCell(id));
    if (!cell) cell = std::make_shared<ChatListCell>(id);
    cell->setRightUtilityButtons(rightButtons(), 60);
    cell->setDelegate(this);
    std::string placeholder;
    // Has to come before the next line, which loads the picture named by placeholder.
    cell->setName(titleForConversation(c, &placeholder));
    cell->placeholderImage = ui::Image::named(placeholder);
    cell->detailMsg = subTitleMessageByConversation(c);
    cell->lastMsg = getHouseMessageByConversation(c);
    cell->time = lastMessageTimeByConversation(c);
    cell->unreadCount = unreadMessageCountByConversation(c);
    cell->contentView()->setBackgroundColor(ui::Color::white());
    // A dequeued cell still shows its former conversation; the new fields replace it at the layout
    // asked for here.
    cell->setNeedsLayout();
    return cell;
}

void ChatListViewController::didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath ip) {
    if (!table.isEditing()) table.deselectRowAtIndexPath(ip, true);
    // The click may refer to a row that a refresh has since removed.
    if (ip.row >= int(dataSource_.size())) return;
    // While the chat opened last waits for its first page the list stays on view and takes
    // clicks: a second click (of a double-click) opens nothing more.
    auto* nav = navigationController();
    if (nav && nav->topViewController() != this) return;
    openChat(dataSource_[size_t(ip.row)]);
}

// The house details are handed over before the push, so the chat has them when it comes up. The
// conversation is marked read even if there is no navigation controller to push on.
void ChatListViewController::openChat(const std::shared_ptr<TLConversation>& c) {
    auto chat = ChatViewController::create(c->chatter(), c->isGroup());
    if (isHouseMessage_) chat->setHouseDic(houseMessageDic_);
    agent::markChatRead(c);
    if (auto* nav = navigationController()) nav->pushViewController(chat, true);
}

// If that chat is already in front it stays, with whatever is being typed in it. Otherwise the
// stack is cut back to the list first, so chats do not pile up on one another and going back leads
// here.
void ChatListViewController::openConversation(const std::string& chatter, bool isGroup) {
    auto* nav = navigationController();
    if (!nav) return;
    auto* front = dynamic_cast<ChatViewController*>(nav->topViewController());
    if (front && front->chatter() == chatter) return;
    // Not animated, so that the push in openChat does not start while a pop is still moving.
    nav->popToViewController(this, false);
    auto c = ChatServices::chatManager()->conversationForChatter(chatter, isGroup);
    if (c) openChat(c);
}

void ChatListViewController::postVule(const platform::foundation::Notification& notification) {
    houseDic_ = notification.userInfo;
}

// Closes every visible row that is swiped open. The result tells the caller whether the step back
// was used up here; false means that nothing was open.
bool ChatListViewController::goBack() {
    if (!tableView_) return false;
    bool closed = false;
    for (const auto& cell : tableView_->visibleCells()) {
        auto* swipeable = dynamic_cast<ui::SwipeableTableViewCell*>(cell.get());
        if (swipeable == nullptr || swipeable->cellState() == ui::SwipeCellState::Center) continue;
        swipeable->hideUtilityButtons(true);
        closed = true;
    }
    return closed;
}

void ChatListViewController::didTriggerRightUtilityButtonWithIndex(ui::SwipeableTableViewCell& cell,
                                                                   int index) {
    if (index != 0) return;
    // Looked up at the moment of the click, because rows above may have come or gone since the
    // cell was filled.
    auto ip = tableView_->indexPathForCell(cell);
    if (!ip || ip->row >= int(dataSource_.size())) return;
    // This shared pointer keeps the conversation alive, so its chatter can still be read after the
    // manager and dataSource_ have dropped it.
    auto c = dataSource_[size_t(ip->row)];
    ChatServices::chatManager()->removeConversationByChatter(c->chatter(), false);
    // Its notifications would open a chat that is gone.
    agent::withdrawChatNotifications(c->chatter());
    // The row leaves dataSource_ before the table is told, since the table takes its row count
    // from there and the two must match.
    dataSource_.erase(dataSource_.begin() + ip->row);
    tableView_->deleteRowsAtIndexPaths({*ip});
}

// The controller is the table's delegate, so it passes the scrolling on to the pull view; the end
// of a drag goes the same way.
void ChatListViewController::scrollViewDidScroll(ui::ScrollView& s) {
    if (slimeView_) slimeView_->scrollViewDidScroll(s);
}

void ChatListViewController::scrollViewDidEndDragging(ui::ScrollView& s, bool) {
    if (slimeView_) slimeView_->scrollViewDidEndDragging(s);
}

void ChatListViewController::pullToRefreshDidStartRefreshing(ui::PullToRefreshView&) {
    // A messaging login waiting to be tried again is tried now.
    ChatServices::chatManager()->retryLoginNow();
    refreshDataSource();
    // The spinner ends at once: the rows have been read by now, and the login's outcome arrives
    // later through the login listener.
    slimeView_->endRefresh();
}
