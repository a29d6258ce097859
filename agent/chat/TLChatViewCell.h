#pragma once
// The rows of the chat screen's table. A message row shows the sender's head picture, under it
// the sender's name for received group messages, one bubble chosen by the message's kind and,
// for the agent's own messages, the send state (a spinner while delivering, a retry button after
// a failure). The reuse identifier names the side and the bubble kind, so a reused row always
// holds the right bubble. A time row shows one time text.
#include <memory>
#include <string>

#include "agent/chat/MessageModel.h"
#include "agent/chat/RouterEvents.h"
#include "agent/chat/TLChatBaseBubbleView.h"
#include "platform/ui/Button.h"
#include "platform/ui/Switch.h"
#include "platform/ui/TableView.h"

class TLChatViewBaseCell : public platform::ui::TableViewCell {
  public:
    static constexpr double kHeadSize = 40;
    static constexpr double kHeadMargin = 5;
    static constexpr double kCellMargin = 8;
    static constexpr double kNameHeight = 20;
    static constexpr double kBubbleGap = 5;
    static constexpr const char* kAgentHead = "chat_agent_default";
    static constexpr const char* kCustomerHead = "chat_customer_default";

    TLChatViewBaseCell(const MessageModelPtr& model, const std::string& reuseIdentifier);

    const MessageModelPtr& messageModel() const { return messageModel_; }
    virtual void setMessageModel(const MessageModelPtr& model);
    const std::shared_ptr<platform::ui::ImageView>& headImageView() const { return headImageView_; }
    const std::shared_ptr<platform::ui::Label>& nameLabel() const { return nameLabel_; }
    const std::shared_ptr<TLChatBaseBubbleView>& bubbleView() const { return bubbleView_; }

    // "MessageCell", the side, then the kind ("Text" with "House" and "Require", "Image",
    // "Video", "Location", "Audio").
    static std::string cellIdentifierForMessageModel(const MessageModel& model);
    static double tableViewHeightForRowWithObject(const MessageModel&) { return 48; }

    void headImagePressed();
    void layoutSubviews() override;
    // Builds the row's views for the model's kind and side.
    virtual void setupSubviewsForMessageModel(const MessageModel& model);

  protected:
    std::shared_ptr<TLChatBaseBubbleView> bubbleView_;

  private:
    MessageModelPtr messageModel_;
    std::shared_ptr<platform::ui::ImageView> headImageView_;
    std::shared_ptr<platform::ui::Label> nameLabel_;
};

class TLChatViewCell : public TLChatViewBaseCell {
  public:
    static constexpr double kActivitySize = 20;
    static constexpr const char* kSendFailImage = "messageSendFail";

    // Makes a cell for messages like `model` (side and kind fixed from now on).
    static std::shared_ptr<TLChatViewCell> create(const MessageModelPtr& model,
                                                  const std::string& reuseIdentifier);
    TLChatViewCell(const MessageModelPtr& model, const std::string& reuseIdentifier);

    void setMessageModel(const MessageModelPtr& model) override;
    void retryButtonPressed(platform::ui::Button* button);
    bool canBecomeFirstResponder() const { return true; }

    // A new bubble of the class for the model's kind; null for kinds without one.
    static std::shared_ptr<TLChatBaseBubbleView> bubbleViewForMessageModel(const MessageModel& model);
    static double bubbleViewHeightForMessageModel(const MessageModel& model);
    // max(bubble height (whole points), 70 for received group messages else 50) + 8.
    static double tableViewHeightForRowWithObject(const MessageModel& model);

    const std::shared_ptr<platform::ui::View>& activityView() const { return activityView_; }
    const std::shared_ptr<platform::ui::ActivityIndicator>& activtiy() const { return activtiy_; }
    const std::shared_ptr<platform::ui::Button>& retryButton() const { return retryButton_; }

    void layoutSubviews() override;
    void setupSubviewsForMessageModel(const MessageModel& model) override;

  private:
    std::shared_ptr<platform::ui::View> activityView_;
    std::shared_ptr<platform::ui::ActivityIndicator> activtiy_;
    std::shared_ptr<platform::ui::Button> retryButton_;
};

class TLChatTimeCell : public platform::ui::TableViewCell {
  public:
    static constexpr const char* kIdentifier = "MessageCellTime";
    static constexpr double kHeight = 45;
    TLChatTimeCell();
};
