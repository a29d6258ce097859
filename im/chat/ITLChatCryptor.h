#pragma once
// The exchangeable message cipher of the chat manager: message texts and files of messages that
// require encryption pass through it on the way out and in. Implementations must be usable from
// any thread at once.
#include <memory>
#include <optional>
#include <vector>

#include "im/core/TLEncryption.h"

class TLMessage;

// The message that the bytes belong to (exactly one): a cipher may choose its key by message or
// by chat.
using TLChatCryptorArgs = std::vector<std::shared_ptr<TLMessage>>;

class ITLChatCryptor {
  public:
    virtual ~ITLChatCryptor() = default;
    // Nothing on failure.
    virtual std::optional<TLBytes> encryptData(const TLBytes& data,
                                               const TLChatCryptorArgs& args) = 0;
    virtual std::optional<TLBytes> decryptData(const TLBytes& data,
                                               const TLChatCryptorArgs& args) = 0;
};
