#pragma once
// What the messaging client needs to know of a video file: its first picture and its length.
#include <filesystem>
#include <optional>

#include "platform/media/Image.h"

namespace platform::media {

class VideoInfo {
  public:
    // The first decodable frame of the best video stream, turned upright by the stream's display
    // rotation. Nothing when the file cannot be opened or has no decodable video.
    static std::optional<Image> firstFrame(const std::filesystem::path& path);
    // The container's length in seconds. Nothing when the file cannot be opened.
    static std::optional<double> duration(const std::filesystem::path& path);
    // Whether the video libraries are in the process yet: they load when a video (or a sound
    // file that is not WAV) is first looked at, never at start-up.
    static bool isLoaded();
};

}  // namespace platform::media
