// Everything platform/media does with FFmpeg (a video's first frame and length, decoding a sound
// file), built as a module of its own that FFmpegModule loads the first time it is needed:
// FFmpeg's libraries then cost nothing at start-up. Plain C entry points, so that nothing of C++
// crosses the boundary.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/LibraryLog.h"

namespace {

using platform::media::LibraryLog;

// Where FFmpeg's lines go (see hb_ffmpeg_set_log); FFmpeg calls forwardLog on its own threads too.
std::atomic<LibraryLog> logSink{nullptr};

// FFmpeg's errors are the detail of a failure the caller reports itself; its warnings (such as a
// length estimated from the bit rate) and notes are ordinary in normal use.
int logLevel(int avLevel) {
    using namespace platform::media;
    if (avLevel <= AV_LOG_FATAL) return kLibraryError;
    if (avLevel <= AV_LOG_ERROR) return kLibraryWarn;
    if (avLevel <= AV_LOG_INFO) return kLibraryDebug;
    return kLibraryTrace;
}

// FFmpeg may hand a line over in pieces; each thread gathers its own up to the newline.
void forwardLog(void* context, int level, const char* format, va_list args) {
    if (level > av_log_get_level()) return;
    const LibraryLog sink = logSink.load();
    if (!sink) return;
    thread_local int printPrefix = 1;
    thread_local std::string pending;
    char piece[1024];
    va_list copy;
    va_copy(copy, args);
    const int length =
        av_log_format_line2(context, level, format, copy, piece, sizeof piece, &printPrefix);
    va_end(copy);
    pending += piece;
    const bool cut = length >= int(sizeof piece);  // a longer line goes as far as it fits
    if (!cut && (pending.empty() || pending.back() != '\n')) return;
    if (!pending.empty() && pending.back() == '\n') pending.pop_back();
    if (!pending.empty()) sink(logLevel(level), ("FFmpeg: " + pending).c_str());
    pending.clear();
}

struct Frame {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

struct Pcm {
    int sampleRate = 0;
    int channels = 0;
    std::vector<int16_t> samples;
};

bool fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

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
struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;

FormatPtr openInput(const char* path) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path, nullptr, nullptr) < 0) return nullptr;
    FormatPtr ctx(raw);
    if (avformat_find_stream_info(ctx.get(), nullptr) < 0) return nullptr;
    return ctx;
}

// Clockwise quarter turns that make the stored picture upright.
int uprightTurns(const AVStream* stream) {
    const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (!matrix) return 0;
    const double angle = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
    if (std::isnan(angle)) return 0;
    // The matrix gives the counter-clockwise rotation to apply for display.
    const long quarters = std::lround(-angle / 90.0);
    return static_cast<int>(((quarters % 4) + 4) % 4);
}

std::optional<Frame> toRgb(const AVFrame* frame) {
    const int w = frame->width, h = frame->height;
    if (w <= 0 || h <= 0) return std::nullopt;
    std::unique_ptr<SwsContext, SwsFree> sws(
        sws_getContext(w, h, static_cast<AVPixelFormat>(frame->format), w, h, AV_PIX_FMT_RGB24,
                       SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!sws) return std::nullopt;
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 3);
    uint8_t* dst[4] = {pixels.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {w * 3, 0, 0, 0};
    if (sws_scale(sws.get(), frame->data, frame->linesize, 0, h, dst, dstStride) != h)
        return std::nullopt;
    return Frame{w, h, std::move(pixels)};
}

std::optional<Frame> firstFrame(const char* path, int* turns) {
    FormatPtr fmt = openInput(path);
    if (!fmt) return std::nullopt;
    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index < 0 || !codec) return std::nullopt;
    AVStream* stream = fmt->streams[index];
    std::unique_ptr<AVCodecContext, CodecCloser> dec(avcodec_alloc_context3(codec));
    if (!dec || avcodec_parameters_to_context(dec.get(), stream->codecpar) < 0 ||
        avcodec_open2(dec.get(), codec, nullptr) < 0)
        return std::nullopt;
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!packet || !frame) return std::nullopt;

    auto receive = [&]() -> std::optional<Frame> {
        if (avcodec_receive_frame(dec.get(), frame.get()) < 0) return std::nullopt;
        *turns = uprightTurns(stream);
        return toRgb(frame.get());
    };
    while (av_read_frame(fmt.get(), packet.get()) >= 0) {
        const bool ours = packet->stream_index == index;
        if (ours && avcodec_send_packet(dec.get(), packet.get()) >= 0) {
            av_packet_unref(packet.get());
            if (auto image = receive()) return image;
        } else {
            av_packet_unref(packet.get());
        }
    }
    // Drain decoders that hold frames back until the end of the stream.
    avcodec_send_packet(dec.get(), nullptr);
    return receive();
}

std::optional<double> duration(const char* path) {
    FormatPtr fmt = openInput(path);
    if (!fmt) return std::nullopt;
    if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
        return double(fmt->duration) / AV_TIME_BASE;
    // Some containers only know the length per stream.
    double longest = 0;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream* s = fmt->streams[i];
        if (s->duration != AV_NOPTS_VALUE && s->duration > 0)
            longest = std::max(longest, double(s->duration) * av_q2d(s->time_base));
    }
    return longest;
}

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

std::optional<Pcm> decodeAudio(const std::string& path, std::string* why) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
        fail(why, "cannot open " + path);
        return std::nullopt;
    }
    std::unique_ptr<AVFormatContext, FormatCloser> format(raw);
    if (avformat_find_stream_info(format.get(), nullptr) < 0) {
        fail(why, "no streams in " + path);
        return std::nullopt;
    }
    const AVCodec* codec = nullptr;
    const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream < 0 || !codec) {
        fail(why, "no sound in " + path);
        return std::nullopt;
    }
    std::unique_ptr<AVCodecContext, CodecCloser> ctx(avcodec_alloc_context3(codec));
    if (!ctx || avcodec_parameters_to_context(ctx.get(), format->streams[stream]->codecpar) < 0 ||
        avcodec_open2(ctx.get(), codec, nullptr) < 0) {
        fail(why, "cannot decode the sound of " + path);
        return std::nullopt;
    }
    Pcm audio;
    audio.sampleRate = ctx->sample_rate;
    audio.channels = ctx->ch_layout.nb_channels;
    if (audio.sampleRate <= 0 || audio.channels <= 0) {
        fail(why, "no sample rate or channels in " + path);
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
        fail(why, "unsupported sample format in " + path);
        return std::nullopt;
    }
    return audio;
}

// An output file being written; closed and freed however the writing ends.
struct OutputCloser {
    void operator()(AVFormatContext* c) const {
        if (c->pb) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};

// Copies the video and sound of `in` into the MPEG-4 file `out`, its index at the front so that
// it plays while it downloads. No stream is re-encoded, so nothing of the picture is lost.
bool toMp4(const char* in, const char* out, void (*progress)(double, void*), void* user,
           std::string* why) {
    auto input = openInput(in);
    if (!input) return fail(why, "the file cannot be read as a video");
    const int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0 || (input->streams[video]->disposition & AV_DISPOSITION_ATTACHED_PIC))
        return fail(why, "the file holds no video");
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, "mp4", out) < 0 || !raw)
        return fail(why, "no MPEG-4 writer");
    std::unique_ptr<AVFormatContext, OutputCloser> output(raw);
    std::vector<int> to(input->nb_streams, -1);
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* from = input->streams[i];
        const AVMediaType type = from->codecpar->codec_type;
        if ((type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) ||
            (from->disposition & AV_DISPOSITION_ATTACHED_PIC))
            continue;
        if (avformat_query_codec(output->oformat, from->codecpar->codec_id, FF_COMPLIANCE_NORMAL) !=
            1) {
            if (int(i) == video) return fail(why, "the video's coding has no place in MPEG-4");
            continue;  // a sound MPEG-4 cannot hold is left out
        }
        AVStream* copy = avformat_new_stream(output.get(), nullptr);
        if (!copy || avcodec_parameters_copy(copy->codecpar, from->codecpar) < 0)
            return fail(why, "out of memory");
        copy->codecpar->codec_tag = 0;
        copy->time_base = from->time_base;
        to[i] = copy->index;
    }
    if (avio_open(&output->pb, out, AVIO_FLAG_WRITE) < 0)
        return fail(why, std::string("cannot write ") + out);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "faststart", 0);
    const int header = avformat_write_header(output.get(), &options);
    av_dict_free(&options);
    if (header < 0) return fail(why, "cannot start the MPEG-4 file");
    const double total = input->duration > 0 ? double(input->duration) / AV_TIME_BASE : 0;
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!packet) return fail(why, "out of memory");
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        const int from = packet->stream_index;
        const int index = from >= 0 && from < int(to.size()) ? to[size_t(from)] : -1;
        if (index < 0) {
            av_packet_unref(packet.get());
            continue;
        }
        const AVRational base = input->streams[from]->time_base;
        if (progress && total > 0 && packet->pts != AV_NOPTS_VALUE)
            progress(std::clamp(double(packet->pts) * av_q2d(base) / total, 0.0, 1.0), user);
        av_packet_rescale_ts(packet.get(), base, output->streams[index]->time_base);
        packet->stream_index = index;
        packet->pos = -1;
        if (av_interleaved_write_frame(output.get(), packet.get()) < 0)
            return fail(why, "writing the MPEG-4 file failed");
    }
    if (av_write_trailer(output.get()) < 0) return fail(why, "cannot finish the MPEG-4 file");
    if (progress) progress(1.0, user);
    return true;
}

}  // namespace

#define HB_FFMPEG_EXPORT extern "C" __attribute__((visibility("default")))

// 1 with the first frame as 8-bit RGB (free it with hb_video_free) and the clockwise quarter
// turns that make it upright; 0 when the file has no decodable video.
HB_FFMPEG_EXPORT int hb_video_first_frame(const char* path, int* width, int* height, int* turns,
                                          uint8_t** rgb) {
    *turns = 0;
    auto frame = firstFrame(path, turns);
    if (!frame) return 0;
    *rgb = static_cast<uint8_t*>(std::malloc(frame->rgb.size()));
    if (!*rgb) return 0;
    std::memcpy(*rgb, frame->rgb.data(), frame->rgb.size());
    *width = frame->width;
    *height = frame->height;
    return 1;
}

// 1 with the length in seconds; 0 when the file cannot be opened.
HB_FFMPEG_EXPORT int hb_video_duration(const char* path, double* seconds) {
    auto d = duration(path);
    if (!d) return 0;
    *seconds = *d;
    return 1;
}

// 1 with the sound as interleaved 16-bit samples (free them with hb_video_free); 0 with the
// reason in `why` (cut to `whySize`).
HB_FFMPEG_EXPORT int hb_audio_decode(const char* path, int* sampleRate, int* channels,
                                     int16_t** samples, size_t* count, char* why, size_t whySize) {
    std::string reason;
    auto pcm = decodeAudio(path, &reason);
    if (!pcm) {
        std::snprintf(why, whySize, "%s", reason.c_str());
        return 0;
    }
    *samples = static_cast<int16_t*>(std::malloc(pcm->samples.size() * sizeof(int16_t) + 1));
    if (!*samples) return 0;
    std::memcpy(*samples, pcm->samples.data(), pcm->samples.size() * sizeof(int16_t));
    *count = pcm->samples.size();
    *sampleRate = pcm->sampleRate;
    *channels = pcm->channels;
    return 1;
}

// Sends what FFmpeg says to `sink` in place of standard error, from now on and on every thread.
HB_FFMPEG_EXPORT void hb_ffmpeg_set_log(LibraryLog sink) {
    logSink = sink;
    av_log_set_callback(&forwardLog);
}

HB_FFMPEG_EXPORT void hb_video_free(void* p) {
    std::free(p);
}

// 1 when `in` was copied into the MPEG-4 file `out`; 0 with the reason in `why` (cut to
// `whySize`). `progress`, when given, hears fractions from 0 to 1 with `user`.
HB_FFMPEG_EXPORT int hb_video_to_mp4(const char* in, const char* out,
                                     void (*progress)(double, void*), void* user, char* why,
                                     size_t whySize) {
    std::string reason;
    if (toMp4(in, out, progress, user, &reason)) return 1;
    std::snprintf(why, whySize, "%s", reason.c_str());
    return 0;
}
