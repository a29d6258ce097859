/*
 * Checks the chat cipher from outside: sizes and round trips, refusal of damaged input, and the
 * choice of key. The last test changes the information dictionary of the shared main bundle, so it
 * must take its override away again before it ends.
 */
#include "im/chat/TLChatCryptor.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"

namespace {

TLBytes bytesOf(size_t n) {
    TLBytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
}

TEST(TLChatCryptorTest, PadsToWholeBlocksAndRoundTrips) {
    TLChatCryptor cryptor;
    // Padding is added even to whole blocks: 16 plain bytes become 32, and 33 become 48.
    const std::pair<size_t, size_t> cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {33, 48}};
    for (const auto& [plain, sealed] : cases) {
        SCOPED_TRACE(plain);
        auto out = cryptor.encryptData(bytesOf(plain), {});
        ASSERT_TRUE(out);
        EXPECT_EQ(out->size(), sealed);
        EXPECT_EQ(cryptor.decryptData(*out, {}), bytesOf(plain));
    }
}

TEST(TLChatCryptorTest, RefusesTruncatedOrForeignCipherText) {
    TLChatCryptor cryptor;
    auto sealed = cryptor.encryptData(bytesOf(20), {});
    ASSERT_TRUE(sealed);
    // 20 bytes are sealed into 32; cutting one leaves 31, which is not a whole number of blocks.
    TLBytes truncated(sealed->begin(), sealed->end() - 1);
    EXPECT_FALSE(cryptor.decryptData(truncated, {}));
    // Enciphered under another key, the padding does not check out.
    auto foreign = TLAES256EncryptWithKey(bytesOf(20), TLBytes(32, 0x55));
    EXPECT_FALSE(cryptor.decryptData(*foreign, {}));
}

// Peers that never changed the setting must keep reading each other's messages.
TEST(TLChatCryptorTest, DefaultKeyIsTheSharedKeyAndASettingReplacesIt) {
    platform::foundation::ScopedTemporaryHome home;
    auto& bundle = platform::foundation::Bundle::main();
    const std::string shared = "QuillBerryNovaTrekWindyPoxFlamGz";
    EXPECT_EQ(TLChatCryptor::defaultKey(), TLBytes(shared.begin(), shared.end()));
    TLChatCryptor cryptor;
    EXPECT_EQ(cryptor.encryptString("hi", {}),
              TLAES256Base64EncryptWithKey("hi", TLBytes(shared.begin(), shared.end())));

    const auto overrides = home.path() / "settings.json";
    std::ofstream(overrides) << R"({"TALVANE_CHAT_CRYPTOR_KEY": "short"})";
    bundle.setInfoOverridesFile(overrides);
    TLBytes expected{'s', 'h', 'o', 'r', 't'};
    expected.resize(32, 0);
    EXPECT_EQ(TLChatCryptor::defaultKey(), expected);
    const std::string sealed = cryptor.encryptString("hi", {});
    EXPECT_EQ(cryptor.decryptString(sealed, {}), "hi");
    // With the override gone the same cryptor is back on the default key, so the text sealed under
    // "short" must no longer read as "hi". Failing or giving other text both satisfy the check.
    bundle.setInfoOverridesFile(std::nullopt);
    EXPECT_NE(cryptor.decryptString(sealed, {}), std::optional<std::string>("hi"));
}

}  // namespace
