/*
 * Compresses and expands byte buffers in memory through zlib. The tl_zlib and tl_gzip functions
 * share inflateAll and deflateAll and differ in the window bits, which select the header format,
 * and in the compression level. The tl_gz functions have their own path. The streaming loops use
 * total_out as the write position, enlarge the buffer as needed and trim it at the end.
 */
#include "im/core/TLCompression.h"

#include <spdlog/spdlog.h>
#include <zlib.h>

namespace {
constexpr size_t kInflateStep = 128 * 1024;
constexpr size_t kDeflateStep = 16 * 1024;

std::optional<TLBytes> inflateAll(const TLBytes& data, int windowBits) {
    if (data.empty()) return data;
    z_stream zs{};
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = uInt(data.size());
    if (inflateInit2(&zs, windowBits) != Z_OK) return std::nullopt;
    // Starts at one and a half times the input and grows by half the input plus one. The extra one
    // matters for a single input byte, where half rounds down to 0 and the buffer would never
    // grow.
    TLBytes out(data.size() + data.size() / 2);
    bool done = false;
    while (!done) {
        if (zs.total_out >= out.size()) out.resize(out.size() + data.size() / 2 + 1);
        // Recomputed on every round, because a resize may move the storage.
        zs.next_out = out.data() + zs.total_out;
        zs.avail_out = uInt(out.size() - zs.total_out);
        int ret = inflate(&zs, Z_SYNC_FLUSH);
        // Only the end marker counts as success. Input cut short eventually makes inflate report
        // that it cannot progress, which leaves the loop with `done` false.
        if (ret == Z_STREAM_END) {
            done = true;
        } else if (ret != Z_OK) {
            break;
        }
    }
    size_t produced = zs.total_out;
    inflateEnd(&zs);
    if (!done) return std::nullopt;
    out.resize(produced);
    return out;
}

std::optional<TLBytes> deflateAll(const TLBytes& data, int level, int windowBits) {
    if (data.empty()) return data;
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::nullopt;
    }
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = uInt(data.size());
    TLBytes out;
    int ret = Z_OK;
    // With Z_FINISH, Z_OK means the output space ran out and the call must be repeated. A
    // 40000-byte result takes three steps of 16384, 49152 in all, and is then trimmed.
    do {
        if (zs.total_out >= out.size()) out.resize(out.size() + kDeflateStep);
        zs.next_out = out.data() + zs.total_out;
        zs.avail_out = uInt(out.size() - zs.total_out);
        ret = deflate(&zs, Z_FINISH);
    } while (ret == Z_OK);
    size_t produced = zs.total_out;
    deflateEnd(&zs);
    if (ret != Z_STREAM_END) return std::nullopt;
    out.resize(produced);
    return out;
}
}  // namespace

std::optional<TLBytes> tl_gz_compressedDataWithBytes(const uint8_t* bytes, size_t length) {
    // compressBound gives the worst case, so one call is enough; compress then overwrites `size`
    // with the real length. Empty input yields a short valid stream here, whereas deflateAll
    // returns it empty.
    uLongf size = compressBound(uLong(length));
    TLBytes out(size);
    if (compress(out.data(), &size, bytes, uLong(length)) != Z_OK) return std::nullopt;
    out.resize(size);
    return out;
}

std::optional<TLBytes> tl_gz_compressedDataWithData(const TLBytes& data) {
    return tl_gz_compressedDataWithBytes(data.data(), data.size());
}

std::optional<TLBytes> tl_gz_dataWithCompressedBytes(const uint8_t* bytes, size_t length) {
    z_stream zs{};
    zs.next_in = const_cast<Bytef*>(bytes);
    zs.avail_in = uInt(length);
    if (inflateInit(&zs) != Z_OK) {
        spdlog::error("ret != Z_OK");
        return std::nullopt;
    }
    TLBytes out;
    int ret = Z_OK;
    // Grow in fixed steps until a step is not filled up.
    for (;;) {
        // Another round starts only when the last step was filled completely, so total_out equals
        // the old size and exactly one step is free. An output of 300 KiB takes three steps, 384
        // KiB, before trimming.
        out.resize(out.size() + kInflateStep);
        zs.next_out = out.data() + zs.total_out;
        zs.avail_out = uInt(kInflateStep);
        ret = inflate(&zs, Z_NO_FLUSH);
        if (ret != Z_OK && ret != Z_STREAM_END) break;
        if (ret == Z_STREAM_END || zs.avail_out != 0) break;
    }
    size_t produced = zs.total_out;
    inflateEnd(&zs);
    if (ret != Z_OK && ret != Z_STREAM_END) {
        spdlog::error("inflate: ret != Z_OK {}", ret);
        return std::nullopt;
    }
    out.resize(produced);
    return out;
}

std::optional<TLBytes> tl_gz_dataWithCompressedData(const TLBytes& data) {
    return tl_gz_dataWithCompressedBytes(data.data(), data.size());
}

std::optional<TLBytes> tl_zlibInflate(const TLBytes& data) {
    return inflateAll(data, MAX_WBITS);
}
std::optional<TLBytes> tl_zlibDeflate(const TLBytes& data) {
    return deflateAll(data, 9, MAX_WBITS);
}
std::optional<TLBytes> tl_gzipInflate(const TLBytes& data) {
    // 47 is the maximum window of 15 plus 32, which makes zlib detect the header type itself.
    return inflateAll(data, 47);
}
std::optional<TLBytes> tl_gzipDeflate(const TLBytes& data) {
    // 31 is 15 plus 16, which asks zlib for a gzip wrapper.
    return deflateAll(data, Z_DEFAULT_COMPRESSION, 31);
}
