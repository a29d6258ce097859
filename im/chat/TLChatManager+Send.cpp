// Sending: preparing a message, the send pipeline, and what settles a send (the server's
// acknowledgement, a room's refusal, the room passing a group message on).
#include <algorithm>
#include <filesystem>

#include "im/chat/TLChatManager.h"
#include "im/core/DirectoryUtils.h"
#include "im/core/TLErrorCodes.h"
#include "im/store/TLChatFile.h"
#include "im/store/TLChatImage.h"
#include "im/store/TLChatVideo.h"
#include "im/store/TLChatVoice.h"
#include "im/store/TLDBManager.h"
#include "im/store/TLFileMessageBody.h"
#include "im/store/TLImageMessageBody.h"
#include "im/store/TLMessagePool.h"
#include "im/store/TLVideoMessageBody.h"
#include "im/store/TLVoiceMessageBody.h"
#include "platform/dispatch/NetworkChecks.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/Ascii.h"
#include "platform/foundation/Log.h"

namespace dispatch = platform::dispatch;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Moves one chat file into `dir`. On a failed move the file and the path stay as they were.
TLErrorPtr adjustChatFile(const std::shared_ptr<ITLChatFile>& file, const std::string& dir) {
    if (!file) return nullptr;
    auto localPath = file->localPath();
    if (localPath.empty() || localPath.find(dir) != std::string::npos) return nullptr;
    std::error_code ec;
    if (!fs::exists(localPath, ec)) return nullptr;
    fs::path destination = fs::path(dir) / fs::path(localPath).filename();
    fs::remove(destination, ec);
    fs::rename(localPath, destination, ec);
    if (ec) {
        // Across file systems a rename fails; copy and remove instead.
        std::error_code copyError;
        fs::copy_file(localPath, destination, fs::copy_options::overwrite_existing, copyError);
        if (copyError) return TLError::errorWithNSError(copyError);
        fs::remove(localPath, copyError);
    }
    file->setLocalPath(destination.string());
    return nullptr;
}

}  // namespace

// ---- preparing ----

std::shared_ptr<TLMessage> TLChatManager::_preSendMessage(
    const std::shared_ptr<TLMessage>& message) {
    prepareNewSend(message);
    return message;
}

TLChatManager::SendRow TLChatManager::prepareNewSend(const std::shared_ptr<TLMessage>& message) {
    if (!message) return {};
    // One reading of the account: the message, its chat's row and its own row are that one's.
    const auto account = accountName();
    message->setFrom(account);
    message->setDeliveryState(TLMessageDeliveryStateDelivering);
    message->setTimestamp(dispatch::wallNowMilliseconds());
    message->setIsRead(true);
    bool made = false;
    auto conversation =
        listedOrNewConversation(message->to(), message->isGroup(), account, &made);
    if (message->isGroup())
        message->setGroupSenderName(platform::foundation::asciiLower(account));
    if (auto error = _adjustMessageDirectoryForSendMessage(message)) {
        platform::foundation::logger("chat")->warn("a file of message {} stays in place: {}",
                                                   message->messageId(), error->description());
    }
    // Pooled before its row is written: whatever reads the row (the new chat's read of its
    // newest stored message, the chat screen) takes this record, whose state follows the send.
    TLMessagePool::addMessageToPool(message);
    conversation->internal()->addMessage(message, false);
    if (made) raiseConversationListUpdate();
    auto handingOver = noteHandOver(*message);
    auto row = storeSendNow(message, false);
    row.handingOver = std::move(handingOver);
    return row;
}

std::shared_ptr<TLMessage> TLChatManager::_preResendMessage(
    const std::shared_ptr<TLMessage>& message) {
    prepareResend(message);
    return message;
}

TLChatManager::SendRow TLChatManager::prepareResend(const std::shared_ptr<TLMessage>& message) {
    if (!message) return {};
    message->setFrom(accountName());
    message->setDeliveryState(TLMessageDeliveryStateDelivering);
    message->setIsRead(true);
    if (auto error = _adjustMessageDirectoryForSendMessage(message)) {
        platform::foundation::logger("chat")->warn("a file of message {} stays in place: {}",
                                                   message->messageId(), error->description());
    }
    auto handingOver = noteHandOver(*message);
    auto row = storeSendNow(message, true);
    row.handingOver = std::move(handingOver);
    return row;
}

TLChatManager::SendRow TLChatManager::storeSendNow(const std::shared_ptr<TLMessage>& message,
                                                   bool resend) {
    // Stored before the call returns, so that a process ending now leaves it to the next login.
    // The window waits for no store work: its send is queued on the store (the process's end
    // lets it land; a burst of sends lands in one step), and the send's queue writes it only when
    // that store could not.
    // The row and the send are for the account the message was prepared with: a log-in or a
    // log-off meanwhile does not move them to another account.
    auto db = TLDBManager::sharedInstance();
    const auto account = message->from();
    if (dispatch::isMainThread()) {
        auto queued = std::make_shared<std::atomic<bool>>(false);
        db->saveMessageLater(message, account, queued, resend);
        return {false, queued, nullptr, account, resend};
    }
    const bool written = resend ? db->saveStoredMessages({message}, account).value_or(0) == 1
                                : db->saveMessage(message, account);
    return {written, nullptr, nullptr, account, resend};
}

std::shared_ptr<void> TLChatManager::noteHandOver(const TLMessage& message) {
    // Noted before the row is written: a resume that reads the row finds the note, until the job
    // is where the resume looks for sends on their way.
    std::weak_ptr<HandOvers> weak = handOvers_;
    std::multiset<std::pair<std::string, std::string>>::iterator at;
    {
        std::lock_guard lock(handOvers_->mutex);
        at = handOvers_->messages.emplace(message.from(), message.messageId());
    }
    return std::shared_ptr<void>(nullptr, [weak, at](void*) {
        auto handOvers = weak.lock();
        if (!handOvers) return;
        std::lock_guard lock(handOvers->mutex);
        handOvers->messages.erase(at);
    });
}

TLErrorPtr TLChatManager::_adjustMessageDirectoryForSendMessage(
    const std::shared_ptr<TLMessage>& message) {
    TLErrorPtr first;
    auto keep = [&first](TLErrorPtr e) {
        if (e && !first) first = std::move(e);
    };
    const auto& chatter = message->to();
    for (const auto& body : message->messageBodies()) {
        switch (body ? body->messageBodyType() : 0) {
            case TLMessageBodyTypeImage: {
                auto image = std::static_pointer_cast<TLImageMessageBody>(body);
                auto dir = DirectoryUtils::chatImageDirForChatter(chatter);
                keep(adjustChatFile(image->image(), dir));
                keep(adjustChatFile(image->thumbnailImage(), dir));
                break;
            }
            case TLMessageBodyTypeVideo:
                keep(adjustChatFile(std::dynamic_pointer_cast<ITLChatFile>(body->chatObject()),
                                    DirectoryUtils::chatVideoDirForChatter(chatter)));
                break;
            case TLMessageBodyTypeVoice:
                keep(adjustChatFile(std::dynamic_pointer_cast<ITLChatFile>(body->chatObject()),
                                    DirectoryUtils::chatAudioDirForChatter(chatter)));
                break;
            case TLMessageBodyTypeFile:
                keep(adjustChatFile(std::dynamic_pointer_cast<ITLChatFile>(body->chatObject()),
                                    DirectoryUtils::chatFileDirForChatter(chatter)));
                break;
            default:
                break;
        }
    }
    return first;
}

// ---- the send ----
//
// Every send is a job in a pipeline that runs on "sendMessageQueue" (serial) and holds no thread
// while it waits: for a connection (up to 60 s, woken by the send buffer), for its attachments'
// upload (on a worker), and for the server's acknowledgement (up to 300 s, a timer). Jobs to one
// chatter leave in the order they were given; at most kSendWindow wait for acknowledgements.

namespace {

bool hasFiles(const TLMessage& message) {
    for (const auto& body : message.messageBodies()) {
        switch (body ? body->messageBodyType() : 0) {
            case TLMessageBodyTypeImage:
            case TLMessageBodyTypeVideo:
            case TLMessageBodyTypeVoice:
            case TLMessageBodyTypeFile:
                return true;
            default:
                break;
        }
    }
    return false;
}

void markFilesPresent(const TLMessage& message) {
    for (const auto& body : message.messageBodies()) {
        switch (body ? body->messageBodyType() : 0) {
            case TLMessageBodyTypeImage:
                std::static_pointer_cast<TLImageMessageBody>(body)->setThumbnailDownloadStatus(
                    TLAttachmentDownloadStatusSucceeded);
                [[fallthrough]];
            case TLMessageBodyTypeVoice:
            case TLMessageBodyTypeFile:
                std::static_pointer_cast<ITLFileMessageBody>(body)->setAttachmentDownloadStatus(
                    TLAttachmentDownloadStatusSucceeded);
                break;
            case TLMessageBodyTypeVideo: {
                auto video = std::static_pointer_cast<TLVideoMessageBody>(body);
                video->setAttachmentDownloadStatus(TLAttachmentDownloadStatusSucceeded);
                video->setThumbnailDownloadStatus(TLAttachmentDownloadStatusSucceeded);
                break;
            }
            default:
                break;
        }
    }
}

// The latest ids a room spoke for (its refusal, or passing the message on), or a send ended,
// oldest first.
constexpr std::size_t kOutcomesKept = 200;
void keepLatest(std::deque<std::string>& kept, const std::string& chatId) {
    kept.push_back(chatId);
    if (kept.size() > kOutcomesKept) kept.pop_front();
}
bool contains(const std::deque<std::string>& kept, const std::string& chatId) {
    return std::find(kept.begin(), kept.end(), chatId) != kept.end();
}

}  // namespace

struct TLChatManager::SendJob {
    enum class Stage { Connection, Upload, Uploading, Hand, Acknowledgement, Done };
    std::shared_ptr<TLMessage> message;
    Progress progress;
    std::string account;
    // Called on "sendMessageQueue" once the outcome is stored.
    std::function<void(const TLErrorPtr&, bool saved)> done;
    Stage stage = Stage::Connection;
    bool stored = false;  // the message is in the store (before it is handed over)
    std::shared_ptr<std::atomic<bool>> queued;  // SendRow::queued
    std::shared_ptr<void> handingOver;          // SendRow::handingOver, until it is queued
    // Its row was written (its storing did not fail): its outcome only ever updates that row,
    // which a removal meanwhile takes for good.
    bool written = false;
    bool resend = false;  // SendRow::resend
    bool parked = false;  // waiting for a connection
    bool waited = false;  // the wait for a connection is over
    std::string chatId;
    TLErrorPtr error;
};

void TLChatManager::submitSend(const std::shared_ptr<TLMessage>& message, const Progress& progress,
                               const SendRow& row,
                               std::function<void(const TLErrorPtr&, bool)> done) {
    TLMessagePool::addMessageToPool(message);
    auto job = std::make_shared<SendJob>();
    job->message = message;
    job->progress = progress;
    job->account = row.account.value_or(accountName());
    job->done = std::move(done);
    job->stored = row.written;
    job->written = row.written;
    job->resend = row.resend;
    job->queued = row.queued;
    job->handingOver = row.handingOver;
    markFilesPresent(*message);
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    sendMessageQueue_.async([weak, job] {
        auto m = weak.lock();
        if (!m) return;
        // One send per message: a second hand-over while it is on its way (the login's resume of
        // the row a send just wrote, read before that send reached this queue) takes its outcome.
        if (auto same = m->sendOnItsWay(*job)) {
            same->done = [first = std::move(same->done), second = std::move(job->done)](
                             const TLErrorPtr& error, bool saved) {
                if (first) first(error, saved);
                if (second) second(error, saved);
            };
            job->handingOver.reset();
            return;
        }
        // Counted on the queue: whoever sees the count and then lets the queues settle finds the
        // send at its wait (counted before the hand-over, the send could still be on its way).
        ++m->sendsInProgress_;
        m->sendQueues_[job->message->to()].push_back(job);
        job->handingOver.reset();
        if (job->stored) {
            m->pumpSends();
            return;
        }
        m->unstoredSends_.push_back(job);
        if (m->unstoredSends_.size() == 1) {
            // The messages given together are stored in one transaction before they go out.
            m->sendMessageQueue_.async([weak] {
                if (auto self = weak.lock()) self->storeNewSends();
            });
        }
    });
}

std::pair<std::string, bool> TLChatManager::rowKey(const SendJob& job) {
    return {job.account, job.written || job.resend};
}

std::shared_ptr<TLChatManager::SendJob> TLChatManager::sendOnItsWay(const SendJob& job) const {
    auto same = [&](const std::shared_ptr<SendJob>& other) {
        return other->stage != SendJob::Stage::Done && other->account == job.account &&
               other->message->messageId() == job.message->messageId();
    };
    if (auto it = sendQueues_.find(job.message->to()); it != sendQueues_.end()) {
        for (const auto& other : it->second)
            if (same(other)) return other;
    }
    for (const auto& [chatId, other] : inFlight_)
        if (same(other)) return other;
    return nullptr;
}

void TLChatManager::storeNewSends() {
    std::vector<std::shared_ptr<SendJob>> jobs;
    jobs.swap(unstoredSends_);
    // In one step of the store's queue, behind the window's stores of these sends: a row one of
    // them wrote is only changed (by the files the send found), so that a clear or a group's end
    // that ran since keeps it removed.
    std::map<std::pair<std::string, bool>, bool> saved;
    auto db = TLDBManager::sharedInstance();
    db->run([&] {
        for (const auto& job : jobs) {
            job->written = job->queued && job->queued->load();
            // A resend whose row is gone (removed since) is not written anew, nor sent.
            if (job->resend && !job->written)
                job->written =
                    db->saveStoredMessages({job->message}, job->account).value_or(0) == 1;
        }
        saved = storeSendRows(jobs);
    });
    for (const auto& job : jobs) {
        job->stored = true;
        const bool ok = saved[rowKey(*job)] && (job->written || !job->resend);
        job->written = job->written || ok;
        // Not sent when it cannot be stored: its outcome could not be kept either.
        if (!ok) failSend(job, TLErrors::storeWriteFailed());
    }
    pumpSends();
}

std::map<std::pair<std::string, bool>, bool> TLChatManager::storeSendRows(
    const std::vector<std::shared_ptr<SendJob>>& jobs) {
    std::map<std::pair<std::string, bool>, TLMessageList> byRow;
    for (const auto& job : jobs) byRow[rowKey(*job)].push_back(job->message);
    std::map<std::pair<std::string, bool>, bool> saved;
    auto db = TLDBManager::sharedInstance();
    for (const auto& [key, messages] : byRow) {
        saved[key] = key.second ? db->saveStoredMessages(messages, key.first).has_value()
                                : db->saveMessages(messages, key.first) ==
                                      static_cast<int64_t>(messages.size());
    }
    return saved;
}

void TLChatManager::pumpSends() {
    for (auto it = sendQueues_.begin(); it != sendQueues_.end();) {
        auto& queue = it->second;
        while (!queue.empty() && advanceSend(queue.front())) queue.pop_front();
        it = queue.empty() ? sendQueues_.erase(it) : std::next(it);
    }
}

// Moves the job at the head of its chatter's queue on; true once it has left the queue.
bool TLChatManager::advanceSend(const std::shared_ptr<SendJob>& job) {
    using Stage = SendJob::Stage;
    if (!job->stored && job->stage != Stage::Done) return false;
    if (job->stage == Stage::Connection) {
        // A send belongs to the account it was asked for: a session of another account (logged
        // in while it waited) does not carry it, and it ends as the other's log-off ends it.
        if (isLoggedIn() && job->account != accountName()) {
            failSend(job, TLErrors::sendNetworkFailure());
            return true;
        }
        const bool pending = settings_->isAutoLoginEnabled() && !isLoggedIn();
        const bool connected = env_.session->isConnected();
        if (connected && !pending) {
            job->stage = Stage::Upload;
        } else if (!job->waited && (connected ? pending : (isLoggedIn() || pending))) {
            if (!job->parked) parkSend(job);
            if (!job->waited) return false;
            return advanceSend(job);
        } else if (connected) {
            job->stage = Stage::Upload;
        } else {
            failSend(job, TLErrors::sendNetworkFailure());
            return true;
        }
    }
    if (job->stage == Stage::Upload) {
        if (!env_.uploadMessage) {
            job->stage = Stage::Hand;
        } else if (!hasFiles(*job->message)) {
            TLErrorPtr failure;
            if (!env_.uploadMessage(job->message, job->progress, &failure)) {
                failSend(job, failure ? failure : TLErrors::sendTimeout());
                return true;
            }
            job->stage = Stage::Hand;
        } else {
            // Files go up on a worker; the chatter's later messages wait behind this one.
            job->stage = Stage::Uploading;
            std::weak_ptr<TLChatManager> weak = weak_from_this();
            auto upload = env_.uploadMessage;
            dispatch::Queue::global().async([weak, job, upload] {
                TLErrorPtr failure;
                bool ok = upload(job->message, job->progress, &failure);
                auto m = weak.lock();
                if (!m) return;
                m->sendMessageQueue_.async([m, job, ok, failure] {
                    if (job->stage != SendJob::Stage::Uploading) return;
                    if (ok) {
                        job->stage = SendJob::Stage::Hand;
                    } else {
                        m->failSend(job, failure ? failure : TLErrors::sendTimeout());
                    }
                    m->pumpSends();
                });
            });
        }
    }
    if (job->stage == Stage::Uploading) return false;
    if (job->stage == Stage::Done) return true;
    // Stage::Hand
    if (inFlight_.size() >= kSendWindow) return false;
    auto chat = serializer_->serializeChat(job->message);
    job->message->setDeliveryState(TLMessageDeliveryStateDelivering);
    job->chatId = chat ? chat->chatId() : job->message->messageId();
    auto result = chat ? env_.session->sendMessage(chat) : TLChatSendResult::Refused;
    if (result == TLChatSendResult::Refused) {
        failSend(job, TLErrors::sendTimeout());
        return true;
    }
    if (result == TLChatSendResult::Delivered) {
        // Its room passed an earlier copy on (a resend of a message that got there).
        finishSend(job);
        return true;
    }
    // Sent or queued: it stays "delivering" until its acknowledgement or its time-out.
    job->stage = Stage::Acknowledgement;
    inFlight_[job->chatId] = job;
    // A resend keeps the id: a room's earlier refusal no longer speaks for it.
    std::erase(refusedByRoom_, job->chatId);
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    std::weak_ptr<SendJob> weakJob = job;
    sendMessageQueue_.after(std::chrono::seconds(kAckTimeoutSeconds), [weak, weakJob] {
        auto m = weak.lock();
        auto j = weakJob.lock();
        if (!m || !j || j->stage != SendJob::Stage::Acknowledgement) return;
        auto it = m->inFlight_.find(j->chatId);
        if (it == m->inFlight_.end() || it->second != j) return;
        m->inFlight_.erase(it);
        // Given up: the session must not send it later.
        m->env_.session->cancelMessages({j->chatId});
        m->failSend(j, TLErrors::sendTimeout());
        m->pumpSends();
    });
    return true;
}

void TLChatManager::parkSend(const std::shared_ptr<SendJob>& job) {
    job->parked = true;
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    std::weak_ptr<SendJob> weakJob = job;
    auto resume = [weak, weakJob] {
        auto m = weak.lock();
        if (!m) return;
        m->sendMessageQueue_.async([m, weakJob] {
            auto j = weakJob.lock();
            if (!j || j->waited || j->stage != SendJob::Stage::Connection) return;
            j->waited = true;
            m->pumpSends();
        });
    };
    // No network: the wait ends at once.
    if (!sendBuffer_->addWaker(resume)) {
        job->waited = true;
        return;
    }
    sendMessageQueue_.after(std::chrono::duration_cast<dispatch::Duration>(
                                std::chrono::duration<double>(kConnectionWaitSeconds)),
                            resume);
}

void TLChatManager::failSend(const std::shared_ptr<SendJob>& job, const TLErrorPtr& error) {
    job->error = error;
    finishSend(job);
}

void TLChatManager::finishSend(const std::shared_ptr<SendJob>& job) {
    if (job->stage == SendJob::Stage::Done) return;
    job->stage = SendJob::Stage::Done;
    if (!job->chatId.empty()) {
        endedSends_.emplace_back(job->chatId, job->account);
        if (endedSends_.size() > kOutcomesKept) endedSends_.pop_front();
    }
    job->message->setDeliveryState(job->error ? TLMessageDeliveryStateFailed
                                              : TLMessageDeliveryStateDelivered);
    finishedSends_.push_back(job);
    if (finishedSends_.size() == 1) {
        // The outcomes that arrive together are stored in one transaction.
        std::weak_ptr<TLChatManager> weak = weak_from_this();
        sendMessageQueue_.async([weak] {
            if (auto m = weak.lock()) m->storeFinishedSends();
        });
    }
}

void TLChatManager::storeFinishedSends() {
    std::vector<std::shared_ptr<SendJob>> jobs;
    jobs.swap(finishedSends_);
    // An outcome changes a written row (none when the message was removed meanwhile, which is
    // kept as it is), or writes the message.
    const auto saved = storeSendRows(jobs);
    for (const auto& job : jobs) {
        --sendsInProgress_;
        if (job->done) job->done(job->error, saved.at(rowKey(*job)));
    }
}

void TLChatManager::failAllSends(const TLErrorPtr& error) {
    auto work = [this, error] {
        std::vector<std::string> ids;
        for (auto& [id, job] : inFlight_) {
            ids.push_back(id);
            failSend(job, error);
        }
        inFlight_.clear();
        for (auto& [chatter, queue] : sendQueues_) {
            for (auto& job : queue) failSend(job, error);
        }
        sendQueues_.clear();
        if (!ids.empty()) env_.session->cancelMessages(ids);
    };
    if (sendMessageQueue_.isCurrent()) {
        work();
    } else {
        sendMessageQueue_.sync(work);
    }
}

bool TLChatManager::_sendMessage(const std::shared_ptr<TLMessage>& message,
                                 const Progress& progress, TLErrorPtr* error) {
    // Whether it is stored already is not known here: it is stored (again) before it goes out.
    return sendPrepared(message, progress, {}, error);
}

bool TLChatManager::sendPrepared(const std::shared_ptr<TLMessage>& message,
                                 const Progress& progress, const SendRow& row, TLErrorPtr* error) {
    // The blocking form over the pipeline: the caller waits, no other thread does.
    auto outcome = std::make_shared<std::pair<TLErrorPtr, bool>>();
    auto finished = std::make_shared<dispatch::Semaphore>(0);
    submitSend(message, progress, row, [outcome, finished](const TLErrorPtr& e, bool saved) {
        *outcome = {e, saved};
        finished->signal();
    });
    // Ended already (refused, stored and acknowledged at once): no wait.
    if (!finished->waitUntil(dispatch::clock().now())) {
        dispatch::netcheck::AnswerWait answerWait("a send's acknowledgement");
        finished->wait();
    }
    if (outcome->first) {
        TLSetError(error, outcome->first);
    } else if (!outcome->second) {
        TLSetError(error, TLErrors::storeWriteFailed());
    }
    return outcome->second;
}

void TLChatManager::handleMessageSendSuccess(const XMPPReceiptResp& receipt) {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    auto id = receipt.chatId();
    sendMessageQueue_.async([weak, id] {
        auto m = weak.lock();
        if (!m) return;
        auto it = m->inFlight_.find(id);
        if (it == m->inFlight_.end()) {
            m->settleAcknowledgedChat(id);
            return;
        }
        auto job = it->second;
        m->inFlight_.erase(it);
        m->finishSend(job);
        m->pumpSends();
    });
}

void TLChatManager::settleAcknowledgedChat(const std::string& chatId) {
    // The room's refusal speaks for it, whatever the server said.
    if (contains(refusedByRoom_, chatId)) return;
    // The late word on a send of another account's session settles nothing of this one's.
    if (sentForAnotherAccount(chatId)) return;
    settleStoredSend(chatId, std::nullopt, nullptr);
}

bool TLChatManager::sentForAnotherAccount(const std::string& chatId) const {
    auto it = std::find_if(endedSends_.rbegin(), endedSends_.rend(),
                           [&](const auto& ended) { return ended.first == chatId; });
    return it != endedSends_.rend() && it->second != accountName();
}

bool TLChatManager::settleStoredSend(const std::string& chatId,
                                     const std::optional<std::string>& groupId,
                                     const TLErrorPtr& error) {
    const auto account = accountName();
    const auto state = error ? TLMessageDeliveryStateFailed : TLMessageDeliveryStateDelivered;
    if (!TLDBManager::sharedInstance()->markSentMessageDeliveryState(chatId, state, account,
                                                                     groupId)) {
        return false;
    }
    // The pooled record this account sent (a received message may carry the same id).
    auto message = TLMessagePool::messageWithMessageId(chatId, [&](const TLMessage& m) {
        return m.from() == account && (!groupId || (m.isGroup() && m.to() == *groupId));
    });
    if (!message) return true;
    message->setDeliveryState(state);
    raise([message, error](TLChatManagerDelegate& d) { d.didSendMessage(message, error); });
    return true;
}

void TLChatManager::rememberRefusedByRoom(const std::string& chatId) {
    keepLatest(refusedByRoom_, chatId);
}

void TLChatManager::xmppRoomDidPassOnOwnMessage(XMPPManager&, const std::string& room,
                                                const std::string& chatId) {
    handleRoomPassedOnOwnMessage(room, chatId);
}

void TLChatManager::handleRoomPassedOnOwnMessage(const std::string& room,
                                                 const std::string& chatId) {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    // In the send queue's order: the send it settles is found wherever it is by then.
    sendMessageQueue_.async([weak, account = accountName(), room, chatId] {
        if (auto m = weak.lock()) m->settlePassedOnGroupChat(account, room, chatId);
    });
}

void TLChatManager::settlePassedOnGroupChat(const std::string& account, const std::string& room,
                                            const std::string& chatId) {
    // Only for the account it came to, and only for the group whose room passed it on.
    if (account.empty() || account != accountName()) return;
    const auto groupId = converter_->key2GroupId(room, Json());
    if (groupId.empty() || converter_->groupId2Key(groupId, Json()) != room) return;
    if (!contains(passedOnByRoom_, chatId)) keepLatest(passedOnByRoom_, chatId);
    auto ours = [&](const std::shared_ptr<SendJob>& job) {
        return job->account == account && job->message->isGroup() &&
               job->message->to() == groupId && job->message->messageId() == chatId;
    };
    // An outcome not stored yet (its time-out, a refusal, the log-off's end): it got there.
    for (const auto& job : finishedSends_) {
        if (!ours(job)) continue;
        job->error = nullptr;
        job->message->setDeliveryState(TLMessageDeliveryStateDelivered);
        return;
    }
    if (auto it = inFlight_.find(chatId); it != inFlight_.end() && ours(it->second)) {
        auto job = it->second;
        inFlight_.erase(it);
        finishSend(job);
        pumpSends();
        return;
    }
    // Not handed over yet (a resend waiting for the connection or its turn): it never is.
    for (const auto& [chatter, queue] : sendQueues_) {
        for (const auto& job : queue) {
            if (!ours(job) || job->stage == SendJob::Stage::Done) continue;
            finishSend(job);
            pumpSends();
            return;
        }
    }
    // Sent before this process started, or settled already.
    settleStoredSend(chatId, groupId, nullptr);
}

void TLChatManager::failRefusedGroupChat(const std::string& chatId, const std::string& room,
                                         const TLErrorPtr& error) {
    const auto account = accountName();
    if (account.empty() || room.empty()) return;
    // The room passed it on: a refusal of another copy does not take that back.
    if (contains(passedOnByRoom_, chatId)) return;
    auto message = TLMessagePool::messageWithMessageId(
        chatId, [&](const TLMessage& m) { return m.from() == account; });
    std::string to;
    bool isGroup = false;
    if (message) {
        to = message->to();
        isGroup = message->isGroup();
    } else if (auto row = TLDBManager::sharedInstance()->loadMessage(chatId, account);
               row && row->from == account) {
        to = row->to;
        isGroup = row->isGroup;
    }
    // Only the room the message was for speaks for it.
    if (!isGroup || converter_->groupId2Key(to, Json()) != room) return;
    rememberRefusedByRoom(chatId);
    settleStoredSend(chatId, std::nullopt, error);
}

void TLChatManager::resumeUnsettledSends() {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    sendMessageQueue_.async([weak, account = accountName()] {
        auto m = weak.lock();
        if (!m) return;
        // Read in the send queue's order: a room that passed one on meanwhile settled its row.
        auto rows = TLDBManager::sharedInstance()->loadUnsettledSends(account);
        if (!rows) return;
        // Sends of this process are on their way already.
        std::set<std::string> going;
        for (const auto& [id, job] : m->inFlight_) going.insert(job->message->messageId());
        for (const auto& [chatter, queue] : m->sendQueues_) {
            for (const auto& job : queue) going.insert(job->message->messageId());
        }
        for (const auto& job : m->unstoredSends_) going.insert(job->message->messageId());
        // Ended, its outcome not stored yet: its row reads as unsettled until then.
        for (const auto& job : m->finishedSends_) going.insert(job->message->messageId());
        // Handed over by a call whose job is not here yet (its row was written first).
        {
            std::lock_guard lock(m->handOvers_->mutex);
            for (const auto& [handedBy, id] : m->handOvers_->messages)
                if (handedBy == account) going.insert(id);
        }
        for (const auto& row : *rows) {
            if (going.count(row.messageId)) continue;
            auto message = TLMessagePool::addDBObjectToPool(row);
            if (!message) {
                // Unreadable: it cannot go out again.
                TLDBManager::sharedInstance()->markSentMessageDeliveryState(
                    row.messageId, TLMessageDeliveryStateFailed, row.account);
                continue;
            }
            message->setDeliveryState(TLMessageDeliveryStateDelivering);
            m->runAsyncSend(message, nullptr, {true, nullptr, nullptr, account}, true, nullptr,
                            std::nullopt);
        }
    });
}

void TLChatManager::handleMessageSendFailure(const std::string& chatId, const std::string& fromJid,
                                             const TLErrorPtr& error) {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    sendMessageQueue_.async([weak, chatId, fromJid, error] {
        auto m = weak.lock();
        if (!m) return;
        auto it = m->inFlight_.find(chatId);
        if (it == m->inFlight_.end()) {
            // Already acknowledged by the server: a room may still refuse it.
            m->failRefusedGroupChat(chatId, fromJid, error);
            return;
        }
        auto job = it->second;
        // Only the receiver's side speaks for the message.
        auto peer = job->message->isGroup()
                        ? m->converter_->groupId2Key(job->message->to(), Json())
                        : m->converter_->username2Key(job->message->to(), Json());
        if (peer != fromJid) return;
        if (job->message->isGroup()) m->rememberRefusedByRoom(chatId);
        m->inFlight_.erase(it);
        m->env_.session->cancelMessages({chatId});
        m->failSend(job, error);
        m->pumpSends();
    });
}

size_t TLChatManager::pendingAcknowledgements() const {
    size_t n = 0;
    auto count = [&] { n = inFlight_.size(); };
    if (sendMessageQueue_.isCurrent()) {
        count();
    } else {
        sendMessageQueue_.sync(count);
    }
    return n;
}
