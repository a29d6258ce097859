// The bracket codes of the 35 picker emoji both ways, and the face panel's buttons.
#include "agent/chat/Emoji.h"

#include <gtest/gtest.h>

#include "agent/chat/DXFaceView.h"
#include "platform/ui/Application.h"

namespace {

// The picker, as the chat's peers know it.
const std::vector<std::pair<int, std::string>> kCodes = {
    {0x1F60A, "[):]"},  {0x1F603, "[:D]"},  {0x1F609, "[;)]"},  {0x1F62E, "[:-o]"},
    {0x1F60B, "[:p]"},  {0x1F60E, "[(H)]"}, {0x1F621, "[:@]"},  {0x1F616, "[:s]"},
    {0x1F633, "[:$]"},  {0x1F61E, "[:(]"},  {0x1F62D, "[:'(]"}, {0x1F610, "[:|]"},
    {0x1F607, "[(a)]"}, {0x1F62C, "[8o|]"}, {0x1F606, "[8-|]"}, {0x1F631, "[+o(]"},
    {0x1F385, "[<o)]"}, {0x1F634, "[|-)]"}, {0x1F615, "[*-)]"}, {0x1F637, "[:-#]"},
    {0x1F62F, "[:-*]"}, {0x1F60F, "[^o)]"}, {0x1F611, "[8-)]"}, {0x1F496, "[(|)]"},
    {0x1F494, "[(u)]"}, {0x1F319, "[(S)]"}, {0x1F31F, "[(*)]"}, {0x1F31E, "[(#)]"},
    {0x1F308, "[(R)]"}, {0x1F60D, "[({)]"}, {0x1F61A, "[(})]"}, {0x1F48B, "[(k)]"},
    {0x1F339, "[(F)]"}, {0x1F342, "[(W)]"}, {0x1F44D, "[(D)]"},
};

// Compares the picker with a separate copy of the table, so a changed code, row or order in the
// source fails here.
TEST(EmojiTest, EveryPickerEmojiHasItsCodeBothWaysInPickerOrder) {
    // 128522 is 0x1F60A. The literal bytes check the encoder by itself, since the loop below uses
    // it to build its expected values.
    EXPECT_EQ(Emoji::emojiWithCode(128522), "\xF0\x9F\x98\x8A");
    auto all = Emoji::allEmoji();
    // Fatal on purpose: the loop indexes `all` by the positions of kCodes.
    ASSERT_EQ(all.size(), kCodes.size());
    for (size_t i = 0; i < kCodes.size(); ++i) {
        const auto& [code, bracket] = kCodes[i];
        std::string emoji = Emoji::emojiWithCode(code);
        EXPECT_EQ(all[i], emoji) << bracket;
        EXPECT_EQ(ConvertToCommonEmoticonsHelper::convertToCommonEmoticons(emoji), bracket);
        EXPECT_EQ(ConvertToCommonEmoticonsHelper::convertToSystemEmoticons(bracket), emoji);
        EXPECT_TRUE(DXFaceView::stringIsFace(emoji)) << bracket;
    }
}

// Each case runs both ways, so `shown` and `wire` must be exact counterparts.
TEST(EmojiTest, TextsWhereEmojiAndPlainCharactersMeet) {
    struct Case {
        const char* name;
        std::string shown;
        std::string wire;
    };
    // The bracket case is the tricky one: in "[[):]]" only the inner four characters are a code,
    // and the outer brackets must survive.
    const std::vector<Case> cases = {
        {"Chinese then two emoji", "好😊👍", "好[):][(D)]"},
        {"emoji inside words", "a😃b😃c", "a[:D]b[:D]c"},
        {"codes side by side", "😊😊😊", "[):][):][):]"},
        {"emoji next to brackets", "[😊]", "[[):]]"},
        {"plain text", "价格：300万 (含税)", "价格：300万 (含税)"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConvertToCommonEmoticonsHelper::convertToCommonEmoticons(c.shown), c.wire)
            << c.name;
        EXPECT_EQ(ConvertToCommonEmoticonsHelper::convertToSystemEmoticons(c.wire), c.shown)
            << c.name;
    }
    // A typed code arrives as its emoji; an emoji outside the picker travels as it is.
    EXPECT_EQ(ConvertToCommonEmoticonsHelper::convertToSystemEmoticons("ok [:D]"), "ok 😃");
    // U+1F600 has a named getter but no picker row, so it must not change.
    EXPECT_EQ(ConvertToCommonEmoticonsHelper::convertToCommonEmoticons("😀"), "😀");
    // "[:x]" has the shape of a code but is not in the table.
    EXPECT_EQ(ConvertToCommonEmoticonsHelper::convertToSystemEmoticons("😀[:x]"), "😀[:x]");
}

// A face is exactly one picker emoji: its code, a part of it, a pair or an emoji outside the
// picker must all be refused.
TEST(EmojiTest, OnlyAWholePickerEmojiIsAFace) {
    EXPECT_TRUE(DXFaceView::stringIsFace("😊"));
    EXPECT_FALSE(DXFaceView::stringIsFace("[):]"));
    EXPECT_FALSE(DXFaceView::stringIsFace("\xF0\x9F"));  // half an emoji
    EXPECT_FALSE(DXFaceView::stringIsFace("😀"));
    EXPECT_FALSE(DXFaceView::stringIsFace("😊😊"));
    EXPECT_EQ(EmojiEmoticons::grinningFace(), "😀");
    // Checks the last named getter, as the line above checks the first.
    EXPECT_EQ(EmojiEmoticons::personWithFoldedHands(), Emoji::emojiWithCode(0x1F64F));
}

// Logs the panel's callbacks in order as strings, so one comparison covers their kind, content and
// sequence.
class FaceRecorder : public DXFaceDelegate {
  public:
    void selectedFacialView(const std::optional<std::string>& face, bool isDelete) override {
        events.push_back((isDelete ? "delete:" : "face:") + face.value_or("<none>"));
    }
    void sendFace() override { events.push_back("send"); }
    std::vector<std::string> events;
};

TEST(FaceViewTest, ButtonsReportTheirFaceDeletionAndSend) {
    platform::ui::Application::ensure();
    DXFaceView panel({0, 46, 320, 200});
    FaceRecorder recorder;
    panel.setDelegate(&recorder);
    auto& grid = *panel.facialView();
    EXPECT_EQ(grid.frame(), (platform::ui::Rect{5, 5, 310, 190}));
    // Gives null both for an unknown tag and for a view that is not a button.
    auto button = [&](int tag) { return dynamic_cast<platform::ui::Button*>(grid.viewWithTag(tag)); };
    auto press = [&](platform::ui::Button* b) {
        // A fatal assertion in a lambda leaves only the lambda, so the test itself goes on.
        ASSERT_NE(b, nullptr);
        b->sendActionsForControlEvent(platform::ui::ControlEvent::TouchUpInside);
    };
    // The grid has 8 columns and 5 rows, so a cell is 38.75 by 38.
    const double w = 310.0 / 8, h = 190.0 / 5;
    ASSERT_NE(button(34), nullptr);
    // Tags count from zero along the rows: 34 = 4 * 8 + 2, hence row 4, column 2.
    EXPECT_EQ(button(34)->frame(), (platform::ui::Rect{2 * w, 4 * h, w, h}));
    EXPECT_EQ(button(34)->currentTitle(), "👍");
    EXPECT_EQ(button(FacialView::kDeleteTag)->frame(), (platform::ui::Rect{7 * w, 4 * h, w, h}));
    press(button(1));
    press(button(FacialView::kDeleteTag));
    platform::ui::Button* send = nullptr;
    // The send button is found by its title.
    for (auto& v : grid.subviews()) {
        auto* b = dynamic_cast<platform::ui::Button*>(v.get());
        if (b && b->currentTitle() == FacialView::kSendTitle) send = b;
    }
    ASSERT_NE(send, nullptr);
    // It starts 10 left of column 6 and is 10 wider than a cell, so it ends at 271.25, just where
    // the delete button begins.
    EXPECT_EQ(send->frame(), (platform::ui::Rect{6 * w - 10, 4 * h + 5, w + 10, h - 10}));
    press(send);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"face:😃", "delete:<none>", "send"}));
}

}  // namespace
