/*
 * Exercises the picture codecs, resizing, rotation and file helpers, and reading a video's first
 * frame and duration. Most picture tests start from a synthetic gradient whose bytes follow from
 * their position, so a decoded copy can be checked against its source. The oversized-picture test
 * edits encoded headers in place instead of building huge pictures. Tests that need the disk work
 * in a folder of their own, which is removed afterwards.
 */
#include "platform/media/Image.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/media/VideoInfo.h"
#include "platform/media/testing/ClipWriter.h"

namespace platform::media {
namespace {

// Red rises from 0 to 255 left to right, green top to bottom, and the other channels are 90. A
// fourth channel is therefore translucent, so a codec that dropped or filled alpha would be
// noticed. The max() calls keep a picture one pixel wide or high from dividing by zero.
Image gradient(int w, int h, int channels = 3) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * channels);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c)
                px[(static_cast<size_t>(y) * w + x) * channels + c] =
                    uint8_t(c == 0   ? x * 255 / std::max(1, w - 1)
                            : c == 1 ? y * 255 / std::max(1, h - 1)
                                     : 90);
    return Image(w, h, channels, std::move(px));
}

// The folder name joins the process id and the test name, so tests running in parallel processes
// don't share files.
class MediaDir : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("media_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST(Image, RejectsPixelBuffersThatDoNotMatchTheSize) {
    // 2 x 2 x 3 needs 12 bytes, so 11 is one short. The next case has the right length, 8, but two
    // channels are not accepted.
    EXPECT_TRUE(Image(2, 2, 3, std::vector<uint8_t>(11)).empty());
    EXPECT_TRUE(Image(2, 2, 2, std::vector<uint8_t>(8)).empty());
    EXPECT_FALSE(Image(2, 2, 4, std::vector<uint8_t>(16)).empty());
}

// JPEG is lossy, so one byte is compared with a tolerance: index (10 * 64 + 40) * 3 is the red of
// column 40, row 10, which the gradient sets to 40 * 255 / 63 = 161.
TEST(Image, JpegRoundTripKeepsSizeAndQualityChangesTheBytes) {
    const Image img = gradient(64, 48);
    auto best = img.jpegData(1.0);
    auto worst = img.jpegData(0.0);
    ASSERT_TRUE(best && worst);
    EXPECT_GT(best->size(), worst->size());
    auto back = Image::fromData(*best);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), (Size{64, 48}));
    // Full quality stays close to the source.
    EXPECT_NEAR(back->pixels()[(10 * 64 + 40) * 3], img.pixels()[(10 * 64 + 40) * 3], 6);
}

TEST(Image, PngRoundTripIsLosslessAndKeepsAlpha) {
    const Image img = gradient(17, 9, 4);
    auto data = img.pngData();
    ASSERT_TRUE(data);
    auto back = Image::fromData(*data);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->channels(), 4);
    EXPECT_EQ(back->pixels(), img.pixels());
}

TEST(Image, UndecodableDataGivesNothing) {
    const std::vector<uint8_t> junk = {1, 2, 3, 4, 5};
    EXPECT_FALSE(Image::fromData(junk));
    std::vector<uint8_t> truncatedJpeg = *gradient(32, 32).jpegData(0.8);
    // Twenty bytes still carry the JPEG signature, so the refusal has to come from decoding and
    // not from telling the formats apart.
    truncatedJpeg.resize(20);
    EXPECT_FALSE(Image::fromData(truncatedJpeg));
    EXPECT_FALSE(Image::fromFile("/nonexistent/picture.jpg"));
}

// The CRC-32 that PNG chunks carry, computed bit by bit. 0u - (c & 1u) is all ones when the low
// bit is set and zero otherwise, so the polynomial is applied without a branch.
uint32_t crc32(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// Most significant byte first, the order JPEG and PNG headers use: 60000 in two bytes becomes EA
// 60.
void putBig(uint8_t* p, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * (bytes - 1 - i)));
}

// A few header bytes must not make the decoder allocate gigabytes.
TEST(Image, PicturesDeclaringTooManyPixelsAreRefused) {
    std::vector<uint8_t> jpeg = *gradient(16, 16).jpegData(0.8);
    // The scan starts after the two-byte start marker and looks for the baseline frame header FF
    // C0. Marker, length and precision take five bytes, so height lies at +5 and width at +7; the
    // bound keeps all patched bytes inside the buffer.
    size_t sof = 2;
    while (sof + 9 < jpeg.size() && !(jpeg[sof] == 0xFF && jpeg[sof + 1] == 0xC0)) ++sof;
    ASSERT_LT(sof + 9, jpeg.size());
    putBig(&jpeg[sof + 5], 60000, 2);  // height
    putBig(&jpeg[sof + 7], 60000, 2);  // width
    EXPECT_FALSE(Image::fromData(jpeg));

    std::vector<uint8_t> png = *gradient(16, 16).pngData();
    // 2^14 x 2^14 is 2^28 pixels, four times kMaxPixels. The checksum covers the chunk's type and
    // 13 data bytes, 17 from offset 12, and must be renewed, or the picture could be refused for a
    // bad checksum instead of its size.
    putBig(&png[16], 1u << 14, 4);  // width
    putBig(&png[20], 1u << 14, 4);  // height
    putBig(&png[29], crc32(&png[12], 17), 4);
    EXPECT_FALSE(Image::fromData(png));
    putBig(&png[16], 16, 4);  // the same chunk with a sane size still decodes
    putBig(&png[20], 16, 4);
    putBig(&png[29], crc32(&png[12], 17), 4);
    EXPECT_TRUE(Image::fromData(png));
}

TEST(Image, ResizeScalesAndFillCropsToTheTarget) {
    const Image img = gradient(320, 270);
    EXPECT_EQ(img.scaled(0.5).size(), (Size{160, 135}));
    EXPECT_EQ(img.resized(7, 3, Image::Filter::Bilinear).size(), (Size{7, 3}));
    EXPECT_EQ(img.resized(7, 3, Image::Filter::Box).size(), (Size{7, 3}));
    EXPECT_EQ(img.resizedToFill(100, 100).size(), (Size{100, 100}));
    // A flat picture stays flat under both filters.
    Image flat(10, 10, 3, std::vector<uint8_t>(300, 77));
    for (auto f : {Image::Filter::Bilinear, Image::Filter::Box}) {
        const Image small = flat.resized(3, 4, f);
        for (uint8_t v : small.pixels()) ASSERT_EQ(v, 77);
    }
}

TEST(Image, RotationMovesCorners) {
    // 2x1: left pixel red, right pixel blue.
    Image img(2, 1, 3, {255, 0, 0, 0, 0, 255});
    // Each row is now one pixel of three bytes, so byte 0 is the top pixel's red and byte 5 the
    // bottom pixel's blue.
    Image cw = img.rotated(1);
    ASSERT_EQ(cw.size(), (Size{1, 2}));
    EXPECT_EQ(cw.pixels()[0], 255);  // red on top after a clockwise turn
    EXPECT_EQ(cw.pixels()[5], 255);  // blue below
    EXPECT_EQ(img.rotated(4).pixels(), img.pixels());
}

TEST_F(MediaDir, FilesRoundTripAndWriteFailuresAreReported) {
    const auto path = dir_ / "a.png";
    ASSERT_TRUE(writeFile(path, *gradient(5, 5).pngData()));
    auto img = Image::fromFile(path);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->size(), (Size{5, 5}));
    EXPECT_FALSE(writeFile(dir_ / "missing" / "a.png", *gradient(5, 5).pngData()));
}

TEST_F(MediaDir, VideoFirstFrameAndDuration) {
    const auto clip = dir_ / "clip.mp4";
    // 25 frames at 10 per second give the 2.5 seconds expected below; the tolerance is one and a
    // half frames.
    ASSERT_TRUE(testing::writeClip(clip, 160, 120, 25, 10));
    auto frame = VideoInfo::firstFrame(clip);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), (Size{160, 120}));
    EXPECT_TRUE(VideoInfo::isLoaded());  // the video libraries came in with the first video
    auto seconds = VideoInfo::duration(clip);
    ASSERT_TRUE(seconds);
    EXPECT_NEAR(*seconds, 2.5, 0.15);
}

TEST_F(MediaDir, VideoThatCannotBeOpenedGivesNothing) {
    const auto bogus = dir_ / "bogus.mp4";
    const std::vector<uint8_t> junk(100, 7);
    ASSERT_TRUE(writeFile(bogus, junk));
    EXPECT_FALSE(VideoInfo::firstFrame(bogus));
    EXPECT_FALSE(VideoInfo::duration(bogus));
    EXPECT_FALSE(VideoInfo::firstFrame(dir_ / "none.mp4"));
}

}  // namespace
}  // namespace platform::media
