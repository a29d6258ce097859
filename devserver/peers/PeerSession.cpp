/*
 * Runs one chat account against an XMPP server. The constructor wires configuration, serializer,
 * listener and manager together; login then blocks for the server's answer, and each send returns
 * an id whose acknowledgement can be awaited. Manager events arrive on the serial queue events_,
 * and the listener passes their results to waiting threads through a mutex and a condition
 * variable. Login has to come before sending, as it sets the user name that outgoing messages
 * carry.
 */
#include "devserver/peers/PeerSession.h"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/chat/TLChatSerializer.h"
#include "im/store/TLChatImage.h"
#include "im/store/TLChatText.h"
#include "im/store/TLDBManager.h"
#include "im/store/TLImageMessageBody.h"
#include "im/store/TLLocationMessageBody.h"
#include "im/store/TLVoiceMessageBody.h"
#include "im/store/TLMessage.h"
#include "im/store/TLTextMessageBody.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"

namespace devserver::peers {

namespace {

constexpr const char* kDomainSetting = "TALVANE_CHAT_DOMAIN";
constexpr const char* kCaFileSetting = "TALVANE_CHAT_CA_FILE";
constexpr const char* kAppkeySetting = "TALVANE_APPKEY";
constexpr const char* kResourceSetting = "TALVANE_LOGIN_RESOURCE";
constexpr const char* kPeerResource = "devpeer";
constexpr const char* kDefaultDomain = "localhost";

// The fallback covers settings that are no object, an absent key and a value that is no string. An
// empty string is a value and is returned as it is.
std::string stringSetting(const Json& settings, const char* key, const std::string& fallback) {
    auto it = settings.is_object() ? settings.find(key) : settings.end();
    return it != settings.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::string localPart(const std::string& jid) {
    // "anna@localhost/devpeer" gives "anna". Without a separator find_first_of returns npos, and
    // substr then keeps the whole text.
    return jid.substr(0, jid.find_first_of("@/"));
}

}  // namespace

// The devstack's accounts are plain user names on the chat domain, and the same names behind
// "<appkey>_" as the messaging client addresses them when an app key is configured.
class PeerSession::Addresses : public IUsernameConverter {
  public:
    Addresses(std::string domain, std::string prefix)
        : domain_(std::move(domain)), prefix_(std::move(prefix)) {}
    std::string username2Key(const std::string& username, const Json&) override {
        // With the prefix "key_" and the domain "localhost", "anna" becomes "key_anna@localhost".
        // An empty name stays empty instead of turning into an address without a user.
        return username.empty() ? std::string() : prefix_ + username + "@" + domain_;
    }
    std::string key2Username(const std::string& key, const Json&) override {
        std::string user = localPart(key);
        // "key_anna" and "anna" both come out as "anna". The size must exceed the prefix, so a
        // name equal to the prefix is kept rather than emptied.
        if (!prefix_.empty() && user.size() > prefix_.size() &&
            user.compare(0, prefix_.size(), prefix_) == 0)
            user.erase(0, prefix_.size());
        return user;
    }
    // Groups have no addresses here, in line with the listener, which drops group messages.
    std::string groupId2Key(const std::string&, const Json&) override { return {}; }
    std::string groupId2Key(const std::string&, const std::string&, const Json&) override {
        return {};
    }
    std::string key2GroupId(const std::string&, const Json&) override { return {}; }

  private:
    std::string domain_;
    std::string prefix_;
};

// Turns manager events into state that other threads can wait for. m_ guards the login result, the
// acknowledged ids and the handler. The serializer and the addresses are held by reference; the
// session declares them before the listener, so they are destroyed after it.
class PeerSession::Listener : public XMPPDelegate {
  public:
    Listener(TLChatSerializer& serializer, IUsernameConverter& addresses)
        : serializer_(serializer), addresses_(addresses) {}

    void xmppDidLoginWithInfo(XMPPManager&, const Json&, const TLErrorPtr& error) override {
        {
            std::lock_guard l(m_);
            // Set for a refused login as well; the error tells the two apart. Both change under
            // one lock, so a waiter that sees the flag also sees its error.
            loginDone_ = true;
            loginError_ = error;
        }
        cv_.notify_all();
    }
    void xmppDidMessageSendSuccess(XMPPManager&,
                                   const std::shared_ptr<XMPPReceiptResp>& receipt) override {
        {
            std::lock_guard l(m_);
            // Ids stay in the set, so an acknowledgement that comes before anyone waits for it is
            // still found.
            acknowledged_.insert(receipt->chatId());
        }
        cv_.notify_all();
    }
    void xmppDidReceiveMessage(XMPPManager& manager,
                               const std::shared_ptr<XMPPChatdata>& chat) override {
        // The peer keeps what it receives in memory only: the server's copy can go at once.
        if (!chat->answerTo().empty()) manager.answerReceived(chat->answerTo(), chat->chatId());
        // Dropped only after the answer above, so the server gets its answer for these messages
        // too.
        if (chat->isGroup() || chat->isAnonymous()) return;
        // The bare user name, without app key, domain and resource, so that sendReceipts can pass
        // it to addressOf.
        TLStanzaOrigin origin{addresses_.key2Username(chat->fromJid(), Json()), {}};
        auto message = serializer_.chatdataToMessage(*chat, origin);
        if (!message) return;
        ReceivedText received;
        for (const auto& body : message->messageBodies()) {
            // A later text body replaces an earlier one, while pictures, voices and locations add
            // up in order. hasText is kept apart so that a message with an empty text still counts
            // as one.
            if (auto text = std::dynamic_pointer_cast<TLTextMessageBody>(body)) {
                received.text = text->text();
                received.hasText = true;
            } else if (auto image = std::dynamic_pointer_cast<TLImageMessageBody>(body)) {
                received.pictures.push_back({image->remotePath(), image->secretKey(),
                                             image->thumbnailRemotePath(),
                                             image->thumbnailSecretKey()});
            } else if (auto voice = std::dynamic_pointer_cast<TLVoiceMessageBody>(body)) {
                received.voices.push_back(
                    {voice->remotePath(), voice->secretKey(), voice->duration()});
            } else if (auto location = std::dynamic_pointer_cast<TLLocationMessageBody>(body)) {
                received.locations.push_back(
                    {location->latitude(), location->longitude(), location->address()});
            }
        }
        // A message with none of the four kinds of body never reaches the handler.
        if (!received.hasText && received.pictures.empty() && received.voices.empty() &&
            received.locations.empty())
            return;
        received.from = origin.sender;
        received.messageId = chat->chatId();
        received.ext = message->ext();
        std::function<void(const ReceivedText&)> handler;
        {
            std::lock_guard l(m_);
            // Copied under the lock but called outside it, so other threads can wait for
            // acknowledgements or replace the handler while a slow one runs.
            handler = handler_;
        }
        if (handler) handler(received);
    }

    bool waitForLogin(std::chrono::milliseconds timeout, TLErrorPtr* error) {
        std::unique_lock l(m_);
        // The predicate covers an answer that came before the wait, and wakeups meant for
        // acknowledgements. On a timeout *error is left untouched; true only means that an answer
        // came, so the caller still has to check the error.
        if (!cv_.wait_for(l, timeout, [&] { return loginDone_; })) return false;
        *error = loginError_;
        return true;
    }
    bool waitForAck(const std::string& id, std::chrono::milliseconds timeout) {
        std::unique_lock l(m_);
        return cv_.wait_for(l, timeout, [&] { return acknowledged_.count(id) > 0; });
    }
    void setHandler(std::function<void(const ReceivedText&)> handler) {
        std::lock_guard l(m_);
        handler_ = std::move(handler);
    }

  private:
    TLChatSerializer& serializer_;
    IUsernameConverter& addresses_;
    std::mutex m_;
    std::condition_variable cv_;
    bool loginDone_ = false;
    TLErrorPtr loginError_;
    std::set<std::string> acknowledged_;
    std::function<void(const ReceivedText&)> handler_;
};

// Gathers call status changes from the manager and ICE results from the Jingle object into one
// stream of text lines. watchCalls registers it with both on the same serial queue, so the report
// function is not entered twice at once.
class PeerSession::CallWatcher : public XMPPDelegate, public XMPPJingleDelegate {
  public:
    explicit CallWatcher(std::function<void(const std::string&)> report)
        : report_(std::move(report)) {}
    void xmppDidCallStatusChanged(XMPPManager&, int status,
                                  const std::shared_ptr<XMPPCallSession>& session,
                                  int reason) override {
        // A status change can come without a session; "-" then stands in for its id.
        report_("call " + (session ? session->sessionId() : std::string("-")) + " status " +
                std::to_string(status) + " reason " + std::to_string(reason));
    }
    void jingleDidNegotiate(XMPPJingle&, bool ok, const std::string& pair) override {
        report_(ok ? "call ICE completed over " + pair : std::string("call ICE failed"));
    }

  private:
    std::function<void(const std::string&)> report_;
};

PeerSession::PeerSession(const Json& settings, const std::filesystem::path& workDir)
    : domain_(stringSetting(settings, kDomainSetting, kDefaultDomain)),
      caFile_(stringSetting(settings, kCaFileSetting, "")) {
    // Without an app key the prefix stays empty, and addresses are plain user names on the domain.
    if (std::string appkey = stringSetting(settings, kAppkeySetting, ""); !appkey.empty())
        prefix_ = appkey + "_";
    // The configuration is read from an information dictionary: the server's settings plus a
    // resource of the peer's own, so that it never displaces a client of the same account.
    std::filesystem::path resources = workDir / "Resources";
    std::filesystem::create_directories(resources);
    Json info = settings.is_object() ? settings : Json::object();
    info[kResourceSetting] = kPeerResource;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // bundle below reads it.
    std::ofstream(resources / "Info.json") << info.dump();
    platform::foundation::Bundle bundle(resources);
    config_ = std::make_shared<TLSDKConfigInfo>(bundle);
    db_ = TLDBManager::openAt(workDir / "outbox.sqlite");

    addresses_ = std::make_shared<Addresses>(domain_, prefix_);
    TLChatSerializer::Environment env;
    env.usernameConverter = addresses_;
    // Reads the name at each call, not now: username_ is still empty here and is set by login. The
    // captured pointer stays good because the session cannot be copied.
    env.loginUsername = [this] { return username_; };
    serializer_ = std::make_unique<TLChatSerializer>(std::move(env));

    listener_ = std::make_shared<Listener>(*serializer_, *addresses_);
    manager_ = XMPPManager::createIsolated(config_);
    // Security, store and listener are in place before any login, so the first connection uses
    // them and its answer finds the listener.
    manager_->setStreamSecurity({caFile_, false});
    manager_->setDBManager(db_);
    manager_->addDelegate(listener_, events_);
}

bool PeerSession::watchCalls(std::function<void(const std::string&)> report) {
    auto jingle = manager_->xmppJingle();
    // Without a Jingle object nothing is registered, and the caller learns that no calls will be
    // reported.
    if (!jingle) return false;
    callWatcher_ = std::make_shared<CallWatcher>(std::move(report));
    manager_->addDelegate(callWatcher_, events_);
    jingle->addDelegate(callWatcher_, events_);
    return true;
}

PeerSession::~PeerSession() {
    if (manager_) {
        // Delegates are taken off by the same raw pointers they were added with, and before the
        // stream is torn down, while the session's members still exist.
        if (callWatcher_) manager_->removeDelegate(callWatcher_.get());
        manager_->removeDelegate(listener_.get());
        manager_->teardownStream();
    }
}

std::string PeerSession::addressOf(const std::string& user) const {
    // Has to build the same form as Addresses::username2Key: login and receipts use this one, the
    // serializer the other.
    return prefix_ + user + "@" + domain_;
}

bool PeerSession::login(const std::string& user, const std::string& password,
                        std::chrono::milliseconds timeout, std::string* why) {
    // Set before connecting, because the serializer reads it through loginUsername and messages
    // can arrive as soon as the login is through. `why` must not be null; it is written only on
    // failure.
    username_ = user;
    TLErrorPtr error;
    if (!manager_->loginWithJid(addressOf(user), password, &error)) {
        *why = "cannot reach the chat server" + (error ? ": " + error->description() : "");
        return false;
    }
    if (!listener_->waitForLogin(timeout, &error)) {
        *why = "no answer to the login";
        return false;
    }
    // waitForLogin has replaced the error with the server's answer, so null here means the login
    // was accepted.
    if (error) {
        *why = "login refused (" + std::to_string(error->signedErrorCode()) + ") " +
               error->description();
        return false;
    }
    return true;
}

std::string PeerSession::sendText(const std::string& to, const std::string& text, const Json& ext) {
    auto body = TLTextMessageBody::initWithChatObject(TLChatText::initWithText(text));
    auto message = TLMessage::initWithReceiver(to, {body});
    message->setFrom(username_);
    // With a null `ext` the message's own extension is left alone.
    if (!ext.is_null()) message->setExt(ext);
    auto chat = serializer_->serializeChat(message);
    // When the serializer gives nothing to send, the empty id tells the caller, and the manager is
    // not called.
    if (!chat || chat->rawMessage().empty()) return {};
    // The id only means that the manager took the message. Whether the server has it is learnt
    // from waitForAcknowledgement.
    return manager_->sendMessage(chat) ? chat->chatId() : std::string();
}

std::string PeerSession::sendPicture(const std::string& to, const std::filesystem::path& file,
                                     const ReceivedPicture& stored) {
    // The picture's size comes from the file.
    auto picture = TLChatImage::initWithFile(file.string(), file.filename().string());
    // Without a positive width the file gave no usable picture size, and no message goes out.
    if (picture->size().width <= 0) return {};
    std::error_code ec;
    picture->setFileLength(static_cast<int64_t>(std::filesystem::file_size(file, ec)));
    auto body = TLImageMessageBody::initWithImage(
        picture, TLChatImage::initWithFile(file.string(), file.filename().string()));
    // Nothing is uploaded here: the file must already lie in the store, as after
    // PictureSaver::store. Only the path and secret of `stored` are used; its thumbnail fields are
    // ignored.
    body->setRemotePath(stored.remotePath);
    body->setSecretKey(stored.secretKey);
    // The store scales the thumbnail from the picture, under the picture's own secret.
    body->setThumbnailRemotePath(stored.remotePath);
    body->setThumbnailSecretKey(stored.secretKey);
    auto message = TLMessage::initWithReceiver(to, {body});
    message->setFrom(username_);
    auto chat = serializer_->serializeChat(message);
    if (!chat || chat->rawMessage().empty()) return {};
    return manager_->sendMessage(chat) ? chat->chatId() : std::string();
}

bool PeerSession::waitForAcknowledgement(const std::string& messageId,
                                         std::chrono::milliseconds timeout) {
    // Not to be called on the event queue: acknowledgements are recorded there, so the wait would
    // hold up the very event it needs.
    return listener_->waitForAck(messageId, timeout);
}

void PeerSession::setTextHandler(std::function<void(const ReceivedText&)> handler) {
    listener_->setHandler(std::move(handler));
    // The queue is serial, so this empty task runs only after the calls already queued or running,
    // which may still use the old handler. From inside a handler it would wait for itself.
    events_.sync([] {});
}

void PeerSession::sendReceipts(const ReceivedText& message) {
    XMPPReceiptResp receipt;
    // `from` must be the bare user name set by the listener, as addressOf adds the prefix and
    // domain again. The message id is the sender's, so he can match the receipts to what he sent.
    receipt.setToJid(addressOf(message.from));
    receipt.setChatId(message.messageId);
    manager_->sendDelivered(receipt);
    manager_->sendAck(receipt);
}

}  // namespace devserver::peers
