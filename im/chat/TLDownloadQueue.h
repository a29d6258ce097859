#pragma once
// The bookkeeping of the chat manager's automatic downloads: the messages downloading now and
// those waiting, oldest first, each with the account it was received for. One lock covers both
// lists, so the limit holds exactly and a waiting message is started once.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "im/chat/TLChatManager.h"

class TLChatManager::DownloadQueue {
  public:
    static constexpr size_t kMaxDownloading = 11;

    struct Entry {
        std::shared_ptr<TLMessage> message;
        std::string account;
    };

    // True when the message starts now (it then counts as downloading); otherwise it waits.
    bool add(Entry entry);
    // The oldest waiting message, now counted as downloading, when there is room.
    std::optional<Entry> takeNext();
    // The message no longer downloads.
    void finish(const std::shared_ptr<TLMessage>& message);
    // The account a downloading message was queued for.
    std::optional<std::string> accountOf(const std::shared_ptr<TLMessage>& message) const;

    size_t downloadingCount() const;
    size_t waitingCount() const;
    bool isDownloading(const std::shared_ptr<TLMessage>& message) const;

  private:
    mutable std::mutex mutex_;
    std::vector<Entry> downloading_;
    std::deque<Entry> waiting_;
};
