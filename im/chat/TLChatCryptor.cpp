/*
 * Enciphers and deciphers chat data and text by handing them to the AES-256 functions with one
 * common key. The key is built anew on each call, so a changed setting counts from the next call
 * on. The message passed along in the arguments plays no part.
 */
#include "im/chat/TLChatCryptor.h"

#include "platform/foundation/Bundle.h"

namespace {
constexpr size_t kKeySize = 32;
constexpr const char* kDefaultKey = "QuillBerryNovaTrekWindyPoxFlamGz";
}  // namespace

TLBytes TLChatCryptor::defaultKey() {
    std::string key = kDefaultKey;
    auto setting = platform::foundation::Bundle::main().objectForInfoDictionaryKey(kKeySetting);
    // An absent, empty or non-string setting leaves the default key in place.
    if (setting && setting->is_string() && !setting->get<std::string>().empty()) {
        key = setting->get<std::string>();
    }
    TLBytes bytes(key.begin(), key.end());
    bytes.resize(kKeySize, 0);
    return bytes;
}

std::optional<TLBytes> TLChatCryptor::encryptData(const TLBytes& data, const TLChatCryptorArgs&) {
    return TLAES256EncryptWithKey(data, defaultKey());
}

std::optional<TLBytes> TLChatCryptor::decryptData(const TLBytes& data, const TLChatCryptorArgs&) {
    return TLAES256DecryptWithKey(data, defaultKey());
}

std::string TLChatCryptor::encryptString(const std::string& text, const TLChatCryptorArgs&) {
    return TLAES256Base64EncryptWithKey(text, defaultKey());
}

std::optional<std::string> TLChatCryptor::decryptString(const std::string& text,
                                                        const TLChatCryptorArgs&) {
    return TLAES256Base64DecryptWithKey(text, defaultKey());
}
