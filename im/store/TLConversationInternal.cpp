#include "im/store/TLConversationInternal.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "im/core/TLDateCategory.h"
#include "im/core/TLErrorCodes.h"
#include "im/store/TLConversation.h"
#include "im/store/TLDBManager.h"
#include "im/store/TLImageMessageBody.h"
#include "im/store/TLMessagePool.h"
#include "platform/dispatch/Clock.h"

namespace {

// How many of a group's newest messages a clear remembers: more than its room sends in the few
// seconds before a clear that a join asks for again.
constexpr uint64_t kClearedMessagesKept = 200;

std::mutex& providerMutex() {
    static std::mutex m;
    return m;
}
std::function<std::string()>& accountProvider() {
    static std::function<std::string()> p;
    return p;
}
std::weak_ptr<ConversationDelegate>& defaultDelegate() {
    static std::weak_ptr<ConversationDelegate> d;
    return d;
}

std::shared_ptr<TLDBManager> store() {
    return TLDBManager::sharedInstance();
}

// The side of a message that is not the account: the conversation it belongs to.
const std::string& otherParty(const std::string& from, const std::string& to,
                              const std::string& account) {
    return from == account ? to : from;
}
const std::string& otherParty(const TLMessage& message, const std::string& account) {
    return otherParty(message.from(), message.to(), account);
}

}  // namespace

void TLConversationInternal::setAccountNameProvider(std::function<std::string()> provider) {
    std::lock_guard lock(providerMutex());
    accountProvider() = std::move(provider);
}

std::string TLConversationInternal::accountName() {
    std::function<std::string()> p;
    {
        std::lock_guard lock(providerMutex());
        p = accountProvider();
    }
    return p ? p() : std::string();
}

void TLConversationInternal::setDefaultDelegate(const std::shared_ptr<ConversationDelegate>& d) {
    std::lock_guard lock(providerMutex());
    defaultDelegate() = d;
}

TLConversationInternal::TLConversationInternal(std::string chatter, bool isGroup,
                                               const std::shared_ptr<TLConversation>& conversation,
                                               std::optional<uint64_t> unreadCount)
    : isGroup_(isGroup), chatter_(std::move(chatter)), conversation_(conversation) {
    {
        std::lock_guard lock(providerMutex());
        delegate_ = defaultDelegate();
    }
    unreadMessageCount_ = unreadCount ? *unreadCount : _unreadMessagesCount();
}

uint64_t TLConversationInternal::_unreadMessagesCount() const {
    const std::string account = accountName();
    if (account.empty()) return 0;
    return store()->unreadMessagesCountForConversation(chatter_, account);
}

bool TLConversationInternal::isGroup() const {
    std::lock_guard lock(messageLock_);
    return isGroup_;
}
bool TLConversationInternal::enableReceiveMessage() const {
    std::lock_guard lock(messageLock_);
    return enableReceiveMessage_;
}
bool TLConversationInternal::enableUnreadMessagesCountEvent() const {
    std::lock_guard lock(messageLock_);
    return enableUnreadMessagesCountEvent_;
}

namespace {
// Sets the switch and, when it changed and someone is logged in, stores the conversation after
// the store work queued now (the caller waits for none). A switch set here wins over what the
// store held (`set`).
template <class Lock>
void setSwitch(Lock& lock, bool& field, bool& set, bool value,
               const std::shared_ptr<TLConversation>& conversation) {
    {
        std::lock_guard guard(lock);
        set = true;
        if (field == value) return;
        field = value;
    }
    const std::string account = TLConversationInternal::accountName();
    if (account.empty() || !conversation) return;
    auto db = store();
    db->queue().async([db, conversation, account] { db->saveConversation(conversation, account); });
}
}  // namespace

void TLConversationInternal::setIsGroup(bool v) {
    setSwitch(messageLock_, isGroup_, switchesSet_, v, conversation());
}
void TLConversationInternal::setEnableReceiveMessage(bool v) {
    setSwitch(messageLock_, enableReceiveMessage_, switchesSet_, v, conversation());
}
void TLConversationInternal::setEnableUnreadMessagesCountEvent(bool v) {
    setSwitch(messageLock_, enableUnreadMessagesCountEvent_, switchesSet_, v, conversation());
}

std::shared_ptr<TLConversation> TLConversationInternal::conversation() const {
    std::lock_guard lock(messageLock_);
    return conversation_.lock();
}

void TLConversationInternal::setConversation(const std::shared_ptr<TLConversation>& c) {
    std::lock_guard lock(messageLock_);
    conversation_ = c;
    for (const auto& m : messages_) m->setConversation(c);
}

std::shared_ptr<ConversationDelegate> TLConversationInternal::delegate() const {
    std::lock_guard lock(messageLock_);
    return delegate_.lock();
}
void TLConversationInternal::setDelegate(const std::shared_ptr<ConversationDelegate>& d) {
    std::lock_guard lock(messageLock_);
    delegate_ = d;
}

std::vector<std::shared_ptr<TLMessage>> TLConversationInternal::messages() const {
    std::lock_guard lock(messageLock_);
    return messages_;
}
void TLConversationInternal::setMessages(const std::vector<std::shared_ptr<TLMessage>>& messages) {
    std::lock_guard lock(messageLock_);
    messages_ = messages;
    rebuildHeldLocked();
}

void TLConversationInternal::rebuildHeldLocked() {
    held_.clear();
    for (const auto& m : messages_) held_.insert(m.get());
}

bool TLConversationInternal::holdLocked(const std::shared_ptr<TLMessage>& message,
                                        const std::shared_ptr<TLConversation>& owner) {
    if (!held_.insert(message.get()).second) return false;
    messages_.push_back(message);
    message->setConversation(owner);
    if (!message->isRead()) ++unreadMessageCount_;
    return true;
}

void TLConversationInternal::trimLocked() {
    if (messages_.size() <= kHeldMessagesWindow) return;
    // The oldest held messages leave memory; the store keeps them.
    const auto excess = static_cast<std::ptrdiff_t>(messages_.size() - kHeldMessagesWindow);
    for (auto it = messages_.begin(); it != messages_.begin() + excess; ++it)
        held_.erase(it->get());
    messages_.erase(messages_.begin(), messages_.begin() + excess);
}
uint64_t TLConversationInternal::unreadMessagesCount() const {
    std::lock_guard lock(messageLock_);
    return unreadMessageCount_;
}

void TLConversationInternal::notifyIfChanged(uint64_t before) {
    std::shared_ptr<ConversationDelegate> d;
    {
        std::lock_guard lock(messageLock_);
        if (unreadMessageCount_ == before || !enableUnreadMessagesCountEvent_) return;
        d = delegate_.lock();
    }
    if (d) d->didUnreadMessagesChanged();
}

void TLConversationInternal::link(const std::shared_ptr<TLMessage>& message) {
    message->setConversation(conversation());
}

bool TLConversationInternal::addMessage(const std::shared_ptr<TLMessage>& message, bool store) {
    const uint64_t before = unreadMessagesCount();
    const std::string account = accountName();
    if (account.empty() || !message) return false;
    {
        std::lock_guard lock(messageLock_);
        if (held_.count(message.get())) return false;
        if (chatter_ != message->from() && chatter_ != message->to()) return false;
    }
    if (!store) {
        // A message being sent: held at once, stored by its sender.
        std::lock_guard lock(messageLock_);
        holdLocked(message, conversation_.lock());
        trimLocked();
        return true;
    }
    bool saved = false;
    auto db = ::store();
    db->run([&] {
        saved = db->saveMessage(message, account);
        const uint64_t unread = db->unreadMessagesCountForConversation(chatter_, account);
        std::lock_guard lock(messageLock_);
        holdLocked(message, conversation_.lock());
        trimLocked();
        unreadMessageCount_ = unread;
    });
    notifyIfChanged(before);
    return saved;
}

void TLConversationInternal::appendStoredMessages(
    const std::vector<std::shared_ptr<TLMessage>>& list, std::optional<uint64_t> unread) {
    const uint64_t before = unreadMessagesCount();
    {
        std::lock_guard lock(messageLock_);
        auto owner = conversation_.lock();
        for (const auto& m : list)
            if (m) holdLocked(m, owner);
        trimLocked();
        if (unread) unreadMessageCount_ = *unread;
    }
    notifyIfChanged(before);
}

void TLConversationInternal::takeStoredState(uint64_t unread,
                                             const std::optional<TLMessageRow>& newest) {
    const uint64_t before = unreadMessagesCount();
    if (auto m = TLMessagePool::addDBObjectToPool(newest)) {
        link(m);
        bool held;
        {
            std::lock_guard lock(messageLock_);
            held = held_.count(m.get()) > 0;
        }
        if (!held) addNewMessagesToMemory({m});
    }
    {
        std::lock_guard lock(messageLock_);
        unreadMessageCount_ = unread;
    }
    notifyIfChanged(before);
}

void TLConversationInternal::takeStoredSwitches(bool enableReceiveMessage,
                                                bool enableUnreadMessagesCountEvent) {
    std::lock_guard lock(messageLock_);
    if (switchesSet_) return;
    enableReceiveMessage_ = enableReceiveMessage;
    enableUnreadMessagesCountEvent_ = enableUnreadMessagesCountEvent;
}

uint64_t TLConversationInternal::addMessages(const std::vector<std::shared_ptr<TLMessage>>& list) {
    const uint64_t before = unreadMessagesCount();
    const std::string account = accountName();
    if (account.empty()) return 0;
    std::vector<std::shared_ptr<TLMessage>> kept;
    for (const auto& m : list) {
        if (!m) continue;
        if (otherParty(*m, account) == chatter_) kept.push_back(m);
    }
    int64_t saved = 0;
    auto db = store();
    db->run([&] {
        if (!kept.empty()) saved = db->saveMessages(kept, account);
        const uint64_t unread = db->unreadMessagesCountForConversation(chatter_, account);
        std::lock_guard lock(messageLock_);
        auto owner = conversation_.lock();
        for (const auto& m : kept) holdLocked(m, owner);
        trimLocked();
        unreadMessageCount_ = unread;
    });
    notifyIfChanged(before);
    return static_cast<uint64_t>(std::max<int64_t>(saved, 0));
}

void TLConversationInternal::addNewMessagesToMemory(
    const std::vector<std::shared_ptr<TLMessage>>& list) {
    if (list.empty()) return;
    std::unordered_set<std::string> ids;
    for (const auto& m : list) ids.insert(m->messageId());
    std::lock_guard lock(messageLock_);
    std::erase_if(messages_, [&](const auto& held) { return ids.count(held->messageId()) > 0; });
    messages_.insert(messages_.end(), list.begin(), list.end());
    std::stable_sort(messages_.begin(), messages_.end(),
                     [](const auto& a, const auto& b) { return a->timestamp() < b->timestamp(); });
    rebuildHeldLocked();
}

std::vector<std::shared_ptr<TLMessage>> TLConversationInternal::pooled(
    const std::vector<TLMessageRow>& rows) {
    std::vector<std::shared_ptr<TLMessage>> result;
    result.reserve(rows.size());
    for (const auto& row : rows) {
        if (auto m = TLMessagePool::addDBObjectToPool(row)) {
            link(m);
            result.push_back(std::move(m));
        }
    }
    return result;
}

std::shared_ptr<TLMessage> TLConversationInternal::loadMessage(const std::string& messageId) {
    const std::string account = accountName();
    if (messageId.empty() || account.empty()) return nullptr;
    // Another conversation's message may carry the same id.
    auto message = TLMessagePool::messageWithMessageId(
        messageId, [&](const TLMessage& m) { return otherParty(m, account) == chatter_; });
    if (!message) {
        for (const auto& row : store()->loadMessages({messageId}, account)) {
            if (otherParty(row.from, row.to, account) != chatter_) continue;
            message = TLMessagePool::addDBObjectToPool(row);
            break;
        }
    }
    if (!message) return nullptr;
    link(message);
    addNewMessagesToMemory({message});
    return message;
}

std::optional<std::vector<std::shared_ptr<TLMessage>>> TLConversationInternal::loadMessages(
    const std::optional<std::vector<std::string>>& ids) {
    const std::string account = accountName();
    if (!ids || account.empty()) return std::nullopt;
    auto list = pooled(store()->loadMessages(*ids, account));
    addNewMessagesToMemory(list);
    return list;
}

std::optional<std::vector<std::shared_ptr<TLMessage>>> TLConversationInternal::loadAllMessages() {
    const std::string account = accountName();
    if (account.empty()) return std::nullopt;
    auto rows = store()->loadMessagesOfChatter(chatter_, account);
    auto list = rows ? pooled(*rows) : std::vector<std::shared_ptr<TLMessage>>{};
    addNewMessagesToMemory(list);
    return list;
}

std::vector<std::shared_ptr<TLMessage>> TLConversationInternal::loadNumbersOfMessages(
    uint64_t count, int64_t before) {
    auto rows = store()->loadNumbersOfMessages(count, before, chatter_, accountName());
    if (!rows) return {};
    auto list = pooled(*rows);
    addNewMessagesToMemory(list);
    return list;
}

std::shared_ptr<TLMessage> TLConversationInternal::latestMessage() const {
    std::lock_guard lock(messageLock_);
    return messages_.empty() ? nullptr : messages_.back();
}

std::shared_ptr<TLMessage> TLConversationInternal::latestMessageFromOthers() {
    auto m = TLMessagePool::addDBObjectToPool(
        store()->latestMessageForChatter(chatter_, true, accountName()));
    if (m) link(m);
    return m;
}

void TLConversationInternal::setLatestMessage(const std::shared_ptr<TLMessage>& message) {
    if (message) {
        std::lock_guard lock(messageLock_);
        if (held_.insert(message.get()).second) messages_.push_back(message);
        return;
    }
    if (!messages().empty()) return;
    const auto until = static_cast<int64_t>(tl_timeIntervalSince1970InMilliSecond() + 100.0);
    loadNumbersOfMessages(1, until);
}

uint64_t TLConversationInternal::markMessagesAsRead(bool asRead, TLErrorPtr* error) {
    const std::string account = accountName();
    if (account.empty()) {
        TLSetError(error, TLErrors::notLoggedIn());
        return 0;
    }
    return markAll(*store(), account, asRead, error);
}

void TLConversationInternal::markMessagesAsReadLater() {
    const std::string account = accountName();
    if (account.empty()) return;
    // The mark keeps the store it was asked of and the account it was asked for: after a log-off
    // meanwhile it still lands on that account's messages, and nowhere else. It takes what may
    // have been shown by now, not what the store holds when it runs.
    auto db = store();
    const int64_t upTo = db->shownUpTo(chatter_);
    db->queue().async([self = shared_from_this(), db, account, upTo] {
        self->markAll(*db, account, true, nullptr, true, upTo);
    });
}

void TLConversationInternal::markMessagesAsReadLater(const std::string& account, int64_t upTo,
                                                     std::function<void(bool changed)> then) {
    auto db = store();
    db->queue().async([self = shared_from_this(), db, account, upTo, then = std::move(then)] {
        const uint64_t before = self->unreadMessagesCount();
        self->markAll(*db, account, true, nullptr, /*announce=*/false, upTo);
        then(self->unreadMessagesCount() != before);
    });
}

uint64_t TLConversationInternal::markAll(TLDBManager& db, const std::string& account, bool asRead,
                                         TLErrorPtr* error, bool announce,
                                         std::optional<int64_t> upTo) {
    const uint64_t before = unreadMessagesCount();
    std::optional<uint64_t> changed;
    db.run([&] {
        std::vector<TLDBManager::MarkedMessage> marked;
        changed = db.markAllMessagesInConversation(chatter_, asRead, account, upTo, &marked);
        // Nothing was written: the count and the held records stay as the store has them.
        if (!changed) return;
        const uint64_t unread = db.unreadMessagesCountForConversation(chatter_, account);
        // By id, outside the lock the window's reads take: a mark may cover many thousands.
        std::unordered_multimap<std::string_view, const TLDBManager::MarkedMessage*> byId;
        byId.reserve(marked.size());
        for (const auto& k : marked) byId.emplace(k.messageId, &k);
        std::lock_guard lock(messageLock_);
        unreadMessageCount_ = unread;
        // The held records of the messages marked follow the store: a later save of one of them
        // keeps the mark, and a message the mark left stays as it is.
        for (const auto& m : messages_) {
            auto [k, end] = byId.equal_range(m->messageId());
            for (; k != end; ++k) {
                if (m->from() == k->second->from &&
                    m->groupSenderName() == k->second->groupSenderName) {
                    m->setIsRead(asRead);
                    break;
                }
            }
        }
    });
    if (!changed) {
        TLSetError(error, TLErrors::storeWriteFailed());
        return 0;
    }
    if (announce) notifyIfChanged(before);
    return *changed;
}

bool TLConversationInternal::markMessage(const std::string& messageId, bool asRead) {
    std::shared_ptr<TLMessage> held;
    {
        std::lock_guard lock(messageLock_);
        for (const auto& m : messages_)
            if (m->messageId() == messageId) {
                held = m;
                break;
            }
    }
    if (!held) return false;
    const uint64_t before = unreadMessagesCount();
    const std::string account = accountName();
    if (account.empty()) return false;
    bool ok = false;
    auto db = store();
    db->run([&] {
        ok = db->markMessageInConversation(messageId, chatter_, asRead, account);
        if (!ok) return;
        const uint64_t unread = db->unreadMessagesCountForConversation(chatter_, account);
        std::lock_guard lock(messageLock_);
        unreadMessageCount_ = unread;
        held->setIsRead(asRead);
    });
    notifyIfChanged(before);
    return ok;
}

bool TLConversationInternal::_removeMessageBodyFile(const std::shared_ptr<ITLMessageBody>& body) {
    if (!body) return false;
    std::error_code ec;
    switch (body->messageBodyType()) {
        case TLMessageBodyTypeImage: {
            auto image = std::static_pointer_cast<TLImageMessageBody>(body);
            const std::string path = image->localPath();
            if (std::filesystem::remove(path, ec), !ec) {
                const std::string thumb = image->thumbnailLocalPath();
                if (!thumb.empty()) std::filesystem::remove(thumb, ec);
            }
            return true;
        }
        case TLMessageBodyTypeVideo:
        case TLMessageBodyTypeVoice:
        case TLMessageBodyTypeFile:
            if (auto file = std::dynamic_pointer_cast<ITLFileMessageBody>(body)) {
                const std::string path = file->localPath();
                if (!path.empty()) std::filesystem::remove(path, ec);
            }
            return true;
        default:
            return true;
    }
}

bool TLConversationInternal::_removeMessageFiles(const std::shared_ptr<TLMessage>& message) {
    if (!message) return false;
    for (const auto& body : message->messageBodies()) _removeMessageBodyFile(body);
    return true;
}

bool TLConversationInternal::removeMessage(const std::string& messageId) {
    return removeMessages({messageId}) > 0;
}

uint64_t TLConversationInternal::removeMessages(const std::vector<std::string>& ids) {
    const uint64_t before = unreadMessagesCount();
    const std::string account = accountName();
    if (account.empty() || ids.empty()) return 0;
    // Found, removed from the store and dropped from memory in one step of the store's queue:
    // the held list follows the removal whatever record of a message it holds by then, and a
    // removal that failed (a full disk) leaves the rows, and so their files, the held list and
    // the count.
    std::vector<std::shared_ptr<TLMessage>> collected;
    std::vector<std::shared_ptr<TLMessage>> dropped;
    std::optional<int64_t> removed;
    auto db = store();
    db->run([&] {
        std::vector<std::string> notHeld;
        {
            std::lock_guard lock(messageLock_);
            for (const auto& id : ids) {
                auto it = std::find_if(messages_.begin(), messages_.end(),
                                       [&](const auto& m) { return m->messageId() == id; });
                if (it == messages_.end()) {
                    notHeld.push_back(id);
                } else if (std::find(collected.begin(), collected.end(), *it) ==
                           collected.end()) {
                    collected.push_back(*it);
                }
            }
        }
        // Older than the held window: found in the store, among this conversation's messages.
        if (!notHeld.empty()) {
            for (const auto& row : db->loadMessages(notHeld, account)) {
                if (otherParty(row.from, row.to, account) != chatter_) continue;
                auto m = TLMessagePool::addDBObjectToPool(row);
                if (m && std::find(collected.begin(), collected.end(), m) == collected.end())
                    collected.push_back(m);
            }
        }
        if (collected.empty()) return;
        removed = db->removeMessages(collected, account);
        if (!removed) return;
        const uint64_t unread = db->unreadMessagesCountForConversation(chatter_, account);
        // Every held record of a removed message, as the store knows it (id, sender, receiver,
        // sender within a group).
        const auto sameMessage = [](const TLMessage& a, const TLMessage& b) {
            return a.messageId() == b.messageId() && a.from() == b.from() && a.to() == b.to() &&
                   a.groupSenderName() == b.groupSenderName();
        };
        std::lock_guard lock(messageLock_);
        std::erase_if(messages_, [&](const auto& m) {
            for (const auto& c : collected) {
                if (!sameMessage(*m, *c)) continue;
                if (m != c) dropped.push_back(m);
                return true;
            }
            return false;
        });
        rebuildHeldLocked();
        unreadMessageCount_ = unread;
    });
    if (!removed) return 0;
    for (const auto& m : collected) _removeMessageFiles(m);
    dropped.insert(dropped.end(), collected.begin(), collected.end());
    for (const auto& m : dropped) {
        m->setConversation(nullptr);
        TLMessagePool::removeMessage(m);
    }
    notifyIfChanged(before);
    return static_cast<uint64_t>(std::max<int64_t>(*removed, 0));
}

void TLConversationInternal::followStore(TLDBManager& db, const std::string& account,
                                         bool announce) {
    const uint64_t before = unreadMessagesCount();
    const uint64_t left = db.unreadMessagesCountForConversation(chatter_, account);
    auto kept = db.loadNumbersOfMessages(kHeldMessagesWindow, std::numeric_limits<int64_t>::max(),
                                         chatter_, account);
    {
        std::lock_guard lock(messageLock_);
        for (const auto& m : messages_) m->setConversation(nullptr);
        messages_.clear();
        held_.clear();
        unreadMessageCount_ = left;
    }
    if (kept && !kept->empty()) addNewMessagesToMemory(pooled(*kept));
    if (announce) notifyIfChanged(before);
}

uint64_t TLConversationInternal::removeAllMessages(TLErrorPtr* error,
                                                   const std::function<void()>& hidden,
                                                   std::optional<int64_t> upTo, bool announce) {
    const auto removed = removeAll(error, hidden, upTo, announce, nullptr);
    return removed ? static_cast<uint64_t>(std::max<int64_t>(removed->count, 0)) : 0;
}

std::optional<TLRemovedMessages> TLConversationInternal::removeAllMessagesAndRow(
    const TLRowRemoval& row) {
    return removeAll(nullptr, {}, std::nullopt, false, &row);
}

std::optional<TLRemovedMessages> TLConversationInternal::removeAll(
    TLErrorPtr* error, const std::function<void()>& hidden, std::optional<int64_t> upTo,
    bool announce, const TLRowRemoval* row) {
    const uint64_t before = unreadMessagesCount();
    const std::string account = accountName();
    if (account.empty()) {
        TLSetError(error, TLErrors::notLoggedIn());
        return std::nullopt;
    }
    // The newest of a group's messages, whose copies the room may send again at a join (it is
    // asked from a little before the clear, as it dates in whole seconds).
    std::set<std::pair<std::string, std::string>> newest;
    if (isGroup()) {
        auto rows = store()->loadNumbersOfMessages(
            kClearedMessagesKept, std::numeric_limits<int64_t>::max(), chatter_, account);
        for (const auto& row : rows.value_or(std::vector<TLMessageRow>{})) {
            newest.emplace(row.groupSenderName, row.messageId);
        }
    }
    // A group's room is asked only for what comes after this, so what was cleared stays so: a
    // clear whose time cannot be kept would come back after a restart, and does not begin (kept
    // with nothing cleared, the time only spares the room's copies of messages still stored).
    std::optional<int64_t> serverNow;
    if (auto d = isGroup() ? delegate() : nullptr) serverNow = d->serverNowMilliseconds();
    if (isGroup() &&
        !store()->setGroupClearedTime(chatter_, account, platform::dispatch::wallNowMilliseconds(),
                                      newest, serverNow)) {
        TLSetError(error, TLErrors::storeWriteFailed());
        return std::nullopt;
    }
    // Memory follows the store in the step that hides the messages; the store removes them and
    // their files meanwhile.
    auto db = store();
    const auto hiding = [&] {
        TLMessagePool::sharedInstance().removeIf(
            [&](const TLMessage& m) { return otherParty(m, account) == chatter_; });
        // Messages stored since the removal began (received meanwhile), or not shown when it was
        // asked, stay: counted, and held (the newest of them) as they were shown.
        followStore(*db, account, false);
        if (announce) notifyIfChanged(before);
        std::shared_ptr<ConversationDelegate> d;
        {
            std::lock_guard lock(messageLock_);
            d = delegate_.lock();
        }
        if (d) d->didHideMessagesOf(*this);
    };
    const auto removed =
        db->removeAllMessagesOfChatter(chatter_, account, hidden, upTo, hiding, row);
    if (!removed) TLSetError(error, TLErrors::storeWriteFailed());
    return removed;
}
