#pragma once
// The message JSON that travels as the body of a chat or groupchat stanza, both ways:
//   {"from": sender, "to": receiver, "bodies": [{"type": "txt", ...}, ...], "ext": {...}}
// A message that requires encryption travels enciphered and Base64-encoded, with the stanza
// record marked as enciphered.
//
// The sender of a received message is taken from the stanza's address, never from the JSON; a
// body that names another sender (one-to-one) or another group (group message) is reported as
// forged and yields no message.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "im/chat/ITLChatCryptor.h"
#include "im/core/IUsernameConverter.h"
#include "im/store/TLMessage.h"
#include "im/store/UIImageData.h"
#include "im/store/XMPPChatdata.h"

// Who the stanza says sent it, as the session read it from the stanza's address.
struct TLStanzaOrigin {
    // One-to-one: the sender's user name.
    std::string sender;
    // Group (and anonymous) stanzas: the room's group id.
    std::string groupId;
};

enum class TLChatDecodeStatus {
    Decoded,
    // Not a JSON object (also a text that does not decipher); drop without callback.
    Unreadable,
    // The body names a sender or group other than the stanza's, or a private chat in a group
    // comes from an address that is no room of the group service; drop it.
    ForgedSender,
};

class TLChatSerializer {
  public:
    struct Environment {
        std::shared_ptr<IUsernameConverter> usernameConverter;
        // The current cipher (the chat manager's may be replaced at any time).
        std::function<std::shared_ptr<ITLChatCryptor>()> chatCryptor;
        // A user's nickname in a group, or none; walks the group list under its lock.
        std::function<std::optional<std::string>(const std::string& account,
                                                 const std::string& groupId)>
            nickForAccount;
        // The logged-in user name; defaults to the info center's login information.
        std::function<std::string()> loginUsername;
    };

    explicit TLChatSerializer(Environment environment);

    // ---- writing ----
    // The stanza record for an outgoing message; null for no message. A message whose text
    // cannot be written (or enciphered) gets a record without text, which the session refuses.
    std::shared_ptr<XMPPChatdata> serializeChat(const std::shared_ptr<TLMessage>& message);
    // The JSON text, or nothing when it cannot be written (a text that is not UTF-8).
    std::optional<std::string> messageToRawString(const std::shared_ptr<TLMessage>& message);
    // The sender's name on the wire: the user's nickname in the group for group and anonymous
    // messages when one is known, else the user name.
    std::string fromInMessage(const std::shared_ptr<TLMessage>& message);

    // ---- reading ----
    // The received message, completed from the record and added to the message pool. Without
    // `origin`, the sender and group id are read from the record's `fromJid`. `status` (optional)
    // says why nothing came back.
    std::shared_ptr<TLMessage> deserializeChat(const XMPPChatdata& chat,
                                               const std::optional<TLStanzaOrigin>& origin = {},
                                               TLChatDecodeStatus* status = nullptr);
    // The message part of deserializeChat: not completed, not pooled.
    std::shared_ptr<TLMessage> chatdataToMessage(const XMPPChatdata& chat,
                                                 const std::optional<TLStanzaOrigin>& origin = {},
                                                 TLChatDecodeStatus* status = nullptr);

    // ---- bodies ----
    // One body object, or nothing for an unrecognised kind.
    static std::optional<nlohmann::ordered_json> createMessageBodyDictFromBody(
        const std::shared_ptr<ITLMessageBody>& body);
    // One body read from its object; `chatter` names the folder its files go to. Nothing for an
    // unrecognised or missing "type".
    static std::shared_ptr<ITLMessageBody> createMessageBodyFromBodyDict(
        const nlohmann::ordered_json& bodyDict, const std::string& chatter);
    // "txt" 1, "img" 2, "video" 3, "loc" 4, "audio" 5, "file" 6, "cmd" 7, anything else 0.
    static int32_t messageBodyTypeFromString(const std::optional<std::string>& type);
    // The thumbnail size of a picture: fitted into 120 x 90, never enlarged.
    static TLSize calculateThumbSize(const TLSize& size);

  private:
    std::string stanzaSender(const XMPPChatdata& chat, const std::optional<TLStanzaOrigin>& origin);
    std::string stanzaGroupId(const XMPPChatdata& chat,
                              const std::optional<TLStanzaOrigin>& origin);

    Environment env_;
};
