/*
 * Forwards media work to a separately loaded FFmpeg module through plain function pointers. The
 * first request loads the module and resolves its entry points, exactly once; a failure is logged
 * and remembered, so later requests fail without another attempt. Pixel and sample buffers belong
 * to the module: they are copied into vectors here and handed back through its release entry.
 */
#include "platform/media/FFmpegModule.h"

#include <atomic>
#include <mutex>

#include "platform/foundation/Log.h"
#include "platform/foundation/Module.h"
#include "platform/media/LibraryLog.h"

namespace platform::media::ffmpeg {

namespace {

// Set only after every entry point has been resolved; isLoaded reads it without causing a load.
std::atomic<bool> moduleLoaded{false};

struct Module {
    int (*firstFrame)(const char*, int*, int*, int*, uint8_t**) = nullptr;
    int (*duration)(const char*, double*) = nullptr;
    int (*decodeAudio)(const char*, int*, int*, int16_t**, size_t*, char*, size_t) = nullptr;
    void (*release)(void*) = nullptr;
    int (*toMp4)(const char*, const char*, void (*)(double, void*), void*, char*, size_t) = nullptr;
};

const Module* module() {
    static std::once_flag once;
    static Module m;
    // Concurrent first callers wait here until the load has finished, so none of them sees a
    // half-filled table.
    std::call_once(once, [] {
        std::string why;
        void* handle = foundation::loadModule(HB_FFMPEG_MODULE_NAME, HB_FFMPEG_MODULE_PATH, &why);
        using foundation::moduleEntry;
        void (*setLog)(LibraryLog) = nullptr;
        // One missing entry fails the whole load: moduleLoaded stays false, module() returns null
        // and the partly filled table is not used.
        if (handle && moduleEntry(handle, "hb_ffmpeg_set_log", setLog) &&
            moduleEntry(handle, "hb_video_first_frame", m.firstFrame) &&
            moduleEntry(handle, "hb_video_duration", m.duration) &&
            moduleEntry(handle, "hb_audio_decode", m.decodeAudio) &&
            moduleEntry(handle, "hb_video_free", m.release) &&
            moduleEntry(handle, "hb_video_to_mp4", m.toMp4)) {
            setLog(&logLibraryLine);
            moduleLoaded = true;
            return;
        }
        platform::foundation::logger("media")->error("the FFmpeg module could not be loaded: {}",
                                                     why);
    });
    return moduleLoaded ? &m : nullptr;
}

}  // namespace

bool isLoaded() {
    return moduleLoaded.load();
}

std::optional<Image> firstFrame(const std::filesystem::path& path) {
    auto* m = module();
    if (!m) return std::nullopt;
    int width = 0, height = 0, turns = 0;
    uint8_t* rgb = nullptr;
    if (!m->firstFrame(path.c_str(), &width, &height, &turns, &rgb)) return std::nullopt;
    // Three bytes per pixel without row padding: a 640 by 360 frame is 691,200 bytes.
    std::vector<uint8_t> pixels(rgb, rgb + size_t(width) * size_t(height) * 3);
    m->release(rgb);
    // One turn is a clockwise quarter, so a 640 by 360 frame comes out 360 by 640.
    return Image(width, height, 3, std::move(pixels)).rotated(turns);
}

std::optional<double> duration(const std::filesystem::path& path) {
    auto* m = module();
    double seconds = 0;
    if (!m || !m->duration(path.c_str(), &seconds)) return std::nullopt;
    return seconds;
}

std::optional<PcmAudio> decodeAudio(const std::filesystem::path& path, std::string* why) {
    auto* m = module();
    if (!m) {
        if (why) *why = "no FFmpeg module to decode " + path.string();
        return std::nullopt;
    }
    int rate = 0, channels = 0;
    int16_t* samples = nullptr;
    size_t count = 0;
    // Zeroed so that a failure for which the module writes no reason gives an empty string.
    char reason[512] = {0};
    if (!m->decodeAudio(path.c_str(), &rate, &channels, &samples, &count, reason, sizeof reason)) {
        if (why) *why = reason;
        return std::nullopt;
    }
    PcmAudio audio;
    audio.sampleRate = rate;
    audio.channels = channels;
    audio.samples.assign(samples, samples + count);
    m->release(samples);
    return audio;
}

bool toMp4(const std::filesystem::path& in, const std::filesystem::path& out,
           const std::function<void(double)>& progress, std::string* why) {
    auto* m = module();
    if (!m) {
        if (why) *why = "no FFmpeg module to convert " + in.string();
        return false;
    }
    char reason[512] = {0};
    // Adapts the C callback to std::function: the function object travels as the untyped user
    // pointer and is called through it.
    auto tell = [](double fraction, void* user) {
        (*static_cast<const std::function<void(double)>*>(user))(fraction);
    };
    // The const is cast away only to pass through void*; the callback restores it.
    void* user = const_cast<std::function<void(double)>*>(&progress);
    // An empty std::function throws when called, so the module gets a null callback instead.
    if (m->toMp4(in.c_str(), out.c_str(), progress ? +tell : nullptr, user, reason, sizeof reason))
        return true;
    if (why) *why = reason;
    return false;
}

}  // namespace platform::media::ffmpeg
