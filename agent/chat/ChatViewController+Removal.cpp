// The chat screen's removals and leaving: emptying the chat and going back.
#include "agent/chat/ChatServices.h"
#include "agent/chat/ChatViewController.h"
#include "agent/shell/ViewControllerHUD.h"
#include "platform/media/AudioSession.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/NavigationController.h"

namespace ui = platform::ui;

void ChatViewController::removeAllMessages(const platform::foundation::Notification* notification) {
    if (dataSource_.empty()) {
        ViewControllerHUD::showHint(*this, kMessagesCleared);
        return;
    }
    if (notification) {
        const auto& named = notification->userInfo;
        if (isChatGroup_ && named.is_string() && named.get<std::string>() == chatter_)
            clearMessages();
        return;
    }
    auto alert = std::make_shared<ui::AlertView>(kClearAlertTitle, kClearAlertMessage, nullptr,
                                                 kClearAlertCancel,
                                                 std::vector<std::string>{kClearAlertConfirm});
    auto weak = weakSelf();
    alert->showWithCompletion([weak](ui::AlertView&, int index) {
        auto s = weak.lock();
        if (s && index == 1) s->clearMessages();
    });
}

void ChatViewController::clearMessages() {
    // Years of history take seconds to remove: the store hides the messages at once and removes
    // them on the screen's row queue in short slices, so the main thread, which leaves the screen
    // or opens another meanwhile, never waits for more than one. The rows go, with the hint, as
    // soon as the messages are hidden. A removal that failed leaves them (the application tells
    // of the full store).
    auto weak = weakSelf();
    queue_.async([weak, conversation = conversation_] {
        if (!conversation) return;
        TLErrorPtr error;
        conversation->removeAllMessages(&error, [weak] {
            platform::dispatch::Queue::main().async([weak] {
                auto s = weak.lock();
                if (!s) return;
                s->dataSource_.clear();
                s->chatTagDate_ = {};  // the next message opens with its time again
                s->tableView_->reloadData();
                ViewControllerHUD::showHint(*s, kMessagesCleared);
            });
        });
    });
}

bool ChatViewController::canRecord() {
    bool granted = false;
    platform::media::AudioSession::shared().requestRecordPermission(
        [&granted](bool answer) { granted = answer; });
    return granted;
}

void ChatViewController::back() {
    if (conversation_ && !conversation_->latestMessage())
        ChatServices::chatManager()->removeConversationByChatter(chatter_, false);
    if (auto* nav = navigationController()) nav->popViewController(true);
}

void ChatViewController::showRoomContact() {
    if (chatToolBar_) chatToolBar_->endEditing(true);
}
