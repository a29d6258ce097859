#pragma once
// The messages tab: one row per conversation of the agent's messaging account, newest first, with
// a head picture, a title, a type tag, the latest text, its time and an unread badge. A left
// swipe offers "删除"; pulling down reloads; a pale red header says "当前网络连接失败" while the
// connection is down; a tap opens the chat. The system account's conversation (leads) is not
// listed. The list also owns the messaging re-login the application delegate asks for.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/shell/MessageListScreen.h"
#include "im/store/TLConversation.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Label.h"
#include "platform/ui/PullToRefreshView.h"
#include "platform/ui/SwipeableTableViewCell.h"
#include "platform/ui/TableView.h"

class TLChatManager;

class ChatListCell : public platform::ui::SwipeableTableViewCell {
  public:
    static constexpr double kHeight = 70;
    explicit ChatListCell(const std::string& reuseIdentifier);

    std::string imageURL;
    platform::ui::Image placeholderImage;
    void setName(const std::string& name);
    std::string detailMsg;
    std::string lastMsg;
    std::string time;
    int64_t unreadCount = 0;

    const std::shared_ptr<platform::ui::Label>& timeLabel() const { return timeLabel_; }
    const std::shared_ptr<platform::ui::Label>& unreadLabel() const { return unreadLabel_; }
    const std::shared_ptr<platform::ui::Label>& detailLabel() const { return detailLabel_; }
    const std::shared_ptr<platform::ui::Label>& lastLabel() const { return lastLabel_; }
    // The bottom line.
    const std::shared_ptr<platform::ui::View>& lineView() const { return lineView_; }
    // The badge's font size for a count (13 up to 9, 12 up to 98, 10 from 99).
    static double badgeFontSize(int64_t count);

    void layoutSubviews() override;
    void setSelected(bool selected, bool animated) override;
    void setHighlighted(bool highlighted, bool animated) override;

  private:
    std::shared_ptr<platform::ui::Label> timeLabel_, unreadLabel_, detailLabel_, lastLabel_;
    std::shared_ptr<platform::ui::View> lineView_;
};

class ChatListViewController : public MessageListScreen,
                               public platform::ui::TableViewDataSource,
                               public platform::ui::TableViewDelegate,
                               public platform::ui::PullToRefreshDelegate,
                               public platform::ui::SwipeableTableViewCellDelegate {
  public:
    static constexpr const char* kTitle = "消息";
    static constexpr const char* kSystemAccount = "hbkmsg";
    static constexpr const char* kAdmin = "admin";
    static constexpr const char* kAdminTitle = "系统消息";
    static constexpr const char* kDeleteTitle = "删除";
    static constexpr const char* kUnreadCountNotification = "unreadCount";
    static constexpr const char* kHouseMessageSend = "houseMessageSend";

    ChatListViewController();
    ~ChatListViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    // Escape closes a row's revealed "删除" button before anything else.
    bool goBack() override;

    void isConnect(bool connected) override;
    void networkChanged(int state) override;
    void refreshDataSource() override;
    bool isShowingNetworkState() const override;
    void openConversation(const std::string& chatter, bool isGroup) override;

    // A house card to hand to the chat opened next, while the flag is on.
    bool isHouseMessage() const { return isHouseMessage_; }
    void setIsHouseMessage(bool on) { isHouseMessage_ = on; }
    const nlohmann::ordered_json& houseMessageDic() const { return houseMessageDic_; }
    void setHouseMessageDic(const nlohmann::ordered_json& card) { houseMessageDic_ = card; }
    // The card of the last "houseMessageSend" notification.
    const nlohmann::ordered_json& houseDic() const { return houseDic_; }
    void postVule(const platform::foundation::Notification& notification);

    void talvaneLogin();
    void setupUnreadMessageCount();
    void registerNotifications();
    void unregisterNotifications();

    // Row helpers, for a conversation.
    std::vector<std::shared_ptr<TLConversation>> loadDataSource() const;
    static std::string subTitleMessageByConversation(const TLConversation& c);
    static std::string getHouseMessageByConversation(const TLConversation& c);
    static std::string lastMessageTimeByConversation(const TLConversation& c);
    static int64_t unreadMessageCountByConversation(const TLConversation& c);
    // The buttons a left swipe shows on a row: "删除".
    static std::vector<platform::ui::UtilityButton> rightButtons();
    std::string titleForConversation(const TLConversation& c, std::string* placeholder) const;

    const std::vector<std::shared_ptr<TLConversation>>& dataSource() const { return dataSource_; }
    const std::shared_ptr<platform::ui::TableView>& tableView() const { return tableView_; }
    std::shared_ptr<platform::ui::View> networkStateView() const override {
        return networkStateView_;
    }

    int numberOfRowsInSection(platform::ui::TableView&, int) override;
    std::shared_ptr<platform::ui::TableViewCell> cellForRowAtIndexPath(
        platform::ui::TableView&, platform::ui::IndexPath ip) override;
    std::optional<double> heightForRowAtIndexPath(platform::ui::TableView&,
                                                  platform::ui::IndexPath) override {
        return ChatListCell::kHeight;
    }
    bool canEditRowAtIndexPath(platform::ui::TableView&, platform::ui::IndexPath) override {
        return false;
    }
    void didSelectRowAtIndexPath(platform::ui::TableView&, platform::ui::IndexPath ip) override;
    void scrollViewDidScroll(platform::ui::ScrollView&) override;
    void scrollViewDidEndDragging(platform::ui::ScrollView&, bool) override;
    void pullToRefreshDidStartRefreshing(platform::ui::PullToRefreshView&) override;
    void didTriggerRightUtilityButtonWithIndex(platform::ui::SwipeableTableViewCell& cell,
                                               int index) override;
    bool shouldHideUtilityButtonsOnSwipe(platform::ui::SwipeableTableViewCell&) override {
        return true;
    }

  private:
    class Listener;
    class LoginListener;
    void showNetworkState(bool show);
    // Pushes the chat screen of `c`, its messages marked read.
    void openChat(const std::shared_ptr<TLConversation>& c);

    std::vector<std::shared_ptr<TLConversation>> dataSource_;
    std::shared_ptr<platform::ui::TableView> tableView_;
    std::shared_ptr<platform::ui::PullToRefreshView> slimeView_;
    std::shared_ptr<platform::ui::View> networkStateView_;
    bool showingNetworkState_ = false;
    bool isHouseMessage_ = false;
    nlohmann::ordered_json houseMessageDic_ = nlohmann::ordered_json::object();
    nlohmann::ordered_json houseDic_ = nlohmann::ordered_json::object();
    platform::foundation::ObserverToken houseObserver_;
    std::shared_ptr<Listener> listener_;
    std::shared_ptr<LoginListener> loginListener_;
    // The chat manager the login listener was given to (the list does not keep it alive).
    std::weak_ptr<TLChatManager> loginManager_;
};
