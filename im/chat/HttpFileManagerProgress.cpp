/*
 * Hands a transfer's bare progress fraction to the caller's delegate, paired with the message
 * whose files are moving. Delegate and message sit behind one mutex, so either can be swapped
 * while a transfer is reporting. With no delegate set, the report is dropped.
 */
#include "im/chat/HttpFileManagerProgress.h"

#include <algorithm>

TLChatProgressAdapter::TLChatProgressAdapter(std::shared_ptr<ITLChatProgressDelegate> chatProgress,
                                             std::shared_ptr<TLMessage> message)
    : chatProgress_(std::move(chatProgress)), message_(std::move(message)) {}

void TLChatProgressAdapter::setProgress(float progress) {
    std::shared_ptr<ITLChatProgressDelegate> target;
    std::shared_ptr<TLMessage> message;
    {
        // Copying under the lock and calling outside it keeps both objects alive for the call, and
        // lets a delegate call setChatProgress() or message() without deadlocking.
        std::lock_guard lock(mutex_);
        target = chatProgress_;
        message = message_;
    }
    if (!target) return;
    // NaN falls to 0 as well: no caller can draw it.
    float clamped = progress > 0.0f ? std::min(progress, 1.0f) : 0.0f;
    target->setProgress(clamped, message);
}

std::shared_ptr<ITLChatProgressDelegate> TLChatProgressAdapter::chatProgress() const {
    std::lock_guard lock(mutex_);
    return chatProgress_;
}

void TLChatProgressAdapter::setChatProgress(std::shared_ptr<ITLChatProgressDelegate> chatProgress) {
    std::lock_guard lock(mutex_);
    chatProgress_ = std::move(chatProgress);
}

std::shared_ptr<TLMessage> TLChatProgressAdapter::message() const {
    std::lock_guard lock(mutex_);
    return message_;
}

void TLChatProgressAdapter::setMessage(std::shared_ptr<TLMessage> message) {
    std::lock_guard lock(mutex_);
    message_ = std::move(message);
}
