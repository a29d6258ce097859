// Connection, authentication, registration and reconnection of the session.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "platform/foundation/Ascii.h"
#include "im/core/TLErrorCodes.h"
#include "im/core/TLSDKInfoCenter.h"
#include "platform/foundation/Log.h"
#include "platform/xmpp/Ping.h"
#include "platform/xmpp/Stanza.h"

using platform::dispatch::Queue;
using platform::xmpp::Element;
using platform::xmpp::ElementPtr;
namespace xmpp = platform::xmpp;

namespace {

constexpr const char* kChangePasswordId = "keyChangePassword";
constexpr const char* kVersionName = "talvane";
constexpr const char* kVersionOs = "ios";
constexpr const char* kVersionNamespace = "jabber:iq:version";
constexpr const char* kTimeNamespace = "urn:xmpp:time";
constexpr const char* kAnonymousUser = "anonymous";
constexpr const char* kReplacedText = "Replaced by new connection";
constexpr const char* kRemovedText = "User removed";
constexpr auto kChangePasswordTimeout = std::chrono::seconds(30);

TLErrorPtr wrap(const xmpp::Error& e) {
    return TLError::errorWithCode(e.code,
                                  e.domain + ":" + std::to_string(e.code) + " " + e.description);
}

// A refusal that says the account may be accepted later: SASL's "temporary-auth-failure", or a
// binding or session refused with an error of type "wait".
bool isRefusedForNow(const Element& failure) {
    if (failure.localName() == "failure") {
        return failure.hasChild("temporary-auth-failure", xmpp::ns::kSasl);
    }
    auto error = xmpp::stanza::readError(failure);
    return error && error->type == "wait";
}

bool isConflictWithText(const Element& error, const char* expected) {
    if (error.name() != "stream:error" && error.localName() != "error") return false;
    auto conflict = error.child("conflict", xmpp::ns::kStreamErrors);
    auto text = error.child("text", xmpp::ns::kStreamErrors);
    if (!conflict || !text) return false;
    return platform::foundation::asciiLower(text->text()) == platform::foundation::asciiLower(expected);
}

}  // namespace

uint64_t XMPPManager::newLoginTicket() {
    std::lock_guard tickets(ticketLock_);
    return ++ticketsIssued_;
}

uint64_t XMPPManager::sessionTicket() const {
    std::lock_guard tickets(ticketLock_);
    return sessionTicket_;
}

bool XMPPManager::isVoided(uint64_t ticket) const {
    std::lock_guard tickets(ticketLock_);
    return ticket <= voidedThrough_;
}

bool XMPPManager::loginWithJid(const std::string& jid, const std::string& password, uint64_t ticket,
                               TLErrorPtr* error) {
    return startSession(false, jid, password, chatHost(), ticket, error);
}

bool XMPPManager::loginWithJid(const std::string& jid, const std::string& password,
                               TLErrorPtr* error) {
    return loginWithJid(jid, password, chatHost(), error);
}

bool XMPPManager::loginWithJid(const std::string& jid, const std::string& password,
                               const std::string& ipAddress, TLErrorPtr* error) {
    return startSession(false, jid, password, ipAddress, newLoginTicket(), error);
}

bool XMPPManager::registerNewJid(const std::string& jid, const std::string& password,
                                 TLErrorPtr* error) {
    return registerNewJid(jid, password, chatHost(), error);
}

bool XMPPManager::registerNewJid(const std::string& jid, const std::string& password,
                                 const std::string& ipAddress, TLErrorPtr* error) {
    return startSession(true, jid, password, ipAddress, newLoginTicket(), error);
}

bool XMPPManager::startSession(bool registering, const std::string& givenJid,
                               const std::string& password, const std::string& host,
                               uint64_t ticket, TLErrorPtr* error) {
    auto cfg = config();
    std::string jid = platform::foundation::asciiLower(givenJid);
    std::string resource = cfg->loginResource().value_or("");
    std::optional<xmpp::Jid> own;
    if (registering) {
        own = xmpp::Jid::make(kAnonymousUser, cfg->chatDomain().value_or(""), resource);
    } else if (auto parsed = xmpp::Jid::parse(jid)) {
        own = resource.empty() ? parsed->bareJid() : parsed->bareJid().withResource(resource);
    }
    auto& info = TLSDKInfoCenter::sharedInstance().loginInfo();
    std::shared_ptr<xmpp::Stream> stream;
    {
        // The new session is complete before a log-off asked earlier can look at it.
        std::lock_guard session(sessionLock_);
        {
            std::lock_guard tickets(ticketLock_);
            // Decided before a log-off, or before a session that started already: never.
            if (ticket <= voidedThrough_ || ticket < sessionTicket_) {
                TLSetError(error, TLErrors::loginEnded());
                return false;
            }
            sessionTicket_ = ticket;
            authRetries_ = 0;
            ++authRetryToken_;
            loginState_ = registering ? XMPPLoginStateRegistering : XMPPLoginStateLoggingIn;
        }
        setupStreamWithIPAddress(host);
        stream = xmppStream();
        if (own) stream->setMyJid(*own);
        info.set(kTLLoginInfoPassword, password);
        info.set(kTLLoginInfoJid, jid);
        if (cfg->loginResource()) info.set(kTLLoginInfoResource, resource);
        info.set(kTLLoginInfoLastLoginTime, platform::dispatch::wallNowMilliseconds());
        if (!registering) {
            {
                std::lock_guard l(receiveLock_);
                receiving_ = true;
            }
            // Chats of an earlier session that never went out leave after authentication.
            reloadPendingChats(own ? own->bare() : jid);
        }
    }

    xmpp::Error streamError;
    if (own && stream->connect(kLoginConnectTimeout, &streamError)) {
        return true;
    }
    auto failure = TLErrors::serverNotReachable();
    TLSetError(error, failure);
    auto snapshot = info.snapshot();
    notify([this, registering, ticket, snapshot, failure](XMPPDelegate& d) {
        if (registering) {
            d.xmppDidRegisterNewJidWithInfo(*this, snapshot, failure);
        } else {
            d.xmppDidAnswerLoginAttempt(*this, ticket, snapshot, failure, false, std::nullopt);
        }
    });
    return false;
}

void XMPPManager::logoff() {
    uint64_t through = 0;
    {
        // Every login decided until now is void, those not asked yet included.
        std::lock_guard tickets(ticketLock_);
        voidedThrough_ = ticketsIssued_;
        through = voidedThrough_;
    }
    // The work of the session it ends stops now; its stream closes a moment later.
    endSessionWork(through);
    std::weak_ptr<xmpp::Stream> stream = xmppStream();
    std::weak_ptr<xmpp::Reconnect> reconnect = xmppReconnect();
    Queue::global().after(kLogoffDelay, [this, stream, reconnect, through] {
        if (auto s = stream.lock()) s->disconnectAfterSending();
        bool ended = false;
        {
            std::lock_guard session(sessionLock_);
            {
                std::lock_guard tickets(ticketLock_);
                // A log-in or registration started since the log-off was asked owns the session
                // now.
                ended = sessionTicket_ <= through;
                if (ended) {
                    ++authRetryToken_;
                    loginState_ = XMPPLoginStateIdle;
                }
            }
            if (ended) {
                {
                    // Stanzas already answered reach the listeners before the log-off does;
                    // later ones are neither answered nor handed over (the server keeps them for
                    // the next login).
                    std::lock_guard l(receiveLock_);
                    receiving_ = false;
                }
                _clearLoginInfo();
                {
                    // Chats of this account stay in its outbox; none may leave over another
                    // account.
                    std::lock_guard l(pendingChatsLock_);
                    pendingChats_.clear();
                    pendingAccount_.clear();
                    awaitingRejoin_ = false;
                    rejoinsRooms_ = false;
                }
            }
        }
        // A connection lost meanwhile is not brought back.
        if (auto r = reconnect.lock(); r && ended) r->stop();
        // Told once the log-off is complete: a log-in that follows it starts from a clean state.
        notify([](XMPPDelegate& d) { d.xmppDidLogoff(); });
    });
}

void XMPPManager::closeSession() {
    {
        // Not behind a session start (which waits for the stream's queue): one that passed its
        // check already finds its session void when its stream connects.
        std::lock_guard tickets(ticketLock_);
        voidedThrough_ = ticketsIssued_;
        ++authRetryToken_;
        loginState_ = XMPPLoginStateIdle;
    }
    // Nothing of the session waits for the network at the end: its work ends first.
    endSessionWork();
    if (auto r = xmppReconnect()) r->stop();
    auto s = xmppStream();
    if (!s) return;
    s->disconnectAfterSending();
    // The stream's queue writes the closing tag: once it has run, the tag is with the connection,
    // which sends what it was given before it closes.
    s->queue().sync([] {});
}

XMPPManager::SessionResume XMPPManager::resumeSession(uint64_t ticket) {
    if (ticket == 0 || ticket != sessionTicket() || isVoided(ticket)) return SessionResume::Over;
    auto result = SessionResume::Over;
    // The login state moves on "xmpp_queue" only.
    onXmppQueueSync([&] {
        auto stream = xmppStream();
        if (!stream || ticket != sessionTicket()) return;
        const int32_t state = loginState_;
        if (state == XMPPLoginStateLoggedIn && stream->isAuthenticated()) {
            result = SessionResume::Up;
            return;
        }
        if (state != XMPPLoginStateLoggedIn && state != XMPPLoginStateReconnecting) return;
        result = SessionResume::Reconnecting;
        auto reconnect = xmppReconnect();
        // Lost with nothing bringing it back (the network went, the application was in the back):
        // asked again, it comes back now. A refusal's own retry keeps its pause.
        if (!reconnect || reconnect->isReconnecting() || authRetries_ > 0) return;
        loginState_ = XMPPLoginStateReconnecting;
        if (stream->isDisconnected()) reconnect->manualStart();
    });
    return result;
}

void XMPPManager::connectAgain(uint64_t ticket) {
    // The login state moves on "xmpp_queue" only.
    xmppQueue_.async([this, ticket] {
        if (ticket == 0 || ticket != sessionTicket() || isVoided(ticket)) return;
        if (loginState_ != XMPPLoginStateLoggingIn) return;
        std::shared_ptr<xmpp::Stream> stream;
        {
            std::lock_guard l(streamLock_);
            if (streamTicket_ != ticket) return;
            stream = xmppStream_;
        }
        if (stream) stream->connectAgainIfUnanswered(kLoginConnectTimeout);
    });
}

bool XMPPManager::changePassword(const std::string& oldPassword, const std::string& newPassword) {
    auto& info = TLSDKInfoCenter::sharedInstance().loginInfo();
    auto stored = info.string(kTLLoginInfoPassword);
    if (stored && newPassword == *stored) return true;
    bool ok = false;
    auto stream = xmppStream();
    std::shared_ptr<xmpp::IdTracker> tracker;
    {
        std::lock_guard l(streamLock_);
        tracker = idTracker_;
    }
    if (stored && oldPassword == *stored && stream && tracker && isConnected()) {
        auto cfg = config();
        auto query = Element::make("query", xmpp::ns::kRegister);
        query->addChild("username", {}, info.string(kTLLoginInfoJid).value_or(""));
        query->addChild("password", {}, newPassword);
        auto iq =
            xmpp::stanza::makeIq("set", cfg->chatDomain().value_or(""), kChangePasswordId, query);
        // The wait is in place before the request leaves, so a quick answer is not lost.
        tracker->add(
            iq,
            [this, oldPassword, newPassword](const ElementPtr& reply) {
                TLErrorPtr err;
                auto& li = TLSDKInfoCenter::sharedInstance().loginInfo();
                if (reply && xmpp::stanza::isResult(*reply)) {
                    li.set(kTLLoginInfoPassword, newPassword);
                } else if (reply) {
                    auto se = xmpp::stanza::readError(*reply);
                    err = TLError::errorWithCode(
                        se ? se->code : 0,
                        se ? (se->text.empty() ? se->condition : se->text) : std::string());
                } else {
                    err = TLErrors::serverTimeout();
                }
                auto snapshot = li.snapshot();
                notify([this, oldPassword, snapshot, err](XMPPDelegate& d) {
                    d.xmppDidChangeOldPassword(*this, oldPassword, snapshot, err);
                });
            },
            kChangePasswordTimeout);
        stream->sendSensitive(iq);
        return true;
    }
    auto snapshot = info.snapshot();
    notify([this, oldPassword, snapshot](XMPPDelegate& d) {
        d.xmppDidChangeOldPassword(*this, oldPassword, snapshot, nullptr);
    });
    return ok;
}

std::optional<nlohmann::ordered_json> XMPPManager::loginInfo() const {
    auto& info = TLSDKInfoCenter::sharedInstance().loginInfo();
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const char* key :
         {kTLLoginInfoJid, kTLLoginInfoLastLoginTime, kTLLoginInfoPassword, kTLLoginInfoResource}) {
        auto v = info.object(key);
        if (!v) return std::nullopt;
        out[key] = *v;
    }
    return out;
}

// --- connection ---------------------------------------------------------------------------------

bool XMPPManager::connect() {
    // Bounded like every other attempt: a server that accepts and stalls must not hold it.
    auto s = xmppStream();
    return s && s->connect(kLoginConnectTimeout);
}

void XMPPManager::disconnect() {
    if (auto s = xmppStream()) s->disconnectAfterSending();
}

void XMPPManager::tryReconnect() {
    if (loginState() != XMPPLoginStateReconnecting) return;
    if (auto r = xmppReconnect()) r->manualStart();
}

void XMPPManager::renewConnection() {
    auto s = xmppStream();
    if (!s || !s->isAuthenticated()) return;
    platform::foundation::logger("xmpp")->info("renewing the connection");
    s->disconnectWithError(xmpp::Error{xmpp::errors::kStreamDomain, xmpp::errors::kRenewRequested,
                                       "The connection is renewed."});
}

void XMPPManager::scheduleReconnect() {
    int32_t expected = XMPPLoginStateLoggedIn;
    if (loginState_.compare_exchange_strong(expected, XMPPLoginStateReconnecting)) disconnect();
}

bool XMPPManager::isConnected() const {
    auto s = xmppStream();
    return s && s->isAuthenticated() && s->isConnected();
}

bool XMPPManager::isConnecting() const {
    auto s = xmppStream();
    return s && s->isConnecting();
}

bool XMPPManager::isDisconnected() const {
    auto s = xmppStream();
    return !s || s->isDisconnected();
}

std::string XMPPManager::connectionType2String(int type) {
    switch (type) {
        case 0:
            return "None";
        case 1:
            return "WWAN";
        case 2:
            return "WIFI";
        default:
            return "";
    }
}

std::string XMPPManager::versionText(const std::string& v) {
    auto dot = v.find('.');
    if (dot == std::string::npos) return v;
    std::string rest = v.substr(dot + 1);
    rest.erase(std::remove(rest.begin(), rest.end(), '.'), rest.end());
    return v.substr(0, dot) + "." + rest;
}

void XMPPManager::sendVersionInfo() {
    auto s = xmppStream();
    if (!s) return;
    auto cfg = config();
    auto query = Element::make("query", kVersionNamespace);
    query->addChild("name", {}, kVersionName);
    query->addChild("version", {}, versionText(cfg->sdkVersion().value_or("")));
    query->addChild("os", {}, kVersionOs);
    s->send(xmpp::stanza::makeIq("result", cfg->chatDomain().value_or(""), {}, query));
}

void XMPPManager::didConnectionChanged(TLConnectionType now, TLConnectionType before) {
    xmppQueue_.async([this, now, before] {
        auto stream = xmppStream();
        if (!stream) return;
        int32_t state = loginState_;
        if (now == TLConnectionTypeNone) {
            stream->disconnect();
            return;
        }
        if (before == TLConnectionTypeNone) {
            if (state == XMPPLoginStateLoggingIn || state == XMPPLoginStateRegistering) {
                // A login or registration restarts its own step.
                if (stream->isDisconnected()) stream->connect(kLoginConnectTimeout);
            } else if (state == XMPPLoginStateLoggedIn) {
                loginState_ = XMPPLoginStateReconnecting;
                if (auto r = xmppReconnect()) r->manualStart();
            }
            return;
        }
        if (now == before) return;
        // A switch between Wi-Fi and mobile data: the old socket is dead. Only a session that
        // was up goes into reconnecting; a login or registration restarts its own step.
        if (state == XMPPLoginStateIdle || state == XMPPLoginStateRegistered) return;
        stream->disconnect();
        if (state == XMPPLoginStateLoggedIn) loginState_ = XMPPLoginStateReconnecting;
        std::weak_ptr<xmpp::Stream> weak = stream;
        xmppQueue_.after(kNetworkSwitchConnectDelay, [this, weak] {
            auto s = weak.lock();
            if (s && s == xmppStream() && s->isDisconnected()) {
                s->connect(kLoginConnectTimeout);
            }
        });
    });
}

// --- stream callbacks (on "xmpp_queue") ---------------------------------------------------------

bool XMPPManager::_authenticate(TLErrorPtr* error) {
    auto s = xmppStream();
    auto password =
        TLSDKInfoCenter::sharedInstance().loginInfo().string(kTLLoginInfoPassword).value_or("");
    xmpp::Error e;
    if (s && s->authenticate(password, &e)) return true;
    TLSetError(error, wrap(e));
    return false;
}

bool XMPPManager::_register(TLErrorPtr* error) {
    auto s = xmppStream();
    auto& info = TLSDKInfoCenter::sharedInstance().loginInfo();
    xmpp::Error e;
    if (s) {
        if (auto jid = xmpp::Jid::parse(info.string(kTLLoginInfoJid).value_or(""))) {
            s->setMyJid(*jid);
            if (s->registerWithPassword(info.string(kTLLoginInfoPassword).value_or(""), &e)) {
                return true;
            }
        } else {
            e = {xmpp::errors::kStreamDomain, xmpp::errors::kInvalidProperty, "invalid JID"};
        }
    }
    TLSetError(error, wrap(e));
    return false;
}

void XMPPManager::xmppStreamDidConnect(uint64_t ticket) {
    int32_t state = loginState_;
    if (isVoided(ticket)) {
        // A session a log-off has voided (its login, or a reconnection) goes no further.
        if (auto s = xmppStream()) s->disconnect();
        return;
    }
    TLErrorPtr error;
    bool started = true;
    if (state == XMPPLoginStateLoggingIn) {
        started = _authenticate(&error);
    } else if (state == XMPPLoginStateReconnecting) {
        notify([](XMPPDelegate& d) { d.xmppWillReconnect(); });
        started = _authenticate(&error);
    } else if (state == XMPPLoginStateRegistering) {
        started = _register(&error);
    } else {
        return;
    }
    if (started) return;
    auto snapshot = TLSDKInfoCenter::sharedInstance().loginInfo().snapshot();
    if (state == XMPPLoginStateRegistering) {
        notify([this, snapshot, error](XMPPDelegate& d) {
            d.xmppDidRegisterNewJidWithInfo(*this, snapshot, error);
        });
    } else if (state == XMPPLoginStateLoggingIn) {
        notify([this, ticket, snapshot, error](XMPPDelegate& d) {
            d.xmppDidAnswerLoginAttempt(*this, ticket, snapshot, error, false, std::nullopt);
        });
    }
}

void XMPPManager::xmppStreamDidAuthenticate(uint64_t ticket) {
    // Authenticated after a log-off voided its login: the account stays out.
    auto stayOut = [this] {
        if (auto s = xmppStream()) s->disconnect();
    };
    if (isVoided(ticket)) return stayOut();
    authRetries_ = 0;
    if (auto r = xmppReconnect(); r && !r->autoReconnect()) r->setAutoReconnect(true);
    sendVersionInfo();
    openOfflineDelivery();
    std::optional<int32_t> entered;
    {
        // Checked again and entered in one hold of the lock a log-off voids the session under:
        // one between the two would leave the state logged in after it.
        std::lock_guard tickets(ticketLock_);
        if (ticket == sessionTicket_ && ticket > voidedThrough_) {
            entered = loginState_.exchange(XMPPLoginStateLoggedIn);
        }
    }
    if (!entered) return stayOut();
    const int32_t old = *entered;
    // The rooms are not entered yet on this connection: the owner who enters them again after a
    // log-in does so now, and their group chats wait for it as after a log-in. The hold names
    // the connection before anything can see its scope.
    auto stream = xmppStream();
    const uint64_t connection = stream ? stream->connection() : 0;
    holdRoomsForConnection(ticket, connection, old == XMPPLoginStateReconnecting);
    // What is started on this connection from now on (the rooms' rejoin) ends with it; the
    // events below carry its scope to the work they start.
    auto work = openConnectionScope(ticket, connection);
    // The stream is another session's already (set up after the check above): its own events
    // answer for it.
    if (!work) return;
    if (old == XMPPLoginStateReconnecting) {
        _handleReconnect();
        notify([ticket, work = *work](XMPPDelegate& d) { d.xmppDidReconnectSession(ticket, work); });
    } else if (old == XMPPLoginStateLoggingIn) {
        _handleBufferedChats();
        auto snapshot = TLSDKInfoCenter::sharedInstance().loginInfo().snapshot();
        notify([this, ticket, snapshot, work](XMPPDelegate& d) {
            d.xmppDidAnswerLoginAttempt(*this, ticket, snapshot, nullptr, false, work);
        });
    }
    auto s = xmppStream();
    if (s && s->hostName() != chatHost()) s->setHostName(chatHost());
    applyKeepAlive();
}

void XMPPManager::xmppStreamDidNotAuthenticate(uint64_t ticket, const ElementPtr& failure) {
    const bool reconnecting = loginState_ == XMPPLoginStateReconnecting;
    const bool forNow = failure && isRefusedForNow(*failure);
    if (auto r = xmppReconnect()) r->stop();
    if (reconnecting && forNow) {
        // The server cannot check the account now: the session stays and comes back later.
        if (auto s = xmppStream()) s->disconnect();
        retryRefusedReconnection();
        return;
    }
    // Any other refusal ends the session, and its work: its socket closes, and nothing tries it
    // again.
    loginState_ = XMPPLoginStateIdle;
    authRetries_ = 0;
    ++authRetryToken_;
    endSessionWork();
    if (auto s = xmppStream()) s->disconnect();
    // Every refusal is a refused authentication, with the server's failure as its text; one for
    // now (a fault on the server's side, RFC 6120) says the login may be tried again later.
    auto error = TLError::errorWithCode(TLErrorCode::kAuthenticationFailed,
                                        failure ? failure->compactString() : std::string());
    if (reconnecting) {
        // Nobody waits for a login: the account's session ends as after a login elsewhere.
        notify([this, ticket, error](XMPPDelegate& d) {
            d.xmppDidLoseAuthorization(*this, ticket, error);
        });
        return;
    }
    auto snapshot = TLSDKInfoCenter::sharedInstance().loginInfo().snapshot();
    notify([this, ticket, snapshot, error, forNow](XMPPDelegate& d) {
        d.xmppDidAnswerLoginAttempt(*this, ticket, snapshot, error, forNow, std::nullopt);
    });
}

void XMPPManager::retryRefusedReconnection() {
    const uint32_t refusals = authRetries_++;
    auto delay = kAuthRetryFirstDelay;
    for (uint32_t i = 0; i < refusals && delay < kAuthRetryLongestDelay; ++i) delay *= 2;
    delay = std::min(delay, kAuthRetryLongestDelay);
    const uint64_t token = ++authRetryToken_;
    std::weak_ptr<xmpp::Stream> weak = xmppStream();
    xmppQueue_.after(delay, [this, weak, token] {
        // A stream gone means a manager gone or a new session: nothing to retry.
        auto s = weak.lock();
        if (!s || token != authRetryToken_ || s != xmppStream()) return;
        if (loginState() != XMPPLoginStateReconnecting) return;
        if (auto r = xmppReconnect()) r->manualStart();
    });
}

void XMPPManager::xmppStreamDidRegister() {
    loginState_ = XMPPLoginStateRegistered;
    if (auto r = xmppReconnect(); r && !r->autoReconnect()) r->setAutoReconnect(true);
    auto s = xmppStream();
    if (s && s->hostName() != chatHost()) s->setHostName(chatHost());
    auto snapshot = TLSDKInfoCenter::sharedInstance().loginInfo().snapshot();
    notify([this, snapshot](XMPPDelegate& d) {
        d.xmppDidRegisterNewJidWithInfo(*this, snapshot, nullptr);
    });
}

void XMPPManager::xmppStreamDidNotRegister(const ElementPtr& reply) {
    loginState_ = XMPPLoginStateIdle;
    auto errorChild = reply ? reply->child("error") : nullptr;
    bool conflict = errorChild && errorChild->hasChild("conflict");
    auto error = conflict ? TLErrors::registerConflict() : TLErrors::registerFailed();
    auto snapshot = TLSDKInfoCenter::sharedInstance().loginInfo().snapshot();
    notify([this, snapshot, error](XMPPDelegate& d) {
        d.xmppDidRegisterNewJidWithInfo(*this, snapshot, error);
    });
}

void XMPPManager::xmppStreamDidDisconnect(uint64_t ticket,
                                          const std::optional<xmpp::Error>& error) {
    connectionLost();
    // Nothing the connection's work waits for can come any more.
    endConnectionWork();
    auto cfg = config();
    auto s = xmppStream();
    // Only a name that could not be resolved moves to the candidate address, and only once.
    if (error && error->domain == xmpp::errors::kResolverDomain &&
        error->code == xmpp::errors::kHostNotFound && cfg->enableIPAccess() && s) {
        auto candidate = cfg->candidateChatAddress().value_or("");
        if (!candidate.empty() && s->hostName() != candidate) {
            s->setHostName(candidate);
            s->connect(kLoginConnectTimeout);
            return;
        }
    }
    if (!error) return;  // asked for: nothing to report
    int32_t state = loginState_;
    if (state != XMPPLoginStateLoggingIn && state != XMPPLoginStateRegistering) return;
    // A log-in that has not got in fails here, and its caller tries again in its own time: the
    // connection is not brought back besides, which would make a second session beside the next
    // attempt's.
    if (auto r = xmppReconnect()) r->stop();
    auto tlError = TLError::errorWithCode(TLErrorCode::kServerNotReachable, error->description);
    auto snapshot = TLSDKInfoCenter::sharedInstance().loginInfo().snapshot();
    notify([this, state, ticket, snapshot, tlError](XMPPDelegate& d) {
        if (state == XMPPLoginStateRegistering) {
            d.xmppDidRegisterNewJidWithInfo(*this, snapshot, tlError);
        } else {
            d.xmppDidAnswerLoginAttempt(*this, ticket, snapshot, tlError, false, std::nullopt);
        }
    });
}

void XMPPManager::xmppReconnectDidDetectAccidentalDisconnect() {
    int32_t state = loginState_;
    if (state == XMPPLoginStateLoggingIn || state == XMPPLoginStateRegistering) {
        // Only a session that got in comes back by itself (see xmppStreamDidDisconnect).
        if (auto r = xmppReconnect()) r->stop();
        return;
    }
    if (state != XMPPLoginStateIdle) loginState_ = XMPPLoginStateReconnecting;
}

bool XMPPManager::_isLoginFromOtherDevice(const Element& error) {
    return isConflictWithText(error, kReplacedText);
}

bool XMPPManager::_isRemovedFromServer(const Element& error) {
    return isConflictWithText(error, kRemovedText);
}

void XMPPManager::xmppStreamDidReceiveError(uint64_t ticket, const ElementPtr& error) {
    if (!error) return;
    bool otherDevice = _isLoginFromOtherDevice(*error);
    bool removed = !otherDevice && _isRemovedFromServer(*error);
    if (!otherDevice && !removed) return;
    loginState_ = XMPPLoginStateIdle;
    endSessionWork();
    if (auto r = xmppReconnect()) r->stop();
    notify([ticket, otherDevice](XMPPDelegate& d) {
        if (otherDevice) {
            d.xmppDidLoginFromOtherDeviceInSession(ticket);
        } else {
            d.xmppDidRemovedFromServerInSession(ticket);
        }
    });
}

void XMPPManager::openOfflineDelivery() {
    auto s = xmppStream();
    if (!s) return;
    static std::atomic<uint64_t> serial{0};
    const std::string id = "offline-end-" + std::to_string(++serial);
    const std::string timeId = "server-time-" + std::to_string(serial);
    {
        std::lock_guard l(caughtUpLock_);
        // Every room is joined again, and its history comes anew.
        roomsInHistory_.clear();
        offlineDeliveryEnd_ = id;
        serverTimeRequest_ = timeId;
        // Until this session's answer: the server's clock carried on from the last one, against
        // this computer's clock as it is set now.
        if (serverTime_) {
            serverTime_->wallBehind =
                platform::dispatch::wallNowMilliseconds() - serverNowLocked();
        }
    }
    auto cfg = config();
    // The server's time, answered before what its offline store hands over: the stamps of what
    // was kept while the account was away are then read on this computer's clock. Nothing waits
    // for the answer; a server that refuses it is taken as one that does not tell its time.
    s->send(xmpp::stanza::makeIq("get", cfg->chatDomain().value_or(""), timeId,
                                 Element::make("time", kTimeNamespace)));
    // The server hands over what it kept at the initial presence, before it answers what was
    // sent after that presence.
    changeStatus(1);
    s->send(xmpp::stanza::makeIq("get", cfg->chatDomain().value_or(""), id,
                                 Element::make("ping", xmpp::ns::kPing)));
}

bool XMPPManager::closeOfflineDelivery(const Element& iq) {
    if (!xmpp::stanza::isResult(iq) && !xmpp::stanza::isErrorIq(iq)) return false;
    auto from = xmpp::stanza::from(iq);
    auto s = xmppStream();
    auto cfg = config();
    if (from && from->full() != cfg->chatDomain().value_or("") &&
        !(s && from->bare() == s->myJid().bare())) {
        return false;
    }
    std::lock_guard l(caughtUpLock_);
    if (offlineDeliveryEnd_.empty() || iq.attributeOr("id") != offlineDeliveryEnd_) return false;
    offlineDeliveryEnd_.clear();
    return true;
}

bool XMPPManager::noteServerTime(const Element& iq) {
    if (!xmpp::stanza::isResult(iq) && !xmpp::stanza::isErrorIq(iq)) return false;
    const auto received = platform::dispatch::clock().bootNow();
    const int64_t receivedOnWall = platform::dispatch::wallNowMilliseconds();
    auto from = xmpp::stanza::from(iq);
    auto cfg = config();
    if (from && from->full() != cfg->chatDomain().value_or("")) return false;
    std::lock_guard l(caughtUpLock_);
    if (serverTimeRequest_.empty() || iq.attributeOr("id") != serverTimeRequest_) return false;
    serverTimeRequest_.clear();
    auto time = iq.child("time", kTimeNamespace);
    auto read = time ? xmpp::parseDateTime(time->childText("utc")) : std::nullopt;
    if (!read) {
        // This server does not tell its time (a time carried on may have been another's).
        serverTime_.reset();
        return true;
    }
    // Read when the answer arrives: the server's clock had at least that time by then.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(read->time_since_epoch());
    serverTime_ = ServerTime{ms.count(), received, receivedOnWall - ms.count()};
    return true;
}

std::optional<int64_t> XMPPManager::serverClockBehind() const {
    std::lock_guard l(caughtUpLock_);
    if (!serverTime_) return std::nullopt;
    return serverTime_->wallBehind;
}

std::optional<int64_t> XMPPManager::serverNowMilliseconds() const {
    std::lock_guard l(caughtUpLock_);
    if (!serverTime_) return std::nullopt;
    return serverNowLocked();
}

int64_t XMPPManager::serverNowLocked() const {
    // The server's clock goes on while this computer sleeps.
    const auto since = platform::dispatch::clock().bootNow() - serverTime_->at;
    return serverTime_->serverMs +
           std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

bool XMPPManager::xmppStreamDidReceiveIq(const ElementPtr& iq) {
    if (iq && closeOfflineDelivery(*iq)) return true;
    if (iq && noteServerTime(*iq)) return true;
    std::shared_ptr<xmpp::IdTracker> tracker;
    {
        std::lock_guard l(streamLock_);
        tracker = idTracker_;
    }
    if (!iq || !tracker) return false;
    if (xmpp::stanza::isResult(*iq) || xmpp::stanza::isErrorIq(*iq)) return tracker->invoke(iq);
    return false;
}

void XMPPManager::trustEvaluation(std::shared_ptr<xmpp::TrustContext> trust,
                                  std::function<void(bool)> completion) {
    Queue::global().async([trust = std::move(trust), completion = std::move(completion)] {
        std::string why;
        bool ok = trust && trust->evaluate(&why);
        if (!ok) platform::foundation::logger("xmpp")->warn("server certificate refused: {}", why);
        completion(ok);
    });
}
