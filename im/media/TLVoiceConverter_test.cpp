/*
 * Checks the voice converter and the AMR codec under it with files built byte by byte in a
 * temporary home. The helpers compose WAV and AMR contents, the fixture writes them and runs the
 * codec, and the tests compare sizes, header fields and whole outputs. The last test sends
 * synthesised speech through both directions and needs two external programs.
 */
#include "im/media/TLVoiceConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "im/media/AmrFileCodec.h"
#include "platform/foundation/Paths.h"
#include "platform/media/Audio.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

// Frame type 7 sits above the low three bits and 0x04 is the quality bit: 56 + 4 = 0x3C.
constexpr unsigned char kMode7Header = (7 << 3) | 0x04;

// A file that cannot be opened reads as an empty string, so a missing output shows up as a wrong
// size.
Bytes readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
// The stream is a temporary, closed at the end of the statement, so the bytes are written before
// the codec opens the file.
void writeAll(const fs::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary) << b;
}
// Each byte passes through uint8_t first, otherwise values from 0x80 up would be sign-extended and
// spoil the higher bytes. The caller must make sure that at + 3 lies inside the string.
uint32_t le32At(const Bytes& b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
           uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}
// Low byte first: 16000 is 0x3E80 and becomes 80 3E 00 00.
std::string le32(uint32_t v) {
    Bytes s;
    for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
    return s;
}

// A 8 kHz mono 16-bit WAV of `samples` samples of a tone, with `extra` chunks before "data" and
// a format chunk body of `fmtSize` bytes.
Bytes toneWav(size_t samples, const Bytes& extra = {}, uint32_t fmtSize = 16) {
    Bytes data;
    for (size_t i = 0; i < samples; ++i) {
        // The peak is 8000 and a period takes about 31 samples, roughly 255 Hz at 8 kHz.
        const auto s = static_cast<int16_t>(8000 * std::sin(i * 0.2));
        data.push_back(char(s & 0xff));
        data.push_back(char((s >> 8) & 0xff));
    }
    // PCM, one channel, 8000 samples and 16000 bytes a second, 2 bytes a block, 16 bits. The
    // explicit length 4 keeps the zero bytes, at which a plain literal would end.
    Bytes fmt = Bytes("\x01\x00\x01\x00", 4) + le32(8000) + le32(16000) + Bytes("\x02\x00\x10\x00", 4);
    fmt.resize(fmtSize, '\0');
    Bytes body = "WAVE" + Bytes("fmt ") + le32(fmtSize) + fmt + extra + "data" +
                 le32(uint32_t(data.size())) + data;
    // The RIFF size leaves out its own 8 bytes. For 479 samples the data is 958 bytes, the body
    // 994 and the file 1002.
    return "RIFF" + le32(uint32_t(body.size())) + body;
}

// An AMR file of `frames` silent mode-7 frames, each followed by `between`.
Bytes amrFile(int frames, const Bytes& between = {}) {
    Bytes out = "#!AMR\n";
    // A frame is one header byte and 31 speech bytes, so 50 frames without filler make 6 + 50 * 32
    // = 1606 bytes.
    for (int i = 0; i < frames; ++i) out += char(kMode7Header) + Bytes(31, '\0') + between;
    return out;
}

class VoiceFiles : public ::testing::Test {
  protected:
    fs::path file(const std::string& name) const { return home.path() / name; }
    // Returns the codec's own frame count, not the converter's 0 or 1. The old WAV is removed
    // first, so a test cannot mistake the previous output for a new one.
    int decode(const Bytes& amr) {
        writeAll(file("in.amr"), amr);
        fs::remove(file("out.wav"));
        return amr_decode_to_wav_file(file("in.amr").c_str(), file("out.wav").c_str());
    }
    platform::foundation::ScopedTemporaryHome home;
};

// 479 samples hold two blocks of 160 and 159 left over, which are dropped: the output is 6 + 2 *
// 32 = 70 bytes.
TEST_F(VoiceFiles, EncodingTakesWholeBlocksOf160SamplesAndWalksOverOtherChunks) {
    struct Case {
        const char* name;
        Bytes wav;
        int frames;
    };
    const Bytes filler = "FLLR" + le32(10) + Bytes(10, '\0');
    const Case cases[] = {
        {"479 samples", toneWav(479), 2},
        {"a filler chunk", toneWav(479, filler), 2},
        {"a format body of 18 bytes", toneWav(479, {}, 18), 2},
        {"fewer than one block", toneWav(159), 0},
        {"no data chunk", Bytes("RIFF\x04\x00\x00\x00WAVE", 12) + "fmt " + le32(16) + Bytes(16, '\0'),
         0},
    };
    Bytes reference;
    for (const auto& c : cases) {
        writeAll(file("in.wav"), c.wav);
        const int result = TLVoiceConverter::wavToAmr(file("in.wav"), file("out.amr"));
        // Read even when the conversion reports 1: with no whole block the output still exists and
        // holds just the 6 magic bytes.
        const Bytes amr = readAll(file("out.amr"));
        EXPECT_EQ(result, c.frames > 0 ? 0 : 1) << c.name;
        ASSERT_EQ(amr.size(), 6u + 32u * c.frames) << c.name;
        EXPECT_EQ(amr.substr(0, 6), "#!AMR\n") << c.name;
        if (c.frames > 0) {
            EXPECT_EQ(uint8_t(amr[6]), kMode7Header) << c.name;
            // The first case with frames sets the reference. The later ones carry the same tone,
            // so a byte of difference means that a chunk was taken for sound.
            if (reference.empty()) reference = amr;
            EXPECT_EQ(amr, reference) << c.name << ": the other chunks changed the sound";
        }
    }
    EXPECT_EQ(TLVoiceConverter::wavToAmr(file("missing.wav"), file("m.amr")), 1);
    EXPECT_FALSE(fs::exists(file("m.amr")));
}

TEST_F(VoiceFiles, DecodingWritesTheHeaderOfTheFramesItDecoded) {
    ASSERT_EQ(decode("#!AMR\n"), 1);  // the magic alone: one all-zero frame
    Bytes wav = readAll(file("out.wav"));
    // The header takes 48 bytes and one frame 160 samples of 2 bytes, so 48 + 320 = 368. The RIFF
    // size is 8 less, and the format body of 20 bytes puts the data size at offset 44.
    EXPECT_EQ(wav.size(), 368u);
    EXPECT_EQ(le32At(wav, 4), 360u);
    EXPECT_EQ(le32At(wav, 16), 20u);
    EXPECT_EQ(le32At(wav, 44), 320u);

    ASSERT_EQ(decode(amrFile(50)), 50);
    wav = readAll(file("out.wav"));
    EXPECT_EQ(wav.size(), 16048u);
    EXPECT_EQ(le32At(wav, 4), 16040u);
    EXPECT_EQ(le32At(wav, 44), 16000u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The format body ends at offset 40 with four zero bytes, and the data tag follows directly.
    EXPECT_EQ(wav.substr(36, 8), Bytes("\0\0\0\0data", 8));
}

TEST_F(VoiceFiles, StrayBytesAreSkippedAndACutLastFrameIsDropped) {
    ASSERT_EQ(decode(amrFile(3)), 3);
    const Bytes clean = readAll(file("out.wav"));
    // The stray byte after each frame must change neither the count nor a single output byte.
    EXPECT_EQ(decode(amrFile(3, "\xAA")), 3);
    EXPECT_EQ(readAll(file("out.wav")), clean);
    // The fourth frame has 10 of its 31 speech bytes, so it adds no sound.
    EXPECT_EQ(decode(amrFile(3) + char(kMode7Header) + Bytes(10, '\0')), 3);
    EXPECT_EQ(readAll(file("out.wav")), clean);
}

TEST_F(VoiceFiles, ReferenceFramesOfTheOtherFrameTypesDecodeWithoutHarm) {
    for (int mode = 8; mode <= 15; ++mode) {
        const char header = char((mode << 3) | 0x04);
        Bytes amr = "#!AMR\n";
        // The body length comes from the codec's own table, so each frame is complete for its
        // type. Every one still decodes to 320 bytes, giving 48 + 960 = 1008.
        for (int i = 0; i < 3; ++i) amr += header + Bytes(size_t(amrFrameSpeechBytes(mode)), '\0');
        EXPECT_EQ(decode(amr), 3) << "mode " << mode;
        EXPECT_EQ(fs::file_size(file("out.wav")), 48u + 3 * 320u) << "mode " << mode;
    }
    EXPECT_EQ(amrFrameSpeechBytes(0), 12);
    EXPECT_EQ(amrFrameSpeechBytes(7), 31);
}

TEST_F(VoiceFiles, OnlyFilesShorterThanTheMagicAreRefused) {
    // Covers an empty file, two cut forms of the magic, and eight bytes that do not match it at
    // all.
    for (const Bytes& content : {Bytes(), Bytes("#!AM"), Bytes("#!AMR"), Bytes("RIFF....")}) {
        writeAll(file("short.amr"), content);
        fs::remove(file("short.wav"));
        EXPECT_FALSE(TLVoiceConverter::isAMRFile(file("short.amr"))) << content;
        EXPECT_EQ(TLVoiceConverter::amrToWav(file("short.amr"), file("short.wav")), 1) << content;
        EXPECT_FALSE(fs::exists(file("short.wav"))) << content;
    }
    // The six magic bytes alone are enough to be recognised, without a frame behind them.
    writeAll(file("six.amr"), "#!AMR\n");
    EXPECT_TRUE(TLVoiceConverter::isAMRFile(file("six.amr")));
    writeAll(file("a.mp3"), "ID3\x04whatever");
    EXPECT_TRUE(TLVoiceConverter::isMP3File(file("a.mp3")));
    writeAll(file("b.mp3"), "ID");
    EXPECT_FALSE(TLVoiceConverter::isMP3File(file("b.mp3")));
    EXPECT_FALSE(TLVoiceConverter::isMP3File(file("none.mp3")));
    // Folder names need not be ASCII.
    fs::create_directories(file("语音"));
    writeAll(file("语音/x.amr"), amrFile(2));
    EXPECT_EQ(TLVoiceConverter::amrToWav(file("语音/x.amr"), file("语音/x.wav")), 0);
}

double rms(const platform::media::PcmAudio& a) {
    double sum = 0;
    for (int16_t s : a.samples) sum += double(s) * s;
    // An empty recording gives 0 instead of a division by zero.
    return a.samples.empty() ? 0 : std::sqrt(sum / a.samples.size());
}

// Real speech through the codec and back keeps its length within one frame and its loudness.
TEST_F(VoiceFiles, SpokenTextSurvivesTheRoundTrip) {
    if (std::system("command -v espeak-ng >/dev/null && command -v sox >/dev/null") != 0)
        GTEST_SKIP() << "espeak-ng and sox are needed";
    const std::string speak = "espeak-ng -w '" + file("raw.wav").string() +
                              "' 'The house on the hill has three bedrooms and a garden.'";
    ASSERT_EQ(std::system(speak.c_str()), 0);
    // The encoder reads the samples as they come: the file must already be 8 kHz mono 16-bit.
    const std::string resample = "sox '" + file("raw.wav").string() + "' -r 8000 -c 1 -b 16 '" +
                                 file("speech.wav").string() + "'";
    ASSERT_EQ(std::system(resample.c_str()), 0);
    auto original = platform::media::readWavFile(file("speech.wav"));
    ASSERT_TRUE(original);
    ASSERT_EQ(original->sampleRate, 8000);
    ASSERT_GT(original->duration(), 1.0);

    ASSERT_EQ(TLVoiceConverter::wavToAmr(file("speech.wav"), file("speech.amr")), 0);
    ASSERT_EQ(TLVoiceConverter::amrToWav(file("speech.amr"), file("back.wav")), 0);
    auto back = platform::media::readWavFile(file("back.wav"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sampleRate, 8000);
    // 0.020 s is one frame, 160 samples at 8000 a second. The encoder drops an incomplete last
    // block, so the result may be shorter but not longer.
    EXPECT_NEAR(back->duration(), original->duration(), 0.020);
    EXPECT_LE(back->frames(), original->frames());
    // The codec is lossy, so loudness is compared within a factor of two and not sample by sample.
    EXPECT_GT(rms(*back), 0.5 * rms(*original));
    EXPECT_LT(rms(*back), 2.0 * rms(*original));
}

}  // namespace
