/*
 * Encodes a synthetic clip in one call. Each frame is painted in YUV and sent to the encoder, and
 * the packets that come out go straight to the muxer. One flag carries success through: after a
 * failed step the later ones are skipped, but control still reaches the releases at the end.
 */
#pragma once
// Test support: writes a short MPEG-4 clip with FFmpeg so video code has real input.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <filesystem>
#include <string>

namespace platform::media::testing {

// Writes `frames` frames of `width` x `height` at `fps` frames per second to `path` (the
// container follows the extension, e.g. ".mp4"). Answers whether the clip was written.
inline bool writeClip(const std::filesystem::path& path, int width, int height, int frames,
                      int fps) {
    AVFormatContext* fmt = nullptr;
    if (avformat_alloc_output_context2(&fmt, nullptr, nullptr, path.c_str()) < 0 || !fmt)
        return false;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    AVStream* stream = codec ? avformat_new_stream(fmt, nullptr) : nullptr;
    AVCodecContext* enc = codec ? avcodec_alloc_context3(codec) : nullptr;
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    bool ok = stream && enc && frame && packet;
    if (ok) {
        enc->width = width;
        enc->height = height;
        enc->time_base = AVRational{1, fps};
        enc->framerate = AVRational{fps, 1};
        enc->pix_fmt = AV_PIX_FMT_YUV420P;
        enc->gop_size = 10;
        // Formats with this flag keep the codec's headers once in the file header, so the encoder
        // must be told before it is opened.
        if (fmt->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        ok = avcodec_open2(enc, codec, nullptr) >= 0 &&
             avcodec_parameters_from_context(stream->codecpar, enc) >= 0;
        stream->time_base = enc->time_base;
    }
    if (ok && !(fmt->oformat->flags & AVFMT_NOFILE))
        ok = avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0;
    if (ok) ok = avformat_write_header(fmt, nullptr) >= 0;
    if (ok) {
        frame->format = enc->pix_fmt;
        frame->width = width;
        frame->height = height;
        ok = av_frame_get_buffer(frame, 0) >= 0;
    }
    auto drain = [&]() {
        while (avcodec_receive_packet(enc, packet) >= 0) {
            // The muxer may replace the stream's time base while writing its header. At 25 frames
            // per second, time 5 becomes 2560 if the muxer chose 1/12800.
            av_packet_rescale_ts(packet, enc->time_base, stream->time_base);
            packet->stream_index = stream->index;
            av_interleaved_write_frame(fmt, packet);
        }
    };
    for (int i = 0; ok && i < frames; ++i) {
        // The encoder may still hold a reference to the previous picture's buffer; a shared buffer
        // is replaced by a copy before repainting.
        ok = av_frame_make_writable(frame) >= 0;
        // Brightness wraps at 256 and shifts by 3 a frame: x 200, y 50 in frame 3 gives 259,
        // stored as 3.
        for (int y = 0; ok && y < height; ++y)
            for (int x = 0; x < width; ++x)
                frame->data[0][y * frame->linesize[0] + x] = uint8_t((x + y + i * 3) & 0xFF);
        for (int y = 0; ok && y < height / 2; ++y)
            for (int x = 0; x < width / 2; ++x) {
                frame->data[1][y * frame->linesize[1] + x] = uint8_t(128 + y % 64);
                frame->data[2][y * frame->linesize[2] + x] = uint8_t(64 + x % 64);
            }
        frame->pts = i;
        if (ok) ok = avcodec_send_frame(enc, frame) >= 0;
        if (ok) drain();
    }
    if (ok) {
        // A null frame ends the input, so the encoder hands over the packets it held back; they
        // must be written before the trailer.
        avcodec_send_frame(enc, nullptr);
        drain();
        ok = av_write_trailer(fmt) >= 0;
    }
    if (fmt && fmt->pb && !(fmt->oformat->flags & AVFMT_NOFILE)) avio_closep(&fmt->pb);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&enc);
    avformat_free_context(fmt);
    return ok;
}

}  // namespace platform::media::testing
