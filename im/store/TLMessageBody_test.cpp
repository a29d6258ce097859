/*
 * Wraps chat objects of several kinds in message bodies and checks that a value written on one
 * side is read on the other, that derived values are right, and that description() parses to the
 * expected JSON. The picture and clip tests make their own input, build a body from it and then
 * read the thumbnail, size and duration that building it produced. Those expectations therefore
 * have to follow the construction. Tests on the fixture also own a temporary home for the files
 * they write.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "im/core/DirectoryUtils.h"
#include "im/store/TLChatCommand.h"
#include "im/store/TLChatFile.h"
#include "im/store/TLChatImage.h"
#include "im/store/TLChatLocation.h"
#include "im/store/TLChatText.h"
#include "im/store/TLChatVideo.h"
#include "im/store/TLChatVoice.h"
#include "im/store/TLCommandMessageBody.h"
#include "im/store/TLFileMessageBody.h"
#include "im/store/TLImageMessageBody.h"
#include "im/store/TLLocationMessageBody.h"
#include "im/store/TLTextMessageBody.h"
#include "im/store/TLVideoMessageBody.h"
#include "im/store/TLVoiceMessageBody.h"
#include "platform/foundation/Paths.h"
#include "platform/media/testing/ClipWriter.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

TLImage gray(int w, int h) {
    return TLImage(w, h, 3, std::vector<uint8_t>(size_t(w) * h * 3, 120));
}

// GoogleTest constructs a new fixture for each test, so home_ exists before the test body starts
// and ends after it; paths taken from it must not outlive the test.
class Bodies : public ::testing::Test {
  protected:
    // The name carries the width alone: 1280 gives clip1280.mp4, and a second clip of that width
    // in the same test would get the same path.
    std::string writeClip(int w, int h, int frames, int fps) {
        const fs::path dir = home_.path() / "clips";
        fs::create_directories(dir);
        const fs::path p = dir / ("clip" + std::to_string(w) + ".mp4");
        // EXPECT, because ASSERT returns without a value and does not compile in a function that
        // returns one; after a failure the path is still returned.
        EXPECT_TRUE(platform::media::testing::writeClip(p, w, h, frames, fps));
        return p.string();
    }
    platform::foundation::ScopedTemporaryHome home_;
};

TEST(MessageBodyType, TextNames) {
    const std::pair<int32_t, const char*> cases[] = {
        {0, ""},      {1, "txt"},  {2, "img"}, {3, "video"}, {4, "loc"},
        {5, "audio"}, {6, "file"}, {7, "cmd"}, {9, ""},      {-1, ""}};
    for (auto [type, name] : cases)
        EXPECT_EQ(TLMessageBodyInternal::messageBodyTypeToString(type), name) << type;
}

// The numbers must agree with the name table above: a video body answers 3, which that table turns
// into "video".
TEST(MessageBodyType, EachKindAnswersItsNumber) {
    EXPECT_EQ(TLMessageBodyInternal().messageBodyType(), 0);
    EXPECT_EQ(TLTextMessageBody::create()->messageBodyType(), 1);
    EXPECT_EQ(TLImageMessageBody::create()->messageBodyType(), 2);
    EXPECT_EQ(TLVideoMessageBody::create()->messageBodyType(), 3);
    EXPECT_EQ(TLLocationMessageBody::create()->messageBodyType(), 4);
    EXPECT_EQ(TLVoiceMessageBody::create()->messageBodyType(), 5);
    EXPECT_EQ(TLFileMessageBody::create()->messageBodyType(), 6);
    EXPECT_EQ(TLCommandMessageBody::create()->messageBodyType(), 7);
}

TEST(MessageBodies, FacadesForwardToTheirChatObjects) {
    auto chatText = TLChatText::initWithText("hello");
    auto text = TLTextMessageBody::initWithChatObject(chatText);
    EXPECT_EQ(text->text(), "hello");
    text->setText("changed");
    EXPECT_EQ(chatText->text(), "changed");
    // Building a body hands the chat object the body's still-empty back-reference.
    EXPECT_EQ(chatText->messageBody(), nullptr);

    auto cmd = TLChatCommand::create();
    cmd->setCmd("sync");
    auto command = TLCommandMessageBody::initWithChatObject(cmd);
    EXPECT_EQ(command->action(), "sync");
    EXPECT_TRUE(command->params().is_null());
    auto plain = TLCommandMessageBody::create();
    // A body made by create() is complete when it is returned: its internal() already points back
    // to it, unlike the chat object above.
    EXPECT_EQ(plain->internal()->messageBody(), plain);

    auto place = TLChatLocation::initWithLatitude(31.5, 121.25, "Bund");
    auto location = TLLocationMessageBody::initWithChatObject(place);
    EXPECT_DOUBLE_EQ(location->latitude(), 31.5);
    location->setAddress("Pudong");
    EXPECT_EQ(place->address(), "Pudong");

    // No chat object: forwarded fields read empty and ignore writes.
    auto empty = TLFileMessageBody::create();
    empty->setLocalPath("/x");
    EXPECT_EQ(empty->localPath(), "");
    EXPECT_EQ(empty->fileLength(), 0);
}

TEST_F(Bodies, FileBodyKeepsTransferFieldsAndForwardsFileFields) {
    const std::vector<uint8_t> data(12, 1);
    auto chatVoice = TLChatVoice::initWithData(data, "rec");
    auto voice = TLVoiceMessageBody::initWithChatObject(chatVoice);
    voice->setDuration(9);
    EXPECT_EQ(chatVoice->duration(), 9);
    voice->setRemotePath("https://files/1");
    voice->setAttachmentDownloadStatus(TLAttachmentDownloadStatusPending);
    EXPECT_EQ(voice->fileLength(), 12);
    EXPECT_EQ(voice->displayName(), "rec");

    auto j = ordered_json::parse(voice->description());
    EXPECT_EQ(j["type"], "audio");
    EXPECT_EQ(j["url"], "https://files/1");
    EXPECT_EQ(j["file_length"], 12);
    EXPECT_EQ(j["length"], 9);
    // A field that was never set is left out of the JSON, not written as an empty string.
    EXPECT_FALSE(j.contains("secret"));

    auto bare = ordered_json::parse(TLFileMessageBody::create()->description());
    // ordered_json compares objects in key order, so this fixes the exact set of keys and also
    // that type comes before file_length.
    EXPECT_EQ(bare, ordered_json({{"type", "file"}, {"file_length", 0}}));

    auto loc = ordered_json::parse(
        TLLocationMessageBody::initWithChatObject(TLChatLocation::initWithLatitude(1.5, 2.5, ""))
            ->description());
    EXPECT_EQ(loc, ordered_json({{"type", "loc"}, {"lat", 1.5}, {"lng", 2.5}}));
}

TEST_F(Bodies, ImageThumbnailFitsInto160By270) {
    struct Case {
        int w, h;
        TLSize thumb;
    };
    // The scale is the smaller of 160/w and 270/h and never above 1: 320x270 takes 0.5 and becomes
    // 160x135, 1000x500 takes 0.16 and becomes 160x80, and 100x200 fits already and keeps its
    // size.
    const Case cases[] = {{100, 200, {100, 200}}, {320, 270, {160, 135}}, {1000, 500, {160, 80}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        auto image = TLChatImage::initWithUIImage(gray(c.w, c.h), "pic");
        auto body = TLImageMessageBody::initWithChatObject(image);
        ASSERT_NE(body->thumbnailImage(), nullptr);
        EXPECT_NE(body->thumbnailImage(), image);
        EXPECT_EQ(body->size(), (TLSize{double(c.w), double(c.h)}));
        EXPECT_EQ(body->thumbnailSize(), c.thumb);
        EXPECT_EQ(body->thumbnailDisplayName(), "thumbnail_pic");
        EXPECT_EQ(fs::path(body->thumbnailLocalPath()).parent_path(),
                  fs::path(DirectoryUtils::chatBufferDir()));
        EXPECT_EQ(body->thumbnailDownloadStatus(), TLAttachmentDownloadStatusDownloading);
    }
}

TEST_F(Bodies, ImageBodyThumbnailChoices) {
    auto image = TLChatImage::initWithUIImage(gray(320, 270), "a");
    auto given = TLChatImage::initWithUIImage(gray(10, 10), "t");
    // The same object comes back, so no thumbnail is derived from the 320x270 picture.
    EXPECT_EQ(TLImageMessageBody::initWithImage(image, given)->thumbnailImage(), given);
    // The picture itself as thumbnail counts as none given.
    auto self = TLImageMessageBody::initWithImage(image, image);
    EXPECT_NE(self->thumbnailImage(), image);
    EXPECT_EQ(self->thumbnailSize(), (TLSize{160, 135}));
    // No readable picture: no thumbnail.
    auto none = TLImageMessageBody::initWithChatObject(TLChatImage::initWithFile("dummy", "d"));
    EXPECT_EQ(none->thumbnailImage(), nullptr);

    auto j = ordered_json::parse(self->description());
    EXPECT_EQ(j["type"], "img");
    EXPECT_EQ(j["thumbnail_displayname"], "thumbnail_a");
    EXPECT_EQ(j["thumbnail_size"]["thumbnail_size_width"], 160);
    EXPECT_EQ(j["size"], ordered_json({{"width", 320}, {"height", 270}}));
    // Paths and encoded lengths are not fixed values here, so these keys are checked for presence
    // only.
    for (const char* key :
         {"filename", "local", "file_length", "thumbnail_local", "thumbnail_file_length"})
        EXPECT_TRUE(j.contains(key)) << key;
}

TEST_F(Bodies, VideoBodyMakesItsCoverSizeAndDuration) {
    struct Case {
        int w, h;
        TLSize expected;
    };
    // 1280x960 shrinks by one factor on both sides (1280/120 and 960/90 are both about 10.67),
    // while 100x80 stays as it is.
    const Case cases[] = {{1280, 960, {120, 90}}, {100, 80, {100, 80}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w));
        const std::string clip = writeClip(c.w, c.h, 25, 10);  // 2.5 s
        auto video = TLChatVideo::initWithFile(clip, "movie");
        // Building the body writes the size and duration into the chat video, so video must be
        // read after this line.
        auto body = TLVideoMessageBody::initWithChatObject(video);
        EXPECT_EQ(video->size(), c.expected);
        EXPECT_EQ(body->size(), c.expected);
        // Whole seconds: 25 frames at 10 fps last 2.5 s and count as 2, not 3.
        EXPECT_EQ(video->duration(), 2);
        const fs::path cover = body->thumbnailLocalPath();
        const fs::path videoPath = video->localPath();
        EXPECT_EQ(cover.parent_path(), videoPath.parent_path());
        // The cover is named after the video's own localPath(), not after clip: a stem of clip100
        // would give thumbnail_clip100.jpg.
        EXPECT_EQ(cover.filename().string(), "thumbnail_" + videoPath.stem().string() + ".jpg");
        auto decoded = TLImage::fromFile(cover);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->size(), c.expected);
        auto j = ordered_json::parse(body->description());
        EXPECT_EQ(j["type"], "video");
        EXPECT_EQ(j["length"], 2);
        EXPECT_EQ(j["size"]["width"], c.expected.width);
    }
}

TEST_F(Bodies, VideoBodyWithoutThumbnailRequestOrFileChangesNothing) {
    const std::vector<uint8_t> bytes(10, 0);
    auto fromData = TLChatVideo::initWithData(bytes, "d");  // asks for no thumbnail
    fromData->setDuration(4);
    auto a = TLVideoMessageBody::initWithChatObject(fromData);
    EXPECT_EQ(fromData->duration(), 4);
    EXPECT_EQ(a->thumbnailLocalPath(), "");

    auto missing = TLChatVideo::initWithFile("dummy", "m");
    missing->setShouldGenerateThumbnail(true);
    auto b = TLVideoMessageBody::initWithChatObject(missing);
    EXPECT_EQ(missing->size(), (TLSize{0, 0}));
    EXPECT_EQ(b->thumbnailLocalPath(), "");

    // A file that is no video: no cover and duration 0.
    const fs::path junk = home_.path() / "junk.mp4";
    // ASSERT, because without the file this would be the missing-file case again.
    ASSERT_TRUE(platform::media::writeFile(junk, bytes));
    auto broken = TLChatVideo::initWithFile(junk.string(), "j");
    // Starts at 5 so that the 0 expected below can only come from building the body.
    broken->setDuration(5);
    auto c = TLVideoMessageBody::initWithChatObject(broken);
    EXPECT_EQ(c->thumbnailLocalPath(), "");
    EXPECT_EQ(broken->duration(), 0);
}

}  // namespace
