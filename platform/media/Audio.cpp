/*
 * Reads and writes WAV files byte by byte, hands other sound formats to FFmpeg, and keeps the
 * process's audio back-end. The reader walks the file's chunks, takes the sample layout from the
 * format chunk and converts the data chunk to 16-bit samples. The back-end sits in one slot behind
 * a mutex; the first request fills it, and setAudioBackend can replace it at any time.
 */
#include "platform/media/Audio.h"


#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/foundation/Log.h"
#include "platform/media/FFmpegModule.h"
#include "platform/media/FileAudioBackend.h"

namespace platform::media {

namespace {

// Built from single bytes, so neither the host's byte order nor the alignment of `p` matters.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

bool fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

std::mutex gBackendMutex;
// Callers must hold gBackendMutex while they use the returned reference.
std::shared_ptr<AudioBackend>& backendSlot() {
    static std::shared_ptr<AudioBackend> backend;
    return backend;
}

}  // namespace

std::optional<PcmAudio> readWavFile(const std::filesystem::path& path, std::string* why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail(why, "cannot open " + path.string());
        return std::nullopt;
    }
    uint8_t riff[12];
    // Bytes 4 to 7 hold the file's size, which is not checked, so a cut file can still be read.
    if (!in.read(reinterpret_cast<char*>(riff), 12) || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0) {
        fail(why, path.string() + " is no WAV file");
        return std::nullopt;
    }
    PcmAudio audio;
    int bits = 0;
    bool haveFormat = false;
    uint8_t header[8];
    // Each chunk starts with a four-letter name and the size of its body.
    while (in.read(reinterpret_cast<char*>(header), 8)) {
        const uint32_t size = le32(header + 4);
        if (std::memcmp(header, "fmt ", 4) == 0 && size >= 16) {
            std::vector<uint8_t> body(size);
            if (!in.read(reinterpret_cast<char*>(body.data()), size)) break;
            uint16_t tag = le16(body.data());
            // The extensible form keeps the real tag in the first two bytes of its sub-format, at
            // offset 24; the size check makes sure they are there.
            if (tag == 0xFFFE && size >= 26) tag = le16(body.data() + 24);  // extensible
            if (tag != 1) {
                fail(why, path.string() + " is not linear PCM");
                return std::nullopt;
            }
            audio.channels = le16(body.data() + 2);
            audio.sampleRate = static_cast<int>(le32(body.data() + 4));
            bits = le16(body.data() + 14);
            haveFormat = true;
        } else if (std::memcmp(header, "data", 4) == 0) {
            // Data before its format, or of another depth, ends the walk and gives the failure at
            // the end.
            if (!haveFormat || (bits != 8 && bits != 16) || audio.channels <= 0) break;
            std::vector<uint8_t> data(size);
            in.read(reinterpret_cast<char*>(data.data()), size);
            data.resize(static_cast<size_t>(in.gcount()));  // a cut file keeps what it has
            if (bits == 16) {
                // Halving drops an odd last byte.
                audio.samples.resize(data.size() / 2);
                for (size_t i = 0; i < audio.samples.size(); ++i)
                    audio.samples[i] = static_cast<int16_t>(le16(&data[2 * i]));
            } else {
                // 8-bit samples are unsigned around 128: 0 becomes -32768, 128 becomes 0 and 255
                // becomes 32512.
                for (uint8_t b : data) audio.samples.push_back(int16_t((int(b) - 128) << 8));
            }
            // Drops an incomplete last frame: 5 stereo samples are 2 frames, so 4 stay.
            audio.samples.resize(audio.frames() * audio.channels);
            return audio;
        } else {
            // Chunk bodies are padded to an even length: a size of 5 skips 6 bytes.
            in.seekg(size + (size & 1), std::ios::cur);
            continue;
        }
        // Only a format chunk gets here; its pad byte is skipped.
        if (size & 1) in.seekg(1, std::ios::cur);
    }
    fail(why, path.string() + " has no 8- or 16-bit PCM data");
    return std::nullopt;
}

bool writeWavFile(const std::filesystem::path& path, const PcmAudio& audio) {
    const uint32_t dataBytes = static_cast<uint32_t>(audio.samples.size() * 2);
    std::string out;
    out.reserve(44 + dataBytes);
    out += "RIFF";
    // Counts everything after the first 8 bytes: 44 - 8 = 36 header bytes plus the data. One
    // second of mono at 8000 Hz has 16000 data bytes, giving 16036.
    put32(out, 36 + dataBytes);
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, 1);
    put16(out, static_cast<uint16_t>(audio.channels));
    put32(out, static_cast<uint32_t>(audio.sampleRate));
    // Bytes per second, then bytes per frame: 16000 and 2 for mono at 8000 Hz.
    put32(out, static_cast<uint32_t>(audio.sampleRate * audio.channels * 2));
    put16(out, static_cast<uint16_t>(audio.channels * 2));
    put16(out, 16);
    out += "data";
    put32(out, dataBytes);
    for (int16_t s : audio.samples) put16(out, static_cast<uint16_t>(s));
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    // Flushed before the check, because a failed write may show only when the buffer is emptied.
    return static_cast<bool>(file.flush());
}

std::optional<PcmAudio> decodeAudioFile(const std::filesystem::path& path, std::string* why) {
    std::string wavWhy;
    // The WAV reader's reason is dropped: FFmpeg gets a try at whatever it refused, such as 24-bit
    // WAV, and `why` is left to FFmpeg.
    if (auto wav = readWavFile(path, &wavWhy)) return wav;
    return ffmpeg::decodeAudio(path, why);
}

std::shared_ptr<AudioBackend> audioBackend() {
    // Held through the whole choice, so concurrent first callers get the same back-end.
    std::lock_guard l(gBackendMutex);
    auto& backend = backendSlot();
    if (!backend) {
        auto log = foundation::logger("audio");
        std::string why;
        backend = makePortAudioBackend(&why);
        if (backend) {
            log->info("audio: using PortAudio ({})", why);
        } else {
            log->info("audio: no audio device ({}); using the file back-end", why);
            // Kept like a real device: PortAudio is not tried again while the slot is filled.
            backend = FileAudioBackend::create();
        }
    }
    return backend;
}

// Null empties the slot, so the next audioBackend() chooses afresh. Callers holding the old
// back-end keep it alive; otherwise it is destroyed here under the lock, so its destructor must
// not call audioBackend().
void setAudioBackend(std::shared_ptr<AudioBackend> backend) {
    std::lock_guard l(gBackendMutex);
    backendSlot() = std::move(backend);
}

}  // namespace platform::media
