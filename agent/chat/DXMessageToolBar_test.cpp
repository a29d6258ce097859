// The input bar: its height as text grows and shrinks, its modes, the face panel's input, the
// return key, the more panel, and hold-to-talk with the recording overlay on the virtual clock.
#include "agent/chat/DXMessageToolBar.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <QTextEdit>
#include <QWidget>

#include "agent/chat/ChatServices.h"
#include "agent/chat/Emoji.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/ui/Application.h"
#include "platform/ui/Interaction.h"
#include "platform/ui/Window.h"

namespace {

namespace ui = platform::ui;
using namespace std::chrono_literals;

// Keeps what the bar tells its delegate as plain lists, so a test can compare order and count.
// Mode changes and hold-to-talk calls share one list, which shows how they interleave; heights and
// sent texts have their own. Callbacks not overridden here fall to the empty defaults of the base
// class.
class BarRecorder : public DXMessageToolBarDelegate {
  public:
    void didChangeFrameToHeight(double h) override { heights.push_back(h); }
    void didStyleChangeToRecord(bool record) override { events.push_back(record ? "voice" : "text"); }
    void didSendText(const std::string& t) override { sent.push_back(t); }
    void didStartRecordingVoiceAction(ui::View& v) override {
        events.push_back("start");
        // Keeps the address alone, without ownership, to compare it later with the bar's own
        // overlay.
        overlay = &v;
    }
    void didCancelRecordingVoiceAction(ui::View&) override { events.push_back("cancel"); }
    void didFinishRecoingVoiceAction(ui::View&) override { events.push_back("finish"); }
    void didDragOutsideAction(ui::View&) override { events.push_back("out"); }
    void didDragInsideAction(ui::View&) override { events.push_back("in"); }
    std::vector<double> heights;
    std::vector<std::string> events;
    std::vector<std::string> sent;
    ui::View* overlay = nullptr;
};

// Stands in for the recorder behind the overlay's meter: a test sets the level by hand and moves
// the clock, and no microphone is involved.
class Meter : public ChatMedia {
  public:
    double peekRecorderVoiceMeter() override { return level; }
    double level = 0;
};

// Puts a bar at the bottom of a 320 by 568 screen inside the real key window, with the recorder as
// delegate and a hand-set meter. The bar holds its delegate as a bare pointer, and the members are
// destroyed in reverse order, the recorder before the bar, so TearDown has to break that link
// first.
class MessageToolBarTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes before any view is made, since Qt widgets can't be created without an application
        // object.
        ui::Application::ensure();
        ui::Window::keyWindow().makeKeyAndVisible();
        // Keyboard focus goes only to the active window.
        ui::Window::keyWindow().widget()->activateWindow();
        // Lets Qt handle the pending show and activation events before a test asks for keyboard
        // focus.
        QCoreApplication::processEvents();
        screen_ = std::make_shared<ui::View>(ui::Rect(0, 0, 320, 568));
        ui::Window::keyWindow().addSubview(screen_);
        bar_ = std::make_shared<DXMessageToolBar>(ui::Rect(0, 568 - 46, 320, 46));
        bar_->setDelegate(&recorder_);
        screen_->addSubview(bar_);
        ChatMedia::setShared(meter_);
    }
    void TearDown() override {
        // The recorder dies before the bar, so the bar must not keep its address while the views
        // are taken down.
        bar_->setDelegate(nullptr);
        // The key window is shared by the tests; a screen left in it would still be there for the
        // next one.
        screen_->removeFromSuperview();
        ChatMedia::setShared(nullptr);
        // Runs the blocks still queued while the fixture's members are alive, so they don't run
        // during a later test.
        platform::dispatch::drainMainQueue();
    }
    // Line heights come from the installed font and differ between machines, so expected heights
    // are worked out from this value instead of being written as numbers.
    double lineHeight() const { return ui::Font::systemFont(16).lineHeight(); }

    // Declared first, so it is in place before the views are made and outlives them; timers move
    // when a test advances it, not with real time.
    platform::dispatch::ScopedVirtualClock clock_;
    std::shared_ptr<ui::View> screen_;
    std::shared_ptr<DXMessageToolBar> bar_;
    BarRecorder recorder_;
    std::shared_ptr<Meter> meter_ = std::make_shared<Meter>();
};

TEST_F(MessageToolBarTest, SizesAtCreation) {
    DXMessageToolBar small({0, 0, 320, 30});
    EXPECT_EQ(small.frame().height(), 46);
    // The minimum holds for later frames too, not just for the one given at creation: 20 is raised
    // to 46 again.
    small.setFrame({0, 0, 320, 20});
    EXPECT_EQ(small.frame().height(), 46);
    small.setMaxTextInputViewHeight(300);
    EXPECT_EQ(small.maxTextInputViewHeight(), 200);
    // The row adds up to the screen's width: the text view ends at 50 + 172 = 222, 10 before the
    // face button at 232, and the more button ends at 276 + 36 = 312, leaving 8 at the right edge.
    // Vertically 5 + 36 + 5 gives the 46 of the row.
    EXPECT_EQ(bar_->inputTextView()->frame(), (ui::Rect{50, 5, 172, 36}));
    EXPECT_EQ(bar_->styleChangeButton()->frame(), (ui::Rect{8, 5, 36, 36}));
    EXPECT_EQ(bar_->faceButton()->frame(), (ui::Rect{232, 5, 36, 36}));
    EXPECT_EQ(bar_->moreButton()->frame(), (ui::Rect{276, 5, 36, 36}));
    EXPECT_EQ(bar_->previousTextViewContentHeight(), 36);
    EXPECT_EQ(XHMessageTextView::numberOfLinesForMessage(std::string(66, 'a')), 3);
    XHMessageTextView placeholder({0, 0, 100, 36});
    // The ten leading spaces are dropped before the text is cut; otherwise they would take up part
    // of the 15 characters kept before the dots.
    placeholder.setPlaceHolder(std::string(10, ' ') + std::string(30, 'p'));
    EXPECT_EQ(placeholder.placeHolder(), std::string(15, 'p') + "...");
}

TEST_F(MessageToolBarTest, HeightFollowsTheLinesAsTheyAreTypedAndDeletedAndStopsAt210) {
    const double bottom = bar_->frame().maxY();
    // One line of text keeps the bar; each further line adds a line's height.
    bar_->typeText("好");
    // The first line fits in the minimum text height of 36, so the height does not change and
    // nothing is reported.
    EXPECT_TRUE(recorder_.heights.empty());
    std::vector<double> expected;
    std::string typed = "好";
    for (int lines = 2; lines <= 4; ++lines) {
        // Types until the text wraps onto the next line. With a line height of 19, the second line
        // is reached at 36 + 19 - 1 = 54; the one point of slack absorbs rounding in the font's
        // metrics. The width of a character is never assumed.
        while (bar_->inputTextView()->contentHeight() < 36 + (lines - 1) * lineHeight() - 1) {
            bar_->typeText("字");
            typed += "字";
        }
        // The bar is the text's height plus the margins of 5 above and below it.
        expected.push_back(bar_->inputTextView()->contentHeight() + 10);
    }
    // Equality of the whole lists also proves that characters which don't start a new line cause
    // no report.
    EXPECT_EQ(recorder_.heights, expected);
    EXPECT_EQ(bar_->frame().maxY(), bottom);
    EXPECT_EQ(bar_->toolbarView()->frame().height(), bar_->frame().height());
    // The buttons stay at the bottom of the growing row, 5 above its lower edge, and do not move
    // up with the first line of text.
    EXPECT_EQ(bar_->moreButton()->frame().maxY(), bar_->frame().height() - 5);

    // Deleting characters shrinks it line by line back to 46.
    recorder_.heights.clear();
    while (!bar_->inputTextView()->text().empty()) bar_->selectedFacialView(std::nullopt, true);
    ASSERT_FALSE(recorder_.heights.empty());
    EXPECT_EQ(recorder_.heights.back(), 46);
    // Strictly falling values mean that no height is reported twice and that the bar never grows
    // for a moment while text is deleted.
    for (size_t i = 1; i < recorder_.heights.size(); ++i)
        EXPECT_LT(recorder_.heights[i], recorder_.heights[i - 1]);
    EXPECT_EQ(bar_->frame(), (ui::Rect{0, 522, 320, 46}));

    // A very long text grows the top row to 46 + (200 - 36) and no further.
    bar_->typeText(std::string(2000, 'x'));
    EXPECT_EQ(bar_->frame().height(), 210);
    EXPECT_EQ(bar_->frame().maxY(), bottom);
}

TEST_F(MessageToolBarTest, ReturnSendsTheTextAndEmptiesTheField) {
    bar_->typeText("abc");
    // A line break passes through the text view's delegate like other typed text; there it is
    // taken as the command to send and does not enter the text.
    bar_->typeText("\n");
    EXPECT_EQ(recorder_.sent, std::vector<std::string>{"abc"});
    EXPECT_EQ(bar_->inputTextView()->text(), "");
    bar_->typeText("\n");  // the return key does nothing on an empty field
    EXPECT_EQ(recorder_.sent.size(), 1u);
    bar_->selectedFacialView(std::string("😊"), false);
    // Sends what the field holds and empties it, which is why the second call finds nothing.
    bar_->sendFace();
    bar_->sendFace();  // nothing left to send
    EXPECT_EQ(recorder_.sent, (std::vector<std::string>{"abc", "😊"}));
}

TEST_F(MessageToolBarTest, EnterSendsShiftEnterBreaksTheLineAndBlankTextIsNotSent) {
    QTextEdit* edit = bar_->inputTextView()->textEdit();
    // The key events below go straight to the inner text edit, and the field is given focus first,
    // as it would have when a user types.
    bar_->inputTextView()->becomeFirstResponder();
    QTest::keyClicks(edit, "first");
    QTest::keyClick(edit, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(edit, "second");
    EXPECT_EQ(bar_->inputTextView()->text(), "first\nsecond");
    EXPECT_TRUE(recorder_.sent.empty());
    EXPECT_GT(bar_->frame().height(), 46);  // the second line grew the bar
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(recorder_.sent, std::vector<std::string>{"first\nsecond"});
    EXPECT_EQ(bar_->inputTextView()->text(), "");

    // White space alone, line breaks included, is no message, whichever Enter key is pressed.
    QTest::keyClicks(edit, "  ");
    QTest::keyClick(edit, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClick(edit, Qt::Key_Space);
    QTest::keyClick(edit, Qt::Key_Return);
    QTest::keyClick(edit, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(recorder_.sent.size(), 1u);
    QTest::keyClicks(edit, "x");
    QTest::keyClick(edit, Qt::Key_Enter, Qt::KeypadModifier);
    // The refused sends left the field untouched, and the text goes out untrimmed: two spaces, the
    // line break, one space and then the x.
    EXPECT_EQ(recorder_.sent.back(), "  \n x");
}

TEST_F(MessageToolBarTest, FacePanelAddsFacesAndDeletesWholeCharacters) {
    // The first call makes the panel and ties it to the bar, so the calls on the panel below end
    // up in the bar's text.
    auto& face = *bar_->faceView();
    face.selectedFacialView(std::string("好"));
    face.selectedFacialView(std::string("😊"));
    EXPECT_EQ(bar_->inputTextView()->text(), "好😊");
    face.deleteSelected(std::nullopt);
    EXPECT_EQ(bar_->inputTextView()->text(), "好");
    // Emoji outside the panel and composed ones go whole too.
    bar_->inputTextView()->setText("a😀👍🏽👨‍👩‍👧");
    // Each value is the text left after one more deletion. The family is three emoji held together
    // by joiners and the thumb is followed by a skin tone, so removing a single code point would
    // leave broken pieces behind.
    for (std::string left : {"a😀👍🏽", "a😀", "a", ""}) {
        face.deleteSelected(std::nullopt);
        EXPECT_EQ(bar_->inputTextView()->text(), left);
    }
    face.deleteSelected(std::nullopt);  // nothing on an empty text
    EXPECT_EQ(bar_->inputTextView()->text(), "");
}

TEST_F(MessageToolBarTest, ModesAndTheirTransitions) {
    auto& style = *bar_->styleChangeButton();
    auto& face = *bar_->faceButton();
    auto& more = *bar_->moreButton();
    // Calls the bar's handler directly with the button as sender, the argument by which it tells
    // the three buttons apart.
    auto press = [&](ui::Button& b) { bar_->buttonAction(&b); };
    auto bottom = [&] { return bar_->activityButtomView().get(); };

    // Face panel below the row.
    press(face);
    EXPECT_TRUE(face.isSelected());
    EXPECT_EQ(bottom(), bar_->faceView().get());
    // The open panel adds its own 200 to the row's 46 and starts right below the row, at y 46.
    EXPECT_EQ(bar_->frame().height(), 46 + 200);
    EXPECT_EQ(bar_->faceView()->frame().y(), 46);
    EXPECT_EQ(recorder_.heights.back(), 246);
    // More panel replaces it.
    press(more);
    EXPECT_TRUE(more.isSelected());
    EXPECT_FALSE(face.isSelected());
    EXPECT_EQ(bottom(), bar_->moreView().get());
    EXPECT_EQ(bar_->frame().height(), 46 + 80);
    // The replaced panel is really taken out of the bar, not just covered by the new one.
    EXPECT_EQ(bar_->faceView()->superview(), nullptr);
    // Voice: no bottom view, the hold-to-talk button instead of the text view.
    bar_->typeText("draft");
    press(style);
    EXPECT_TRUE(style.isSelected());
    EXPECT_FALSE(more.isSelected());
    EXPECT_EQ(bottom(), nullptr);
    EXPECT_EQ(bar_->frame().height(), 46);
    EXPECT_FALSE(bar_->recordButton()->isHidden());
    EXPECT_TRUE(bar_->inputTextView()->isHidden());
    // Switching to voice discards the unsent draft.
    EXPECT_EQ(bar_->inputTextView()->text(), "");
    // Face from voice mode returns to the text view with the panel.
    press(face);
    EXPECT_FALSE(style.isSelected());
    EXPECT_TRUE(bar_->recordButton()->isHidden());
    EXPECT_EQ(bottom(), bar_->faceView().get());
    // Pressing face again leaves the panel for typing.
    press(face);
    EXPECT_FALSE(face.isSelected());
    // Leaving the panel gives the text view the keyboard focus, which works here because SetUp
    // activated the window.
    EXPECT_TRUE(bar_->inputTextView()->isFirstResponder());
    EXPECT_EQ(bottom(), nullptr);
    EXPECT_EQ(bar_->frame().height(), 46);
    // Back to voice and out of it with the style button: the keyboard's text mode.
    press(style);
    press(style);
    EXPECT_FALSE(style.isSelected());
    EXPECT_FALSE(bar_->inputTextView()->isHidden());
    // There are four mode changes but three reports: leaving voice mode through the face button is
    // not announced, while leaving it through the style button is.
    EXPECT_EQ(recorder_.events, (std::vector<std::string>{"voice", "voice", "text"}));
    // endEditing closes a panel.
    press(more);
    bar_->endEditing(true);
    EXPECT_FALSE(more.isSelected());
    EXPECT_EQ(bottom(), nullptr);
    EXPECT_EQ(bar_->frame(), (ui::Rect{0, 522, 320, 46}));
}

TEST_F(MessageToolBarTest, MorePanelLayoutAndActions) {
    DXChatBarMoreView panel({0, 46, 320, 80}, 1);
    EXPECT_EQ(panel.frame().height(), 80);
    std::vector<double> xs;
    for (auto* b : {panel.photoButton().get(), panel.locationButton().get(),
                    panel.takePicButton().get(), panel.videoButton().get()})
        xs.push_back(b->frame().x());
    // The left edges start at 24 and advance by 74.
    EXPECT_EQ(xs, (std::vector<double>{24, 98, 172, 246}));
    // Each caption is whole inside the panel: a line of its font high, under its button.
    int captions = 0;
    for (const auto& v : panel.subviews()) {
        auto* label = dynamic_cast<ui::Label*>(v.get());
        if (!label) continue;
        ++captions;
        EXPECT_GE(label->frame().height(), label->font().lineHeight()) << label->text();
        // The captions must fit between y 55 and the panel's height of 80, which leaves at most 25
        // points for a line.
        EXPECT_GE(label->frame().y(), 55) << label->text();
        EXPECT_LE(label->frame().maxY(), panel.frame().height()) << label->text();
    }
    EXPECT_EQ(captions, 4);
    // The second argument decides the height: 0 makes the panel 150 high although the frame says
    // 80, while 5 keeps the 33 it was given.
    EXPECT_EQ(DXChatBarMoreView({0, 0, 320, 80}, 0).frame().height(), 150);
    EXPECT_EQ(DXChatBarMoreView({0, 0, 320, 33}, 5).frame().height(), 33);

    // Overrides three of the actions; the tap on the fourth button falls to the base class and
    // leaves no entry.
    struct Taps : DXChatBarMoreViewDelegate {
        void moreViewPhotoAction(DXChatBarMoreView&) override { taps.push_back("photo"); }
        void moreViewLocationAction(DXChatBarMoreView&) override { taps.push_back("location"); }
        void moreViewTakePicAction(DXChatBarMoreView&) override { taps.push_back("camera"); }
        std::vector<std::string> taps;
    } taps;
    panel.setDelegate(&taps);
    for (auto* b : {panel.photoButton().get(), panel.locationButton().get(),
                    panel.takePicButton().get(), panel.videoButton().get()})
        b->sendActionsForControlEvent(ui::ControlEvent::TouchUpInside);
    // The house button reaches only a delegate that answers it.
    EXPECT_EQ(taps.taps, (std::vector<std::string>{"photo", "location", "camera"}));
}

TEST_F(MessageToolBarTest, HoldToTalkDrivesTheOverlayAndTheDelegate) {
    bar_->buttonAction(bar_->styleChangeButton().get());
    auto& button = *bar_->recordButton();
    auto* overlay = dynamic_cast<DXRecordView*>(bar_->recordView().get());
    ASSERT_NE(overlay, nullptr);
    // Centred across the screen: (320 - 140) / 2 = 90.
    EXPECT_EQ(overlay->frame(), (ui::Rect{90, 130, 140, 140}));

    // Pressed: the delegate starts recording and shows the overlay; the meter follows the level.
    ui::simulatePress(button, {50, 18});
    EXPECT_EQ(recorder_.events.back(), "start");
    EXPECT_EQ(recorder_.overlay, overlay);
    EXPECT_EQ(button.currentTitle(), DXMessageToolBar::kReleaseTitle);
    // The recorder only notes the call, so the test itself puts the overlay on the screen, as a
    // real delegate would.
    screen_->addSubview(bar_->recordView());
    meter_->level = 0.51;
    clock_->advance(50ms);
    // A level of 0.51 lies in the eleventh step of 0.05, above 0.50, and the pictures are numbered
    // one higher, hence 012.
    EXPECT_EQ(overlay->shownImageName(), "VoiceSearchFeedback012");
    // Slid up out of the button: the release hint on red; back in: the first hint again.
    ui::simulateMove(button, {50, -60});
    EXPECT_EQ(recorder_.events.back(), "out");
    EXPECT_EQ(overlay->textLabel()->text(), DXRecordView::kReleaseHint);
    EXPECT_EQ(overlay->textLabel()->backgroundColor(), ui::Color::red());
    ui::simulateMove(button, {50, 18});
    EXPECT_EQ(recorder_.events.back(), "in");
    EXPECT_EQ(overlay->textLabel()->text(), DXRecordView::kSlideUpHint);
    EXPECT_TRUE(overlay->textLabel()->backgroundColor().isClear());
    // Released outside: cancelled, the overlay gone and its meter stopped.
    ui::simulateMove(button, {50, -60});
    ui::simulateRelease(button, {50, -60});
    EXPECT_EQ(recorder_.events.back(), "cancel");
    EXPECT_EQ(overlay->superview(), nullptr);
    EXPECT_FALSE(overlay->isMetering());
    meter_->level = 1;
    clock_->advance(1s);
    // The level went to 1 and a second passed, yet the picture stays: a meter still running would
    // have shown 020.
    EXPECT_EQ(overlay->shownImageName(), "VoiceSearchFeedback012");

    // Pressed and released inside: finished.
    ui::simulatePress(button, {50, 18});
    screen_->addSubview(bar_->recordView());
    clock_->advance(2s);
    // A new press starts the meter again on the same overlay, which now picks up the level of 1.
    EXPECT_EQ(overlay->shownImageName(), "VoiceSearchFeedback020");
    ui::simulateRelease(button, {50, 18});
    EXPECT_EQ(recorder_.events.back(), "finish");
    EXPECT_EQ(overlay->superview(), nullptr);

    // Cancelled from outside (the application went to the background): no delegate call.
    ui::simulatePress(button, {50, 18});
    screen_->addSubview(bar_->recordView());
    // Counted after the press, so its own start entry doesn't disturb the comparison.
    auto count = recorder_.events.size();
    bar_->cancelTouchRecord();
    EXPECT_EQ(overlay->superview(), nullptr);
    EXPECT_FALSE(overlay->isMetering());
    EXPECT_EQ(recorder_.events.size(), count);
    // Ends the simulated press so the button isn't left held; the delegate calls were compared
    // before this.
    ui::simulateRelease(button, {50, 18});
}

TEST(RecordViewTest, LevelPictures) {
    struct Case {
        double level;
        const char* image;
    };
    for (const auto& c : std::vector<Case>{{-1, "VoiceSearchFeedback001"},
                                           {0, "VoiceSearchFeedback001"},
                                           {0.01, "VoiceSearchFeedback002"},
                                           {0.05, "VoiceSearchFeedback002"},
                                           {0.051, "VoiceSearchFeedback003"},
                                           {0.15, "VoiceSearchFeedback004"},
                                           {0.3, "VoiceSearchFeedback007"},
                                           {0.9, "VoiceSearchFeedback019"},
                                           {0.95, "VoiceSearchFeedback020"},
                                           {1.0, "VoiceSearchFeedback020"}})
        EXPECT_EQ(DXRecordView::imageNameForLevel(c.level), c.image) << c.level;
}

}  // namespace
