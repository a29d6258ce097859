/*
 * Tests the chat objects against real files in a temporary home: path re-rooting, adoption into
 * the buffer folder, picture handling, location state and the JSON descriptions. The fixture
 * supplies the folders, solid() and writeBytes() make the input, and the tests read the results
 * back through the facades or the internals. Files outside the buffer are treated differently from
 * files inside it, so the folder a test writes to is part of its case.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "im/core/DirectoryUtils.h"
#include "im/store/TLChatCommand.h"
#include "im/store/TLChatFile.h"
#include "im/store/TLChatImage.h"
#include "im/store/TLChatLocation.h"
#include "im/store/TLChatText.h"
#include "im/store/TLChatVideo.h"
#include "im/store/TLChatVoice.h"
#include "platform/foundation/Paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Makes a picture of one colour, three bytes a pixel in r, g, b order; 40 x 30 takes 3600 bytes.
// The cast comes first so that the product is computed in size_t rather than int.
TLImage solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < px.size(); i += 3) px[i] = r, px[i + 1] = g, px[i + 2] = b;
    return TLImage(w, h, 3, std::move(px));
}

// ASSERT_TRUE needs a function returning void, and its failure leaves this helper alone: the
// calling test still runs on.
void writeBytes(const fs::path& p, const std::string& bytes) {
    std::vector<uint8_t> v(bytes.begin(), bytes.end());
    ASSERT_TRUE(platform::media::writeFile(p, v));
}

// GoogleTest builds a new fixture for each test, so home_ lives exactly as long as one test. The
// folder methods ask for their path at each call, while home_ is alive.
class ChatObjects : public ::testing::Test {
  protected:
    fs::path library() const { return platform::foundation::libraryDir(); }
    fs::path buffer() const { return DirectoryUtils::chatBufferDir(); }
    // A folder apart from the buffer, for sources that adoption must copy. create_directories does
    // nothing when the folder exists, so repeated calls are fine.
    fs::path outside() const {
        auto p = home_.path() / "outside";
        fs::create_directories(p);
        return p;
    }
    platform::foundation::ScopedTemporaryHome home_;
};

// The part after the last Library component, matched without regard to case, is appended to the
// current library: /a/Library/b/LIBRARY/c.jpg keeps just /c.jpg. A path without that component is
// appended whole, so /tmp/x.jpg becomes lib + /tmp/x.jpg, and an empty path stays empty.
TEST_F(ChatObjects, AdjustLocalPathReRootsUnderTheCurrentLibrary) {
    const std::string lib = library().string();
    struct Case {
        const char* stored;
        std::string expected;
    };
    const Case cases[] = {
        {"/var/mobile/Containers/Data/OLD/Library/appdata/chatbuffer/x.jpg",
         lib + "/appdata/chatbuffer/x.jpg"},
        {"appdata/x.jpg", lib + "/appdata/x.jpg"},
        {"/old/home/library/appdata/x.jpg", lib + "/appdata/x.jpg"},
        {"/a/Library/b/LIBRARY/c.jpg", lib + "/c.jpg"},
        {"/tmp/x.jpg", lib + "/tmp/x.jpg"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TLChatFileInternal::adjustLocalPath(c.stored), c.expected) << c.stored;
}

TEST_F(ChatObjects, StoredPathFromAnEarlierInstallationFindsItsFile) {
    const fs::path real = buffer() / "x.jpg";
    writeBytes(real, "12345");
    auto file = std::make_shared<TLChatFileInternal>();
    // The old prefix is dropped, and what follows Library leads to the file written above, whose
    // five bytes give the length.
    file->setLocalPath("/old/install/Library/appdata/chatbuffer/x.jpg");
    // The existence test runs on the re-rooted path, so the length is read.
    EXPECT_EQ(file->fileLength(), 5);
    EXPECT_EQ(file->localPath(), real.string());
    EXPECT_EQ(file->storedLocalPath(), real.string());  // kept re-rooted after a read
}

TEST_F(ChatObjects, AdoptionCopiesFromElsewhereMovesWithinTheBufferAndKeepsTheExtension) {
    const fs::path source = outside() / "photo.PNG";
    writeBytes(source, "png-bytes");
    auto copied = TLChatFile::initWithFile(source.string(), "photo");
    const fs::path adopted = copied->localPath();
    EXPECT_EQ(adopted.parent_path(), buffer());
    EXPECT_EQ(adopted.extension(), ".PNG");
    EXPECT_TRUE(fs::exists(source));  // copied, not moved
    // Checks on the first copy come before the second adoption, which moves its file away.
    EXPECT_EQ(copied->fileLength(), 9);
    EXPECT_EQ(copied->displayName(), "photo");

    // A file already in the buffer folder is moved to its new name.
    auto moved = TLChatFile::initWithFile(adopted.string(), "again");
    EXPECT_FALSE(fs::exists(adopted));
    EXPECT_TRUE(fs::exists(moved->localPath()));
    EXPECT_EQ(fs::path(moved->localPath()).extension(), ".PNG");

    // Generated names carry a 32-digit identifier, so adoptions in one millisecond differ.
    const std::string stem = fs::path(moved->localPath()).stem().string();
    // A first underscore at index 32 means that 32 characters stand before it.
    EXPECT_EQ(stem.find('_'), 32u);
    EXPECT_NE(TLChatFileInternal::generateName(), TLChatFileInternal::generateName());
}

TEST_F(ChatObjects, MissingSourceAdoptsNothing) {
    auto file = TLChatFile::initWithFile((outside() / "none.txt").string(), "none");
    EXPECT_EQ(file->localPath(), "");
    EXPECT_EQ(file->fileLength(), 0);
    // The test creates no file of this name, so the image stays without a path and its size reads
    // 0 x 0.
    auto dummy = TLChatImage::initWithFile("dummy", "x");
    EXPECT_EQ(dummy->localPath(), "");
    EXPECT_EQ(dummy->size(), (TLSize{0, 0}));
    // fs::is_empty throws for a missing path, so this also requires the buffer folder to exist.
    EXPECT_TRUE(fs::is_empty(buffer()));
}

TEST_F(ChatObjects, DataIsWrittenIntoTheBufferWithTheKindsExtension) {
    const std::string bytes = "0123456789";
    const std::vector<uint8_t> data(bytes.begin(), bytes.end());
    auto file = TLChatFile::initWithData(data, "f");
    auto voice = TLChatVoice::initWithData(data, "v");
    auto video = TLChatVideo::initWithData(data, "m");
    // Plain data has no source name to take an extension from: a file gets none, while voice and
    // video supply their own.
    EXPECT_EQ(fs::path(file->localPath()).extension(), "");
    EXPECT_EQ(fs::path(voice->localPath()).extension(), ".amr");
    EXPECT_EQ(fs::path(video->localPath()).extension(), ".mp4");
    for (auto len : {file->fileLength(), voice->fileLength(), video->fileLength()})
        EXPECT_EQ(len, 10);
    // Data leaves the thumbnail flag off; adopting a file, checked further down, turns it on.
    EXPECT_FALSE(video->shouldGenerateThumbnail());
    EXPECT_EQ(fs::path(file->localPath()).parent_path(), buffer());

    // A voice keeps its duration through path changes; durationOfVoice ignores the data.
    voice->setDuration(7);
    // Nothing exists at this path, so the length drops from 10 to 0 while the duration stays 7.
    voice->setLocalPath("appdata/elsewhere.amr");
    EXPECT_EQ(voice->duration(), 7);
    EXPECT_EQ(voice->fileLength(), 0);
    EXPECT_FALSE(voice->internal()->updateVoice());
    EXPECT_EQ(voice->internal()->durationOfVoice({}), 7.0);

    const fs::path source = outside() / "clip.mov";
    writeBytes(source, "x");
    EXPECT_TRUE(TLChatVideo::initWithFile(source.string(), "c")->shouldGenerateThumbnail());
    // The source's extension wins over the voice default: .mov, not .amr.
    EXPECT_EQ(fs::path(TLChatVoice::initWithFile(source.string(), "c")->localPath()).extension(),
              ".mov");
}

TEST_F(ChatObjects, ImageFromPictureOrDataReadsItsSizeAndLeavesNoTemporaryFile) {
    auto image = TLChatImage::initWithUIImage(solid(40, 30, 200, 10, 10), "pic");
    EXPECT_EQ(image->size(), (TLSize{40, 30}));
    EXPECT_EQ(fs::path(image->localPath()).extension(), ".jpg");
    EXPECT_GT(image->fileLength(), 0);
    EXPECT_TRUE(fs::is_empty(platform::foundation::temporaryDir()));

    auto fromData = TLChatImage::initWithData(*solid(8, 6, 0, 0, 0).pngData(), "png");
    EXPECT_EQ(fromData->size(), (TLSize{8, 6}));
    // Three bytes that decode to no picture: no path is set, yet the display name is kept.
    const std::vector<uint8_t> junk = {1, 2, 3};
    auto bad = TLChatImage::initWithData(junk, "bad");
    EXPECT_EQ(bad->localPath(), "");
    EXPECT_EQ(bad->displayName(), "bad");

    // A file that is no picture gives 0 x 0.
    const fs::path notPicture = buffer() / "np.jpg";
    writeBytes(notPicture, "nope");
    // size() must follow the new path, so the earlier 40 x 30 may not survive this call.
    image->setLocalPath(notPicture.string());
    EXPECT_EQ(image->size(), (TLSize{0, 0}));
}

// The pictures differ in width (10 to 15) and in red value (0 to 200 in steps of 40), so one saved
// under another's path would show up in the checks.
TEST_F(ChatObjects, ConcurrentPictureAdoptionsKeepTheirOwnPictures) {
    constexpr int kThreads = 6;
    // Sized before the threads start: each thread writes its own element, and the vector must not
    // reallocate meanwhile.
    std::vector<std::shared_ptr<TLChatImage>> images(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&images, i] {
            // i is captured by value, since the loop goes on changing it while the threads run.
            images[i] = TLChatImage::initWithUIImage(solid(10 + i, 10, uint8_t(i * 40), 0, 0), "p");
        });
    // Joining first ensures that the writes are finished and visible before the results are read.
    for (auto& t : threads) t.join();
    std::set<std::string> paths;
    for (int i = 0; i < kThreads; ++i) {
        auto decoded = TLImage::fromFile(images[i]->localPath());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width(), 10 + i);
        // JPEG is lossy, so the red value may be off by up to 4.
        EXPECT_NEAR(decoded->pixels()[0], i * 40, 4);
        paths.insert(images[i]->localPath());
    }
    EXPECT_EQ(paths.size(), size_t(kThreads));
}

TEST_F(ChatObjects, SaveOptimizedImageToDiskUsesTheOptionsQuality) {
    auto image = TLChatImage::initWithUIImage(solid(1920, 1440, 30, 90, 150), "big");
    // 1920 / 960 and 1440 / 720 are both 2, so the fit halves the picture and keeps its
    // proportions.
    ASSERT_TRUE(image->saveOptimizedImageToDisk());  // no options: fitted into 960 x 720
    EXPECT_EQ(TLImage::fromFile(image->localPath())->size(), (TLSize{960, 720}));
    EXPECT_EQ(image->size(), (TLSize{1920, 1440}));  // not read again

    auto unscaled = TLChatImage::initWithUIImage(solid(1920, 1440, 30, 90, 150), "big");
    auto options = std::make_shared<TLChatImageOptions>();
    // With these options the file keeps its full dimensions, unlike the case above.
    options->setCompressionQuality(1.0);
    unscaled->setImageOptions(options);
    ASSERT_TRUE(unscaled->saveOptimizedImageToDisk());
    EXPECT_EQ(TLImage::fromFile(unscaled->localPath())->size(), (TLSize{1920, 1440}));

    // Without an adopted file there is nothing to save, so the result is false.
    EXPECT_FALSE(TLChatImage::initWithFile("dummy", "none")->saveOptimizedImageToDisk());
}

TEST_F(ChatObjects, LocationKeepsCoordinatesAndPlainSettersLeaveTheLocation) {
    auto loc = TLChatLocation::initWithLatitude(31.2, 121.5, "Shanghai");
    EXPECT_DOUBLE_EQ(loc->latitude(), 31.2);
    EXPECT_DOUBLE_EQ(loc->longitude(), 121.5);
    // location() must keep 31.2 while latitude() changes; the later setLocation() then overwrites
    // both numbers.
    loc->setLatitude(10);
    EXPECT_DOUBLE_EQ(loc->location()->coordinate.latitude, 31.2);
    loc->setLocation(TLLocation{{1, 2}});
    EXPECT_DOUBLE_EQ(loc->latitude(), 1);
    EXPECT_DOUBLE_EQ(loc->longitude(), 2);
    // A new internal has no location, so update() has nothing to copy.
    EXPECT_FALSE(std::make_shared<TLChatLocationInternal>()->update());
}

TEST_F(ChatObjects, DescriptionsCarryTheKeysOfEachKind) {
    const fs::path source = outside() / "doc.txt";
    writeBytes(source, "abc");
    auto command = TLChatCommand::create();
    command->setCmd("refresh");
    // params() is expected to read null even after this call, and the command's expected keys
    // below hold no "params".
    command->setParams(ordered_json::array({1}));
    EXPECT_TRUE(command->params().is_null());

    // An empty type marks the base object, which writes no "type" key.
    struct Case {
        std::string text;
        std::vector<std::string> keys;
        std::string type;
    };
    const Case cases[] = {
        {std::make_shared<TLChatObjectInternal>()->description(), {}, ""},
        {TLChatText::initWithText("hi")->description(), {"type", "text"}, "TLChatTextInternal"},
        {TLChatFile::initWithFile(source.string(), "doc")->description(),
         {"type", "filename", "local", "file_length"},
         "TLChatFileInternal"},
        {TLChatImage::initWithUIImage(solid(4, 4, 1, 2, 3), "i")->description(),
         {"type", "filename", "local", "file_length", "image_size_width", "image_size_height"},
         "TLChatImageInternal"},
        {TLChatVideo::initWithFile(source.string(), "v")->description(),
         {"type", "filename", "local", "file_length", "video_size_width", "video_size_height",
          "duration"},
         "TLChatVideoInternal"},
        {TLChatVoice::initWithFile(source.string(), "a")->description(),
         {"type", "filename", "local", "file_length"},
         "TLChatVoiceInternal"},
        {TLChatLocation::initWithLatitude(1, 2, "here")->description(),
         {"type", "longitude", "latitude", "address"},
         "TLChatLocationInternal"},
        {command->description(), {"type", "command"}, "TLChatCommandInternal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // parse() throws on an empty string, so a description that could not be written fails the
        // test here.
        auto j = ordered_json::parse(c.text);
        std::vector<std::string> keys;
        // ordered_json iterates in insertion order, so the comparison fixes the order of the keys
        // as well as their names.
        for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, c.keys);
        if (!c.type.empty()) {
            EXPECT_EQ(j["type"], c.type);
        }
    }
    // Absent strings are left out; the length is always there.
    auto bare = ordered_json::parse(std::make_shared<TLChatFileInternal>()->description());
    EXPECT_FALSE(bare.contains("filename"));
    EXPECT_EQ(bare["file_length"], 0);
}

}  // namespace
