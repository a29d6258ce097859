// The chat screen's display: making and laying out the screen, its rows and time rows, paging
// back through history, following incoming messages, send results and downloads.
#include "agent/chat/ChatViewController.h"

#include <QWidget>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "agent/chat/ChatServices.h"
#include "agent/chat/TLChatCardBubbleViews.h"
#include "agent/chat/TLChatViewCell.h"
#include "agent/shell/ChatNotifications.h"
#include "agent/shell/CustomerName.h"
#include "agent/shell/DateCategory.h"
#include "agent/shell/PParser.h"
#include "im/chat/TLChatManagerDelegate.h"
#include "im/groups/TLGroup.h"
#include "im/store/TLImageMessageBody.h"
#include "im/store/TLVideoMessageBody.h"
#include <spdlog/spdlog.h>

#include "platform/ui/MenuController.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/Animation.h"

namespace ui = platform::ui;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kExitGroup = "ExitGroup";
constexpr const char* kProspectMarker = "fcwtl";
const ui::Color kBackground = ui::Color::rgb(245, 245, 245);
// How near its end a history still counts as read to its end (rounding of row heights).
constexpr double kEndTolerance = 1;

}  // namespace

// The screen's registration with the chat manager; it holds the screen weakly.
class ChatViewController::Listener : public TLChatManagerDelegate {
  public:
    explicit Listener(std::weak_ptr<ChatViewController> screen) : screen_(std::move(screen)) {}
    void didReceiveMessage(const std::shared_ptr<TLMessage>& m) override {
        if (auto s = screen_.lock()) s->didReceiveMessage(m);
    }
    void didSendMessage(const std::shared_ptr<TLMessage>& m, const TLErrorPtr&) override {
        if (auto s = screen_.lock()) s->didSendMessage(m);
    }
    void didMessageAttachmentsStatusChanged(const std::shared_ptr<TLMessage>& m,
                                            const TLErrorPtr& e) override {
        if (auto s = screen_.lock()) s->didMessageAttachmentsStatusChanged(m, e);
    }
    void didFetchingMessageAttachments(const std::shared_ptr<TLMessage>&, float progress) override {
        spdlog::debug("didFetchingMessageAttachment: {}", progress);
    }
    void groupDidLeave(const Group& group, int32_t, const TLErrorPtr&) override {
        auto s = screen_.lock();
        if (!s || !s->isChatGroup_ || !group || group->groupId() != s->chatter_) return;
        if (auto* nav = s->navigationController()) {
            nav->popToViewController(s.get(), false);
            nav->popViewController(false);
        }
    }

  private:
    std::weak_ptr<ChatViewController> screen_;
};

// The screen's registration with the device manager: the ear sensor and recording interruptions.
class ChatViewController::DeviceListener : public TLDeviceManagerDelegate {
  public:
    explicit DeviceListener(std::weak_ptr<ChatViewController> screen) : screen_(std::move(screen)) {}
    void proximitySensorChanged(bool isCloseToUser) override {
        if (auto s = screen_.lock()) s->proximitySensorChanged(isCloseToUser);
    }
    void didInterruptionRecordAudio() override {
        if (auto s = screen_.lock()) s->didInterruptionRecordAudio();
    }

  private:
    std::weak_ptr<ChatViewController> screen_;
};

std::shared_ptr<ChatViewController> ChatViewController::create(const std::string& chatter,
                                                               bool isGroup) {
    return std::make_shared<ChatViewController>(chatter, isGroup);
}

ChatViewController::ChatViewController(const std::string& chatter, bool isGroup)
    : chatter_(chatter),
      isChatGroup_(isGroup),
      conversation_(ChatServices::chatManager()->conversationForChatter(chatter, isGroup)),
      queue_(platform::dispatch::Queue::serial("com.harbek.chat.rows")),
      clearQueue_(platform::dispatch::Queue::serial("com.harbek.chat.clear")),
      messageReadManager_(MessageReadManager::defaultManager()) {}

ChatViewController::~ChatViewController() {
    if (tableView_) {
        tableView_->setDataSource(nullptr);
        tableView_->setDelegate(nullptr);
    }
    if (slimeView_) slimeView_->setDelegate(nullptr);
    if (chatToolBar_) chatToolBar_->setDelegate(nullptr);
    if (moreView_) moreView_->setDelegate(nullptr);
    if (remarkField_) remarkField_->setDelegate(nullptr);
    ChatMedia::shared()->stopPlayingAudio();
    for (auto& t : observers_) platform::foundation::NotificationCenter::defaultCenter().removeObserver(t);
    if (listener_) ChatServices::chatManager()->removeDelegate(listener_.get());
    if (deviceListener_) ChatServices::deviceManager()->removeDelegate(deviceListener_.get());
}

std::weak_ptr<ChatViewController> ChatViewController::weakSelf() {
    return std::static_pointer_cast<ChatViewController>(shared_from_this());
}

std::size_t ChatViewController::messageCount() const {
    std::size_t n = 0;
    for (const auto& row : dataSource_) n += std::holds_alternative<MessageModelPtr>(row) ? 1 : 0;
    return n;
}

void ChatViewController::loadView() {
    auto root = std::make_shared<RouterRootView>(ui::mainScreenBounds());
    root->setHandler([this](const std::string& name, const RouterUserInfo& info) {
        dispatchChatRouterEvent(*this, name, info);
    });
    root->onLayout = [this] { layoutScreen(); };
    setView(root);
}

std::string ChatViewController::displayName() const {
    return chatter_.find(kProspectMarker) != std::string::npos ? PParser::stringWithUserName(chatter_)
                                                              : chatter_;
}

void ChatViewController::viewDidLoad() {
    view()->setBackgroundColor(kBackground);
    setExtendsUnderBars(false);

    deviceListener_ = std::make_shared<DeviceListener>(weakSelf());
    ChatServices::deviceManager()->addDelegate(deviceListener_, std::nullopt);
    listener_ = std::make_shared<Listener>(weakSelf());
    auto manager = ChatServices::chatManager();
    manager->removeDelegate(listener_.get());
    manager->addDelegate(listener_, std::nullopt);

    auto& center = platform::foundation::NotificationCenter::defaultCenter();
    auto weak = weakSelf();
    observers_.push_back(center.addObserver(
        kRemoveAllMessages, nullptr, [weak](const platform::foundation::Notification& n) {
            if (auto s = weak.lock()) s->removeAllMessages(&n);
        }));
    observers_.push_back(center.addObserver(kExitGroup, nullptr, [weak](auto&) {
        if (auto s = weak.lock()) s->exitGroup();
    }));
    observers_.push_back(center.addObserver(
        kDidEnterBackground, nullptr, [weak](auto&) {
            if (auto s = weak.lock()) s->applicationDidEnterBackground();
        }));
    observers_.push_back(center.addObserver(kDidBecomeActive, nullptr, [weak](auto&) {
        if (auto s = weak.lock()) s->applicationDidBecomeActive();
    }));
    isScrollToBottom_ = true;

    setNavBarWith(chatter_ == kSystemChatter ? kSystemTitle : customerDisplayName(chatter_));

    const ui::Rect b = view()->bounds();
    tableView_ = std::make_shared<ui::TableView>(
        ui::Rect(0, 0, b.width(), b.height() - DXMessageToolBar::defaultHeight()));
    tableView_->setBackgroundColor(kBackground);
    tableView_->setSeparatorStyle(ui::SeparatorStyle::None);
    tableView_->setTableFooterView(std::make_shared<ui::View>());
    tableView_->setDataSource(this);
    tableView_->setDelegate(this);
    tableView_->setAllowsSelection(false);
    // A click on the messages takes the keyboard from the input line, so that Page Up/Down, Home
    // and End move the history.
    tableView_->widget()->setFocusPolicy(Qt::ClickFocus);
    longPress_ = std::make_unique<ui::LongPressGestureRecognizer>(
        tableView_, [this](ui::LongPressGestureRecognizer& r) { handleLongPress(r); });
    longPress_->setMinimumPressDuration(0.5);
    observers_.push_back(center.addObserver(
        TLChatHouseBubbleView::kHouseNotification, nullptr,
        [weak](const platform::foundation::Notification& n) {
            if (auto s = weak.lock()) s->receiveTapRecognizer(n.userInfo);
        }));
    view()->addSubview(tableView_);

    slimeView_ = std::make_shared<ui::PullToRefreshView>();
    slimeView_->setDelegate(this);
    slimeView_->setUpInset(0);
    slimeView_->setMissWhenApplying(true);
    slimeView_->setBodyColor(ui::Color::gray());
    slimeView_->setSkinColor(ui::Color::gray());
    slimeView_->setShadowColor(ui::Color::gray());
    slimeView_->setLineWidth(1);
    slimeView_->setShadowBlur(4);
    slimeView_->attachToScrollView(*tableView_);

    chatToolBar_ = std::make_shared<DXMessageToolBar>(
        ui::Rect(0, b.height() - DXMessageToolBar::defaultHeight(), b.width(),
                 DXMessageToolBar::defaultHeight()));
    chatToolBar_->setBackgroundColor(ui::Color::white());
    chatToolBar_->setDelegate(this);
    // One row of four buttons, 80 points high, for one-to-one chats and groups alike.
    moreView_ = std::make_shared<DXChatBarMoreView>(
        ui::Rect(0, DXMessageToolBar::defaultHeight(), b.width(), 80), 1);
    moreView_->setBackgroundColor(ui::Color::white());
    moreView_->setDelegate(this);
    chatToolBar_->setMoreView(moreView_);
    view()->addSubview(chatToolBar_);

    if (chatter_ != kSystemChatter) buildRemarkBar();
    view()->addTapAction([weak] {
        if (auto s = weak.lock()) s->keyBoardHidden();
    });

    loadMoreMessages();
    if (houseDic_) {
        auto text = PParser::NSDictionaryToJSONString(*houseDic_);
        // After the first page is in place (the page is built on the screen's queue).
        queue_.async([weak, text] {
            platform::dispatch::Queue::main().async([weak, text] {
                if (auto s = weak.lock()) s->sendTextMessage(text.value_or(""), true);
            });
        });
    }
}

bool ChatViewController::historyAtEnd() const {
    return tableView_->contentOffset().y >= tableView_->maximumContentOffset().y - kEndTolerance;
}

void ChatViewController::layoutScreen() {
    if (!tableView_) return;
    const ui::Rect b = view()->bounds();
    double barHeight = chatToolBar_->frame().height();
    // Read to its end, the history keeps its newest message in view at any new height.
    const bool atEnd = historyAtEnd();
    chatToolBar_->setFrame({0, b.height() - barHeight, b.width(), barHeight});
    tableView_->setFrame({0, 0, b.width(), b.height() - barHeight});
    if (atEnd) tableView_->setContentOffset({0, tableView_->maximumContentOffset().y});
    if (shadeView_) shadeView_->setFrame(b);
    if (remarkBar_) {
        const ui::Rect r = remarkBar_->frame();
        remarkBar_->setFrame({0, r.y(), b.width(), r.height()});
        remarkField_->setFrame({85, 0, b.width() - 80, 40});
    }
}

void ChatViewController::viewWillAppear(bool animated) {
    BaseViewController::viewWillAppear(animated);
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(false, false);
    if (isScrollToBottom_)
        scrollViewToBottom(true);
    else
        isScrollToBottom_ = true;
}

void ChatViewController::viewDidAppear(bool animated) {
    BaseViewController::viewDidAppear(animated);
    if (chatToolBar_) chatToolBar_->inputTextView()->becomeFirstResponder();
    // Open, the chat's messages are read: its notifications have nothing left to tell.
    agent::withdrawChatNotifications(chatter_);
}

void ChatViewController::viewWillDisappear(bool animated) {
    BaseViewController::viewWillDisappear(animated);
    agent::markChatRead(conversation_);
}

void ChatViewController::applicationDidEnterBackground() {
    if (chatToolBar_) chatToolBar_->cancelTouchRecord();
    agent::markChatRead(conversation_);
}

void ChatViewController::applicationDidBecomeActive() {
    if (isVisible() && tableView_ && historyAtEnd()) agent::markChatRead(conversation_);
}

void ChatViewController::didInterruptionRecordAudio() {
    if (chatToolBar_) chatToolBar_->cancelTouchRecord();
    agent::markChatRead(conversation_);
    stopAudioPlaying();
}

// ---- rows --------------------------------------------------------------------------------------

std::vector<ChatViewController::Row> ChatViewController::addChatToMessage(
    const std::shared_ptr<TLMessage>& message) {
    std::vector<Row> rows;
    auto date = DateCategory::dateWithTimeIntervalInMilliSecondSince1970(double(message->timestamp()));
    // In seconds of each date's own: a peer's absurd time may lie at either end of the calendar,
    // where the difference in nanoseconds would overflow.
    using Seconds = std::chrono::duration<double>;
    const double gap =
        Seconds(date.time_since_epoch()).count() - Seconds(chatTagDate_.time_since_epoch()).count();
    if (std::abs(gap) > kTimeRowGap) {
        rows.emplace_back(DateCategory::formattedTime(date));
        chatTagDate_ = date;
    }
    rows.emplace_back(MessageModelManager::modelWithMessage(message));
    return rows;
}

std::vector<ChatViewController::Row> ChatViewController::sortChatSource(
    const std::vector<std::shared_ptr<TLMessage>>& messages) {
    std::vector<Row> rows;
    for (const auto& m : messages) {
        auto more = addChatToMessage(m);
        rows.insert(rows.end(), more.begin(), more.end());
    }
    return rows;
}

void ChatViewController::loadMoreMessages() {
    if (!conversation_) return;
    // A page goes back from the message at the top of the list and is put in front of it; what
    // is shown stays. Messages that came in out of order may sit lower down although they are
    // older than the top one: they come back with the page and are left out of it.
    std::optional<int64_t> top;
    std::set<std::string> shown;
    std::size_t notNewer = 0;
    for (const auto& row : dataSource_) {
        const auto* model = std::get_if<MessageModelPtr>(&row);
        if (!model || !*model || !(*model)->message) continue;
        const int64_t t = (*model)->message->timestamp();
        if (!top) top = t;
        shown.insert((*model)->messageId);
        notNewer += t <= *top ? 1 : 0;
    }
    const int64_t before = top ? *top + 1 : std::numeric_limits<int64_t>::max();
    if (slimeView_) slimeView_->endRefresh();
    // One page at a time: a second pull (the wheel's next notch) before the first page is in
    // would go back from the same top and bring the same page in twice.
    if (loadingOlder_) return;
    loadingOlder_ = true;
    auto weak = weakSelf();
    queue_.async([weak, before, count = notNewer + kPageSize, shown = std::move(shown)] {
        auto s = weak.lock();
        if (!s) return;
        std::vector<Row> rows;
        auto messages = s->conversation_->loadNumbersOfMessages(count, before);
        if (messages) {
            std::erase_if(*messages,
                          [&](const auto& m) { return shown.count(m->messageId()) != 0; });
        }
        if (messages && !messages->empty()) {
            // The page's time rows start afresh; the date of the last time row, which the
            // messages appended later are measured against, stays that of the rows already shown.
            const auto last = s->chatTagDate_;
            s->chatTagDate_ = {};
            rows = s->sortChatSource(*messages);
            if (!shown.empty()) s->chatTagDate_ = last;
        }
        platform::dispatch::Queue::main().async([weak, rows = std::move(rows)]() mutable {
            auto s = weak.lock();
            if (!s) return;
            s->loadingOlder_ = false;
            if (!rows.empty()) {
                const int added = int(rows.size());
                s->dataSource_.insert(s->dataSource_.begin(),
                                      std::make_move_iterator(rows.begin()),
                                      std::make_move_iterator(rows.end()));
                s->tableView_->reloadData({0, added - 1}, ui::ScrollPosition::Top);
            }
            if (!std::exchange(s->firstPageIn_, true)) s->readyToAppear();
        });
    });
}

void ChatViewController::addChatDataToMessage(const std::shared_ptr<TLMessage>& message,
                                              bool markRead) {
    auto weak = weakSelf();
    queue_.async([weak, message, markRead] {
        auto s = weak.lock();
        if (!s) return;
        // The store waits for a slice of a clear under way at most: here, not on the main thread,
        // after the rows are on their way.
        struct MarkAfter {
            std::shared_ptr<TLConversation> conversation;
            std::shared_ptr<TLMessage> message;
            ~MarkAfter() {
                if (conversation) conversation->markMessage(message, true);
            }
        } mark{markRead ? s->conversation_ : nullptr, message};
        // Shown already with the page a clear put up (stored since the clear began).
        if (s->shownSinceClear_.erase(message->messageId())) return;
        auto rows = s->addChatToMessage(message);
        platform::dispatch::Queue::main().async([weak, rows = std::move(rows)] {
            auto s = weak.lock();
            if (!s) return;
            std::vector<ui::IndexPath> paths;
            s->tableView_->beginUpdates();
            for (const auto& row : rows) {
                paths.push_back({0, int(s->dataSource_.size())});
                s->dataSource_.push_back(row);
            }
            s->tableView_->insertRowsAtIndexPaths(paths);
            s->tableView_->endUpdates();
            s->tableView_->scrollToRowAtIndexPath(paths.back(), ui::ScrollPosition::Bottom, true);
        });
    });
}

void ChatViewController::reloadTableViewDataWithMessage(const std::shared_ptr<TLMessage>& message) {
    auto weak = weakSelf();
    queue_.async([weak, message] {
        auto s = weak.lock();
        if (!s || !message) return;
        auto own = message->conversation();
        if (own && own->chatter() != s->chatter_) return;
        auto model = MessageModelManager::modelWithMessage(message);
        platform::dispatch::Queue::main().async([weak, model, id = message->messageId()] {
            auto s = weak.lock();
            if (!s) return;
            // Found on the main thread, where the rows change: a row moved by a page is found.
            for (std::size_t i = 0; i < s->dataSource_.size(); ++i) {
                auto* m = std::get_if<MessageModelPtr>(&s->dataSource_[i]);
                if (!m || !*m || (*m)->messageId != id) continue;
                s->tableView_->beginUpdates();
                s->dataSource_[i] = model;
                s->tableView_->reloadRowsAtIndexPaths({{0, int(i)}});
                s->tableView_->endUpdates();
                return;
            }
        });
    });
}

void ChatViewController::scrollViewToBottom(bool) {
    if (!tableView_) return;
    double content = tableView_->contentSize().height;
    double frame = tableView_->frame().height();
    if (content > frame) tableView_->setContentOffset({0, content - frame}, true);
}

void ChatViewController::didReceiveMessage(const std::shared_ptr<TLMessage>& message) {
    if (!message || !conversation_ || message->from() != conversation_->chatter()) return;
    // With the application in front the agent sees it here: it is read, also when the session
    // ends before the screen closes. In the back it stays unread (and its notification up) until
    // the window comes back or the chat is left.
    auto* app = ui::Application::shared();
    addChatDataToMessage(message, !app || app->state() == ui::ApplicationState::Active);
}

void ChatViewController::didSendMessage(const std::shared_ptr<TLMessage>& message) {
    reloadTableViewDataWithMessage(message);
}

void ChatViewController::didMessageAttachmentsStatusChanged(const std::shared_ptr<TLMessage>& message,
                                                            const TLErrorPtr& error) {
    if (error || !message) return;
    auto bodies = message->messageBodies();
    if (bodies.empty()) return;
    auto body = bodies.front();
    if (auto image = std::dynamic_pointer_cast<TLImageMessageBody>(body)) {
        if (image->thumbnailDownloadStatus() == TLAttachmentDownloadStatusSucceeded)
            reloadTableViewDataWithMessage(message);
    } else if (auto video = std::dynamic_pointer_cast<TLVideoMessageBody>(body)) {
        if (video->thumbnailDownloadStatus() == TLAttachmentDownloadStatusSucceeded)
            reloadTableViewDataWithMessage(message);
    } else if (auto file = std::dynamic_pointer_cast<ITLFileMessageBody>(body);
               file && body->messageBodyType() == TLMessageBodyTypeVoice) {
        if (file->attachmentDownloadStatus() == TLAttachmentDownloadStatusSucceeded)
            reloadTableViewDataWithMessage(message);
    }
}

// ---- table ---------------------------------------------------------------------------------------

int ChatViewController::numberOfRowsInSection(ui::TableView&, int) {
    return int(dataSource_.size());
}

std::shared_ptr<ui::TableViewCell> ChatViewController::cellForRowAtIndexPath(ui::TableView& table,
                                                                           ui::IndexPath ip) {
    const Row& row = dataSource_.at(size_t(ip.row));
    if (const auto* time = std::get_if<std::string>(&row)) {
        auto cell = table.dequeueReusableCell(TLChatTimeCell::kIdentifier);
        if (!cell) cell = std::make_shared<TLChatTimeCell>();
        cell->textLabel()->setText(*time);
        return cell;
    }
    const auto& model = std::get<MessageModelPtr>(row);
    auto id = TLChatViewBaseCell::cellIdentifierForMessageModel(*model);
    auto cell = std::dynamic_pointer_cast<TLChatViewCell>(table.dequeueReusableCell(id));
    if (!cell) {
        cell = TLChatViewCell::create(model, id);
        cell->setBackgroundColor(ui::Color::clear());
        cell->setSelectionStyle(ui::CellSelectionStyle::None);
    }
    cell->setMessageModel(model);
    return cell;
}

std::optional<double> ChatViewController::heightForRowAtIndexPath(ui::TableView&, ui::IndexPath ip) {
    const Row& row = dataSource_.at(size_t(ip.row));
    if (std::holds_alternative<std::string>(row)) return TLChatTimeCell::kHeight;
    return TLChatViewCell::tableViewHeightForRowWithObject(*std::get<MessageModelPtr>(row));
}

void ChatViewController::scrollViewDidScroll(ui::ScrollView& s) {
    if (slimeView_) slimeView_->scrollViewDidScroll(s);
}

void ChatViewController::scrollViewDidEndDragging(ui::ScrollView& s, bool) {
    if (slimeView_) slimeView_->scrollViewDidEndDragging(s);
}

void ChatViewController::pullToRefreshDidStartRefreshing(ui::PullToRefreshView&) {
    loadMoreMessages();
}

void ChatViewController::didChangeFrameToHeight(double height) {
    const ui::Rect b = view()->bounds();
    const ui::Rect t = tableView_->frame();
    constexpr double kResizeSeconds = 0.3;
    auto table = tableView_;
    auto weak = weakSelf();
    // The bottom is where the new height puts it: scrolled to once the table has that height (a
    // later change of height that takes over scrolls when it ends).
    ui::animate(
        kResizeSeconds,
        [table, t, h = b.height() - height] { table->setFrame({t.x(), 0, t.width(), h}); },
        [weak](bool finished) {
            if (auto self = weak.lock(); self && finished) self->scrollViewToBottom(true);
        });
}

void ChatViewController::inputTextViewWillBeginEditing(XHMessageTextView&) {
    ui::MenuController::shared().setMenuItems({});
}
