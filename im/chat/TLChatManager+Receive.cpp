// Receiving messages, and receipts both ways.
#include <algorithm>
#include <set>

#include "im/chat/TLAnonymousHelper.h"
#include "im/chat/TLChatManager.h"
#include "im/core/TLErrorCodes.h"
#include "im/groups/TLGroup.h"
#include "im/store/TLDBManager.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Log.h"
#include "platform/xmpp/Jid.h"

using Json = nlohmann::ordered_json;
namespace dispatch = platform::dispatch;
namespace storecheck = platform::dispatch::storecheck;

// Takes one incoming chat down one of several ways: parked until the group list is there, dropped,
// reported as a command, or put into receiveBatch_ for flushReceivedMessages. The server is
// answered here only for a chat that will not be stored; a batched one is answered by the flush,
// once its rows are written, so that a failed write can still get it delivered again.
void TLChatManager::handleReceiveMessage(const std::shared_ptr<XMPPChatdata>& chat) {
    if (!chat) return;
    if (chat->isGroup() && !hasFetchedGroupList_.load()) {
        // Kept until the group list comes, which may have to be read after them.
        chat->setReceiveHold(nullptr);
        std::lock_guard lock(groupMessageBufferLock_);
        groupMessageBuffer_.push_back(chat);
        return;
    }
    // The sender comes from the stanza's address; a body naming someone else yields nothing.
    TLChatDecodeStatus status = TLChatDecodeStatus::Decoded;
    auto message = serializer_->deserializeChat(*chat, std::nullopt, &status);
    if (!message) {
        answerReceived(*chat);
        if (status == TLChatDecodeStatus::ForgedSender) {
            platform::foundation::logger("chat")->warn(
                "dropped message {}: its body names "
                "another sender",
                chat->chatId());
        }
        return;
    }
    // Only a listed conversation can refuse: a chatter with no conversation yet passes. The
    // refused chat is still answered, as it was handled and needs no second delivery.
    if (auto listed = conversationForChatter(message->from());
        listed && !listed->enableReceiveMessage()) {
        answerReceived(*chat);
        return;
    }
    auto account = accountName();
    // A room sends the account's own messages back to it, and those are skipped here. The account
    // must not be empty, or a group message without a sender name would compare equal to it and be
    // lost.
    if (message->isGroup() && !account.empty() && account == message->groupSenderName()) return;

    if (didContainsCommandInMessage(message)) {
        // Commands are reported, never stored; those received before them come first.
        flushReceivedMessages();
        answerReceived(*chat);
        raise([message](TLChatManagerDelegate& d) { d.didReceiveMessage(message); });
        return;
    }
    message->setDeliveryState(TLMessageDeliveryStateDelivered);
    std::string occupant;
    // The sender's address inside the room: "room@host" with the nick "bob" gives "room@host/bob".
    // It stays empty when the address does not parse or takes no such resource, and the steps that
    // make the session forget a group message then pass it over.
    if (chat->isGroup()) {
        auto room = platform::xmpp::Jid::parse(chat->fromJid());
        auto full = room ? room->withResource(chat->anonymousNick()) : std::nullopt;
        if (full) occupant = full->full();
    }
    // The values are given by position, so their order must follow the fields of ReceivedMessage.
    // They are all the flush has to work with, since the chat itself is not kept.
    receiveBatch_.push_back({message, chat->isOfflineMessage(), chat->receiveHold(),
                             chat->answerTo(), chat->chatId(), std::move(occupant),
                             chat->isCaughtUp(), chat->serverStamp()});
    // A full batch is flushed at once, even with a flush already queued. That queued one then
    // finds either newer messages, which it stores, or an empty batch, and returns.
    if (receiveBatch_.size() >= kReceiveBatchLimit) {
        flushReceivedMessages();
    } else if (!receiveFlushQueued_) {
        // Runs after the stanzas already waiting on "chat_queue": a burst is stored in one
        // transaction, a lone message at once.
        receiveFlushQueued_ = true;
        // Held weakly, so that a queued flush does not keep the manager alive.
        std::weak_ptr<TLChatManager> weak = weak_from_this();
        chatQueue_.async([weak] {
            if (auto m = weak.lock()) m->flushReceivedMessages();
        });
    }
}

// Stores the batch and only then lets its effects out, in a fixed order: filter, write and show in
// one store step, answer the server, then tell the delegates, send receipts and queue downloads.
// Answering before the write would give up the server's copies of messages that may still fail to
// be stored.
void TLChatManager::flushReceivedMessages() {
    // Cleared before the empty check. Left set after an empty flush, it would keep later messages
    // from queuing a flush until the batch reached its limit.
    receiveFlushQueued_ = false;
    if (receiveBatch_.empty()) return;
    std::vector<ReceivedMessage> batch;
    // The member is left empty, so messages that arrive from here on start a batch of their own
    // and cannot shift the indexes used below.
    batch.swap(receiveBatch_);
    holdBackMessagesOfGroupsAwaitingHistory(batch);
    dropMessagesOfEndedGroups(batch);
    dropCopiesOfClearedGroupMessages(batch);
    const auto account = accountName();
    takeFirstHistoryAsTheStart(batch, account);
    // The steps above can take out everything, for instance when each message belongs to a group
    // that has ended.
    if (batch.empty()) return;
    dateCaughtUpAfterWhatTheyFollowed(batch, account);
    // Read once for the whole batch: the flag stored with a message and the receipt sent for it
    // further down then follow the same decision, even if the setting or the connection changes
    // during the write.
    const bool deliveryReceipts =
        settings_->shouldSendDeliveryNotification() && env_.session->isConnected();
    TLMessageList messages;
    messages.reserve(batch.size());
    for (auto& r : batch) {
        // The receipt goes out right after the rows are written; the flag is stored with them.
        if (deliveryReceipts && !r.message->isGroup()) r.message->setIsDelivered(true);
        messages.push_back(r.message);
    }
    // A message already stored (same conversation, sender and id) is a redelivery: dropped. The
    // messages added reach their conversations in the store's step that stored them, so that a
    // read mark or a removal the agent asks takes them only once they could have been seen.
    auto db = TLDBManager::sharedInstance();
    // Empty when the write failed. Otherwise it holds one flag per message in the batch's order,
    // true for a row that was added: three messages of which the second is a redelivery give true,
    // false, true. batch, messages and this list share their indexes, so none may be reordered
    // from here on.
    std::optional<std::vector<bool>> saved;
    bool listChanged = false;
    // Zero stands for no hold taken, and Tell then has nothing to release.
    uint64_t untold = 0;
    db->storeThenShow([&] {
        saved = db->saveReceivedMessages(messages, account);
        if (!saved) return;
        listChanged = showReceived(batch, *saved, account);
        // What the window has not been told of yet is no removal's or read mark's to take.
        std::vector<std::string> chatters;
        for (size_t i = 0; i < batch.size(); ++i) {
            const auto& from = batch[i].message->from();
            if ((*saved)[i] && std::find(chatters.begin(), chatters.end(), from) == chatters.end())
                chatters.push_back(from);
        }
        untold = db->holdUntilTold(chatters);
    });
    storecheck::handover(storecheck::kReceiveStepEnded);
    // Behind the batch's events on the main queue: once it runs, the window has been told.
    struct Tell {
        std::shared_ptr<TLDBManager> db;
        uint64_t hold;
        // Being a destructor, it runs on every way out below, the failed write included, and after
        // the raise calls made there. Its task therefore queues behind theirs. Releasing the hold
        // directly would let a read mark or a removal take messages the window has not shown yet.
        ~Tell() {
            if (!hold) return;
            // The task captures its own copies, because Tell is gone by the time it runs.
            dispatch::Queue::main().async([db = db, hold = hold] {
                storecheck::handover(storecheck::kEventsDelivered);
                db->told(hold);
            });
        }
    } tell{db, untold};
    // With no rows written, the function ends before the server is answered and before anything is
    // raised as received. The delegates get the whole batch with the error instead, and a recheck
    // of the store is planned to bring the messages again.
    if (!saved) {
        forgetUnstoredMessages(batch);
        platform::foundation::logger("chat")->error("{} received messages could not be stored",
                                                    batch.size());
        awaitStoreForUnstoredMessages();
        auto error = TLErrors::storeWriteFailed();
        raise([messages, error](TLChatManagerDelegate& d) {
            d.didFailToSaveMessages(messages, error);
        });
        return;
    }
    // Stored, or stored before: the server's copies can go.
    for (const auto& r : batch) {
        if (!r.answerTo.empty()) env_.session->answerReceived(r.answerTo, r.chatId);
    }
    noteGroupsHeard(batch, account);
    if (listChanged) raiseConversationListUpdate();
    // A group that ended while these were stored takes them with it.
    std::vector<bool> added = *saved;
    std::set<std::string> ended;
    for (size_t i = 0; i < batch.size(); ++i) {
        const auto& m = batch[i].message;
        // The set is asked first, so a group once found ended stays ended for the rest of the
        // batch, without another lookup. Its removal waits until after the loop and happens once:
        // five messages of one ended group lead to one removal.
        if (added[i] && m->isGroup() && (ended.contains(m->from()) || hasGroupEnded(m->from()))) {
            ended.insert(m->from());
            added[i] = false;
        }
    }
    for (const auto& id : ended) removeConversationByChatter(id, true);
    // Offline messages in a row join the batch together (one restart of its quiet timer).
    TLMessageList offlineRun;
    auto flushOffline = [&] {
        if (!offlineRun.empty()) offlineBuffer_->addMessagesToBuffer(offlineRun);
        offlineRun.clear();
    };
    for (size_t i = 0; i < batch.size(); ++i) {
        if (!added[i]) continue;
        const auto& message = batch[i].message;
        const bool offline = batch[i].offline;
        if (offline) offlineBuffer_->startReceiveOfflineMessage();
        // A live message ends an offline run. With offline A and B followed by live C, A and B are
        // collected, then C hands both to the buffer in one call and finishes the offline phase.
        // The run must be handed over before the finish, or the buffer would end the phase without
        // A and B.
        if (offlineBuffer_->offlineMessageStatus() == TLOfflineMessageBuffer::Receiving) {
            if (offline) {
                offlineRun.push_back(message);
            } else {
                flushOffline();
                offlineBuffer_->manualFinishedReceiveOfflineMessage();
            }
        }
        // Reached only for messages newly added, so a redelivery sends no second receipt from
        // here. Groups get none.
        if (deliveryReceipts && !message->isGroup()) {
            sendDelivered(*TLReceiptResp::createFromMessage(message));
        }
        raise([message](TLChatManagerDelegate& d) { d.didReceiveMessage(message); });
        // The download hook may be unset, and calling an empty function would throw.
        if (needDownloadForMessage(message) && env_.addMessageToDownloadQueue) {
            env_.addMessageToDownloadQueue(message);
        }
    }
    // A batch that ends on offline messages has met no live one to hand them over, so the rest
    // goes to the buffer here.
    flushOffline();
}

// Puts the messages just stored into their conversations, from within the store step of
// flushReceivedMessages. It groups them by chatter, reads the store for chatters not listed, lists
// the conversations under listLock_, and appends the messages after the lock is released. The
// result says whether the list changed, so the caller raises one update for the whole batch.
bool TLChatManager::showReceived(const std::vector<ReceivedMessage>& batch,
                                 const std::vector<bool>& added, const std::string& account) {
    auto db = TLDBManager::sharedInstance();
    // By chatter, in the batch's order: the messages added and, for a chatter not listed (whose
    // conversation may be made now, or was left or deleted), the unread count now and the stored
    // row's switches. A listed conversation counts the messages added.
    struct Shown {
        std::string chatter;
        bool isGroup = false;
        TLMessageList messages;
        std::optional<uint64_t> unread;
        std::optional<TLConversationRow> row;
        std::shared_ptr<TLConversation> conversation;
        bool made = false;
    };
    std::vector<Shown> shown;
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < batch.size(); ++i) {
        if (!added[i]) continue;
        const auto& m = batch[i].message;
        // emplace leaves an existing entry alone, so index keeps the place of a chatter's first
        // message. Senders A, B, A give two entries: A with the first and third message, B with
        // the second.
        auto [it, first] = index.emplace(m->from(), shown.size());
        if (first) shown.push_back({m->from(), m->isGroup()});
        shown[it->second].messages.push_back(m);
    }
    if (shown.empty()) return false;
    for (auto& s : shown) {
        // Read before listLock_ is taken, so that no database read happens under that lock. The
        // count already includes the rows this step has just added, so the new messages must not
        // be counted on top of it.
        if (conversationForChatter(s.chatter)) continue;
        s.unread = db->unreadMessagesCountForConversation(s.chatter, account);
        s.row = db->conversationForChatter(s.chatter, account);
    }
    bool listChanged = false;
    {
        std::lock_guard lock(listLock_);
        for (auto& s : shown) {
            // Once the list is closed, only chatters still on it take messages. The others keep a
            // null conversation, which the last loop passes over; their rows stay stored.
            if (listClosed_ && !listedLocked(s.chatter)) continue;
            s.conversation = knownOrNewLocked(s.chatter, s.isGroup, &s.made);
            // Made now, it takes the account's stored state here (read above, in this step).
            if (s.made && s.unread) known_[s.chatter].stateOf = account;
            // Not listed (new, deleted or left meanwhile): what was not seen lists it again.
            if (listLocked(s.conversation)) listChanged = true;
        }
        // Published once after the loop, so several new chatters appear in one new list.
        if (listChanged) publishLocked();
    }
    for (auto& s : shown) {
        if (!s.conversation) continue;
        auto internal = s.conversation->internal();
        // The switches go in before the messages, so a conversation made now has its stored
        // settings, not its defaults, when they are appended.
        if (s.made && s.row)
            internal->takeStoredSwitches(s.row->enableReceiveMessage,
                                         s.row->enableUnreadMessagesCountEvent);
        internal->appendStoredMessages(s.messages, s.unread);
    }
    return listChanged;
}

void TLChatManager::forgetUnstoredMessages(const std::vector<ReceivedMessage>& batch) {
    // Nothing is answered: the server keeps its copies of the chats and delivers them again, the
    // rooms their history, and those copies are then taken as new.
    std::lock_guard lock(groupsAwaitingHistoryLock_);
    for (const auto& r : batch) {
        // The mark makes holdBackMessagesOfGroupsAwaitingHistory take the group's messages out of
        // later batches. It is set even when the occupant address is empty. A group message is
        // forgotten under that address, a single chat under the one its answer would go to.
        if (r.message->isGroup()) {
            groupsAwaitingHistory_.insert(r.message->from());
            if (!r.occupant.empty()) env_.session->forgetReceived(r.occupant, r.chatId);
        } else if (!r.answerTo.empty()) {
            env_.session->forgetReceived(r.answerTo, r.chatId);
        }
    }
}

// Takes out messages of groups with an earlier failed write, so newer ones are not stored ahead of
// those still missing. The session forgets each one as well; otherwise the copy in the room's
// history would pass for one already received.
void TLChatManager::holdBackMessagesOfGroupsAwaitingHistory(std::vector<ReceivedMessage>& batch) {
    std::lock_guard lock(groupsAwaitingHistoryLock_);
    if (groupsAwaitingHistory_.empty()) return;
    std::erase_if(batch, [&](const ReceivedMessage& r) {
        if (!r.message->isGroup() || !groupsAwaitingHistory_.contains(r.message->from())) {
            return false;
        }
        if (!r.occupant.empty()) env_.session->forgetReceived(r.occupant, r.chatId);
        return true;
    });
}

// Only sets a mark. It stays until hasGroupEnded finds the group present again.
void TLChatManager::noteGroupEnded(const std::string& groupId) {
    std::lock_guard lock(endedGroupsLock_);
    endedGroups_.insert(groupId);
}

// Tells whether a group is marked as ended and still gone. The mark alone does not decide, since
// the account may have come back: for a marked group that groupById finds again, the mark is
// erased and the answer is false. The lock is released around that lookup, so endedGroupsLock_ is
// not held while groupById runs.
bool TLChatManager::hasGroupEnded(const std::string& groupId) {
    {
        std::lock_guard lock(endedGroupsLock_);
        if (!endedGroups_.contains(groupId)) return false;
    }
    if (!groupById(groupId)) return true;
    std::lock_guard lock(endedGroupsLock_);
    endedGroups_.erase(groupId);
    return false;
}

// Without this, a message received just before its group ended would be stored and would list the
// removed conversation again through showReceived.
void TLChatManager::dropMessagesOfEndedGroups(std::vector<ReceivedMessage>& batch) {
    std::erase_if(batch, [&](const ReceivedMessage& r) {
        return r.message->isGroup() && hasGroupEnded(r.message->from());
    });
}

// Gives the recheck record of the current session, making a new one when there is none, when its
// session has closed or when the session is another. Replacing the record also disarms timers
// planned for the old one. The reference holds only until the next replacement, so callers fetch
// it anew.
TLChatManager::StoreRecheck& TLChatManager::sessionStoreRecheck() {
    auto session = env_.session->sessionScope();
    const bool ended = storeRecheck_ && storeRecheck_->session && !storeRecheck_->session->isOpen();
    if (!storeRecheck_ || ended || storeRecheck_->session != session)
        storeRecheck_ = std::make_shared<StoreRecheck>(StoreRecheck{.session = std::move(session)});
    return *storeRecheck_;
}

void TLChatManager::awaitStoreForUnstoredMessages() {
    // Set before the timer is planned: recheckStore renews the connection only if it finds this
    // flag.
    sessionStoreRecheck().unstoredMessagesWaiting = true;
    planStoreRecheck();
}

void TLChatManager::planStoreRecheck() {
    auto& recheck = sessionStoreRecheck();
    // One timer at a time per record. Several failed batches in a row share the check already
    // planned.
    if (recheck.planned) return;
    recheck.planned = true;
    // The wait doubles with each renewal in a row: one interval after none, two after one, four
    // after two. The cap on the exponent bounds both the wait and the shift.
    const auto wait =
        kStoreRecheckInterval * (1 << std::min(recheck.renewalsInARow, kStoreRecheckDoublings));
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    // Weak, so that a record replaced in the meantime is gone when the timer fires and the check
    // does nothing.
    std::weak_ptr<StoreRecheck> planned = storeRecheck_;
    chatQueue_.after(wait, [weak, planned] {
        auto m = weak.lock();
        auto recheck = planned.lock();
        if (m && recheck) m->recheckStore(recheck);
    });
}

// Runs when the timer fires and ends in one of three ways: it stops because the session is over or
// nothing is waiting, renews the connection if the store takes writes, or plans another check if
// it does not.
void TLChatManager::recheckStore(const std::shared_ptr<StoreRecheck>& planned) {
    // A session ended since: the next log-in brings what it could not store.
    if (planned != storeRecheck_) return;
    if (planned->session && !planned->session->isOpen()) {
        storeRecheck_.reset();
        return;
    }
    // Must be cleared before the calls below, since planStoreRecheck returns at once while it is
    // set and the checks would stop.
    planned->planned = false;
    if (!planned->unstoredMessagesWaiting) {
        // A whole interval since the last renewal without a failure.
        planned->renewalsInARow = 0;
        return;
    }
    if (!isLoggedIn()) {
        storeRecheck_.reset();
        return;
    }
    if (TLDBManager::sharedInstance()->checkWritable()) {
        renewConnectionForUnstoredMessages();
    } else {
        // renewalsInARow is unchanged here, so a store that stays unwritable is tried again at the
        // same interval.
        planStoreRecheck();
    }
}

// Reconnects so that the server and the rooms deliver the unstored messages again. The flag is
// cleared first: if it is set again at the next check, the new copies failed too. The first
// renewal is thus checked after two intervals; another failure leads to a second renewal and a
// wait of four, while none resets the count.
void TLChatManager::renewConnectionForUnstoredMessages() {
    auto& recheck = sessionStoreRecheck();
    recheck.unstoredMessagesWaiting = false;
    ++recheck.renewalsInARow;
    platform::foundation::logger("chat")->info(
        "the store takes writes again: renewing the connection for the messages not stored");
    env_.session->renewConnection();
    // Whether the messages it brings are stored is seen at the next check.
    planStoreRecheck();
}

// Chats without an address to answer to are passed over quietly.
void TLChatManager::answerReceived(const XMPPChatdata& chat) {
    if (!chat.answerTo().empty()) env_.session->answerReceived(chat.answerTo(), chat.chatId());
}

// One command body is enough to make the whole message a command, whatever else it carries. Null
// bodies are skipped.
bool TLChatManager::didContainsCommandInMessage(const std::shared_ptr<TLMessage>& message) {
    if (!message) return false;
    for (const auto& body : message->messageBodies()) {
        if (body && body->messageBodyType() == TLMessageBodyTypeCommand) return true;
    }
    return false;
}

bool TLChatManager::needDownloadForMessage(const std::shared_ptr<TLMessage>& message) {
    bool need = false;
    if (!message) return need;
    for (const auto& body : message->messageBodies()) {
        switch (body ? body->messageBodyType() : 0) {
            case TLMessageBodyTypeImage:
            case TLMessageBodyTypeVideo:
            case TLMessageBodyTypeVoice:
                need = true;
                break;
            case TLMessageBodyTypeFile:
                need = false;
                break;
            default:
                break;
        }
    }
    return need;
}

// Sends the receipt only while connected, and sets the flag before the save so that the stored row
// carries it. Without a connection the message is saved with its flag as it was, and no receipt is
// kept for later.
void TLChatManager::sendHasDeliveredResponseForMessage(const std::shared_ptr<TLMessage>& message) {
    if (!message) return;
    auto receipt = TLReceiptResp::createFromMessage(message);
    if (env_.session->isConnected()) {
        sendDelivered(*receipt);
        message->setIsDelivered(true);
    }
    // A message removed meanwhile stays removed.
    TLDBManager::sharedInstance()->saveStoredMessages({message}, accountName());
}

// Works like the delivery receipt, except that without a connection the receipt itself is stored.
// The message is then not marked as acked here, since nothing has gone out. The account is read
// once, so both saves go to the same one.
void TLChatManager::sendHasReadResponseForMessage(const std::shared_ptr<TLMessage>& message) {
    if (!message) return;
    auto receipt = TLReceiptResp::createFromMessage(message);
    auto account = accountName();
    if (env_.session->isConnected()) {
        sendAck(*receipt);
        message->setIsAcked(true);
    } else {
        // Sent after the next reconnection.
        TLDBManager::sharedInstance()->saveReceiptResp(receipt, account);
    }
    TLDBManager::sharedInstance()->saveStoredMessages({message}, account);
}

// Turns a receipt into the session's record with full addresses. An anonymous recipient is a
// chatter name made of a group id and a nick; it is split again so that the receipt goes to that
// one occupant and not to the whole room.
XMPPReceiptResp TLChatManager::receiptRecord(const TLReceiptResp& receipt) {
    std::string toJid;
    if (receipt.isGroup()) {
        toJid = converter_->groupId2Key(receipt.to(), Json());
    } else if (receipt.isAnonymous()) {
        std::optional<std::string> groupId;
        std::string nick;
        TLAnonymousHelper::parseAnonymousChatter(receipt.to(), &groupId, &nick);
        toJid = converter_->groupId2Key(groupId.value_or(""), nick, Json());
    } else {
        toJid = converter_->username2Key(receipt.to(), Json());
    }
    XMPPReceiptResp record;
    record.setToJid(toJid);
    record.setFromJid(converter_->username2Key(receipt.from(), Json()));
    record.setChatId(receipt.chatId());
    record.setIsAnonymous(receipt.isAnonymous());
    return record;
}

void TLChatManager::sendDelivered(const TLReceiptResp& receipt) {
    env_.session->sendDelivered(receiptRecord(receipt));
}

void TLChatManager::sendAck(const TLReceiptResp& receipt) {
    env_.session->sendAck(receiptRecord(receipt));
}

static std::shared_ptr<TLReceiptResp> receiptFromRecord(IUsernameConverter& converter,
                                                        const XMPPReceiptResp& r) {
    auto receipt = std::make_shared<TLReceiptResp>();
    receipt->setTo(r.isGroup() ? converter.key2GroupId(r.toJid(), Json())
                               : converter.key2Username(r.toJid(), Json()));
    // The reverse of the split in receiptRecord: group id and nick are joined into the chatter
    // name, which is the key markReceipt uses to find the conversation.
    if (r.isAnonymous()) {
        receipt->setFrom(TLAnonymousHelper::generateChatterWithGroupID(
            converter.key2GroupId(r.fromJid(), Json()), r.anonymousNick()));
    } else {
        receipt->setFrom(converter.key2Username(r.fromJid(), Json()));
    }
    receipt->setChatId(r.chatId());
    receipt->setIsAnonymous(r.isAnonymous());
    return receipt;
}

// Marks the message both in the loaded conversation and in the store, and either one is enough. A
// message that is only in the store gives matched false and stored true, so the receipt counts.
// The store is asked even after a match in memory, or the mark would be lost with the loaded
// conversation.
bool TLChatManager::markReceipt(const TLReceiptResp& receipt, bool read) {
    // Only a message this account sent to the receipt's sender takes the receipt.
    const auto account = accountName();
    bool matched = false;
    if (auto conversation = conversationForChatter(receipt.from())) {
        for (const auto& message : conversation->messages()) {
            if (!message || message->messageId() != receipt.chatId()) continue;
            // The id alone does not decide: the message must also go from this account to the
            // receipt's sender, so nobody can mark a message that was sent to someone else.
            if (message->from() != account || message->to() != receipt.from()) continue;
            if (read) {
                message->setIsAcked(true);
            } else {
                message->setIsDelivered(true);
            }
            matched = true;
            break;
        }
    }
    auto db = TLDBManager::sharedInstance();
    const bool stored =
        read ? db->markMessageIsReadByReceiver(receipt.chatId(), true, receipt.from(), account)
             : db->markMessageIsReceivedByReceiver(receipt.chatId(), true, receipt.from(), account);
    if (!matched && !stored) {
        platform::foundation::logger("chat")->warn(
            "{} receipt for {} dropped: no message of ours to that sender",
            read ? "read" : "delivery", receipt.chatId());
    }
    return matched || stored;
}

// The delegates hear of a receipt only if markReceipt found a message for it. The handler for
// delivery receipts below follows the same rule.
void TLChatManager::handleReceiveHasReadResponse(const XMPPReceiptResp& r) {
    auto receipt = receiptFromRecord(*converter_, r);
    if (!markReceipt(*receipt, true)) return;
    raise([receipt](TLChatManagerDelegate& d) { d.didReceiveHasReadResponse(receipt); });
}

void TLChatManager::handleReceiveHasDeliveredResponse(const XMPPReceiptResp& r) {
    auto receipt = receiptFromRecord(*converter_, r);
    if (!markReceipt(*receipt, false)) return;
    raise([receipt](TLChatManagerDelegate& d) { d.didReceiveHasDeliveredResponse(receipt); });
}

// ---- stored receipts ----

namespace {

// Null receipts are skipped, so the result can be shorter than the input and its indexes need not
// match.
template <class R>
std::vector<std::string> chatIdsOf(const std::vector<std::shared_ptr<R>>& receipts) {
    std::vector<std::string> ids;
    for (const auto& r : receipts) {
        if (r) ids.push_back(r->chatId());
    }
    return ids;
}

}  // namespace

// This and the methods below pass the current account name to the store, so after a change of
// account they work on that account's receipts.
bool TLChatManager::saveReceiptReq(const std::shared_ptr<TLReceiptReq>& r) {
    return TLDBManager::sharedInstance()->saveReceiptReq(r, accountName());
}
uint64_t TLChatManager::saveReceiptReqs(const std::vector<std::shared_ptr<TLReceiptReq>>& rs) {
    return TLDBManager::sharedInstance()->saveReceiptReqs(rs, accountName());
}
bool TLChatManager::removeReceiptReq(const std::shared_ptr<TLReceiptReq>& r) {
    // A null receipt gives false without asking the store.
    return r && TLDBManager::sharedInstance()->removeReceiptReq(r->chatId(), accountName());
}
uint64_t TLChatManager::removeReceiptReqs(const std::vector<std::shared_ptr<TLReceiptReq>>& rs) {
    return TLDBManager::sharedInstance()->removeReceiptReqs(chatIdsOf(rs), accountName());
}
// Without arguments, this removes all stored requests of the account, unlike the overload above,
// which takes a list.
uint64_t TLChatManager::removeReceiptReqs() {
    return TLDBManager::sharedInstance()->removeReceiptReqsForAccount(accountName());
}
std::shared_ptr<TLReceiptReq> TLChatManager::loadReceiptReq(const std::string& messageId) {
    return TLDBManager::sharedInstance()->loadReceiptReq(messageId, accountName());
}
std::vector<std::shared_ptr<TLReceiptReq>> TLChatManager::loadReceiptReqs(
    const std::vector<std::string>& messageIds) {
    // A missing result from the store becomes an empty list, so a caller cannot tell it from
    // having no receipts.
    return TLDBManager::sharedInstance()
        ->loadReceiptReqs(messageIds, accountName())
        .value_or(std::vector<std::shared_ptr<TLReceiptReq>>{});
}
std::vector<std::shared_ptr<TLReceiptReq>> TLChatManager::loadReceiptReqs() {
    return TLDBManager::sharedInstance()
        ->loadReceiptReqsForAccount(accountName())
        .value_or(std::vector<std::shared_ptr<TLReceiptReq>>{});
}
bool TLChatManager::saveReceiptResp(const std::shared_ptr<TLReceiptResp>& r) {
    return TLDBManager::sharedInstance()->saveReceiptResp(r, accountName());
}
uint64_t TLChatManager::saveReceiptResps(const std::vector<std::shared_ptr<TLReceiptResp>>& rs) {
    return TLDBManager::sharedInstance()->saveReceiptResps(rs, accountName());
}
bool TLChatManager::removeReceiptResp(const std::shared_ptr<TLReceiptResp>& r) {
    return r && TLDBManager::sharedInstance()->removeReceiptResp(r->chatId(), accountName());
}
uint64_t TLChatManager::removeReceiptResps(const std::vector<std::shared_ptr<TLReceiptResp>>& rs) {
    return TLDBManager::sharedInstance()->removeReceiptResps(chatIdsOf(rs), accountName());
}
uint64_t TLChatManager::removeReceiptResps() {
    return TLDBManager::sharedInstance()->removeReceiptRespsForAccount(accountName());
}
std::shared_ptr<TLReceiptResp> TLChatManager::loadReceiptResp(const std::string& messageId) {
    return TLDBManager::sharedInstance()->loadReceiptResp(messageId, accountName());
}
std::vector<std::shared_ptr<TLReceiptResp>> TLChatManager::loadReceiptResps(
    const std::vector<std::string>& messageIds) {
    return TLDBManager::sharedInstance()->loadReceiptResps(messageIds, accountName());
}
std::vector<std::shared_ptr<TLReceiptResp>> TLChatManager::loadReceiptResps() {
    return TLDBManager::sharedInstance()
        ->loadReceiptRespsForAccount(accountName())
        .value_or(std::vector<std::shared_ptr<TLReceiptResp>>{});
}
