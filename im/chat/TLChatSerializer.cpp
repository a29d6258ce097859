/*
 * Turns TLMessage objects into XMPPChatdata stanza records and back, with the message JSON as the
 * record's text. Writing starts in serializeChat, which sets the addresses, takes the JSON from
 * messageToRawString and, when the message asks for it, enciphers and Base64-encodes it. Reading
 * in chatdataToMessage goes the other way: decipher, parse, settle the parties, build the bodies;
 * deserializeChat then adds the record's own fields and pools the result. The calls share only the
 * environment given at construction. Its usernameConverter is dereferenced without a check and
 * must be set, while the cipher and nickname callbacks may be left out.
 */
#include "im/chat/TLChatSerializer.h"

#include <cctype>

#include "im/chat/TLAnonymousHelper.h"
#include "im/core/TLUsernameConverter.h"
#include "im/core/TLSDKInfoCenter.h"
#include "im/store/TLMessagePool.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kFromKey = "from";
constexpr const char* kToKey = "to";
constexpr const char* kBodiesKey = "bodies";
constexpr const char* kExtKey = "ext";

const Json kNoInfo = nullptr;

// A missing key, a null and a value of another type all read as nothing, so {"to": 7} gives no
// receiver instead of the exception get<std::string>() would throw.
std::optional<std::string> stringAt(const Json& dict, const char* key) {
    if (!dict.is_object()) return std::nullopt;
    auto it = dict.find(key);
    if (it == dict.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string bareAddress(const std::string& jid) {
    return jid.substr(0, jid.find('/'));
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    // Equal sizes also keep b[i] in range in the loop below.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts matter for bytes above 0x7F, as in UTF-8 names: std::tolower is undefined for
        // a negative char value.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// True when the body holds `key` and it names someone other than `expected`.
bool namesOther(const Json& dict, const char* key, const std::string& expected) {
    auto it = dict.find(key);
    // Leaving a party out, or writing null for it, is no contradiction. A value that is present
    // but not a string, such as 7, counts as naming someone else.
    if (it == dict.end() || it->is_null()) return false;
    return !it->is_string() || !equalsIgnoringCase(it->get<std::string>(), expected);
}

void setStatus(TLChatDecodeStatus* status, TLChatDecodeStatus value) {
    if (status) *status = value;
}

}  // namespace

TLChatSerializer::TLChatSerializer(Environment environment) : env_(std::move(environment)) {
    if (!env_.loginUsername) {
        // The login information is read at each call, not once here, so a user name that changes
        // after construction is picked up.
        env_.loginUsername = [] {
            return TLSDKInfoCenter::sharedInstance()
                .loginInfo()
                .string(kTLLoginInfoUsername)
                .value_or("");
        };
    }
}

// ---- writing ----

std::string TLChatSerializer::fromInMessage(const std::shared_ptr<TLMessage>& message) {
    const std::string& from = message->from();
    // A missing callback and an unknown nickname both come out as "", which the branches below
    // take as the signal to fall back to the user name.
    auto nickIn = [&](const std::string& groupId) -> std::string {
        if (!env_.nickForAccount) return {};
        return env_.nickForAccount(from, groupId).value_or("");
    };
    if (message->isAnonymous()) {
        std::optional<std::string> groupId;
        // The receiver of an anonymous message joins group and chatter, as in "g1__someone". The
        // group part is enough here, hence the null; with the nickname "MyNick" the result is
        // "g1__MyNick".
        TLAnonymousHelper::parseAnonymousChatter(message->to(), &groupId, nullptr);
        const std::string gid = groupId.value_or("");
        const std::string chatter = TLAnonymousHelper::generateChatterWithGroupID(gid, nickIn(gid));
        return chatter.empty() ? from : chatter;
    }
    if (message->isGroup()) {
        const std::string nick = nickIn(message->to());
        return nick.empty() ? from : nick;
    }
    return from;
}

std::optional<std::string> TLChatSerializer::messageToRawString(
    const std::shared_ptr<TLMessage>& message) {
    if (!message) return std::nullopt;
    Json bodies = Json::array();
    for (const auto& body : message->messageBodies()) {
        // A body of an unrecognised kind is skipped, so the array may be shorter than the list. It
        // is written even when empty, as [].
        if (auto dict = createMessageBodyDictFromBody(body)) bodies.push_back(std::move(*dict));
    }
    Json object = Json::object();
    // Empty parties are left out rather than written as "".
    if (!message->from().empty()) object[kFromKey] = fromInMessage(message);
    if (!message->to().empty()) object[kToKey] = message->to();
    object[kBodiesKey] = std::move(bodies);
    // The extension is taken into a local once, so the null test and the write see the same value
    // even if another thread replaces it in between.
    if (auto ext = message->ext(); !ext.is_null()) object[kExtKey] = std::move(ext);
    try {
        return object.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // a text that is not UTF-8
    }
}

std::shared_ptr<XMPPChatdata> TLChatSerializer::serializeChat(
    const std::shared_ptr<TLMessage>& message) {
    if (!message) return nullptr;
    auto& converter = *env_.usernameConverter;
    auto chat = std::make_shared<XMPPChatdata>();
    chat->setFromJid(converter.username2Key(message->from(), kNoInfo));
    // The kind of chat picks the form of the address: group "g1" becomes a room address, anonymous
    // "g1__someone" becomes the same room with "someone" after the slash, and any other receiver
    // is a user's own address.
    if (message->isGroup()) {
        chat->setToJid(converter.groupId2Key(message->to(), kNoInfo));
    } else if (message->isAnonymous()) {
        std::optional<std::string> groupId;
        std::string nick;
        TLAnonymousHelper::parseAnonymousChatter(message->to(), &groupId, &nick);
        chat->setToJid(converter.groupId2Key(groupId.value_or(""), nick, kNoInfo));
    } else {
        chat->setToJid(converter.username2Key(message->to(), kNoInfo));
    }
    chat->setIsAnonymous(message->isAnonymous());
    chat->setIsGroup(message->isGroup());
    // Reuses the address set above, so setFromJid has to come first.
    if (message->isGroup()) chat->setGroupSenderJid(chat->fromJid());
    chat->setChatId(message->messageId());
    chat->setTimestamp(message->timestamp());

    std::string text = messageToRawString(message).value_or("");
    if (message->requireEncryption()) {
        // The cipher is fetched for each message, because it may be replaced between calls. Having
        // no cipher leaves `sealed` empty, just like a cipher that fails.
        auto cryptor = env_.chatCryptor ? env_.chatCryptor() : nullptr;
        std::optional<TLBytes> sealed;
        if (cryptor) sealed = cryptor->encryptData(TLBytes(text.begin(), text.end()), {message});
        // A cipher failure leaves no text, so the session refuses the stanza.
        text = sealed ? tl_base64EncodedString(*sealed) : std::string();
        // Set even when enciphering failed, so the record still says the message was meant to be
        // enciphered.
        chat->setIsEncrypted(true);
    }
    chat->setRawMessage(text);
    return chat;
}

// ---- reading ----

std::string TLChatSerializer::stanzaSender(const XMPPChatdata& chat,
                                           const std::optional<TLStanzaOrigin>& origin) {
    // An origin given by the caller wins outright; the record's address is then not consulted for
    // the name.
    if (origin) return origin->sender;
    return env_.usernameConverter->key2Username(bareAddress(chat.fromJid()), kNoInfo);
}

std::string TLChatSerializer::stanzaGroupId(const XMPPChatdata& chat,
                                            const std::optional<TLStanzaOrigin>& origin) {
    if (origin) return origin->groupId;
    return env_.usernameConverter->key2GroupId(bareAddress(chat.fromJid()), kNoInfo);
}

std::shared_ptr<TLMessage> TLChatSerializer::chatdataToMessage(
    const XMPPChatdata& chat, const std::optional<TLStanzaOrigin>& origin,
    TLChatDecodeStatus* status) {
    // Set first, so the early returns below report Unreadable without saying so themselves; the
    // forged and decoded paths overwrite it.
    setStatus(status, TLChatDecodeStatus::Unreadable);
    auto& converter = *env_.usernameConverter;

    std::string text = chat.rawMessage();
    if (chat.isEncrypted()) {
        // The cipher takes a message as context, but the real one cannot be built until the text
        // is deciphered. This temporary one carries just the parties and the id; for a group its
        // sender is the group id.
        auto sealedFor = TLMessage::create();
        sealedFor->setFrom(chat.isGroup() ? stanzaGroupId(chat, origin)
                                          : stanzaSender(chat, origin));
        sealedFor->setTo(converter.key2Username(chat.toJid(), kNoInfo));
        sealedFor->setMessageId(chat.chatId());
        auto cryptor = env_.chatCryptor ? env_.chatCryptor() : nullptr;
        auto sealed = tl_base64DecodedData(text);
        if (!cryptor || !sealed) return nullptr;
        auto plain = cryptor->decryptData(*sealed, {sealedFor});
        if (!plain) return nullptr;
        text.assign(plain->begin(), plain->end());
        if (!TLIsValidUtf8(text)) return nullptr;
    }

    // With exceptions turned off, bad input gives a discarded value instead of a throw. Arrays and
    // bare strings do parse, so the object test is needed as well.
    const Json object = Json::parse(text, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return nullptr;

    // The parties come from the stanza's address; the body may only repeat them.
    std::string sender;
    std::string receiver;
    std::string groupSenderName;
    if (chat.isGroup()) {
        // A group message is addressed to the room, so it is the body's "to" that must match: from
        // room "g1", a body with "to": "g2" is forged. The message's receiver becomes the
        // logged-in user instead.
        sender = stanzaGroupId(chat, origin);
        if (namesOther(object, kToKey, sender)) {
            setStatus(status, TLChatDecodeStatus::ForgedSender);
            return nullptr;
        }
        receiver = env_.loginUsername();
        groupSenderName = chat.anonymousNick();
    } else if (chat.isAnonymous()) {
        // A private chat in a group comes from the room: an account's own address names no
        // group, and would make one up.
        const std::string groupId = stanzaGroupId(chat, origin);
        if (!origin && !equalsIgnoringCase(converter.groupId2Key(groupId, kNoInfo),
                                           bareAddress(chat.fromJid()))) {
            setStatus(status, TLChatDecodeStatus::ForgedSender);
            return nullptr;
        }
        // Group "g1" and nickname "anon7" give the sender "g1__anon7".
        sender = TLAnonymousHelper::generateChatterWithGroupID(groupId, chat.anonymousNick());
        receiver = stringAt(object, kToKey).value_or("");
    } else {
        sender = stanzaSender(chat, origin);
        // The service's echo robot hands back what it was sent, sender included. The converter
        // reads a user name out of other accounts' addresses too (another domain, the key
        // twice): only the address it would make for that name is that user.
        const bool ownAddress =
            origin || equalsIgnoringCase(converter.username2Key(sender, kNoInfo),
                                         bareAddress(chat.fromJid()));
        if (!ownAddress || (sender != TLUsernameConverter::kEchoRobotUsername &&
                            namesOther(object, kFromKey, sender))) {
            setStatus(status, TLChatDecodeStatus::ForgedSender);
            return nullptr;
        }
        receiver = stringAt(object, kToKey).value_or("");
    }

    TLMessageBodyList bodies;
    // A missing "bodies", or one that is not an array, gives a message without bodies rather than
    // a failure.
    if (auto it = object.find(kBodiesKey); it != object.end() && it->is_array()) {
        for (const auto& element : *it) {
            // Elements that yield no body are skipped and the rest keep their order. The sender
            // settled above, not the JSON's "from", names the folder for their files.
            if (auto body = createMessageBodyFromBodyDict(element, sender))
                bodies.push_back(std::move(body));
        }
    }
    auto message = TLMessage::initWithReceiver(receiver, bodies);
    message->setFrom(sender);
    if (auto it = object.find(kExtKey); it != object.end()) message->setExt(*it);
    if (chat.isGroup()) {
        message->setIsGroup(true);
        message->setGroupSenderName(groupSenderName);
    }
    setStatus(status, TLChatDecodeStatus::Decoded);
    return message;
}

std::shared_ptr<TLMessage> TLChatSerializer::deserializeChat(
    const XMPPChatdata& chat, const std::optional<TLStanzaOrigin>& origin,
    TLChatDecodeStatus* status) {
    auto message = chatdataToMessage(chat, origin, status);
    if (!message) return nullptr;
    message->setIsOfflineMessage(chat.isOfflineMessage());
    message->setIsGroup(chat.isGroup());
    message->setMessageId(chat.chatId());
    message->setTimestamp(chat.timestamp());
    // Records how the message travelled; it does not touch requireEncryption.
    message->setIsEncryptedOnServer(chat.isEncrypted());
    message->setIsAnonymous(chat.isAnonymous());
    // Pooled last, so a message found through the pool by its id is already complete.
    TLMessagePool::addMessageToPool(message);
    return message;
}
