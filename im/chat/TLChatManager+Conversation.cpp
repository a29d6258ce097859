// The account's conversation list. Every change of it is decided under listLock_ and asks its
// store work in the same step (see TLChatManager.h); what the store finds comes back in a step
// of the store's queue and changes the list only when nothing was decided about that chatter
// since. Readers take the published copy.
#include <algorithm>
#include <limits>

#include "im/chat/TLChatManager.h"
#include "im/store/TLDBManager.h"
#include "im/store/TLMessagePool.h"
#include "platform/foundation/Ascii.h"

namespace {

// A conversation made in memory: its unread count and newest message come from the store, in a
// step of the store's queue (TLChatManager::queueStoredRow).
std::shared_ptr<TLConversation> newConversation(const std::string& chatter, bool isGroup) {
    auto conversation = TLConversation::create();
    conversation->setInternal(
        TLConversationInternal::initWithChatter(chatter, isGroup, uint64_t{0}));
    return conversation;
}

}  // namespace

// ---- the list's sequence (under listLock_) ----

std::shared_ptr<TLConversation> TLChatManager::listedLocked(const std::string& chatter) const {
    for (const auto& c : listed_)
        if (c->chatter() == chatter) return c;
    return nullptr;
}

std::shared_ptr<TLConversation> TLChatManager::knownOrNewLocked(const std::string& chatter,
                                                                bool isGroup, bool* made) {
    auto& known = known_[chatter];
    *made = !known.conversation;
    if (*made) {
        known.conversation = newConversation(chatter, isGroup);
        known.stateOf.clear();
    }
    return known.conversation;
}

uint64_t TLChatManager::decideLocked(const std::string& chatter) {
    return known_[chatter].decided = ++decisions_;
}

void TLChatManager::forgetUnlessDecidedSince(const std::shared_ptr<TLConversation>& conversation,
                                             uint64_t decided) {
    std::lock_guard lock(listLock_);
    auto known = known_.find(conversation->chatter());
    if (known != known_.end() && known->second.decided == decided &&
        known->second.conversation == conversation)
        known->second.conversation.reset();
}

bool TLChatManager::listLocked(const std::shared_ptr<TLConversation>& conversation) {
    if (std::find(listed_.begin(), listed_.end(), conversation) != listed_.end()) return false;
    listed_.push_back(conversation);
    decideLocked(conversation->chatter());
    return true;
}

std::shared_ptr<TLConversation> TLChatManager::unlistLocked(const std::string& chatter) {
    auto listed = listedLocked(chatter);
    if (!listed) return nullptr;
    // Also a second conversation of the same chatter under the other group flag.
    std::erase_if(listed_, [&](const auto& c) { return c->isEqual(*listed); });
    decideLocked(chatter);
    return listed;
}

void TLChatManager::publishLocked() {
    auto copy = std::make_shared<const TLConversationList>(listed_);
    std::lock_guard lock(publishedLock_);
    published_ = std::move(copy);
}

void TLChatManager::queueStoredRow(const std::shared_ptr<TLConversation>& conversation,
                                   const std::string& account, bool takeState) {
    if (account.empty()) return;
    auto db = TLDBManager::sharedInstance();
    db->queue().async([db, conversation, account, takeState] {
        auto row = db->addConversationUnlessStored(conversation, account);
        if (!takeState) return;
        // A conversation made in memory takes what the store holds of its chatter (a chat stored
        // but not listed yet): read here, in one step, its count matches the rows.
        auto internal = conversation->internal();
        if (row)
            internal->takeStoredSwitches(row->enableReceiveMessage,
                                         row->enableUnreadMessagesCountEvent);
        const auto chatter = conversation->chatter();
        internal->takeStoredState(db->unreadMessagesCountForConversation(chatter, account),
                                  db->latestMessageForChatter(chatter, false, account));
    });
}

TLConversationList TLChatManager::conversationsCopy() const {
    std::lock_guard lock(publishedLock_);
    return *published_;
}

void TLChatManager::raiseConversationListUpdate() {
    auto list = conversationsCopy();
    raise([list](TLChatManagerDelegate& d) { d.didUpdateConversationList(list); });
}

// ---- finding, listing ----

std::shared_ptr<TLConversation> TLChatManager::listedOrNewConversation(const std::string& chatter,
                                                                       bool isGroup,
                                                                       const std::string& account,
                                                                       bool* listed) {
    std::lock_guard lock(listLock_);
    *listed = false;
    auto conversation = listedLocked(chatter);
    if (conversation) {
        // Listed while no account was named (after a log-off, before the next log-in's load):
        // a decision for the account now, so that the load either finds the row or keeps it.
        const auto& known = known_[chatter];
        if (account.empty() || known.conversation != conversation || known.stateOf == account)
            return conversation;
        decideLocked(chatter);
    } else {
        bool made = false;
        conversation = knownOrNewLocked(chatter, isGroup, &made);
        *listed = listLocked(conversation);
        publishLocked();
    }
    auto& known = known_[chatter];
    const bool takeState = known.stateOf != account;
    if (!account.empty()) known.stateOf = account;
    queueStoredRow(conversation, account, takeState);
    return conversation;
}

std::shared_ptr<TLConversation> TLChatManager::conversationForChatter(const std::string& chatter,
                                                                      bool isGroup) {
    if (auto listed = conversationForChatter(chatter); listed && listed->isGroup() != isGroup) {
        // Listed under the other group flag: a record apart, not listed, as the store holds it.
        auto apart = TLConversation::create();
        apart->setInternal(TLConversationInternal::initWithChatter(chatter, listed->isGroup(),
                                                                   listed->unreadMessagesCount()));
        return apart;
    }
    bool listed = false;
    auto conversation = listedOrNewConversation(chatter, isGroup, accountName(), &listed);
    if (listed) raiseConversationListUpdate();
    return conversation;
}

std::shared_ptr<TLConversation> TLChatManager::conversationForChatter(const std::string& chatter) {
    std::shared_ptr<const TLConversationList> list;
    {
        std::lock_guard lock(publishedLock_);
        list = published_;
    }
    for (const auto& c : *list)
        if (c->chatter() == chatter) return c;
    return nullptr;
}

TLConversationList TLChatManager::conversations() const {
    return conversationsCopy();
}

std::optional<TLConversationList> TLChatManager::loadAllConversations() {
    const std::string account = accountName();
    if (account.empty()) return std::nullopt;
    auto db = TLDBManager::sharedInstance();
    std::optional<TLConversationList> loaded;
    TLConversationList list;
    // The store work of every decision up to here is queued before the read; what is decided
    // after holds over what the read finds.
    uint64_t readAt = 0;
    {
        std::lock_guard lock(listLock_);
        readAt = decisions_;
    }
    // One step of the store's queue: the rows read and their counts stay as they are until the
    // list has taken them.
    db->run([&] {
        loaded = db->loadAllConversationsForAccount(account);
        if (!loaded) return;
        // Records made while no account was named, and the rows they are listed by now.
        std::vector<std::pair<std::shared_ptr<TLConversation>, std::shared_ptr<TLConversation>>>
            stateless;
        {
            std::lock_guard lock(listLock_);
            TLConversationList merged;
            for (const auto& stored : *loaded) {
                auto& known = known_[stored->chatter()];
                if (!known.conversation) {
                    known.conversation = stored;
                    known.stateOf = account;
                }
                // Decided after the rows were read (a chat opened, deleted or left meanwhile).
                if (known.decided > readAt) continue;
                if (std::find(merged.begin(), merged.end(), known.conversation) != merged.end())
                    continue;
                merged.push_back(known.conversation);
                if (known.stateOf == account) continue;
                known.stateOf = account;
                stateless.emplace_back(known.conversation, stored);
            }
            for (const auto& c : listed_) {
                if (known_[c->chatter()].decided > readAt &&
                    std::find(merged.begin(), merged.end(), c) == merged.end())
                    merged.push_back(c);
            }
            listed_ = std::move(merged);
            listClosed_ = false;
            publishLocked();
            list = listed_;
        }
        // They take what the store holds of their chatters in this step, as a record made now
        // does in its first (queueStoredRow).
        for (const auto& [record, stored] : stateless) {
            const auto internal = record->internal();
            const auto row = stored->internal();
            internal->takeStoredSwitches(row->enableReceiveMessage(),
                                         row->enableUnreadMessagesCountEvent());
            internal->takeStoredState(
                db->unreadMessagesCountForConversation(record->chatter(), account),
                db->latestMessageForChatter(record->chatter(), false, account));
        }
    });
    if (!loaded) return loaded;
    raiseConversationListUpdate();
    return list;
}

std::optional<TLConversationList> TLChatManager::_loadAllConversations() {
    auto account = accountName();
    if (account.empty()) return std::nullopt;
    return TLDBManager::sharedInstance()->loadAllConversationsForAccount(account);
}

int64_t TLChatManager::saveAllConversations() {
    return saveConversations(conversationsCopy());
}

bool TLChatManager::saveConversation(const std::shared_ptr<TLConversation>& conversation) {
    return _saveConversation(conversation);
}

bool TLChatManager::_saveConversation(const std::shared_ptr<TLConversation>& conversation) {
    return TLDBManager::sharedInstance()->saveConversation(conversation, accountName());
}

int64_t TLChatManager::saveConversations(const TLConversationList& conversations) {
    return TLDBManager::sharedInstance()->saveConversations(conversations, accountName());
}

// ---- removing ----

void TLChatManager::relistUnlessDecidedSince(const std::shared_ptr<TLConversation>& conversation,
                                             uint64_t decided) {
    // Its newest message for the list, however it is dated.
    if (!conversation->latestMessage())
        conversation->internal()->loadNumbersOfMessages(1, std::numeric_limits<int64_t>::max());
    {
        std::lock_guard lock(listLock_);
        auto known = known_.find(conversation->chatter());
        // Decided since (listed anew, removed again), or a log-off left the list to the next
        // session: nothing more. The chat stays, and so does its record.
        if (known == known_.end() || known->second.decided != decided) return;
        auto& record = known->second.conversation;
        if (record && record != conversation) return;
        record = conversation;
        if (!listLocked(conversation)) return;
        publishLocked();
    }
    raiseConversationListUpdate();
}

bool TLChatManager::removeConversationByChatter(const std::string& chatter, bool deleteMessages) {
    if (deleteMessages) return removeListedNow({chatter}, true, true) != 0;
    const std::string account = accountName();
    if (account.empty()) return false;
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    auto db = TLDBManager::sharedInstance();
    {
        std::lock_guard lock(listLock_);
        auto conversation = unlistLocked(chatter);
        if (!conversation) return false;
        const uint64_t decided = known_[chatter].decided;
        publishLocked();
        // What the window was told of by now: a message stored after, or not told yet, stays
        // unread, and keeps the row and the chat.
        const int64_t shown = db->shownUpTo(chatter);
        conversation->internal()->markMessagesAsReadLater(
            account, shown,
            [weak, db, conversation, chatter, account, shown, decided](bool unreadChanged) {
                const bool unshown =
                    db->unreadMessagesCountForConversation(chatter, account, shown) != 0;
                if (!unshown) db->removeConversation(chatter, account);
                auto self = weak.lock();
                if (!self) return;
                if (!unshown) self->forgetUnlessDecidedSince(conversation, decided);
                if (unreadChanged)
                    self->raise(
                        [](TLChatManagerDelegate& d) { d.didUnreadMessagesCountChanged(); });
                if (unshown) self->relistUnlessDecidedSince(conversation, decided);
            });
    }
    raiseConversationListUpdate();
    return true;
}

bool TLChatManager::removeEmptyConversationByChatter(const std::string& chatter) {
    const std::string account = accountName();
    if (account.empty()) return false;
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    auto db = TLDBManager::sharedInstance();
    {
        std::lock_guard lock(listLock_);
        auto listed = listedLocked(chatter);
        if (!listed || listed->latestMessage()) return false;
        auto conversation = unlistLocked(chatter);
        const uint64_t decided = known_[chatter].decided;
        publishLocked();
        // On the store's queue nothing else is stored while the row is looked at: a message
        // stored before keeps it, and the chat.
        db->queue().async([weak, db, conversation, chatter, account, decided] {
            if (!db->latestMessageForChatter(chatter, false, account)) {
                db->removeConversation(chatter, account);
                if (auto self = weak.lock()) self->forgetUnlessDecidedSince(conversation, decided);
                return;
            }
            if (auto self = weak.lock()) self->relistUnlessDecidedSince(conversation, decided);
        });
    }
    raiseConversationListUpdate();
    return true;
}

uint64_t TLChatManager::removeListedNow(const std::vector<std::string>& chatters,
                                        bool deleteMessages, bool everyUnreadChange,
                                        const std::optional<std::string>& listOf) {
    const std::string named = accountName();
    const std::string account = listOf.value_or(named);
    auto db = TLDBManager::sharedInstance();
    struct Taken {
        std::shared_ptr<TLConversation> conversation;
        uint64_t decided = 0;
        int64_t shown = 0;
    };
    std::vector<Taken> taken;
    {
        std::lock_guard lock(listLock_);
        // The list is the account's it was loaded for, or, before a load, the one named now.
        if (listOf && (listedAccount_.empty() ? named : listedAccount_) != *listOf) return 0;
        for (const auto& chatter : chatters) {
            auto c = unlistLocked(chatter);
            if (!c) continue;
            const uint64_t decided = known_[chatter].decided;
            taken.push_back({c, decided, db->shownUpTo(chatter)});
        }
        if (taken.empty()) return 0;
        publishLocked();
    }
    raiseConversationListUpdate();
    bool unreadChanged = false;
    uint64_t rowsRemoved = 0;
    for (const auto& [c, decided, shown] : taken) {
        const uint64_t before = c->unreadMessagesCount();
        const auto chatter = c->chatter();
        // The row goes last, unless the chatter is listed again by then (a message received
        // since, the group entered again) or holds a message the window was not told of.
        const auto listedAgain = [this, &chatter] {
            std::lock_guard lock(listLock_);
            return listedLocked(chatter) != nullptr;
        };
        if (deleteMessages) {
            // With the messages, in the removal's last step, so that a removal the process does
            // not finish takes it when the store finishes it; a message stored since keeps it
            // (TLRowRemoval). Its own unread event is held back: the removal announces the
            // change, once.
            const auto removed = c->internal()->removeAllMessagesAndRow(TLRowRemoval{listedAgain});
            if (removed && removed->rowRemoved) {
                ++rowsRemoved;
                forgetUnlessDecidedSince(c, decided);
            }
        } else {
            c->internal()->markMessagesAsReadLater(account, shown, [](bool) {});
            db->run([&, c = c, decided = decided, shown = shown] {
                const bool unshown =
                    db->unreadMessagesCountForConversation(chatter, account, shown);
                if (!listedAgain() && !unshown && db->removeConversation(chatter, account)) {
                    ++rowsRemoved;
                    forgetUnlessDecidedSince(c, decided);
                }
                if (unshown) relistUnlessDecidedSince(c, decided);
            });
        }
        // One removal tells of its change whatever the conversation's switch; several only of
        // the changes of conversations whose unread events are on.
        if (c->unreadMessagesCount() != before &&
            (everyUnreadChange || c->enableUnreadMessagesCountEvent()))
            unreadChanged = true;
    }
    if (unreadChanged) raise([](TLChatManagerDelegate& d) { d.didUnreadMessagesCountChanged(); });
    return rowsRemoved;
}

uint64_t TLChatManager::removeConversationsByChatters(const std::vector<std::string>& chatters,
                                                      bool deleteMessages) {
    return removeListedNow(chatters, deleteMessages, false);
}

uint64_t TLChatManager::_removeAllConversationsWithoutMessagesDeletion() {
    // The stored rows only: the list, the messages and their read marks stay as they are.
    return removeStoredConversationsOfTheList(false);
}

uint64_t TLChatManager::_removeAllConversationsWithMessagesDeletion() {
    return removeStoredConversationsOfTheList(true);
}

uint64_t TLChatManager::removeStoredConversationsOfTheList(bool withMessages) {
    const std::string account = accountName();
    std::vector<std::string> chatters;
    for (const auto& c : conversationsCopy()) {
        if (withMessages) c->removeAllMessages();
        chatters.push_back(c->chatter());
    }
    if (account.empty() || chatters.empty()) return 0;
    return TLDBManager::sharedInstance()->removeConversations(chatters, account);
}

uint64_t TLChatManager::totalUnreadMessagesCount() {
    return TLDBManager::sharedInstance()->unreadTotalNow(accountName());
}

uint64_t TLChatManager::unreadMessagesCountForConversation(const std::string& chatter) {
    return TLDBManager::sharedInstance()->unreadCountNow(chatter, accountName());
}

uint64_t TLChatManager::unreadConversationsCount() const {
    auto list = conversationsCopy();
    return static_cast<uint64_t>(std::count_if(
        list.begin(), list.end(), [](const auto& c) { return c->unreadMessagesCount() != 0; }));
}

uint64_t TLChatManager::_totalUnreadMessagesCount() const {
    uint64_t total = 0;
    for (const auto& c : conversationsCopy()) total += c->unreadMessagesCount();
    return total;
}

uint64_t TLChatManager::_unreadMessagesCountForConversation(const std::string& chatter) {
    auto c = conversationForChatter(chatter);
    return c ? c->unreadMessagesCount() : 0;
}

std::optional<TLMessageList> TLChatManager::searchMessagesWithCriteria(
    const std::string& criteria) {
    return searchMessagesWithCriteria(criteria, "");
}

std::optional<TLMessageList> TLChatManager::searchMessagesWithCriteria(const std::string& criteria,
                                                                       const std::string& chatter) {
    auto found =
        TLDBManager::sharedInstance()->searchMessagesWithCriteria(criteria, accountName(), chatter);
    if (!found) return found;
    TLMessageList result;
    for (const auto& message : *found) {
        // One record per message: the pooled one of the same sender, receiver and id, when
        // there is one.
        if (!message) continue;
        auto pooled = TLMessagePool::pooledMessage(message);  // none for a message without id
        result.push_back(pooled ? pooled : message);
    }
    return result;
}

bool TLChatManager::saveMessage(const std::shared_ptr<TLMessage>& message) {
    if (!message) return false;
    return TLDBManager::sharedInstance()
               ->saveStoredMessages({message}, accountName())
               .value_or(0) == 1;
}

void TLChatManager::saveMessageLater(const std::shared_ptr<TLMessage>& message) {
    const std::string account = accountName();
    if (!message || account.empty()) return;
    queueStoreWork(
        [message, account](TLDBManager& db) { db.saveStoredMessages({message}, account); });
}

int64_t TLChatManager::saveMessages(const TLMessageList& messages) {
    return TLDBManager::sharedInstance()->saveStoredMessages(messages, accountName()).value_or(0);
}

bool TLChatManager::importMessage(const std::shared_ptr<TLMessage>& message, bool append2Chat) {
    if (!message) return false;
    if (!append2Chat) return TLDBManager::sharedInstance()->saveMessage(message, accountName());
    message->setTo(platform::foundation::asciiLower(message->to()));
    message->setFrom(platform::foundation::asciiLower(message->from()));
    if (message->isGroup())
        message->setGroupSenderName(platform::foundation::asciiLower(message->groupSenderName()));
    auto chatter = message->to() == accountName() ? message->from() : message->to();
    auto conversation = conversationForChatter(chatter, message->isGroup());
    return conversation->internal()->addMessage(message);
}

std::optional<int64_t> TLChatManager::serverNowMilliseconds() {
    return env_.session ? env_.session->serverNowMilliseconds() : std::nullopt;
}

void TLChatManager::didUnreadMessagesChanged() {
    raise([](TLChatManagerDelegate& d) { d.didUnreadMessagesCountChanged(); });
}

void TLChatManager::didHideMessagesOf(const TLConversationInternal& removing) {
    // A removal asked in an earlier session hides its rows after the next log-in listed the
    // chatter anew: the conversation listed now follows the store in the same step.
    std::shared_ptr<TLConversation> listedNow;
    std::string account;
    {
        std::lock_guard lock(listLock_);
        account = listedAccount_;
        for (const auto& c : listed_) {
            if (c && c->chatter() == removing.chatter() && c->internal().get() != &removing)
                listedNow = c;
        }
    }
    if (!listedNow || account.empty()) return;
    listedNow->internal()->followStore(*TLDBManager::sharedInstance(), account, true);
}
