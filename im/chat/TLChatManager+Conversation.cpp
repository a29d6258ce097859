// The account's conversation list.
#include <algorithm>
#include <limits>

#include "im/chat/TLChatManager.h"
#include "platform/foundation/Ascii.h"
#include "im/store/TLDBManager.h"
#include "im/store/TLMessagePool.h"

namespace {

// Deletes or marks read the messages of a conversation being removed. The conversation's own
// unread events are held back: the removal announces the change itself, once.
void clearForRemoval(const std::shared_ptr<TLConversation>& c, bool deleteMessages) {
    bool announces = c->enableUnreadMessagesCountEvent();
    c->setEnableUnreadMessagesCountEvent(false);
    if (deleteMessages) {
        c->removeAllMessages();
    } else {
        c->markMessagesAsRead(true);
    }
    c->setEnableUnreadMessagesCountEvent(announces);
}

}  // namespace

TLConversationList TLChatManager::conversationsCopy() const {
    std::lock_guard lock(conversationsLock_);
    return conversations_;
}

void TLChatManager::raiseConversationListUpdate() {
    auto list = conversationsCopy();
    raise([list](TLChatManagerDelegate& d) { d.didUpdateConversationList(list); });
}

std::shared_ptr<TLConversation> TLChatManager::listedOrNewConversation(const std::string& chatter,
                                                                       bool isGroup, bool* made,
                                                                       bool* wasStored) {
    std::lock_guard lock(conversationsLock_);
    *made = false;
    if (auto listed = conversationForChatter(chatter)) return listed;
    if (wasStored) {
        *wasStored = TLDBManager::sharedInstance()->loadConversationForChatter(
                         chatter, accountName()) != nullptr;
    }
    auto conversation = TLConversation::create();
    conversation->setInternal(TLConversationInternal::initWithChatter(chatter, isGroup));
    conversations_.push_back(conversation);
    _saveConversation(conversation);
    *made = true;
    return conversation;
}

std::shared_ptr<TLConversation> TLChatManager::conversationForChatter(const std::string& chatter,
                                                                      bool isGroup) {
    // One hold of the list's lock from look-up to creation: two first calls for a chatter find
    // one conversation. The store never waits for this lock, so holding it across is safe.
    std::shared_ptr<TLConversation> conversation;
    {
        std::lock_guard lock(conversationsLock_);
        for (const auto& c : conversations_) {
            if (c->isGroup() == isGroup && c->chatter() == chatter) return c;
        }
        // A stored conversation not in the list (the other group flag, or before the list was
        // loaded) is answered without joining the list; but one whose removal is under way is
        // on its way out: the chatter comes back as a new conversation, listed.
        if (!removing_.contains(chatter)) {
            if (auto stored = TLDBManager::sharedInstance()->loadConversationForChatter(
                    chatter, accountName())) {
                return stored;
            }
        }
        conversation = TLConversation::create();
        conversation->setInternal(TLConversationInternal::initWithChatter(chatter, isGroup));
        conversations_.push_back(conversation);
        _saveConversation(conversation);
    }
    raiseConversationListUpdate();
    return conversation;
}

std::shared_ptr<TLConversation> TLChatManager::conversationForChatter(const std::string& chatter) {
    std::lock_guard lock(conversationsLock_);
    for (const auto& c : conversations_) {
        if (c->chatter() == chatter) return c;
    }
    return nullptr;
}

TLConversationList TLChatManager::conversations() const {
    return conversationsCopy();
}

std::optional<TLConversationList> TLChatManager::loadAllConversations() {
    auto loaded = _loadAllConversations();
    if (!loaded) return loaded;
    {
        std::lock_guard lock(conversationsLock_);
        conversations_ = *loaded;
    }
    raiseConversationListUpdate();
    return loaded;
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

// A removal takes the conversation out of the list at once and removes its messages after,
// without the list's lock: a history of years takes seconds to remove (in slices, see
// TLDBManager::removeAllMessagesOfChatter), and the window's reads of the list and the receiving
// of messages must not wait for it. A second removal meanwhile finds nothing to remove. The
// stored row goes last, unless the chatter was listed again meanwhile (a message received, the
// group entered again): the row is that conversation's then.
bool TLChatManager::removeStoredConversationUnlisted(const std::string& chatter,
                                                     const std::string& account) {
    std::lock_guard lock(conversationsLock_);
    endRemoving(chatter);
    if (conversationForChatter(chatter)) return true;
    return TLDBManager::sharedInstance()->removeConversation(chatter, account);
}

void TLChatManager::unlistUnused(const std::shared_ptr<TLConversation>& conversation,
                                 const std::string& account) {
    std::lock_guard lock(conversationsLock_);
    auto it = std::find(conversations_.begin(), conversations_.end(), conversation);
    if (it == conversations_.end()) return;
    conversations_.erase(it);
    TLDBManager::sharedInstance()->removeConversation(conversation->chatter(), account);
}

bool TLChatManager::removeConversationByChatter(const std::string& chatter, bool deleteMessages) {
    if (!deleteMessages) return removeConversationKeepingMessages(chatter);
    std::shared_ptr<TLConversation> conversation;
    {
        std::lock_guard lock(conversationsLock_);
        conversation = conversationForChatter(chatter);
        if (!conversation) return false;
        // Also a second conversation of the same chatter under the other group flag.
        std::erase_if(conversations_, [&](const auto& c) { return c->isEqual(*conversation); });
        removing_.insert(chatter);
    }
    uint64_t before = conversation->unreadMessagesCount();
    clearForRemoval(conversation, deleteMessages);
    bool removed = removeStoredConversationUnlisted(chatter, accountName());
    if (conversation->unreadMessagesCount() != before) {
        raise([](TLChatManagerDelegate& d) { d.didUnreadMessagesCountChanged(); });
    }
    raiseConversationListUpdate();
    return removed;
}

// Both queued removals take the conversation out of the list and queue their store work under
// the list's lock, so that it runs ahead of the row a conversation listed anew saves. The list's
// lock is taken again on the chat queue, never on the store's (the lock's holders wait for the
// store).
bool TLChatManager::unlistForQueuedRemoval(
    const std::string& chatter, bool onlyEmpty,
    const std::function<void(const std::shared_ptr<TLConversation>&)>& queueStoreWork) {
    {
        std::lock_guard lock(conversationsLock_);
        auto conversation = conversationForChatter(chatter);
        if (!conversation || (onlyEmpty && conversation->latestMessage())) return false;
        std::erase_if(conversations_, [&](const auto& c) { return c->isEqual(*conversation); });
        removing_.insert(chatter);
        queueStoreWork(conversation);
    }
    raiseConversationListUpdate();
    return true;
}

bool TLChatManager::removeConversationKeepingMessages(const std::string& chatter) {
    const std::string account = accountName();
    if (account.empty()) return false;
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    auto db = TLDBManager::sharedInstance();
    // The mark also runs ahead of any message stored after this call, which stays unread.
    return unlistForQueuedRemoval(chatter, false, [&](const auto& conversation) {
        conversation->internal()->markMessagesAsReadLater(
            account, [weak, db, chatter, account, chats = chatQueue_](bool unreadChanged) {
                db->removeConversation(chatter, account);
                auto self = weak.lock();
                if (!self) return;
                if (unreadChanged)
                    self->raise([](TLChatManagerDelegate& d) { d.didUnreadMessagesCountChanged(); });
                chats.async([weak, chatter] {
                    if (auto self = weak.lock()) self->endRemoving(chatter);
                });
            });
    });
}

void TLChatManager::endRemoving(const std::string& chatter) {
    std::lock_guard lock(conversationsLock_);
    if (auto it = removing_.find(chatter); it != removing_.end()) removing_.erase(it);
}

bool TLChatManager::removeEmptyConversationByChatter(const std::string& chatter) {
    const std::string account = accountName();
    if (account.empty()) return false;
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    auto db = TLDBManager::sharedInstance();
    // On the store's queue nothing else is stored while the row is looked at: a message saved
    // before keeps it.
    return unlistForQueuedRemoval(chatter, true, [&](const auto& conversation) {
        db->queue().async([weak, db, conversation, chatter, account, chats = chatQueue_] {
            const bool empty = !db->latestMessageForChatter(chatter, false, account);
            if (empty) db->removeConversation(chatter, account);
            chats.async([weak, conversation, chatter, account, empty] {
                if (auto self = weak.lock())
                    self->endEmptyConversationRemoval(conversation, account, !empty);
            });
        });
    });
}

void TLChatManager::endEmptyConversationRemoval(const std::shared_ptr<TLConversation>& conversation,
                                                const std::string& account, bool kept) {
    const std::string chatter = conversation->chatter();
    {
        std::lock_guard lock(conversationsLock_);
        endRemoving(chatter);
        // Listed anew meanwhile, or a log-off left the list to the next session: nothing more.
        if (!kept || accountName() != account || conversationForChatter(chatter)) return;
        conversations_.push_back(conversation);
    }
    // Its newest message for the list, however it is dated.
    if (!conversation->latestMessage())
        conversation->internal()->loadNumbersOfMessages(1, std::numeric_limits<int64_t>::max());
    raiseConversationListUpdate();
}

uint64_t TLChatManager::removeConversationsByChatters(const std::vector<std::string>& chatters,
                                                      bool deleteMessages) {
    if (chatters.empty()) return 0;
    auto account = accountName();
    TLConversationList collected;
    {
        std::lock_guard lock(conversationsLock_);
        for (const auto& chatter : chatters) {
            for (const auto& c : conversations_)
                if (c->chatter() == chatter) collected.push_back(c);
        }
        std::erase_if(conversations_, [&](const auto& c) {
            return std::find(collected.begin(), collected.end(), c) != collected.end();
        });
        for (const auto& c : collected) removing_.insert(c->chatter());
    }
    uint64_t removed = 0;
    bool unreadChanged = false;
    for (const auto& c : collected) {
        uint64_t before = c->unreadMessagesCount();
        bool announces = c->enableUnreadMessagesCountEvent();
        clearForRemoval(c, deleteMessages);
        if (removeStoredConversationUnlisted(c->chatter(), account)) ++removed;
        if (announces && c->unreadMessagesCount() != before) unreadChanged = true;
    }
    if (unreadChanged) raise([](TLChatManagerDelegate& d) { d.didUnreadMessagesCountChanged(); });
    if (!collected.empty()) raiseConversationListUpdate();
    return removed;
}

uint64_t TLChatManager::_removeAllConversationsWithoutMessagesDeletion() {
    std::vector<std::string> chatters;
    for (const auto& c : conversationsCopy()) chatters.push_back(c->chatter());
    return TLDBManager::sharedInstance()->removeConversations(chatters, accountName());
}

uint64_t TLChatManager::_removeAllConversationsWithMessagesDeletion() {
    for (const auto& c : conversationsCopy()) c->removeAllMessages();
    return _removeAllConversationsWithoutMessagesDeletion();
}

uint64_t TLChatManager::totalUnreadMessagesCount() {
    return TLDBManager::sharedInstance()->totalUnreadMessagesCountForAccount(accountName());
}

uint64_t TLChatManager::unreadMessagesCountForConversation(const std::string& chatter) {
    return TLDBManager::sharedInstance()->unreadMessagesCountForConversation(chatter,
                                                                             accountName());
}

uint64_t TLChatManager::unreadConversationsCount() const {
    std::lock_guard lock(conversationsLock_);
    return static_cast<uint64_t>(
        std::count_if(conversations_.begin(), conversations_.end(),
                      [](const auto& c) { return c->unreadMessagesCount() != 0; }));
}

uint64_t TLChatManager::_totalUnreadMessagesCount() const {
    std::lock_guard lock(conversationsLock_);
    uint64_t total = 0;
    for (const auto& c : conversations_) total += c->unreadMessagesCount();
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
    return TLDBManager::sharedInstance()->saveMessage(message, accountName());
}

int64_t TLChatManager::saveMessages(const TLMessageList& messages) {
    return TLDBManager::sharedInstance()->saveMessages(messages, accountName());
}

bool TLChatManager::importMessage(const std::shared_ptr<TLMessage>& message, bool append2Chat) {
    if (!message) return false;
    if (!append2Chat) return saveMessage(message);
    message->setTo(platform::foundation::asciiLower(message->to()));
    message->setFrom(platform::foundation::asciiLower(message->from()));
    if (message->isGroup()) message->setGroupSenderName(platform::foundation::asciiLower(message->groupSenderName()));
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
