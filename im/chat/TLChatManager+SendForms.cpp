// The three forms of sending and resending (blocking, asynchronous with the delegates told, and
// asynchronous with completions), over the send pipeline of +Send.
#include "im/chat/TLChatManager.h"
#include "im/core/TLErrorCodes.h"

namespace dispatch = platform::dispatch;

// Gives each send and resend entry point the same two steps: prepare the message on the caller's
// thread to obtain a row, then hand message and row to the send pipeline. New sends take the row
// from prepareNewSend, resends from prepareResend, and the rest is shared. The blocking forms go
// through sendPrepared, while the asynchronous ones meet in runAsyncSend, which turns the
// pipeline's outcome into a delegate call or a completion. Each entry point returns the pointer it
// was given, null included.
void TLChatManager::runAsyncSend(const std::shared_ptr<TLMessage>& message,
                                 const Progress& progress, const SendRow& row,
                                 bool delegateCallbacks, Completion completion,
                                 QueueOpt completionQueue) {
    // Held weakly so that a send still under way does not keep the manager alive.
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    submitSend(message, progress, row,
               [weak, message, delegateCallbacks, completion, completionQueue](
                   const TLErrorPtr& failure, bool saved) {
                   // An outcome that could not be stored is an error of its own.
                   auto error = failure ? failure : saved ? nullptr : TLErrors::storeWriteFailed();
                   // With the manager gone the delegates hear nothing, but the completion below
                   // still runs, since it needs only what the callback captured.
                   auto m = weak.lock();
                   if (m && delegateCallbacks) {
                       m->raise([message, error](TLChatManagerDelegate& d) {
                           d.didSendMessage(message, error);
                       });
                   }
                   if (completion) {
                       // Queued rather than called here, so the caller's code does not run inside
                       // the pipeline's callback.
                       completionQueue.value_or(dispatch::Queue::main())
                           .async([completion, message, error] { completion(message, error); });
                   }
               });
}

void TLChatManager::runToldSend(const std::shared_ptr<TLMessage>& message, const Progress& progress,
                                const SendRow& row) {
    // Raised before the submission, so that even a send that fails at once is announced before its
    // outcome.
    raise([message](TLChatManagerDelegate& d) { d.willSendMessage(message, nullptr); });
    runAsyncSend(message, progress, row, true, nullptr, std::nullopt);
}

std::shared_ptr<TLMessage> TLChatManager::sendMessage(const std::shared_ptr<TLMessage>& message,
                                                      const Progress& progress, TLErrorPtr* error) {
    if (!message) return message;
    const auto row = prepareNewSend(message);
    // The return value is the same on success and failure; only the error parameter tells them
    // apart.
    sendPrepared(message, progress, row, error);
    return message;
}

std::shared_ptr<TLMessage> TLChatManager::asyncSendMessage(
    const std::shared_ptr<TLMessage>& message, const Progress& progress) {
    // The argument is evaluated first, so the message is already prepared when the delegates hear
    // of it.
    if (message) runToldSend(message, progress, prepareNewSend(message));
    return message;
}

std::shared_ptr<TLMessage> TLChatManager::asyncSendMessage(
    const std::shared_ptr<TLMessage>& message, const Progress& progress, Completion prepare,
    QueueOpt prepareQueue, Completion completion, QueueOpt completionQueue) {
    if (!message) return message;
    const auto row = prepareNewSend(message);
    if (prepare) {
        std::weak_ptr<TLChatManager> weak = weak_from_this();
        prepareQueue.value_or(dispatch::Queue::main())
            .async([weak, message, progress, row, prepare, completion, completionQueue] {
                // Submission follows in the same block, so the send starts only after prepare has
                // returned.
                prepare(message, nullptr);
                if (auto m = weak.lock()) {
                    m->runAsyncSend(message, progress, row, false, completion, completionQueue);
                }
            });
    } else {
        runAsyncSend(message, progress, row, false, completion, completionQueue);
    }
    return message;
}

std::shared_ptr<TLMessage> TLChatManager::resendMessage(const std::shared_ptr<TLMessage>& message,
                                                        const Progress& progress,
                                                        TLErrorPtr* error) {
    if (!message) return message;
    const auto row = prepareResend(message);
    sendPrepared(message, progress, row, error);
    return message;
}

std::shared_ptr<TLMessage> TLChatManager::asyncResendMessage(
    const std::shared_ptr<TLMessage>& message, const Progress& progress) {
    if (message) runToldSend(message, progress, prepareResend(message));
    return message;
}

std::shared_ptr<TLMessage> TLChatManager::asyncResendMessage(
    const std::shared_ptr<TLMessage>& message, const Progress& progress, Completion prepare,
    QueueOpt prepareQueue, Completion completion, QueueOpt completionQueue) {
    if (!message) return message;
    const auto row = prepareResend(message);
    if (prepare) {
        prepareQueue.value_or(dispatch::Queue::main()).async([prepare, message] {
            prepare(message, nullptr);
        });
    }
    // Submitted at once, without waiting for the queued prepare, so the two may overlap.
    runAsyncSend(message, progress, row, false, completion, completionQueue);
    return message;
}
