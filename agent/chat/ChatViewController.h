#pragma once
// The screen on which the agent chats with one customer (or a group): a table of message rows
// with time rows between them above the input bar. It pages back through the stored history,
// follows incoming messages, send results and downloads, and sends texts, pictures, voice
// messages, locations and house cards. Rows are built on a serial queue of the screen and the
// table changes on the main thread; every callback it hears arrives on the main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/chat/DXChatBarMoreView.h"
#include "agent/chat/LocationViewController.h"
#include "agent/chat/DXMessageToolBar.h"
#include "agent/chat/MessageModel.h"
#include "agent/chat/MessageReadManager.h"
#include "agent/chat/RouterEvents.h"
#include "agent/listings/ChatScreens.h"
#include "agent/shell/BaseViewController.h"
#include "im/core/TLError.h"
#include "im/store/TLConversation.h"
#include "im/store/UIImageData.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/LongPressGestureRecognizer.h"
#include "platform/ui/PullToRefreshView.h"
#include "platform/ui/TableView.h"
#include "platform/ui/TextField.h"

class TLChatViewCell;

class ChatViewController : public BaseViewController,
                           public ChatScreen,
                           public platform::ui::TableViewDataSource,
                           public platform::ui::TableViewDelegate,
                           public platform::ui::PullToRefreshDelegate,
                           public platform::ui::TextFieldDelegate,
                           public DXMessageToolBarDelegate,
                           public DXChatBarMoreViewDelegate,
                           public LocationViewDelegate,
                           public ChatRouterTarget {
  public:
    // A row: a time text or a message.
    using Row = std::variant<std::string, MessageModelPtr>;

    static constexpr const char* kSystemChatter = "admin";
    static constexpr const char* kDidEnterBackground = "applicationDidEnterBackground";
    static constexpr const char* kDidBecomeActive = "applicationDidBecomeActive";
    static constexpr const char* kSystemTitle = "系统消息";
    static constexpr const char* kNickNameTable = "NickNameTable";
    static constexpr const char* kFirstResponsePath = "/agent/v2/firstResponse";
    static constexpr const char* kUpdateCustomerNamePath = "/agent/v2/updateCustomerName";
    static constexpr const char* kRemarkTitle = "备注";
    static constexpr const char* kRemarkDone = "完成";
    static constexpr const char* kRemarkLabel = "修改姓名：";
    static constexpr const char* kCopyTitle = "复制";
    static constexpr const char* kHouseUnavailable = "该功能暂时无法使用，给您带来的不便，敬请见谅";
    static constexpr const char* kVoiceDownloading = "正在下载语音，稍后点击";
    static constexpr const char* kFetchingImage = "正在获取大图...";
    static constexpr const char* kImageFailed = "大图获取失败!";
    static constexpr const char* kThumbnailFailed = "缩略图获取失败!";
    static constexpr const char* kFetchingVideo = "正在获取视频...";
    static constexpr const char* kVideoFailed = "视频获取失败!";
    static constexpr const char* kConvertingVideo = "正在转换视频...";
    static constexpr const char* kNotAVideo = "所选文件不是视频";
    static constexpr const char* kMessagesCleared = "消息已经清空";
    static constexpr const char* kClearAlertTitle = "提示";
    static constexpr const char* kClearAlertMessage = "请确认删除";
    static constexpr const char* kClearAlertCancel = "取消";
    static constexpr const char* kClearAlertConfirm = "确定";
    static constexpr const char* kRemoveAllMessages = "RemoveAllMessages";
    static constexpr int kPageSize = 20;
    static constexpr double kTimeRowGap = 60;  // seconds

    // The screen for `chatter`, with the conversation found or made by the chat manager.
    static std::shared_ptr<ChatViewController> create(const std::string& chatter, bool isGroup);
    ChatViewController(const std::string& chatter, bool isGroup);
    ~ChatViewController() override;

    const std::string& chatter() const { return chatter_; }
    bool isChatGroup() const { return isChatGroup_; }
    const std::shared_ptr<TLConversation>& conversation() const { return conversation_; }
    // A house card to send once, right after the first page of messages.
    void setHouseDic(const nlohmann::ordered_json& card) override { houseDic_ = card; }
    std::shared_ptr<platform::ui::ViewController> viewController() override {
        return shared_from_this();
    }
    const std::vector<Row>& dataSource() const { return dataSource_; }
    const std::shared_ptr<platform::ui::TableView>& tableView() const { return tableView_; }
    const std::shared_ptr<DXMessageToolBar>& chatToolBar() const { return chatToolBar_; }
    const std::shared_ptr<platform::ui::PullToRefreshView>& slimeView() const { return slimeView_; }
    bool isPlayingAudio() const { return isPlayingAudio_; }
    bool isScrollToBottom() const { return isScrollToBottom_; }
    // The number of message rows (time rows left out).
    std::size_t messageCount() const;
    // A page of older messages is on its way.
    bool isLoadingOlder() const { return loadingOlder_; }
    // Once its first page is laid out (or the store had none to give): opened, the chat is never
    // seen without its messages.
    bool isReadyToAppear() const override { return !conversation_ || firstPageIn_; }

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    // The keyboard goes to the input line, ready for the first word.
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    // ---- rows (display) ----------------------------------------------------------------------
    // Pages back: asks for the messages shown plus 20 and rebuilds the rows when more came.
    void loadMoreMessages();
    // Appends the message's rows; with `markRead` the message is then marked read (off the main
    // thread: the store may be in the middle of a clear's slice).
    void addChatDataToMessage(const std::shared_ptr<TLMessage>& message, bool markRead = false);
    void reloadTableViewDataWithMessage(const std::shared_ptr<TLMessage>& message);
    void scrollViewToBottom(bool animated);
    // Time rows and models for `messages`, against the date of the last time row.
    std::vector<Row> sortChatSource(const std::vector<std::shared_ptr<TLMessage>>& messages);
    std::vector<Row> addChatToMessage(const std::shared_ptr<TLMessage>& message);

    // Chat-manager and device-manager callbacks (main queue).
    void didReceiveMessage(const std::shared_ptr<TLMessage>& message);
    void didSendMessage(const std::shared_ptr<TLMessage>& message);
    void didMessageAttachmentsStatusChanged(const std::shared_ptr<TLMessage>& message,
                                            const TLErrorPtr& error);
    void applicationDidEnterBackground();
    // Back in front, the chat shown with its newest message in view: what came while it was in
    // the back is read now.
    void applicationDidBecomeActive();
    // Whether the history shows its newest message (the table is there).
    bool historyAtEnd() const;
    void didInterruptionRecordAudio();
    // Empties the chat, in the store and on the screen. Asked for by the agent, it asks to confirm
    // first; a "RemoveAllMessages" notification empties a group chat it names (its user info is
    // the group id) at once. An empty chat only says so.
    void removeAllMessages(const platform::foundation::Notification* notification = nullptr);
    // Leaves the screen, taking along a conversation that never had a message.
    void back();
    void showRoomContact();

    // ---- actions ------------------------------------------------------------------------------
    void sendTextMessage(const std::string& text);
    void sendTextMessage(const std::string& text, bool isHouse) override;
    void sendImageMessage(const TLImage& image);
    void sendAudioMessage(const std::shared_ptr<TLChatVoice>& voice);
    // Sends a video file as MPEG-4: converted first, off the main thread, with the progress over
    // the screen; a file that holds no video is refused with a hint.
    void sendVideoMessage(const std::string& path);
    // Writes the MPEG-4 copy of a video into the application's temporary folder (its name with
    // "mp4" for extension) and answers its path; nothing, with the reason, when that fails. The
    // chosen file's folder is left as it was. Blocks until it is written.
    static std::optional<std::string> convert2Mp4(const std::string& path,
                                                  const std::function<void(double)>& progress = {},
                                                  std::string* why = nullptr);
    void sendLocationLatitude(double latitude, double longitude,
                              const std::string& address) override;
    void postMatchHouse(const nlohmann::ordered_json& card) override;
    void postDicValue(const nlohmann::ordered_json& card) override;
    // Reports the first response to a lead when the conversation's latest message carries a
    // "requireId"; nothing otherwise.
    void requestFirstResponse();
    void stopAudioPlaying();
    void proximitySensorChanged(bool isCloseToUser);
    // The image picker's result: a picture file, or nothing when cancelled.
    void imagePickerDidFinish(const std::optional<std::string>& file);
    // Opens the listings' house detail for a card (the "isHouse" notification's dictionary).
    void receiveTapRecognizer(const nlohmann::ordered_json& card);
    // The image picker's two outcomes: a chosen picture file, or a cancel.
    void imagePickerController(const std::string& file);
    void imagePickerControllerDidCancel();
    // Plays a received video file; the list stays where it is when the screen shows again.
    void playVideoWithVideoPath(const std::string& path);
    // The pull-to-refresh view started: pages back.
    void slimeRefreshStartRefresh(platform::ui::PullToRefreshView& view);
    // The group of this chat is gone ("ExitGroup"): leaves the screen.
    void exitGroup();
    // A tap on the screen outside the input bar: the keyboard goes away.
    void keyBoardHidden();
    MessageReadManager& messageReadManager() const { return messageReadManager_; }

    // Remark name.
    void reMark();
    void completeMark();
    void designFirstResponser();
    void updateCustomerName();
    const std::shared_ptr<platform::ui::TextField>& remarkField() const { return remarkField_; }
    const std::shared_ptr<platform::ui::View>& remarkBar() const { return remarkBar_; }
    const std::shared_ptr<platform::ui::View>& shadeView() const { return shadeView_; }

    // Long-press menu.
    void handleLongPress(platform::ui::LongPressGestureRecognizer& recognizer);
    void showMenuViewController(platform::ui::View& bubble, platform::ui::IndexPath indexPath,
                                int32_t messageType);
    void copyMenuAction();
    // Opens the matching houses for the pressed row's requirement card, modally, with this screen
    // as the delegate that sends the confirmed house. The menu offers no item for it.
    void deleteMenuAction();
    // Whether the microphone may be used (the audio session's permission).
    static bool canRecord();

    // Input bar and more panel.
    void didChangeFrameToHeight(double height) override;
    void inputTextViewWillBeginEditing(XHMessageTextView&) override;
    void didSendText(const std::string& text) override;
    void didStartRecordingVoiceAction(platform::ui::View& recordView) override;
    void didCancelRecordingVoiceAction(platform::ui::View& recordView) override;
    void didFinishRecoingVoiceAction(platform::ui::View& recordView) override;
    void moreViewPhotoAction(DXChatBarMoreView&) override;
    void moreViewTakePicAction(DXChatBarMoreView&) override;
    void moreViewLocationAction(DXChatBarMoreView&) override;
    void moreViewVideoAction(DXChatBarMoreView&) override;

    // Router events.
    void chatTextCellUrlPressed(const std::string& url) override;
    void chatAudioCellBubblePressed(const MessageModelPtr& model) override;
    void chatImageCellBubblePressed(const MessageModelPtr& model) override;
    void chatLocationCellBubblePressed(const MessageModelPtr& model) override;
    void chatVideoCellPressed(const MessageModelPtr& model) override;
    void resendCell(const std::shared_ptr<platform::ui::View>& cell) override;

    // Table.
    int numberOfRowsInSection(platform::ui::TableView&, int) override;
    std::shared_ptr<platform::ui::TableViewCell> cellForRowAtIndexPath(
        platform::ui::TableView&, platform::ui::IndexPath ip) override;
    std::optional<double> heightForRowAtIndexPath(platform::ui::TableView&,
                                                  platform::ui::IndexPath ip) override;
    bool canEditRowAtIndexPath(platform::ui::TableView&, platform::ui::IndexPath) override {
        return false;
    }
    void scrollViewDidScroll(platform::ui::ScrollView&) override;
    void scrollViewDidEndDragging(platform::ui::ScrollView&, bool) override;
    void pullToRefreshDidStartRefreshing(platform::ui::PullToRefreshView&) override;
    bool textFieldShouldBeginEditing(platform::ui::TextField&) override { return true; }

  private:
    class Listener;
    class DeviceListener;
    std::string displayName() const;
    void buildRemarkBar();
    void setRemarkButton(const char* title, void (ChatViewController::*action)());
    void afterSend(const std::shared_ptr<TLMessage>& message);
    void clearMessages();
    void layoutScreen();
    std::weak_ptr<ChatViewController> weakSelf();

    std::string chatter_;
    bool isChatGroup_;
    std::shared_ptr<TLConversation> conversation_;
    std::optional<nlohmann::ordered_json> houseDic_;
    std::vector<Row> dataSource_;
    bool loadingOlder_ = false;  // a page of older messages is on its way (main thread)
    bool firstPageIn_ = false;   // the first page's answer has been put in place (main thread)
    // The date of the last time row; the ids of the messages a clear's fresh rows show, whose own
    // arrival adds nothing. Both on the row queue only.
    platform::dispatch::WallTime chatTagDate_{};
    std::set<std::string> shownSinceClear_;
    bool isScrollToBottom_ = true;
    bool isPlayingAudio_ = false;
    platform::dispatch::Queue queue_;       // builds rows and reads pages
    platform::dispatch::Queue clearQueue_;  // runs a clear
    std::shared_ptr<platform::ui::TableView> tableView_;
    std::shared_ptr<platform::ui::PullToRefreshView> slimeView_;
    std::shared_ptr<DXMessageToolBar> chatToolBar_;
    std::shared_ptr<DXChatBarMoreView> moreView_;
    std::unique_ptr<platform::ui::LongPressGestureRecognizer> longPress_;
    std::optional<platform::ui::IndexPath> longPressIndexPath_;
    std::shared_ptr<platform::ui::View> shadeView_, remarkBar_;
    std::shared_ptr<platform::ui::TextField> remarkField_;
    std::shared_ptr<Listener> listener_;
    std::shared_ptr<DeviceListener> deviceListener_;
    std::vector<platform::foundation::ObserverToken> observers_;
    MessageReadManager& messageReadManager_;
};
