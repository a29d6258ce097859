// Chat stanzas, receipts, the outbox of chats that could not go out, and the sorting of every
// message stanza that arrives.
#include <algorithm>
#include <set>

#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoomDelegate.h"
#include "im/store/TLDBManager.h"
#include "im/store/TLMessageId.h"
#include "platform/foundation/Log.h"
#include "platform/xmpp/Stanza.h"

using platform::xmpp::Element;
using platform::xmpp::ElementPtr;
namespace xmpp = platform::xmpp;
namespace stanza = platform::xmpp::stanza;
namespace P = XMPPMessagePredicates;

namespace {

constexpr std::size_t kSentPeersKept = 2000;
constexpr std::size_t kPassedOnKept = 2000;

std::string bareOf(const std::optional<xmpp::Jid>& j) {
    return j ? j->bare() : std::string();
}

// A receipt or an answer: never answered itself, or two clients would answer each other's
// answers without end.
bool carriesReceipt(const Element& m) {
    return XMPPReceiptReq::isXMPPReceiptReq(m) || XMPPReceiptResp::isXMPPReceiptHasReadResp(m) ||
           XMPPReceiptResp::isXMPPReceiptHasDeliveredResp(m);
}

}  // namespace

XMPPManager::SendResult XMPPManager::submitMessage(const std::shared_ptr<XMPPChatdata>& chat) {
    if (!chat || chat->rawMessage().empty()) return SendResult::Refused;
    std::lock_guard l(pendingChatsLock_);
    std::string account = ownAccount();
    if (account.empty()) return SendResult::Refused;
    if (pendingAccount_ != account) {
        pendingChats_.clear();
        passedOnByRooms_.clear();
        pendingAccount_ = account;
    }
    if (auto room = chat->isGroup() ? xmpp::Jid::parse(chat->toJid()) : std::nullopt) {
        // Handed over again after its room passed it on (a resend of a post that got there).
        const std::pair<std::string, std::string> key{room->bare(), chat->chatId()};
        if (std::find(passedOnByRooms_.begin(), passedOnByRooms_.end(), key) !=
            passedOnByRooms_.end()) {
            return SendResult::Delivered;
        }
    }
    // A chat goes out now only behind every earlier one, so that order holds across a drop;
    // a group chat waiting for its room holds back only the chats of that room.
    bool earlierWaiting = waitsForRoom(*chat);
    for (const auto& o : pendingChats_) {
        // Handed over again (a resend after a restart): it goes out once, with the first.
        if (o.chat->chatId() == chat->chatId()) {
            return o.connection == connection_ ? SendResult::Sent : SendResult::Queued;
        }
        if (o.connection != connection_ && !waitsForRoom(*o.chat)) earlierWaiting = true;
    }
    Outgoing entry{chat, 0, false};
    if (!earlierWaiting && isConnected() &&
        _sendRawMessage(chat->rawMessage(), chat->toJid(), chat->isGroup(), chat->chatId(),
                        chat->isEncrypted(), chat->isAnonymous())) {
        entry.connection = connection_;
        pendingChats_.push_back(std::move(entry));
        return SendResult::Sent;
    }
    changeOutboxLater([chat, account](TLDBManager& store) { store.saveXMPPChatdata(chat, account); });
    entry.stored = true;
    pendingChats_.push_back(std::move(entry));
    return SendResult::Queued;
}

void XMPPManager::noteLeftOutbox(const std::string& chatId) {
    if (outboxReads_ > 0) leftDuringRead_.insert(chatId);
}

void XMPPManager::changeOutboxLater(std::function<void(TLDBManager&)> change) const {
    auto store = db();
    if (!store) return;
    store->whenOpen([store, change = std::move(change)] { change(*store); });
}

bool XMPPManager::sendMessage(const std::shared_ptr<XMPPChatdata>& chat) {
    return submitMessage(chat) == SendResult::Sent;
}

void XMPPManager::cancelMessages(const std::vector<std::string>& chatIds) {
    if (chatIds.empty()) return;
    std::set<std::string> ids(chatIds.begin(), chatIds.end());
    std::lock_guard l(pendingChatsLock_);
    std::erase_if(pendingChats_, [&](const Outgoing& o) { return ids.count(o.chat->chatId()); });
    for (const auto& id : ids) noteLeftOutbox(id);
    std::string account = pendingAccount_.empty() ? ownAccount() : pendingAccount_;
    if (account.empty()) {
        // No account names their rows yet (logged off, a log-in setting up its stream): the next
        // reload leaves them out and removes their rows.
        givenUpWithoutAccount_.insert(ids.begin(), ids.end());
        return;
    }
    changeOutboxLater(
        [chatIds, account](TLDBManager& store) { store.removeXMPPChatdatas(chatIds, account); });
}

void XMPPManager::chatAcknowledged(const std::string& chatId) {
    std::lock_guard l(pendingChatsLock_);
    for (auto it = pendingChats_.begin(); it != pendingChats_.end(); ++it) {
        if (it->chat->chatId() != chatId) continue;
        bool stored = it->stored;
        pendingChats_.erase(it);
        noteLeftOutbox(chatId);
        if (stored && !pendingAccount_.empty()) {
            changeOutboxLater([chatId, account = pendingAccount_](TLDBManager& store) {
                store.removeXMPPChatdata(chatId, account);
            });
        }
        return;
    }
}

bool XMPPManager::waitsForRoom(const XMPPChatdata& chat) const {
    if (!chat.isGroup()) return false;
    auto room = xmpp::Jid::parse(chat.toJid());
    if (room && roomsTakingHistory_.count(room->bare())) return true;
    return awaitingRejoin_ && (!room || !rejoinedRooms_.count(room->bare()));
}

void XMPPManager::beginRoomRejoin(uint64_t ticket) {
    std::lock_guard l(pendingChatsLock_);
    awaitingRejoin_ = true;
    rejoinsRooms_ = true;
    rejoinTicket_ = ticket;
    rejoinConnection_ = 0;
    rejoinedRooms_.clear();
    roomsTakingHistory_.clear();
}

void XMPPManager::holdRoomsForConnection(uint64_t ticket, uint64_t connection, bool cameBack) {
    std::lock_guard l(pendingChatsLock_);
    // Only the session the latest log-in held for: a late connection of an earlier one moves
    // nothing of the next's.
    if (!rejoinsRooms_ || ticket != rejoinTicket_) return;
    if (cameBack) {
        awaitingRejoin_ = true;
        rejoinedRooms_.clear();
        roomsTakingHistory_.clear();
    } else if (rejoinConnection_ != 0) {
        return;
    }
    rejoinConnection_ = connection;
}

void XMPPManager::roomRejoined(const XMPPSessionScope& work, const std::string& room) {
    auto jid = xmpp::Jid::parse(room);
    if (!jid) return;
    // On the session's queue, behind the join's presence noted there: whether the history the
    // join brings has ended (the room's subject came) is known then, and the room's chats wait
    // for that end when it has not.
    xmppQueue_.async([this, work, bare = jid->bare()] {
        {
            std::lock_guard l(pendingChatsLock_);
            if (!holdsFor(work)) return;
            rejoinedRooms_.insert(bare);
            if (isTakingRoomHistory(bare)) roomsTakingHistory_.insert(bare);
        }
        _handleBufferedChats();
    });
}

void XMPPManager::endRoomRejoin(const XMPPSessionScope& work) {
    // Behind the rooms marked entered (roomRejoined), whose chats may wait for their history.
    xmppQueue_.async([this, work] {
        {
            std::lock_guard l(pendingChatsLock_);
            if (!holdsFor(work)) return;
            awaitingRejoin_ = false;
            rejoinedRooms_.clear();
        }
        // What still waited goes out: a room that does not take one answers with an error for it.
        _handleBufferedChats();
    });
}

void XMPPManager::connectionLost() {
    // What was written on the lost connection may never have reached the server.
    std::lock_guard l(pendingChatsLock_);
    ++connection_;
    roomsTakingHistory_.clear();
}

bool XMPPManager::_sendRawMessage(const std::string& body, const std::string& to, bool isGroupChat,
                                  const std::string& messageId, bool needEncrypt,
                                  bool isAnonymousChat) {
    auto s = xmppStream();
    if (body.empty() || !s || !isConnected()) return false;
    auto m = stanza::makeMessage(isGroupChat ? "groupchat" : "chat", to, messageId);
    m->addChild("body", {}, body);
    if (needEncrypt) m->addChild("encrypt");
    if (isAnonymousChat) m->setAttribute("isAnonymous", "true");
    if (!isGroupChat) {
        if (auto peer = xmpp::Jid::parse(to)) rememberSentPeer(messageId, peer->bare());
    }
    s->send(m);
    return true;
}

void XMPPManager::rememberSentPeer(const std::string& messageId, const std::string& peer) {
    if (messageId.empty()) return;
    std::lock_guard l(sentPeersLock_);
    if (sentPeers_.emplace(messageId, peer).second) {
        sentPeersOrder_.push_back(messageId);
        if (sentPeersOrder_.size() > kSentPeersKept) {
            sentPeers_.erase(sentPeersOrder_.front());
            sentPeersOrder_.pop_front();
        }
    }
}

void XMPPManager::sendReceipt(const XMPPReceiptResp& r, const char* childName) {
    auto s = xmppStream();
    if (!s || !isConnected()) return;
    auto m = Element::make("message");
    if (!r.toJid().empty()) m->setAttribute("to", r.toJid());
    if (!r.chatId().empty()) {
        m->setAttribute("id", r.chatId());
        m->addChild("body", {}, r.chatId());
        if (r.isAnonymous()) m->setAttribute("isAnonymous", "true");
    }
    auto child = m->addChild(childName, kXMPPReceiptsNamespace);
    if (!r.chatId().empty()) child->setAttribute("id", r.chatId());
    s->send(m);
}

void XMPPManager::sendAck(const XMPPReceiptResp& receipt) {
    sendReceipt(receipt, "acked");
}

void XMPPManager::sendDelivered(const XMPPReceiptResp& receipt) {
    sendReceipt(receipt, "delivery");
}

std::vector<std::shared_ptr<XMPPChatdata>> XMPPManager::pendingChats() const {
    std::lock_guard l(pendingChatsLock_);
    std::vector<std::shared_ptr<XMPPChatdata>> out;
    for (const auto& o : pendingChats_) out.push_back(o.chat);
    return out;
}

void XMPPManager::reloadPendingChats(const std::string& account) {
    // Read before the lock is taken: the outbox's changes asked so far are in the store by then
    // (they go before this read on the store's queue), and a chat handed over meanwhile is held
    // once.
    {
        std::lock_guard l(pendingChatsLock_);
        ++outboxReads_;
    }
    std::optional<std::vector<std::shared_ptr<XMPPChatdata>>> stored;
    if (!account.empty()) stored = db()->loadXMPPChatdatasForAccount(account);
    std::lock_guard l(pendingChatsLock_);
    // What left the outbox during the read: its row may be among those read.
    const auto left =
        --outboxReads_ > 0 ? leftDuringRead_ : std::exchange(leftDuringRead_, {});
    const auto givenUp = std::exchange(givenUpWithoutAccount_, {});
    // Chats of the same account not yet acknowledged stay, those written on a connection too:
    // the server may never have had them.
    if (pendingAccount_ != account) {
        pendingChats_.clear();
        passedOnByRooms_.clear();
    }
    pendingAccount_ = account;
    ++connection_;
    roomsTakingHistory_.clear();
    if (stored) {
        std::vector<std::string> stale;
        for (const auto& chat : *stored) {
            if (givenUp.count(chat->chatId())) {
                stale.push_back(chat->chatId());
                continue;
            }
            bool held = std::any_of(pendingChats_.begin(), pendingChats_.end(), [&](const auto& o) {
                return o.chat->chatId() == chat->chatId();
            });
            if (!held && !left.count(chat->chatId())) pendingChats_.push_back({chat, 0, true});
        }
        if (!stale.empty()) {
            changeOutboxLater([stale, account](TLDBManager& store) {
                store.removeXMPPChatdatas(stale, account);
            });
        }
    }
}

void XMPPManager::_handleReconnect() {
    _handleBufferedChats();
}

void XMPPManager::_handleBufferedChats() {
    if (!isConnected()) return;
    std::lock_guard l(pendingChatsLock_);
    std::string account = ownAccount();
    if (account != pendingAccount_) return;
    // Each chat not yet written on this connection goes out once, in the order handed over; the
    // outbox row stays until the server acknowledges it.
    for (auto& o : pendingChats_) {
        if (o.connection == connection_ || waitsForRoom(*o.chat)) continue;
        const auto& chat = o.chat;
        if (!_sendRawMessage(chat->rawMessage(), chat->toJid(), chat->isGroup(), chat->chatId(),
                             chat->isEncrypted(), chat->isAnonymous())) {
            break;
        }
        o.connection = connection_;
    }
}

int XMPPManager::remoteChatStateFromMessage(const Element& message) {
    if (message.hasChild("composing", xmpp::ns::kChatStates)) return 1;
    if (message.hasChild("paused", xmpp::ns::kChatStates)) return 2;
    return 0;
}

std::optional<int64_t> XMPPManager::_serverStampOf(const Element& message,
                                                   const std::optional<xmpp::Jid>& own,
                                                   bool caughtUp) {
    // Only the room (its history) or the account's server (a stored chat) dates a message. A
    // live message carries no delay of theirs: one naming them was written by the sender (a room
    // may relay a member's own).
    if (!caughtUp) return std::nullopt;
    // The earliest: the room and the server add theirs to whatever the sender wrote, and a
    // sender's stamp naming them must not make the room's history look newer than it is.
    std::optional<int64_t> earliest;
    auto take = [&](const xmpp::Jid& by) {
        auto read = stanza::delayStampBy(message, by);
        if (!read) return;
        const int64_t ms =
            std::chrono::floor<std::chrono::milliseconds>(read->time_since_epoch()).count();
        earliest = std::min(earliest.value_or(ms), ms);
    };
    if (P::isGroupchatMessage(message)) {
        if (auto from = stanza::from(message)) take(from->bareJid());
    } else if (own) {
        if (auto server = xmpp::Jid::parse(own->domain())) take(*server);
        take(own->bareJid());
    }
    return earliest;
}

bool XMPPManager::isCaughtUp(const Element& message) const {
    std::lock_guard l(caughtUpLock_);
    if (P::isGroupchatMessage(message)) {
        auto from = stanza::from(message);
        return from && roomsInHistory_.contains(from->bare());
    }
    return !offlineDeliveryEnd_.empty();
}

void XMPPManager::noteSentPresence(const Element& presence) {
    auto to = stanza::to(presence);
    if (!to || !isFromGroupService(to)) return;
    std::lock_guard l(caughtUpLock_);
    if (stanza::type(presence) == "unavailable") {
        roomsInHistory_.erase(to->bare());
        ownNicks_.erase(to->bare());
        return;
    }
    // A join or a change of nickname: the occupant this session speaks as.
    if (!to->resource().empty()) ownNicks_[to->bare()] = to->resource();
    if (presence.hasChild("x", mucns::kMuc)) {
        // A join: the room's history comes first, then its subject.
        roomsInHistory_.insert(to->bare());
    }
}

bool XMPPManager::isOwnOccupant(const xmpp::Jid& occupant) const {
    std::lock_guard l(caughtUpLock_);
    auto it = ownNicks_.find(occupant.bare());
    return it != ownNicks_.end() && it->second == occupant.resource();
}

bool XMPPManager::isTakingRoomHistory(const std::string& room) const {
    std::lock_guard l(caughtUpLock_);
    return roomsInHistory_.contains(room);
}

void XMPPManager::noteRoomSubject(const Element& message) {
    // The subject ends a join's history, empty or not.
    if (!P::isGroupchatMessage(message) || !message.hasChild("subject") || stanza::hasBody(message)) {
        return;
    }
    auto from = stanza::from(message);
    if (!from) return;
    {
        std::lock_guard l(caughtUpLock_);
        roomsInHistory_.erase(from->bare());
    }
    bool held = false;
    {
        std::lock_guard l(pendingChatsLock_);
        held = roomsTakingHistory_.erase(from->bare()) > 0;
    }
    // What the history did not show the room has goes out now.
    if (held) _handleBufferedChats();
}

void XMPPManager::noteOwnRoomMessage(const Element& message, const xmpp::Jid& from) {
    const std::string id = message.attributeOr("id");
    // Only the writer knows a new id's random part before its room has it.
    if (!TLIsUnguessableMessageId(id) || !isOwnOccupant(from)) return;
    const std::string room = from.bare();
    {
        std::lock_guard l(pendingChatsLock_);
        const std::pair<std::string, std::string> key{room, id};
        if (std::find(passedOnByRooms_.begin(), passedOnByRooms_.end(), key) ==
            passedOnByRooms_.end()) {
            passedOnByRooms_.push_back(key);
            if (passedOnByRooms_.size() > kPassedOnKept) passedOnByRooms_.pop_front();
        }
        for (auto it = pendingChats_.begin(); it != pendingChats_.end(); ++it) {
            auto to = xmpp::Jid::parse(it->chat->toJid());
            if (it->chat->chatId() != id || !it->chat->isGroup() || !to || to->bare() != room)
                continue;
            if (it->stored && !pendingAccount_.empty()) {
                changeOutboxLater([id, account = pendingAccount_](TLDBManager& store) {
                    store.removeXMPPChatdata(id, account);
                });
            }
            pendingChats_.erase(it);
            noteLeftOutbox(id);
            break;
        }
    }
    notify([this, room, id](XMPPDelegate& d) { d.xmppRoomDidPassOnOwnMessage(*this, room, id); });
}

XMPPManager::Seen XMPPManager::_seenMessage(const Element& message) {
    auto id = message.attribute("id");
    if (!id || id->empty()) return Seen::New;
    // Ids are chosen by senders, so one sender cannot hide another's message by reusing its id.
    // A room occupant is the room with its nick; any other sender is its bare address.
    std::string sender = message.attributeOr("from");
    if (!P::isGroupchatMessage(message)) {
        if (auto from = stanza::from(message)) sender = from->bare();
    }
    std::lock_guard l(lastMessagesLock_);
    for (const auto& k : lastMessages_) {
        if (k.sender == sender && k.id == *id) return k.answered ? Seen::Answered : Seen::Pending;
    }
    if (lastMessages_.size() >= kDuplicateWindow) lastMessages_.pop_front();
    lastMessages_.push_back({std::move(sender), *id, false});
    return Seen::New;
}

void XMPPManager::answerReceived(const std::string& to, const std::string& chatId) {
    auto jid = xmpp::Jid::parse(to);
    if (!jid) return;
    {
        std::lock_guard l(lastMessagesLock_);
        for (auto& k : lastMessages_) {
            if (k.sender == jid->bare() && k.id == chatId) k.answered = true;
        }
    }
    sendReceivedAnswer(to, chatId);
}

void XMPPManager::forgetReceived(const std::string& to, const std::string& chatId) {
    auto jid = xmpp::Jid::parse(to);
    if (!jid) return;
    std::lock_guard l(lastMessagesLock_);
    std::erase_if(lastMessages_, [&](const SeenMessage& k) {
        if (k.id != chatId) return false;
        // A chat's sender is kept bare, a room's occupant in full.
        auto sender = xmpp::Jid::parse(k.sender);
        return sender &&
               (sender->isBare() ? sender->bare() == jid->bare() : sender->full() == jid->full());
    });
}

void XMPPManager::sendReceiptRequestAnswer(const Element& message) {
    sendReceivedAnswer(message.attributeOr("from"), message.attributeOr("id"));
}

void XMPPManager::sendReceivedAnswer(const std::string& to, const std::string& id) {
    auto s = xmppStream();
    if (!s) return;
    auto answer = Element::make("message");
    if (!to.empty()) answer->setAttribute("to", to);
    auto received = answer->addChild("received", kXMPPReceiptsNamespace);
    if (!id.empty()) received->setAttribute("id", id);
    s->send(answer);
}

bool XMPPManager::isFromServer(const Element& message) const {
    auto from = message.attribute("from");
    if (!from || from->empty()) return true;
    auto s = xmppStream();
    if (!s) return false;
    auto jid = xmpp::Jid::parse(*from);
    if (!jid) return false;
    auto own = s->myJid();
    // The server speaks as its domain, or for the account as its bare address.
    return jid->isServer() ? jid->domain() == own.domain() : jid->bare() == own.bare();
}

bool XMPPManager::isFromGroupService(const std::optional<xmpp::Jid>& from) const {
    auto cfg = config();
    auto groupDomain = cfg ? cfg->groupDomain().value_or("") : std::string();
    return from && !groupDomain.empty() && from->domain() == groupDomain;
}

bool XMPPManager::isPersonalMessageWithBody(const Element& m) const {
    if (stanza::isChatMessageWithBody(m)) return true;
    // A normal message (its type given or left out) is a chat when a person sent it: not the
    // server, not a room, and no group notice (those are read as such, never as chats).
    if (!P::isNormalStateMessage(m) || !stanza::hasBody(m)) return false;
    if (m.hasChild("x", mucns::kUser) || m.hasChild("x", mucns::kConference)) return false;
    return !isFromServer(m) && !isFromGroupService(stanza::from(m));
}

bool XMPPManager::isFromMessagePeer(const XMPPReceiptResp& receipt) const {
    std::lock_guard l(sentPeersLock_);
    auto it = sentPeers_.find(receipt.chatId());
    // A message sent before this process started is checked by the chat manager against its
    // conversation; fromJid carries the real sender.
    return it == sentPeers_.end() || it->second == receipt.fromJid();
}

std::shared_ptr<XMPPChatdata> XMPPManager::chatdataFrom(const Element& message) const {
    auto chat = std::make_shared<XMPPChatdata>();
    chat->setFromJid(bareOf(stanza::from(message)));
    chat->setToJid(bareOf(stanza::to(message)));
    chat->setChatId(message.attributeOr("id"));
    chat->setRawMessage(stanza::body(message));
    chat->setIsEncrypted(P::isEncryptMessage(message));
    std::optional<xmpp::Jid> own;
    if (auto s = xmppStream()) own = s->myJid();
    const bool caughtUp = isCaughtUp(message);
    const auto stamp = _serverStampOf(message, own, caughtUp);
    chat->setCaughtUp(caughtUp);
    chat->setServerStamp(stamp);
    // Dated at arrival, or by the stamp moved onto this computer's clock (taken as it is when the
    // server never told its time), never later than the arrival: a clock ahead of the server's
    // would otherwise put what came while the account was away before what came live before it,
    // and a stamp later than the arrival where later catching up starts. The chat manager dates
    // it after what it followed.
    const int64_t arrival = platform::dispatch::wallNowMilliseconds();
    chat->setTimestamp(stamp ? std::min(*stamp + serverClockBehind().value_or(0), arrival)
                             : arrival);
    chat->setOfflineMessage(P::isOfflineMessage(message));
    return chat;
}

void XMPPManager::xmppStreamDidReceiveMessage(const ElementPtr& msg) {
    if (!msg) return;
    // A log-off in progress takes this lock to stop the hand-over: every stanza answered here
    // reaches the listeners before they hear of the log-off, and none after.
    std::lock_guard receiving(receiveLock_);
    if (!receiving_) return;
    const Element& m = *msg;
    // A chat to be stored is answered once it is (answerReceived); any other chat or normal
    // message now, unless it is a receipt. A room message is not answered: the answer would go
    // to the sending occupant through the room from every member that receives it.
    const bool toStore =
        isPersonalMessageWithBody(m) && !XMPPReceiptResp::isXMPPReceiptHasReadResp(m) &&
        !XMPPReceiptResp::isXMPPMessageSendSuccessResp(m) &&
        !XMPPReceiptResp::isXMPPReceiptHasDeliveredResp(m) && !stanza::isErrorMessage(m);
    if (!toStore &&
        (stanza::isChatMessageWithBody(m) || (P::isNormalStateMessage(m) && !carriesReceipt(m)))) {
        sendReceiptRequestAnswer(m);
    }
    auto log = platform::foundation::logger("xmpp");
    if (XMPPReceiptResp::isXMPPReceiptHasReadResp(m)) {
        auto r = XMPPReceiptResp::createFromXMPPMessage(m);
        if (!isFromMessagePeer(*r)) {
            log->warn("read receipt for {} from a party that is not its peer dropped", r->chatId());
            return;
        }
        notify([this, r](XMPPDelegate& d) { d.xmppDidReceiveHasReadResponse(*this, r); });
        return;
    }
    if (XMPPReceiptResp::isXMPPMessageSendSuccessResp(m)) {
        if (!isFromServer(m)) {
            log->warn("acknowledgement not from the server dropped");
            return;
        }
        auto r = XMPPReceiptResp::createFromXMPPMessage(m);
        chatAcknowledged(r->chatId());
        notify([this, r](XMPPDelegate& d) { d.xmppDidMessageSendSuccess(*this, r); });
        return;
    }
    if (XMPPReceiptResp::isXMPPReceiptHasDeliveredResp(m)) {
        auto r = XMPPReceiptResp::createFromXMPPMessage(m);
        if (!isFromMessagePeer(*r)) {
            log->warn("delivery receipt for {} from a party that is not its peer dropped",
                      r->chatId());
            return;
        }
        notify([this, r](XMPPDelegate& d) { d.xmppDidReceiveHasDeliveredResponse(*this, r); });
        return;
    }
    if (stanza::isErrorMessage(m)) {
        // The peer's side refused one of our chats: it is not sent again.
        auto id = m.attributeOr("id");
        auto from = stanza::from(m);
        bool ours = false;
        {
            std::lock_guard l(sentPeersLock_);
            auto it = sentPeers_.find(id);
            ours = it != sentPeers_.end() && from && it->second == from->bare();
        }
        if (ours) cancelMessages({id});
        notify([this, msg](XMPPDelegate& d) { d.xmppDidMessageSendFailure(*this, msg); });
        return;
    }
    if (toStore) {
        // A private chat in a group comes from the room's occupant, on the group service's
        // domain; from anyone else it would make up a group conversation.
        if (P::isAnonymousChat(m) && !isFromGroupService(stanza::from(m))) {
            log->warn("private group chat from {} outside the group service dropped",
                      bareOf(stanza::from(m)));
            sendReceiptRequestAnswer(m);  // the server would otherwise hand it over again
            return;
        }
        switch (_seenMessage(m)) {
            case Seen::Answered:
                sendReceiptRequestAnswer(m);
                return;
            case Seen::Pending:  // its first copy is answered when stored
                return;
            case Seen::New:
                break;
        }
        auto chat = chatdataFrom(m);
        chat->setAnswerTo(m.attributeOr("from"));
        chat->setReceiveHold(msg);
        chat->setIsGroup(false);
        chat->setGroupSenderJid("");
        if (P::isAnonymousChat(m)) {
            chat->setIsAnonymous(true);
            auto from = stanza::from(m);
            chat->setAnonymousNick(from ? from->resource() : std::string());
        }
        notify([this, chat](XMPPDelegate& d) { d.xmppDidReceiveMessage(*this, chat); });
    } else if (stanza::isChatMessage(m) && P::isChatStateMessage(m)) {
        std::string chatter = bareOf(stanza::from(m));
        int state = remoteChatStateFromMessage(m);
        notify([this, chatter, state](XMPPDelegate& d) {
            d.xmppChatStateDidChanged(*this, chatter, state);
        });
    }
    xmppStreamIsReceiveGroupMessage(msg);
}

void XMPPManager::xmppStreamIsReceiveGroupMessage(const ElementPtr& msg) {
    const Element& m = *msg;
    auto from = stanza::from(m);
    if (!from) return;
    if (isFromGroupService(from)) noteRoomSubject(m);
    if (!isFromGroupService(from)) {
        if (P::isGroupchatMessage(m)) {
            platform::foundation::logger("xmpp")->warn("group message from {} outside the group "
                                                       "service dropped", from->bare());
        }
        return;
    }
    bool a = (from->isFull() && P::isGroupChatMessageWithBody(m)) ||
             (from->isBare() && stanza::hasBody(m));
    if (!a || P::isGroupChatMessageWithSubject(m) ||
        P::isGroupChatChangeRoomSubjectErrorMessage(m)) {
        return;
    }
    xmppStreamDidReceiveGroupMessage(msg, from->full());
}

void XMPPManager::xmppStreamDidReceiveGroupMessage(const ElementPtr& msg,
                                                   const std::string& /*occupant*/) {
    const Element& m = *msg;
    auto from = stanza::from(m);
    if (P::isGroupChatMessageWithBody(m)) {
        if (from) noteOwnRoomMessage(m, *from);
        if (_isDuplicatedMessage(m)) return;
        auto chat = chatdataFrom(m);
        chat->setReceiveHold(msg);
        chat->setIsGroup(true);
        chat->setAnonymousNick(from ? from->resource() : std::string());
        notify([this, chat](XMPPDelegate& d) { d.xmppDidReceiveMessage(*this, chat); });
    } else if (P::isGroupchatMessage(m) && P::isChatStateMessage(m)) {
        auto s = xmppStream();
        std::string chatter = (from ? from->resource() : std::string()) + "@" +
                              (s ? s->myJid().domain() : std::string());
        int state = remoteChatStateFromMessage(m);
        notify([this, chatter, state](XMPPDelegate& d) {
            d.xmppChatStateDidChanged(*this, chatter, state);
        });
    }
}
