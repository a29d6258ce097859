#include "im/media/AmrFileCodec.h"

#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>

#include <cstring>

namespace {

constexpr char kAmrMagic[] = "#!AMR\n";
constexpr size_t kAmrMagicLength = 6;
constexpr int kSamplesPerFrame = 160;
constexpr int kBitRates[8] = {4750, 5150, 5900, 6700, 7400, 7950, 10200, 12200};
constexpr int kMaxFrameBytes = 64;

struct File {
    std::FILE* f = nullptr;
    File(const char* path, const char* mode) : f(path ? std::fopen(path, mode) : nullptr) {}
    ~File() {
        if (f) std::fclose(f);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    explicit operator bool() const { return f != nullptr; }
};

void put32(std::FILE* f, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    std::fwrite(b, 1, 4, f);
}
void put16(std::FILE* f, uint16_t v) {
    const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    std::fwrite(b, 1, 2, f);
}
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Reads one block of 160 samples in the given layout; false when fewer are left.
bool readBlock(std::FILE* f, int channels, int bits, short* out) {
    const int bytesPerSample = bits / 8 * channels;
    uint8_t raw[kSamplesPerFrame * 4];
    if (std::fread(raw, 1, size_t(kSamplesPerFrame * bytesPerSample), f) !=
        size_t(kSamplesPerFrame * bytesPerSample))
        return false;
    for (int i = 0; i < kSamplesPerFrame; ++i) {
        const uint8_t* s = raw + i * bytesPerSample;
        if (bits == 8) {
            out[i] = static_cast<short>(s[0] << 7);  // the first byte of a stereo pair
        } else if (channels == 1) {
            out[i] = static_cast<short>(s[0] | s[1] << 8);
        } else {
            const int left = static_cast<short>(s[0] | s[1] << 8);
            const int right = static_cast<short>(s[2] | s[3] << 8);
            out[i] = static_cast<short>((left + right) >> 1);
        }
    }
    return true;
}

// Moves past the RIFF header and every chunk up to the samples; false when there is no "data".
bool seekToSamples(std::FILE* f) {
    uint8_t riff[12];
    if (std::fread(riff, 1, 12, f) != 12) return false;
    uint8_t header[8];
    while (std::fread(header, 1, 8, f) == 8) {
        if (std::memcmp(header, "data", 4) == 0) return true;
        // The "fmt " body goes by its stated size like every other chunk, so that a format chunk
        // with extra fields does not throw the walk off.
        if (std::fseek(f, long(le32(header + 4)), SEEK_CUR) != 0) return false;
    }
    return false;
}

}  // namespace

int amrFrameSpeechBytes(int mode) {
    if (mode >= 0 && mode < 8) return int(kBitRates[mode] / 50.0 / 8.0 + 0.5);
    if (mode == 8) return 5;  // comfort noise
    return 0;                 // reserved and no-data frame types carry nothing
}

extern "C" {

void wav_write_header(std::FILE* file, int frames) {
    const uint32_t data = uint32_t(frames) * kSamplesPerFrame * 2;
    std::fwrite("RIFF", 1, 4, file);
    put32(file, 40 + data);
    std::fwrite("WAVEfmt ", 1, 8, file);
    put32(file, 20);
    put16(file, 1);
    put16(file, 1);
    put32(file, 8000);
    put32(file, 16000);
    put16(file, 2);
    put16(file, 16);
    put32(file, 0);
    std::fwrite("data", 1, 4, file);
    put32(file, data);
}

int amr_encode_wav_file(const char* wavPath, const char* amrPath, int channels, int bits) {
    File wav(wavPath, "rb");
    if (!wav) return 0;
    File amr(amrPath, "wb");
    if (!amr) return 0;
    std::fwrite(kAmrMagic, 1, kAmrMagicLength, amr.f);
    const bool layoutKnown = (channels == 1 || channels == 2) && (bits == 8 || bits == 16);
    if (!layoutKnown || !seekToSamples(wav.f)) return 0;
    void* encoder = Encoder_Interface_init(0);
    int frames = 0;
    short block[kSamplesPerFrame];
    unsigned char frame[kMaxFrameBytes];
    while (readBlock(wav.f, channels, bits, block)) {
        const int n = Encoder_Interface_Encode(encoder, MR122, block, frame, 0);
        if (n > 0) std::fwrite(frame, 1, size_t(n), amr.f);
        ++frames;
    }
    Encoder_Interface_exit(encoder);
    return frames;
}

int amr_decode_to_wav_file(const char* amrPath, const char* wavPath) {
    File amr(amrPath, "rb");
    if (!amr) return 0;
    char magic[kAmrMagicLength];
    if (std::fread(magic, 1, kAmrMagicLength, amr.f) != kAmrMagicLength ||
        std::memcmp(magic, kAmrMagic, kAmrMagicLength) != 0)
        return 0;
    int frames = 0;
    {
        File wav(wavPath, "wb");
        if (!wav) return 0;
        wav_write_header(wav.f, 0);
        void* decoder = Decoder_Interface_init();
        unsigned char frame[kMaxFrameBytes] = {};
        short samples[kSamplesPerFrame];
        auto decodeOne = [&] {
            Decoder_Interface_Decode(decoder, frame, samples, 0);
            uint8_t bytes[kSamplesPerFrame * 2];
            for (int i = 0; i < kSamplesPerFrame; ++i) {
                bytes[2 * i] = uint8_t(samples[i]);
                bytes[2 * i + 1] = uint8_t(uint16_t(samples[i]) >> 8);
            }
            std::fwrite(bytes, 1, sizeof bytes, wav.f);
            ++frames;
        };
        // The first frame sets the reference header; a file of the magic alone decodes one
        // all-zero frame of mode 0.
        int first = std::fgetc(amr.f);
        const unsigned char reference = first == EOF ? 0 : static_cast<unsigned char>(first);
        const int length = amrFrameSpeechBytes((reference >> 3) & 0x0F);
        frame[0] = reference;
        if (first != EOF) (void)std::fread(frame + 1, 1, size_t(length), amr.f);
        decodeOne();
        // Later frames: bytes are skipped until the reference header turns up again; a frame cut
        // by the end of the file is dropped.
        for (int c; (c = std::fgetc(amr.f)) != EOF;) {
            if (static_cast<unsigned char>(c) != reference) continue;
            frame[0] = reference;
            if (std::fread(frame + 1, 1, size_t(length), amr.f) != size_t(length)) break;
            decodeOne();
        }
        Decoder_Interface_exit(decoder);
    }
    File wav(wavPath, "r+b");
    if (wav) wav_write_header(wav.f, frames);
    return frames;
}

static int startsWith(const char* path, const char* magic, size_t length) {
    File f(path, "rb");
    if (!f) return 0;
    char head[8];
    return std::fread(head, 1, length, f.f) == length && std::memcmp(head, magic, length) == 0;
}

int voice_file_is_mp3(const char* path) {
    return startsWith(path, "ID3", 3);
}

int voice_file_is_amr(const char* path) {
    return startsWith(path, kAmrMagic, kAmrMagicLength);
}

}  // extern "C"
