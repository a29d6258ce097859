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
#include "im/chat/TLChatManagerServices.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/TimerSource.h"

class TLChatManager;

class TLMessageSendBuffer : public TLChatManagerDelegate,
                            public std::enable_shared_from_this<TLMessageSendBuffer> {
  public:
    // `connectionType` answers the device's current network type (0: none).
    explicit TLMessageSendBuffer(std::function<int32_t()> connectionType);
    // Over the device's network monitor: parked sends wait only while it reports a network.
    explicit TLMessageSendBuffer(std::shared_ptr<TLChatNetworkService> networkMonitor);

    // The monitor whose type decides whether a send parks; none until one is given.
    std::shared_ptr<TLChatNetworkService> networkMonitor() const;
    void setNetworkMonitor(std::shared_ptr<TLChatNetworkService> networkMonitor);
    // The wakers of the sends parked on their thread, one each, in parking order.
    using SemaphoreArray = std::vector<std::shared_ptr<platform::dispatch::Semaphore>>;
    SemaphoreArray semaphoreArray() const;
    void setSemaphoreArray(SemaphoreArray semaphores);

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
    // The monitor's type when one is set, else the function's.
    int32_t currentConnectionType() const;

    std::function<int32_t()> connectionType_;
    mutable std::mutex mutex_;
    std::shared_ptr<TLChatNetworkService> networkMonitor_;
    SemaphoreArray semaphoreArray_;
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

    // The registry that hears of each batch.
    std::shared_ptr<TLChatManagerDelegates> delegate() const;
    void setDelegate(std::shared_ptr<TLChatManagerDelegates> delegate);
    // The batch collected so far, in arrival order (a copy); setting it replaces the batch.
    TLMessageList offlineMessages() const;
    void setOfflineMessages(TLMessageList messages);

  private:
    void initialization();
    void setupFinishedTimer();
    void teardownFinishedTimer();

    mutable std::mutex delegateLock_;
    std::shared_ptr<TLChatManagerDelegates> delegate_;
    platform::dispatch::Queue bufferQueue_;
    std::atomic<uint64_t> status_{Idle};
    // Both only on bufferQueue, except initialization() which swaps the list under the lock.
    std::shared_ptr<platform::dispatch::TimerSource> finishedTimer_;
    mutable std::mutex messagesLock_;
    TLMessageList offlineMessages_;
};
