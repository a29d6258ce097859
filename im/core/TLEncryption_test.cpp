/*
 * Pins the digest, cipher, Base64 and compression helpers to known answers, round trips and broken
 * input. Text and hex literals become byte vectors through the helpers at the top. The decoders
 * report bad input as an empty optional, while TLAES256Base64Decrypt gives an empty string
 * instead. The package key is read through the process-wide main bundle, so the test that
 * overrides it clears the override at its end.
 */
#include "im/core/TLEncryption.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "im/core/TLCompression.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"

namespace {

TLBytes bytes(const std::string& s) {
    return TLBytes(s.begin(), s.end());
}
// Takes two digits per byte, so the text needs an even length: an odd last digit would become a
// byte of its own.
TLBytes hex(const std::string& h) {
    TLBytes out;
    for (size_t i = 0; i < h.size(); i += 2)
        out.push_back(uint8_t(std::stoi(h.substr(i, 2), 0, 16)));
    return out;
}
std::string toHex(const TLBytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto c : b) (s += d[c >> 4]) += d[c & 15];
    return s;
}

TEST(TLEncryptionTest, Md5KnownAnswers) {
    EXPECT_EQ(TLMD5HexDigest(bytes("")), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(TLMD5HexDigest(bytes("abc")), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(TLMD5HexDigest(bytes("message digest")), "F96B697D7CB7938D525A2F31AAF161D0");
    EXPECT_EQ(TLMD5Digest(bytes("abc")).size(), 16u);
    // The text form digests the bytes that its Base64 stands for.
    EXPECT_EQ(TLMD5HexDigest(std::string("YWJj")), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(TLEncryptionTest, Aes256EcbKnownAnswerWithPkcs7) {
    auto key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    auto plain = hex("00112233445566778899aabbccddeeff");
    auto cipher = TLAES256EncryptWithKey(plain, key);
    ASSERT_TRUE(cipher);
    ASSERT_EQ(cipher->size(), 32u);  // a whole block of padding follows a full block
    // ECB encrypts each block by itself, so the padding block that follows cannot change these
    // first 16 bytes.
    EXPECT_EQ(toHex(TLBytes(cipher->begin(), cipher->begin() + 16)),
              "8ea2b7ca516745bfeafc49904b496089");
    EXPECT_EQ(TLAES256DecryptWithKey(*cipher, key), plain);

    // Wrong key or a cut-off cipher text fail the padding check or the block size.
    auto wrong = key;
    wrong[0] ^= 1;
    auto bad = TLAES256DecryptWithKey(*cipher, wrong);
    // A wrong key can by chance leave bytes that look like valid padding, so either no result or a
    // different plain text passes.
    EXPECT_TRUE(!bad || *bad != plain);
    EXPECT_EQ(TLAES256DecryptWithKey(TLBytes(cipher->begin(), cipher->begin() + 20), key),
              std::nullopt);
}

// The width rounds down to a multiple of 4, and 0 means one line. A break follows each full line
// of unpadded groups, even the last: six bytes at width 4 end in a break, while the padded Zw== of
// seven bytes gets none.
TEST(TLEncryptionTest, Base64WrapWidths) {
    struct Case {
        std::string in;
        unsigned width;
        std::string out;
    } cases[] = {
        {"", 0, ""},
        {"abc", 0, "YWJj"},
        {"ab", 0, "YWI="},
        {"a", 0, "YQ=="},
        {"abcdef", 4, "YWJj\r\nZGVm\r\n"},
        {"abcdefg", 4, "YWJj\r\nZGVm\r\nZw=="},
        {"abcdefg", 7, "YWJj\r\nZGVm\r\nZw=="},  // rounded down to 4
        {"abcdefg", 3, "YWJjZGVmZw=="},          // below 4: one line
        {"abcdefghi", 8, "YWJjZGVm\r\nZ2hp"},
        {"abcdefghijkl", 8, "YWJjZGVm\r\nZ2hpamts\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tl_base64EncodedStringWithWrapWidth(bytes(c.in), c.width), c.out)
            << c.in << " w=" << c.width;
        EXPECT_EQ(tl_base64EncodedStringWithWrapWidth(c.in, c.width), c.out);
    }
}

// Characters outside the alphabet, and = as well, are skipped before grouping. YQ==YWJj is thus
// read as YQYWJj: YQYW gives 61 06 16 in hex and the leftover Jj gives 26, its last four bits
// dropped.
TEST(TLEncryptionTest, LenientBase64Decoding) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"YWJj", "abc"},
        {"YW Jj\r\nZG\tVm", "abcdef"},
        {"YWI=", "ab"},
        {"YWI", "ab"},                                  // missing padding
        {"YQ==YWJj", std::string("a\x06\x16\x26", 4)},  // "=" does not stop decoding
        {"Y", std::nullopt},                            // one leftover character gives nothing
        {"====", std::nullopt},
        {"", std::nullopt},
        {"!!*", std::nullopt},
        {"Y中WJj", "abc"},  // non-ASCII skipped
    };
    for (const auto& c : cases) {
        auto d = tl_dataWithBase64EncodedString(c.in);
        if (!c.out) {
            EXPECT_EQ(d, std::nullopt) << c.in;
        } else {
            EXPECT_EQ(d, bytes(*c.out)) << c.in;
        }
    }
    EXPECT_EQ(tl_stringWithBase64EncodedString("5Lit5paH"), "中文");
    EXPECT_EQ(tl_stringWithBase64EncodedString("/w=="), std::nullopt);  // 0xFF is not UTF-8
}

TEST(TLEncryptionTest, Base64CipherTextsRoundTripAndGarbageGivesEmpty) {
    for (const std::string text : {"", "hello", "登陆信息 {\"username\":\"a\"}"}) {
        // Padding makes even the empty text one 16-byte block, which is 24 Base64 characters; the
        // 29-byte login text takes 32 bytes, or 44 characters.
        auto cipher = TLAES256Base64Encrypt(text);
        EXPECT_EQ(cipher.size() % 4, 0u);
        EXPECT_EQ(cipher.find('\n'), std::string::npos);
        EXPECT_EQ(tl_dataWithBase64EncodedString(cipher)->size() % 16, 0u);
        EXPECT_EQ(TLAES256Base64Decrypt(cipher), text);
    }
    // Its 14 letters decode to 10 bytes, which is no whole number of blocks.
    EXPECT_EQ(TLAES256Base64Decrypt("not a cipher text"), "");
    EXPECT_EQ(TLAES256Base64Decrypt(""), "");
    EXPECT_EQ(TLAES256Base64Decrypt("===="), "");

    // Trailing zero bytes of the plain text are dropped.
    auto key = TLPackageKey();
    auto padded = TLAES256EncryptWithKey(TLBytes{'h', 'i', 0, 0}, key);
    EXPECT_EQ(TLAES256Base64DecryptWithKey(tl_base64EncodedString(*padded), key), "hi");
    // Plain bytes that are not UTF-8 give none.
    auto binary = TLAES256EncryptWithKey(TLBytes{0xFF, 0xFE}, key);
    EXPECT_EQ(TLAES256Base64DecryptWithKey(tl_base64EncodedString(*binary), key), std::nullopt);
}

TEST(TLEncryptionTest, PackageKeyComesFromTheSettingsWithTheDefault) {
    auto& bundle = platform::foundation::Bundle::main();
    bundle.setInfoOverridesFile(std::nullopt);
    EXPECT_EQ(TLPackageKey(), bytes("QuillBerryNovaTrekWindyPoxFlamGz"));
    // A cipher text made with the default key, as stored rows hold it.
    auto stored = TLAES256Base64EncryptWithKey("x", bytes("QuillBerryNovaTrekWindyPoxFlamGz"));
    EXPECT_EQ(TLAES256Base64Decrypt(stored), "x");

    platform::foundation::ScopedTemporaryHome home;
    auto file = home.path() / "settings.json";
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // bundle is pointed at it.
    std::ofstream(file) << R"({"TALVANE_AES_KEY": "0123456789abcdef0123456789abcdefEXTRA"})";
    bundle.setInfoOverridesFile(file);
    // The setting has 37 characters; only the first 32 become the key.
    EXPECT_EQ(TLPackageKey(), bytes("0123456789abcdef0123456789abcdef"));
    EXPECT_NE(TLAES256Base64Decrypt(stored), "x");
    // The bundle is shared by the whole process, so a leftover override would change the key for
    // later tests.
    bundle.setInfoOverridesFile(std::nullopt);
}

TEST(TLCompressionTest, RoundTripsAndRejectsGarbage) {
    TLBytes data;
    for (int i = 0; i < 300000; ++i) data.push_back(uint8_t(i * 7 % 251));
    EXPECT_EQ(tl_zlibInflate(*tl_zlibDeflate(data)), data);
    EXPECT_EQ(tl_gzipInflate(*tl_gzipDeflate(data)), data);
    EXPECT_EQ(tl_gzipInflate(*tl_zlibDeflate(data)), data);  // either header
    EXPECT_EQ(tl_gz_dataWithCompressedData(*tl_gz_compressedDataWithData(data)), data);
    auto gz = *tl_gzipDeflate(data);
    EXPECT_EQ(gz[0], 0x1f);
    EXPECT_EQ(tl_zlibInflate(TLBytes{}), TLBytes{});
    EXPECT_EQ(tl_zlibInflate(bytes("garbage in")), std::nullopt);
    // Deflate shrinks at most about 1032 to 1, so 300000 bytes leave over 290 and the cut at 100
    // falls inside the stream.
    EXPECT_EQ(tl_zlibInflate(TLBytes(gz.begin(), gz.begin() + 100)), std::nullopt);
    EXPECT_EQ(tl_gz_dataWithCompressedData(bytes("garbage in")), std::nullopt);
}

}  // namespace
