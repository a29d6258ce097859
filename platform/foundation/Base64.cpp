/*
 * Encoding and decoding each run through one OpenSSL block call, with the text prepared or cut
 * around it. Both decoders first filter their input down to groups of four characters and then
 * share one helper, so they differ only in what they drop and in how they treat a short last
 * group.
 */
#include "platform/foundation/Base64.h"

#include <openssl/evp.h>

namespace platform::foundation::base64 {

namespace {

bool inAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// Decodes whole groups of four (padding allowed in the last); nothing when OpenSSL refuses.
std::optional<std::string> decodeGroups(std::string_view in) {
    // Must return before the padding check, since back() needs at least one character.
    if (in.empty()) return std::string();
    std::string out(in.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    if (n < 0) return std::nullopt;
    // OpenSSL counts the padding as zero bytes.
    std::size_t pad = 0;
    if (in.back() == '=') ++pad;
    if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
    // "YWI=" decodes to a count of 3 with one "=" at the end, so 2 bytes remain.
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

}  // namespace

std::string encode(std::string_view bytes, unsigned lineWidth) {
    // The extra byte is for the terminating zero that EVP_EncodeBlock writes; its count leaves
    // that out, so the resize below cuts it off.
    std::string line(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(line.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    line.resize(static_cast<std::size_t>(n));
    // A width of 10 becomes 8, and 1 to 3 become 0, which must return before the division by it.
    lineWidth -= lineWidth % 4;
    if (lineWidth < 4) return line;
    std::string out;
    out.reserve(line.size() + line.size() / lineWidth * 2 + 2);
    for (std::size_t at = 0; at < line.size(); at += lineWidth) {
        std::string_view piece = std::string_view(line).substr(at, lineWidth);
        out += piece;
        // A full line ends in a break, unless the padded last group closes it.
        if (piece.size() == lineWidth && piece.back() != '=') out += "\r\n";
    }
    return out;
}

std::optional<std::string> decode(std::string_view text) {
    std::string in;
    in.reserve(text.size());
    for (char c : text) {
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') in += c;
    }
    if (in.size() % 4 != 0) return std::nullopt;
    return decodeGroups(in);
}

std::string decodeLenient(std::string_view text) {
    std::string in;
    in.reserve(text.size() + 2);
    for (char c : text) {
        if (inAlphabet(c)) in += c;
    }
    switch (in.size() % 4) {
        // One character carries only six bits, less than a byte, so it is dropped.
        case 1: in.pop_back(); break;
        case 2: in += "=="; break;
        case 3: in += '='; break;
        default: break;
    }
    return decodeGroups(in).value_or(std::string());
}

}  // namespace platform::foundation::base64
