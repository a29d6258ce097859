#pragma once
// FFmpeg's work for platform/media (video frames and lengths, sound files), done by the module of
// ffmpeg/ that is loaded the first time one of these is called: the libraries cost nothing at
// start-up. Each answers nothing when the module cannot be loaded.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/media/Audio.h"
#include "platform/media/Image.h"

namespace platform::media::ffmpeg {

std::optional<Image> firstFrame(const std::filesystem::path& path);
std::optional<double> duration(const std::filesystem::path& path);
std::optional<PcmAudio> decodeAudio(const std::filesystem::path& path, std::string* why);
// Copies the video and sound of `in` into the MPEG-4 file `out` (nothing re-encoded, the index
// at the front for playing while downloading); `progress` hears fractions from 0 to 1. False with
// the reason when `in` holds no video or cannot be written as MPEG-4.
bool toMp4(const std::filesystem::path& in, const std::filesystem::path& out,
           const std::function<void(double)>& progress, std::string* why);
// Whether the module (and with it FFmpeg) is in the process yet.
bool isLoaded();

}  // namespace platform::media::ffmpeg
