#pragma once
// The chat manager's own cipher: AES-256 (ECB, PKCS#7) with one key shared by every client of
// the service, so that peers read each other's messages. The key is a setting of the information
// dictionary; its default is the key every client has always used.
#include <string>

#include "im/chat/ITLChatCryptor.h"

class TLChatCryptor : public ITLChatCryptor {
  public:
    // The information dictionary entry that names the key.
    static constexpr const char* kKeySetting = "TALVANE_CHAT_CRYPTOR_KEY";

    // The 32-byte key (a shorter setting is padded with zero bytes, a longer one cut).
    static TLBytes defaultKey();

    std::optional<TLBytes> encryptData(const TLBytes& data, const TLChatCryptorArgs& args) override;
    std::optional<TLBytes> decryptData(const TLBytes& data, const TLChatCryptorArgs& args) override;
    // The text's bytes enciphered, as one line of Base64; "" when the cipher fails.
    std::string encryptString(const std::string& text, const TLChatCryptorArgs& args);
    // "" when decoding or deciphering fails, nothing when the plain bytes are not UTF-8.
    std::optional<std::string> decryptString(const std::string& text,
                                             const TLChatCryptorArgs& args);
};
