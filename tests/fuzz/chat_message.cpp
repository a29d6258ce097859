// The message JSON a peer sends as a chat stanza's body, read as the chat manager reads it: plain
// and, with the first byte's low bit, marked enciphered; one-to-one or as a group message. Each
// body object is also read on its own. Files of the bodies go under a temporary home.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "im/chat/TLChatCryptor.h"
#include "im/chat/TLChatSerializer.h"
#include "im/core/TLUsernameConverter.h"
#include "platform/foundation/Paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static platform::foundation::ScopedTemporaryHome home;
    static TLChatSerializer serializer({
        std::make_shared<TLUsernameConverter>(),
        [] {
            static auto cryptor = std::make_shared<TLChatCryptor>();
            return cryptor;
        },
        [](const std::string&, const std::string&) -> std::optional<std::string> { return "nick"; },
        [] { return std::string("me"); },
    });
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    XMPPChatdata chat;
    chat.setRawMessage(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    chat.setIsEncrypted(flags & 1);
    chat.setIsGroup(flags & 2);
    chat.setChatId("m1");
    chat.setFromJid((flags & 2) ? "g1@conference.localhost/peer" : "peer@localhost/phone");
    chat.setToJid("me@localhost");
    TLStanzaOrigin origin;
    if (flags & 2) {
        origin.groupId = "g1";
    } else {
        origin.sender = "peer";
    }
    TLChatDecodeStatus status;
    auto message = serializer.chatdataToMessage(chat, origin, &status);
    if (message && status != TLChatDecodeStatus::Decoded) __builtin_trap();
    if (message) (void)serializer.messageToRawString(message);

    auto json = nlohmann::ordered_json::parse(chat.rawMessage(), nullptr, false);
    if (json.is_object()) {
        auto bodies = json.find("bodies");
        if (bodies != json.end() && bodies->is_array()) {
            for (const auto& b : *bodies) {
                if (auto body = TLChatSerializer::createMessageBodyFromBodyDict(b, "peer")) {
                    (void)TLChatSerializer::createMessageBodyDictFromBody(body);
                }
            }
        }
    }
    return 0;
}
