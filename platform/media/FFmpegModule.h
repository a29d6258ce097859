#pragma once
// FFmpeg's work for platform/media (video frames and lengths, sound files), done by the module of
// ffmpeg/ that is loaded the first time one of these is called: the libraries cost nothing at
// start-up. Each answers nothing when the module cannot be loaded.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/media/Audio.h"
#include "platform/media/Image.h"

namespace platform::media::ffmpeg {

std::optional<Image> firstFrame(const std::filesystem::path& path);
std::optional<double> duration(const std::filesystem::path& path);
std::optional<PcmAudio> decodeAudio(const std::filesystem::path& path, std::string* why);
// Whether the module (and with it FFmpeg) is in the process yet.
bool isLoaded();

}  // namespace platform::media::ffmpeg
