#pragma once
// The chat manager's two small buffers: the send buffer parks sends until the session is ready,
// the offline buffer recognises the batch of offline messages delivered after a (re)connection.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "im/chat/TLChatManagerDelegate.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/TimerSource.h"

class TLChatManager;

class TLMessageSendBuffer : public TLChatManagerDelegate,
                            public std::enable_shared_from_this<TLMessageSendBuffer> {
  public:
    // `connectionType` answers the device's current network type (0: none).
    explicit TLMessageSendBuffer(std::function<int32_t()> connectionType);

    // Registers the buffer as a delegate of the chat manager (on the main queue).
    void activeWithChatManager(TLChatManager& chatManager);

    // Parks the calling thread until woken or `timeoutSeconds` pass; returns at once without a
    // network. The message is not kept.
    void addMessageToBuffer(const std::shared_ptr<TLMessage>& message, double timeoutSeconds);
    // The same wait without a thread: `wake` is called once, at the next wake-up. False (and
    // nothing kept) without a network.
    bool addWaker(std::function<void()> wake);
    // Wakes every parked send.
    void sendAllSemaphoreSignal();
    void clearAllBuffer() { sendAllSemaphoreSignal(); }
    // Parked sends (for tests).
    size_t parkedCount() const;

    void didConnectionStateChanged(TLConnectionState state) override;
    void didAutoReconnectFinishedWithError(const TLErrorPtr& error) override;
    void didLoginWithInfo(const std::optional<nlohmann::ordered_json>& info,
                          const TLErrorPtr& error) override;

  private:
    std::function<int32_t()> connectionType_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<platform::dispatch::Semaphore>> semaphoreArray_;
    std::vector<std::function<void()>> wakers_;
};

class TLOfflineMessageBuffer : public std::enable_shared_from_this<TLOfflineMessageBuffer> {
  public:
    enum Status : uint64_t { Idle = 0, Receiving = 1, Finished = 2 };
    static constexpr std::chrono::seconds kQuietTime{3};

    explicit TLOfflineMessageBuffer(std::shared_ptr<TLChatManagerDelegates> delegate);
    ~TLOfflineMessageBuffer();

    uint64_t offlineMessageStatus() const { return status_.load(); }
    void setOfflineMessageStatus(uint64_t s) { status_.store(s); }

    // The first offline message of a batch: status 1 and willReceiveOfflineMessages.
    void startReceiveOfflineMessage();
    // While receiving: collects the message and restarts the quiet timer.
    void addMessageToBuffer(const std::shared_ptr<TLMessage>& message);
    // The same for several messages at once, with one restart of the timer.
    void addMessagesToBuffer(const TLMessageList& messages);
    // Ends the batch (when one is being received) and reports it.
    void manualFinishedReceiveOfflineMessage();
    // Back to idle with an empty batch; a running timer later finds nothing to report.
    void resetOfflineMessageBuffer();

    const platform::dispatch::Queue& bufferQueue() const { return bufferQueue_; }

  private:
    void initialization();
    void setupFinishedTimer();
    void teardownFinishedTimer();

    std::shared_ptr<TLChatManagerDelegates> delegate_;
    platform::dispatch::Queue bufferQueue_;
    std::atomic<uint64_t> status_{Idle};
    // Both only on bufferQueue, except initialization() which swaps the list under the lock.
    std::shared_ptr<platform::dispatch::TimerSource> finishedTimer_;
    std::mutex messagesLock_;
    TLMessageList offlineMessages_;
};
