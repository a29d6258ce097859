// Bytes of a compressed stream from the server, split where the first byte says, inflated by one
// decompressor as the stream would; what a compressor writes must inflate to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "im/Utility/IMCommon/XMPPManager/XMPPZIPCompressor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::size_t cut = data[0] % (input.size() + 1);
    XMPPZIPCompressor inflater;
    inflater.prepareCompression();
    (void)inflater.unzip(input.substr(0, cut));
    (void)inflater.unzip(input.substr(cut));

    XMPPZIPCompressor writer, reader;
    writer.prepareCompression();
    reader.prepareCompression();
    auto packed = writer.zip(input);
    if (packed && !input.empty()) {
        auto back = reader.unzip(*packed);
        if (!back || *back != input) __builtin_trap();
    }
    return 0;
}
