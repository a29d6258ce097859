/*
 * Carries a tap from the view that saw it to whoever handles it. The free function climbs the
 * superviews, skipping those that are no RouterResponder, and stops at the first that answers
 * true. dispatchChatRouterEvent is the separate last step, turning the event's name into at most
 * one call on the target.
 */
#include "agent/chat/RouterEvents.h"

void routerEventWithName(platform::ui::View& sender, const std::string& name,
                         const RouterUserInfo& userInfo) {
    // Holds the sender for the whole climb, since a handler may drop the last other reference to
    // it.
    auto keep = sender.sharedFromThis();
    for (platform::ui::View* v = &sender; v != nullptr; v = v->superview()) {
        auto* responder = dynamic_cast<RouterResponder*>(v);
        if (responder != nullptr && responder->routerEventWithName(name, userInfo)) return;
    }
}

bool RouterRootView::routerEventWithName(const std::string& name, const RouterUserInfo& info) {
    // Without a handler the event climbs on to an outer responder.
    if (!handler_) return false;
    handler_(name, info);
    return true;
}

void dispatchChatRouterEvent(ChatRouterTarget& target, const std::string& name,
                             const RouterUserInfo& info) {
    const MessageModelPtr& model = info.message;
    if (name == kRouterEventTextURLTapEventName) {
        target.chatTextCellUrlPressed(info.url);
    } else if (name == kRouterEventAudioBubbleTapEventName) {
        target.chatAudioCellBubblePressed(model);
    } else if (name == kRouterEventImageBubbleTapEventName) {
        target.chatImageCellBubblePressed(model);
    } else if (name == kRouterEventLocationBubbleTapEventName) {
        target.chatLocationCellBubblePressed(model);
    } else if (name == kResendButtonTapEventName) {
        target.resendCell(info.resendCell);
    } else if (name == kRouterEventChatCellVideoTapEventName) {
        target.chatVideoCellPressed(model);
    }
}
