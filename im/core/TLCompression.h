#pragma once
// zlib and gzip compression of byte buffers.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "im/core/TLEncryption.h"

// One-shot zlib compression at the default level; none on failure.
std::optional<TLBytes> tl_gz_compressedDataWithBytes(const uint8_t* bytes, size_t length);
std::optional<TLBytes> tl_gz_compressedDataWithData(const TLBytes& data);
// Inflates a zlib stream; none on failure.
std::optional<TLBytes> tl_gz_dataWithCompressedBytes(const uint8_t* bytes, size_t length);
std::optional<TLBytes> tl_gz_dataWithCompressedData(const TLBytes& data);

// Empty input comes back unchanged; none unless the stream ends cleanly.
std::optional<TLBytes> tl_zlibInflate(const TLBytes& data);
std::optional<TLBytes> tl_zlibDeflate(const TLBytes& data);
// Accepts a zlib or a gzip header.
std::optional<TLBytes> tl_gzipInflate(const TLBytes& data);
std::optional<TLBytes> tl_gzipDeflate(const TLBytes& data);
