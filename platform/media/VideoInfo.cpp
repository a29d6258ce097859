/*
 * Forwards each question about a video file to the ffmpeg function of the same name and keeps no
 * state of its own.
 */
#include "platform/media/VideoInfo.h"

#include "platform/media/FFmpegModule.h"

namespace platform::media {

std::optional<Image> VideoInfo::firstFrame(const std::filesystem::path& path) {
    return ffmpeg::firstFrame(path);
}

std::optional<double> VideoInfo::duration(const std::filesystem::path& path) {
    return ffmpeg::duration(path);
}

bool VideoInfo::isLoaded() {
    return ffmpeg::isLoaded();
}

}  // namespace platform::media
