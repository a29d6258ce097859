// AMR-encodes one minute of speech from a WAV file into an AMR file with the voice-file converter,
// against the same frames through opencore-amrnb's encoder called directly with the same file
// reads and writes (the limit). Prints both times and their ratio.
//
//   bench_media [work-folder]
#include <opencore-amrnb/interf_enc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "im/media/TLVoiceConverter.h"
#include "platform/media/Audio.h"
#include "platform/dispatch/ProcessThreads.h"

namespace {

namespace fs = std::filesystem;
constexpr int kRuns = 7;
constexpr double kSeconds = 60;

// One minute of speech: espeak-ng's voice resampled by sox when both are there, else a voiced,
// changing signal of the same length.
fs::path makeSpeech(const fs::path& dir) {
    const fs::path raw = dir / "raw.wav", wav = dir / "speech.wav";
    std::string text;
    while (text.size() < 1200) text += "The agent shows the flat on the third floor, near the metro. ";
    const std::string command = "espeak-ng -s 150 -w '" + raw.string() + "' '" + text +
                                "' 2>/dev/null && sox '" + raw.string() + "' -r 8000 -c 1 -b 16 '" +
                                wav.string() + "' trim 0 " + std::to_string(kSeconds) +
                                " pad 0 " + std::to_string(kSeconds) + " trim 0 " +
                                std::to_string(kSeconds) + " 2>/dev/null";
    if (std::system(command.c_str()) == 0) return wav;
    platform::media::PcmAudio a;
    for (int i = 0; i < int(kSeconds * 8000); ++i) {
        const double pitch = 120 + 40 * std::sin(i / 4000.0);
        a.samples.push_back(int16_t(5000 * std::sin(i * 2 * M_PI * pitch / 8000) *
                                    (0.6 + 0.4 * std::sin(i / 900.0))));
    }
    platform::media::writeWavFile(wav, a);
    return wav;
}

// The limit: the same frames through the encoder with plain file reads and writes.
int encodeDirectly(const fs::path& wav, const fs::path& amr) {
    std::FILE* in = std::fopen(wav.c_str(), "rb");
    std::FILE* out = std::fopen(amr.c_str(), "wb");
    std::fseek(in, 44, SEEK_SET);
    std::fwrite("#!AMR\n", 1, 6, out);
    void* encoder = Encoder_Interface_init(0);
    short block[160];
    unsigned char frame[64];
    int frames = 0;
    while (std::fread(block, sizeof(short), 160, in) == 160) {
        const int n = Encoder_Interface_Encode(encoder, MR122, block, frame, 0);
        std::fwrite(frame, 1, size_t(n), out);
        ++frames;
    }
    Encoder_Interface_exit(encoder);
    std::fclose(in);
    std::fclose(out);
    return frames;
}

template <class F>
double bestSeconds(F f) {
    double best = 1e9;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    // The worker pool and the I/O thread end with this, before main returns.
    platform::dispatch::ProcessThreads threads;
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "bench_media";
    fs::create_directories(dir);
    const fs::path wav = makeSpeech(dir);
    const auto speech = platform::media::readWavFile(wav);
    if (!speech) {
        std::fprintf(stderr, "bench_media: no speech file\n");
        return 1;
    }
    int frames = 0;
    const double limit = bestSeconds([&] { frames = encodeDirectly(wav, dir / "direct.amr"); });
    const double ours = bestSeconds([&] { TLVoiceConverter::wavToAmr(wav.string(), (dir / "voice.amr").string()); });
    const bool same = fs::file_size(dir / "direct.amr") == fs::file_size(dir / "voice.amr");
    std::printf("AMR-encode %.1f s of speech (%d frames): converter %.3f s, opencore-amrnb alone %.3f s\n",
                speech->duration(), frames, ours, limit);
    std::printf("ratio %.2f (goal <= 1.10): %s%s\n", ours / limit, ours / limit <= 1.10 ? "met" : "missed",
                same ? "" : "; the two files differ in size");
    return 0;
}
