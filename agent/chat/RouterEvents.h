#pragma once
// Router events: a tap inside a message row climbs from the view that saw it through its
// superviews (bubble, cell, table, the screen's root view) until a responder handles it; the
// chat screen handles every event and ends the climb. Names are compared as texts.
#include <functional>
#include <memory>
#include <string>

#include "agent/chat/MessageModel.h"
#include "platform/ui/View.h"

inline constexpr const char* kRouterEventTextURLTapEventName = "kRouterEventTextURLTapEventName";
inline constexpr const char* kRouterEventAudioBubbleTapEventName =
    "kRouterEventAudioBubbleTapEventName";
inline constexpr const char* kRouterEventImageBubbleTapEventName =
    "kRouterEventImageBubbleTapEventName";
inline constexpr const char* kRouterEventLocationBubbleTapEventName =
    "kRouterEventLocationBubbleTapEventName";
inline constexpr const char* kRouterEventChatCellVideoTapEventName =
    "kRouterEventChatCellVideoTapEventName";
inline constexpr const char* kResendButtonTapEventName = "kResendButtonTapEventName";
inline constexpr const char* kRouterEventChatCellBubbleTapEventName =
    "kRouterEventChatCellBubbleTapEventName";
inline constexpr const char* kRouterEventChatHeadImageTapEventName =
    "kRouterEventChatHeadImageTapEventName";
inline constexpr const char* kShouldResendCell = "kShouldResendCell";

// The event's dictionary: "message", "url" and kShouldResendCell.
struct RouterUserInfo {
    MessageModelPtr message;
    std::string url;
    std::shared_ptr<platform::ui::View> resendCell;
};

// A view that takes part in the climb. Answer true to end it.
class RouterResponder {
  public:
    virtual ~RouterResponder() = default;
    virtual bool routerEventWithName(const std::string& name, const RouterUserInfo& userInfo) = 0;
};

// Sends an event from `sender` up its superviews; it ends silently when no view handles it.
void routerEventWithName(platform::ui::View& sender, const std::string& name,
                         const RouterUserInfo& userInfo);

// A screen's root view that hands every event reaching it to the screen.
class RouterRootView : public platform::ui::View, public RouterResponder {
  public:
    using Handler = std::function<void(const std::string&, const RouterUserInfo&)>;
    using View::View;
    void setHandler(Handler handler) { handler_ = std::move(handler); }
    bool routerEventWithName(const std::string& name, const RouterUserInfo& userInfo) override;
    std::function<void()> onLayout;
    void layoutSubviews() override {
        if (onLayout) onLayout();
    }

  private:
    Handler handler_;
};

// What the chat screen does for each event it handles.
class ChatRouterTarget {
  public:
    virtual ~ChatRouterTarget() = default;
    virtual void chatTextCellUrlPressed(const std::string& url) = 0;
    virtual void chatAudioCellBubblePressed(const MessageModelPtr& model) = 0;
    virtual void chatImageCellBubblePressed(const MessageModelPtr& model) = 0;
    virtual void chatLocationCellBubblePressed(const MessageModelPtr& model) = 0;
    virtual void chatVideoCellPressed(const MessageModelPtr& model) = 0;
    virtual void resendCell(const std::shared_ptr<platform::ui::View>& cell) = 0;
};

// The chat screen's dispatch of an event to its handler; names it does not know are ignored.
void dispatchChatRouterEvent(ChatRouterTarget& target, const std::string& name,
                             const RouterUserInfo& userInfo);
