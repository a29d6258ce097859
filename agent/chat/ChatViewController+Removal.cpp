// The chat screen's removals and leaving: emptying the chat and going back.
#include <limits>

#include "agent/chat/ChatServices.h"
#include "agent/chat/ChatViewController.h"
#include "agent/shell/ViewControllerHUD.h"
#include "im/store/TLDBManager.h"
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
    // them in short slices on the screen's clearing queue, so the main thread, which leaves the
    // screen or opens another meanwhile, never waits for more than one, and the row queue goes on
    // building what arrives. Once the messages are hidden the rows start afresh on the row queue,
    // in order with the rows of arriving messages: with what was stored since the clear began,
    // each message opening with its time again, and the hint. A removal that failed leaves them
    // (the application tells of the full store).
    // The clear takes what could be seen when the agent asked: a message stored after stays.
    auto weak = weakSelf();
    const int64_t shown = TLDBManager::sharedInstance()->shownUpTo(chatter_);
    clearQueue_.async([weak, conversation = conversation_, rowQueue = queue_, shown] {
        if (!conversation) return;
        const auto hidden = [weak, rowQueue] {
            rowQueue.async([weak] {
                auto s = weak.lock();
                if (!s) return;
                s->chatTagDate_ = {};
                const auto kept = s->conversation_
                                      ->loadNumbersOfMessages(kPageSize,
                                                              std::numeric_limits<int64_t>::max())
                                      .value_or(std::vector<std::shared_ptr<TLMessage>>{});
                s->shownSinceClear_.clear();
                for (const auto& m : kept) s->shownSinceClear_.insert(m->messageId());
                auto rows = s->sortChatSource(kept);
                platform::dispatch::Queue::main().async([weak, rows = std::move(rows)]() mutable {
                    auto s = weak.lock();
                    if (!s) return;
                    s->dataSource_ = std::move(rows);
                    s->tableView_->reloadData();
                    ViewControllerHUD::showHint(*s, kMessagesCleared);
                });
            });
        };
        TLErrorPtr error;
        conversation->removeAllMessages(&error, hidden, shown);
    });
}

bool ChatViewController::canRecord() {
    bool granted = false;
    platform::media::AudioSession::shared().requestRecordPermission(
        [&granted](bool answer) { granted = answer; });
    return granted;
}

void ChatViewController::back() {
    // Not waited for: the store may be in the middle of a clear's slice.
    if (conversation_ && !conversation_->latestMessage())
        ChatServices::chatManager()->removeEmptyConversationByChatter(chatter_);
    if (auto* nav = navigationController()) nav->popViewController(true);
}

void ChatViewController::showRoomContact() {
    if (chatToolBar_) chatToolBar_->endEditing(true);
}
