/*
 * Checks the scale rule first as bare numbers, then through the writers, by saving generated
 * pictures, reading the files back and comparing their dimensions. The usual source is 1920 x
 * 1080, too large for 960 x 720, so a scaled save (960 x 540) can be told from an unscaled one.
 * The Saving fixture supplies the paths, and its last test goes on to the cache folder.
 */
#include "im/store/UIImageData.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/foundation/Paths.h"

namespace {

namespace fs = std::filesystem;

// The fixed seed gives the same pixels on each run, and noise leaves JPEG much detail to drop, so
// the file size follows the quality. The generator relies on unsigned 32-bit wrap-around.
TLImage noisy(int w, int h) {
    std::vector<uint8_t> px(size_t(w) * h * 3);
    uint32_t s = 12345;
    for (auto& v : px) v = uint8_t((s = s * 1103515245 + 12345) >> 24);
    return TLImage(w, h, 3, std::move(px));
}

TEST(UIImageData, ScaleFactorFitsWithoutEnlarging) {
    struct Case {
        TLSize largest, image;
        double factor;
    };
    // The smaller side ratio decides: 1920 x 1080 gives 960/1920 = 0.5 and 720/1080 = 0.67, so
    // 0.5. The comparison is exact, hence 720/800 is expected as the float nearest 0.9, not the
    // double.
    const Case cases[] = {
        {{960, 720}, {1920, 1080}, 0.5},
        {{960, 720}, {600, 800}, double(0.9f)},  // single precision, as the rule is worked
        {{960, 720}, {800, 600}, 1.0},
        {{960, 720}, {960, 720}, 1.0},
        {{160, 270}, {320, 270}, 0.5},
        {{160, 270}, {100, 200}, 1.0},
        {{120, 90}, {1280, 960}, 0.09375},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UIImageData::_calculateInSampleSize(c.largest, c.image), c.factor)
            << c.image.width << "x" << c.image.height;
    EXPECT_EQ(UIImageData::optimizeImageForJPEG(noisy(1920, 1080)).size(), (TLSize{960, 540}));
    EXPECT_EQ(UIImageData::optimizeImageForJPEG(noisy(600, 800)).size(), (TLSize{540, 720}));
    EXPECT_EQ(UIImageData::optimizeImageForPNG(noisy(1920, 1080)).size(), (TLSize{960, 540}));
}

class Saving : public ::testing::Test {
  protected:
    std::string path(const char* name) const { return (home_.path() / name).string(); }
    platform::foundation::ScopedTemporaryHome home_;
};

TEST_F(Saving, JpegQualityDecidesScalingAndCompression) {
    const TLImage big = noisy(1920, 1080);
    struct Case {
        double quality;
        TLSize written;
    };
    const Case cases[] = {{0.0, {960, 540}},
                          {0.6, {960, 540}},
                          {0.99, {960, 540}},
                          {1.0, {1920, 1080}},
                          {1.5, {1920, 1080}}};
    std::uintmax_t previous = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quality);
        const std::string p = path("q.jpg");
        ASSERT_EQ(UIImageData::saveImageWithJPGName(big, p, c.quality), p);
        auto back = TLImage::fromFile(p);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->size(), c.written);
        // Only the scaled pictures are compared by file size; 1.0 and 1.5 both mean full quality,
        // so no growth is expected between them.
        if (c.written == cases[0].written) {
            EXPECT_GT(fs::file_size(p), previous);  // quality rises
        }
        previous = fs::file_size(p);
    }
    // The optimise forms pick 0.6 or full quality.
    ASSERT_TRUE(UIImageData::saveImageWithJPGNameOptimize(big, path("o.jpg"), false));
    EXPECT_EQ(TLImage::fromFile(path("o.jpg"))->size(), (TLSize{1920, 1080}));
    ASSERT_TRUE(UIImageData::saveImageWithJPGNameOptimize(big, path("o.jpg"), true));
    EXPECT_EQ(TLImage::fromFile(path("o.jpg"))->size(), (TLSize{960, 540}));
}

TEST_F(Saving, PngSavesAndFailuresAreReported) {
    const TLImage big = noisy(1920, 1080);
    ASSERT_TRUE(UIImageData::saveImageWithPNGName(big, path("a.png"), 0.5));
    EXPECT_EQ(TLImage::fromFile(path("a.png"))->size(), (TLSize{960, 540}));
    ASSERT_TRUE(UIImageData::saveImageWithPNGNameOptimize(big, path("b.png"), false));
    EXPECT_EQ(TLImage::fromFile(path("b.png"))->size(), (TLSize{1920, 1080}));

    // Nothing written: no path is answered.
    EXPECT_FALSE(UIImageData::saveImageWithJPGName(big, path("missing/dir/a.jpg"), 0.5));
    // Quality 1.0 takes the unscaled way, 0.5 above the scaled one; both must report the absent
    // folder.
    EXPECT_FALSE(UIImageData::saveImageWithPNGName(big, path("missing/dir/a.png"), 1.0));
    EXPECT_FALSE(UIImageData::saveImageWithJPGName(TLImage(), path("empty.jpg"), 1.0));
    EXPECT_FALSE(fs::exists(path("empty.jpg")));
}

TEST_F(Saving, CacheFolderReplacesAFileInTheWay) {
    const fs::path appdata = platform::foundation::cachesDir() / "appdata";
    // Only the parent is made a folder; the next step puts a plain file where the cache folder
    // belongs.
    fs::create_directories(appdata);
    { std::ofstream(appdata / "imageCache") << "x"; }
    const std::string dir = UIImageData::cacheDirectory();
    EXPECT_EQ(dir, (appdata / "imageCache").string());
    EXPECT_TRUE(fs::is_directory(dir));
    // The width limits here: 960/1000 = 0.96, and 100 x 0.96 = 96 rows.
    auto saved = UIImageData::saveImageToDisk(noisy(1000, 100), "c.jpg");
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, (appdata / "imageCache" / "c.jpg").string());
    EXPECT_EQ(TLImage::fromFile(*saved)->size(), (TLSize{960, 96}));
}

}  // namespace
