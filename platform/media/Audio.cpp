#include "platform/media/Audio.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/foundation/Log.h"
#include "platform/media/FileAudioBackend.h"

namespace platform::media {

namespace {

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

// ---- FFmpeg ----

struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

int16_t clampSample(double v) {
    v = std::round(v * 32767.0);
    return static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
}

// Appends a decoded frame's samples, interleaved, as 16-bit.
bool appendFrame(const AVFrame* frame, int channels, std::vector<int16_t>& out) {
    const auto fmt = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(fmt);
    for (int i = 0; i < frame->nb_samples; ++i) {
        for (int c = 0; c < channels; ++c) {
            const int plane = planar ? c : 0;
            const int index = planar ? i : i * channels + c;
            const uint8_t* data = frame->extended_data[plane];
            switch (av_get_packed_sample_fmt(fmt)) {
                case AV_SAMPLE_FMT_U8:
                    out.push_back(static_cast<int16_t>((int(data[index]) - 128) << 8));
                    break;
                case AV_SAMPLE_FMT_S16:
                    out.push_back(reinterpret_cast<const int16_t*>(data)[index]);
                    break;
                case AV_SAMPLE_FMT_S32:
                    out.push_back(
                        static_cast<int16_t>(reinterpret_cast<const int32_t*>(data)[index] >> 16));
                    break;
                case AV_SAMPLE_FMT_FLT:
                    out.push_back(clampSample(reinterpret_cast<const float*>(data)[index]));
                    break;
                case AV_SAMPLE_FMT_DBL:
                    out.push_back(clampSample(reinterpret_cast<const double*>(data)[index]));
                    break;
                default:
                    return false;
            }
        }
    }
    return true;
}

std::optional<PcmAudio> decodeWithFFmpeg(const std::filesystem::path& path, std::string* why) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
        fail(why, "cannot open " + path.string());
        return std::nullopt;
    }
    std::unique_ptr<AVFormatContext, FormatCloser> format(raw);
    if (avformat_find_stream_info(format.get(), nullptr) < 0) {
        fail(why, "no streams in " + path.string());
        return std::nullopt;
    }
    const AVCodec* codec = nullptr;
    const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream < 0 || !codec) {
        fail(why, "no sound in " + path.string());
        return std::nullopt;
    }
    std::unique_ptr<AVCodecContext, CodecCloser> ctx(avcodec_alloc_context3(codec));
    if (!ctx ||
        avcodec_parameters_to_context(ctx.get(), format->streams[stream]->codecpar) < 0 ||
        avcodec_open2(ctx.get(), codec, nullptr) < 0) {
        fail(why, "cannot decode the sound of " + path.string());
        return std::nullopt;
    }
    PcmAudio audio;
    audio.sampleRate = ctx->sample_rate;
    audio.channels = ctx->ch_layout.nb_channels;
    if (audio.sampleRate <= 0 || audio.channels <= 0) {
        fail(why, "no sample rate or channels in " + path.string());
        return std::nullopt;
    }
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    bool ok = true;
    auto drain = [&] {
        while (ok && avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
            ok = appendFrame(frame.get(), audio.channels, audio.samples);
            av_frame_unref(frame.get());
        }
    };
    while (ok && av_read_frame(format.get(), packet.get()) >= 0) {
        if (packet->stream_index == stream && avcodec_send_packet(ctx.get(), packet.get()) >= 0)
            drain();
        av_packet_unref(packet.get());
    }
    avcodec_send_packet(ctx.get(), nullptr);
    drain();
    if (!ok) {
        fail(why, "unsupported sample format in " + path.string());
        return std::nullopt;
    }
    return audio;
}

std::mutex gBackendMutex;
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
    if (!in.read(reinterpret_cast<char*>(riff), 12) || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0) {
        fail(why, path.string() + " is no WAV file");
        return std::nullopt;
    }
    PcmAudio audio;
    int bits = 0;
    bool haveFormat = false;
    uint8_t header[8];
    while (in.read(reinterpret_cast<char*>(header), 8)) {
        const uint32_t size = le32(header + 4);
        if (std::memcmp(header, "fmt ", 4) == 0 && size >= 16) {
            std::vector<uint8_t> body(size);
            if (!in.read(reinterpret_cast<char*>(body.data()), size)) break;
            uint16_t tag = le16(body.data());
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
            if (!haveFormat || (bits != 8 && bits != 16) || audio.channels <= 0) break;
            std::vector<uint8_t> data(size);
            in.read(reinterpret_cast<char*>(data.data()), size);
            data.resize(static_cast<size_t>(in.gcount()));  // a cut file keeps what it has
            if (bits == 16) {
                audio.samples.resize(data.size() / 2);
                for (size_t i = 0; i < audio.samples.size(); ++i)
                    audio.samples[i] = static_cast<int16_t>(le16(&data[2 * i]));
            } else {
                for (uint8_t b : data) audio.samples.push_back(int16_t((int(b) - 128) << 8));
            }
            audio.samples.resize(audio.frames() * audio.channels);
            return audio;
        } else {
            in.seekg(size + (size & 1), std::ios::cur);
            continue;
        }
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
    put32(out, 36 + dataBytes);
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, 1);
    put16(out, static_cast<uint16_t>(audio.channels));
    put32(out, static_cast<uint32_t>(audio.sampleRate));
    put32(out, static_cast<uint32_t>(audio.sampleRate * audio.channels * 2));
    put16(out, static_cast<uint16_t>(audio.channels * 2));
    put16(out, 16);
    out += "data";
    put32(out, dataBytes);
    for (int16_t s : audio.samples) put16(out, static_cast<uint16_t>(s));
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    return static_cast<bool>(file.flush());
}

std::optional<PcmAudio> decodeAudioFile(const std::filesystem::path& path, std::string* why) {
    std::string wavWhy;
    if (auto wav = readWavFile(path, &wavWhy)) return wav;
    return decodeWithFFmpeg(path, why);
}

std::shared_ptr<AudioBackend> audioBackend() {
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
            backend = FileAudioBackend::create();
        }
    }
    return backend;
}

void setAudioBackend(std::shared_ptr<AudioBackend> backend) {
    std::lock_guard l(gBackendMutex);
    backendSlot() = std::move(backend);
}

}  // namespace platform::media
