/*
 * Parks outgoing sends until the session can carry them, and gathers offline messages into one
 * batch that is reported when they stop arriving. A send waits either as a blocked thread or as a
 * stored callback; both kinds share one mutex and are released together by connection and login
 * events. The offline side moves from Idle to Receiving to Finished, and takes messages only while
 * Receiving. Its timer and appends run on a serial queue, so a batch closes after the additions
 * queued before it. Another batch can start only once the status is back to Idle.
 */
#include "im/chat/TLMessageBuffers.h"

#include "im/chat/TLChatManager.h"

namespace dispatch = platform::dispatch;

// ---- send buffer ----

TLMessageSendBuffer::TLMessageSendBuffer(std::function<int32_t()> connectionType)
    : connectionType_(std::move(connectionType)) {}

TLMessageSendBuffer::TLMessageSendBuffer(std::shared_ptr<TLChatNetworkService> networkMonitor)
    : networkMonitor_(std::move(networkMonitor)) {}

std::shared_ptr<TLChatNetworkService> TLMessageSendBuffer::networkMonitor() const {
    std::lock_guard lock(mutex_);
    return networkMonitor_;
}

void TLMessageSendBuffer::setNetworkMonitor(std::shared_ptr<TLChatNetworkService> networkMonitor) {
    std::lock_guard lock(mutex_);
    networkMonitor_ = std::move(networkMonitor);
}

TLMessageSendBuffer::SemaphoreArray TLMessageSendBuffer::semaphoreArray() const {
    std::lock_guard lock(mutex_);
    return semaphoreArray_;
}

void TLMessageSendBuffer::setSemaphoreArray(SemaphoreArray semaphores) {
    std::lock_guard lock(mutex_);
    semaphoreArray_ = std::move(semaphores);
}

// Takes and releases mutex_ through networkMonitor(), so call it before locking: std::mutex is not
// recursive.
int32_t TLMessageSendBuffer::currentConnectionType() const {
    if (auto monitor = networkMonitor())
        return static_cast<int32_t>(monitor->currentConnectionType());
    return connectionType_ ? connectionType_() : 0;
}

// shared_from_this() needs a shared_ptr that already owns the buffer, so this cannot move into the
// constructor.
void TLMessageSendBuffer::activeWithChatManager(TLChatManager& chatManager) {
    chatManager.addDelegate(shared_from_this(), std::nullopt);
}

void TLMessageSendBuffer::addMessageToBuffer(const std::shared_ptr<TLMessage>&,
                                             double timeoutSeconds) {
    if (currentConnectionType() == 0) return;
    // Starts at zero so that the wait blocks; a signal sent between the unlock and the wait is
    // counted, not lost.
    auto waker = std::make_shared<dispatch::Semaphore>(0);
    {
        std::lock_guard lock(mutex_);
        semaphoreArray_.push_back(waker);
    }
    // Waits with mutex_ released, since sendAllSemaphoreSignal() needs it to wake this thread.
    waker->waitFor(std::chrono::duration_cast<dispatch::Duration>(
        std::chrono::duration<double>(timeoutSeconds)));
}

bool TLMessageSendBuffer::addWaker(std::function<void()> wake) {
    if (currentConnectionType() == 0) return false;
    std::lock_guard lock(mutex_);
    wakers_.push_back(std::move(wake));
    return true;
}

void TLMessageSendBuffer::sendAllSemaphoreSignal() {
    std::vector<std::function<void()>> wakers;
    {
        std::lock_guard lock(mutex_);
        // Wakers whose send already gave up are signalled without effect and dropped here.
        for (auto& waker : semaphoreArray_) waker->signal();
        semaphoreArray_.clear();
        // Callbacks are moved out under the lock and run after it, so a wake may call addWaker()
        // without deadlock; what it adds waits for the next round.
        wakers.swap(wakers_);
    }
    for (auto& wake : wakers) wake();
}

size_t TLMessageSendBuffer::parkedCount() const {
    std::lock_guard lock(mutex_);
    return semaphoreArray_.size() + wakers_.size();
}

// A disconnect also releases the parked sends, so they don't sit out their full timeout; other
// states leave them parked.
void TLMessageSendBuffer::didConnectionStateChanged(TLConnectionState state) {
    if (state == TLConnectionDisconnected) sendAllSemaphoreSignal();
}

void TLMessageSendBuffer::didAutoReconnectFinishedWithError(const TLErrorPtr& error) {
    if (!error) sendAllSemaphoreSignal();
}

void TLMessageSendBuffer::didLoginWithInfo(const std::optional<nlohmann::ordered_json>&,
                                           const TLErrorPtr& error) {
    if (!error) sendAllSemaphoreSignal();
}

// ---- offline buffer ----

TLOfflineMessageBuffer::TLOfflineMessageBuffer(std::shared_ptr<TLChatManagerDelegates> delegate)
    : delegate_(std::move(delegate)), bufferQueue_(dispatch::Queue::serial("bufferQueue")) {
    initialization();
}

TLOfflineMessageBuffer::~TLOfflineMessageBuffer() {
    if (finishedTimer_) finishedTimer_->cancel();
}

// Leaves finishedTimer_ alone, because that field belongs to bufferQueue and this runs on the
// caller's thread.
void TLOfflineMessageBuffer::initialization() {
    status_.store(Idle);
    std::lock_guard lock(messagesLock_);
    offlineMessages_.clear();
}

std::shared_ptr<TLChatManagerDelegates> TLOfflineMessageBuffer::delegate() const {
    std::lock_guard lock(delegateLock_);
    return delegate_;
}

void TLOfflineMessageBuffer::setDelegate(std::shared_ptr<TLChatManagerDelegates> delegate) {
    std::lock_guard lock(delegateLock_);
    delegate_ = std::move(delegate);
}

TLMessageList TLOfflineMessageBuffer::offlineMessages() const {
    std::lock_guard lock(messagesLock_);
    return offlineMessages_;
}

void TLOfflineMessageBuffer::setOfflineMessages(TLMessageList messages) {
    std::lock_guard lock(messagesLock_);
    offlineMessages_ = std::move(messages);
}

void TLOfflineMessageBuffer::startReceiveOfflineMessage() {
    uint64_t expected = Idle;
    // Of several concurrent callers only one moves 0 to 1 and notifies. After a finished batch the
    // status is 2, so the exchange fails until a reset. No timer is armed here; the first added
    // messages do that.
    if (!status_.compare_exchange_strong(expected, Receiving)) return;
    if (auto registry = delegate())
        registry->invoke([](TLChatManagerDelegate& d) { d.willReceiveOfflineMessages(); });
}

void TLOfflineMessageBuffer::addMessageToBuffer(const std::shared_ptr<TLMessage>& message) {
    addMessagesToBuffer({message});
}

void TLOfflineMessageBuffer::addMessagesToBuffer(const TLMessageList& messages) {
    if (status_.load() != Receiving || messages.empty()) return;
    std::weak_ptr<TLOfflineMessageBuffer> weak = weak_from_this();
    bufferQueue_.async([weak, messages] {
        auto self = weak.lock();
        if (!self) return;
        // Setup returns early if a timer exists, so the old one must go first. With messages at 0
        // s and 2 s, the batch ends near 5 s, not 3 s.
        self->teardownFinishedTimer();
        self->setupFinishedTimer();
        std::lock_guard lock(self->messagesLock_);
        self->offlineMessages_.insert(self->offlineMessages_.end(), messages.begin(),
                                      messages.end());
    });
}

void TLOfflineMessageBuffer::setupFinishedTimer() {
    if (finishedTimer_) return;
    auto timer = dispatch::TimerSource::create(bufferQueue_);
    std::weak_ptr<TLOfflineMessageBuffer> weak = weak_from_this();
    timer->setTimer(kQuietTime, kQuietTime);
    // The buffer owns the timer and the timer its handler, so a strong capture would form a cycle
    // and keep both alive.
    timer->setEventHandler([weak] {
        if (auto self = weak.lock()) self->manualFinishedReceiveOfflineMessage();
    });
    timer->resume();
    finishedTimer_ = timer;
}

void TLOfflineMessageBuffer::teardownFinishedTimer() {
    if (!finishedTimer_) return;
    finishedTimer_->cancel();
    finishedTimer_.reset();
}

void TLOfflineMessageBuffer::manualFinishedReceiveOfflineMessage() {
    std::weak_ptr<TLOfflineMessageBuffer> weak = weak_from_this();
    // Queued even when called from the timer handler, which keeps finishedTimer_ on its queue
    // whichever thread asks.
    bufferQueue_.async([weak] {
        auto self = weak.lock();
        if (!self) return;
        // The timer repeats every kQuietTime, so it is cancelled before the status check can
        // return.
        self->teardownFinishedTimer();
        uint64_t expected = Receiving;
        // Succeeds once per batch: a second finish sees 2, and one after a reset sees 0, so
        // neither reports.
        if (!self->status_.compare_exchange_strong(expected, Finished)) return;
        TLMessageList batch;
        {
            std::lock_guard lock(self->messagesLock_);
            // Empties the stored list and frees the lock before delegates run, so they can call
            // offlineMessages(). The batch may be empty if nothing was added.
            batch.swap(self->offlineMessages_);
        }
        if (auto registry = self->delegate()) {
            registry->invoke(
                [batch](TLChatManagerDelegate& d) { d.didFinishedReceiveOfflineMessages(batch); });
        }
    });
}

void TLOfflineMessageBuffer::resetOfflineMessageBuffer() {
    initialization();
}
