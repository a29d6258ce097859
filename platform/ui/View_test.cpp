/*
 * Checks the view layer from the outside: the pixels of a saved snapshot, text measurements, taps
 * that reach a target, and which shared pointers are still alive. The drawing tests build a view
 * tree without a window, save it as a picture and read the file back. The tap test needs the
 * application's shared window, so it hangs its tree there and takes it down at the end. The others
 * cover control states, text field rules, picture loading and main-queue work.
 */
#include "platform/ui/View.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QImage>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Paths.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/Image.h"
#include "platform/ui/Interaction.h"
#include "platform/ui/Label.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"
#include "platform/ui/testing/EventLoop.h"

namespace platform::ui {
namespace {

// The application has to exist before a test builds views. The temporary home is a member, so each
// test gets a new one, and pictures from one test cannot be picked up by another.
class ViewTest : public ::testing::Test {
  protected:
    void SetUp() override { Application::ensure(); }
    foundation::ScopedTemporaryHome home_;
};

// Goes through the file, so saving is tested along with painting. The check is an EXPECT because
// gtest's ASSERT macros cannot be used in a function that returns a value; after a failed save the
// caller gets a null image of size 0 x 0.
QImage snapshot(View& v, const std::filesystem::path& file) {
    EXPECT_TRUE(saveSnapshot(v, file));
    return QImage(QString::fromStdString(file.string()));
}

TEST_F(ViewTest, SnapshotHasThePointSizeAndPaintsBackgroundCornerAndBorder) {
    auto root = std::make_shared<View>(Rect(0, 0, 320, 568));
    root->setBackgroundColor(Color::rgb(245, 245, 245));
    auto box = std::make_shared<View>(Rect(8, 60, 100, 44));
    box->setBackgroundColor(Color::rgb(61, 204, 61));
    box->setCornerRadius(10);
    box->setBorderWidth(2);
    box->setBorderColor(Color::rgb(255, 0, 0));
    root->addSubview(box);
    auto hidden = std::make_shared<View>(Rect(200, 200, 50, 50));
    hidden->setBackgroundColor(Color::rgb(0, 0, 255));
    hidden->setHidden(true);
    root->addSubview(hidden);
    auto faded = std::make_shared<View>(Rect(200, 300, 50, 50));
    faded->setBackgroundColor(Color::rgb(0, 0, 0));
    faded->setAlpha(0.5);
    root->addSubview(faded);

    QImage img = snapshot(*root, home_.path() / "shot.png");
    // Asserted rather than expected, since the pixel reads below make sense only at one pixel per
    // point.
    ASSERT_EQ(img.width(), 320);
    ASSERT_EQ(img.height(), 568);
    EXPECT_EQ(img.pixelColor(5, 5), QColor(245, 245, 245));
    // The box covers x 8 to 107 and y 60 to 103, so this is its middle, far from border and
    // corners.
    EXPECT_EQ(img.pixelColor(58, 82), QColor(61, 204, 61));      // inside the box
    EXPECT_EQ(img.pixelColor(58, 60).red(), 255);                // top border
    // With radius 10 the corner's arc is centred on (18, 70). The middle of this pixel is 8.5
    // points away on both axes, about 12 in a straight line, so it lies outside the arc and shows
    // the root's grey.
    EXPECT_EQ(img.pixelColor(9, 61), QColor(245, 245, 245));     // rounded corner left out
    EXPECT_EQ(img.pixelColor(225, 225), QColor(245, 245, 245));  // hidden view not drawn
    QColor half = img.pixelColor(225, 325);                      // half black over light grey
    // Half of 245 is 122.5; the tolerance leaves room for rounding in the blend.
    EXPECT_NEAR(half.red(), 122, 3);
}

TEST_F(ViewTest, ChineseTextHasGlyphs) {
    auto root = std::make_shared<View>(Rect(0, 0, 200, 40));
    root->setBackgroundColor(Color::white());
    auto label = std::make_shared<Label>(Rect(0, 0, 200, 40));
    label->setText("您收到一个新的客户意向");
    // Trebuchet MS is a Latin face, so the ideographs have to come from another font.
    label->setFont(Font::named("TrebuchetMS", 16));
    root->addSubview(label);
    QImage img = snapshot(*root, home_.path() / "cjk.png");
    int dark = 0;
    for (int y = 0; y < img.height(); ++y) {
        // Each comparison adds 0 or 1, so this counts the dark pixels; lighter ones from smoothed
        // edges are left out.
        for (int x = 0; x < img.width(); ++x) dark += img.pixelColor(x, y).lightness() < 100;
    }
    // Eleven ideographs at 16 points ink a good many pixels; missing glyphs (boxes) ink few.
    EXPECT_GT(dark, 400);
    // An ideograph is about as wide as the font size, here 16 points, give or take 2.
    Size one = measureText("您", Font::systemFont(16));
    EXPECT_GE(one.width, 14);
    EXPECT_LE(one.width, 18);
}

TEST_F(ViewTest, MeasureTextWrapsAtTheWidth) {
    Font f = Font::named("TrebuchetMS", 14);
    Size line = measureText("拼速抢客，先抢先得（片区前五位角逐）", f);
    // The height of 0 sets no limit: the result is expected to be at least two lines high.
    // Eighteen full-width characters at 14 points need about 252 points, well over the 100
    // allowed.
    Size wrapped = measureText("拼速抢客，先抢先得（片区前五位角逐）", f, {100, 0});
    EXPECT_LE(wrapped.width, 100);
    EXPECT_GE(wrapped.height, 2 * f.lineHeight() - 1);
    EXPECT_GT(line.width, 100);
    // Empty text takes no room at all, not even the height of one line.
    EXPECT_EQ(measureText("", f), (Size{0, 0}));
}

TEST_F(ViewTest, TapReachesTheButtonUnlessCoveredOrHidden) {
    Window& window = Window::keyWindow();
    auto root = std::make_shared<View>(window.bounds());
    window.addSubview(root);
    window.makeKeyAndVisible();
    auto button = std::make_shared<Button>(Rect(8, 178, 304, 44));
    button->setTitle("登录");
    root->addSubview(button);
    struct Target {
        int taps = 0;
        void login(Button*) { ++taps; }
    } target;
    // The target is a local registered by its address, so it must be removed before the test ends;
    // the last tap also proves that the removal works.
    button->addTarget(&target, &Target::login, ControlEvent::TouchUpInside);

    simulateTap(*button);
    EXPECT_EQ(target.taps, 1);

    // A label over the button lets the touch through; a plain view over it takes it.
    auto label = std::make_shared<Label>(Rect(8, 178, 304, 44));
    root->addSubview(label);
    simulateTap(*button);
    EXPECT_EQ(target.taps, 2);
    auto cover = std::make_shared<View>(Rect(8, 178, 304, 44));
    root->addSubview(cover);
    simulateTap(*button);
    // Still 2: the plain view took the touch. Hiding it below brings the button back without
    // changing the order of the views.
    EXPECT_EQ(target.taps, 2);
    cover->setHidden(true);
    simulateTap(*button);
    EXPECT_EQ(target.taps, 3);

    button->removeTarget(&target, ControlEvent::TouchUpInside);
    simulateTap(*button);
    EXPECT_EQ(target.taps, 3);
    // The window is shared by the whole process, so the tree must not stay in it for later tests.
    root->removeFromSuperview();
}

// Only Normal and Highlighted get a title. Selected has none of its own, so the Normal one is
// shown; the highlight is switched off first so that the two states do not mix.
TEST_F(ViewTest, ButtonStateFallsBackToNormal) {
    Button b;
    b.setTitle("开始");
    b.setTitle("按下", ControlState::Highlighted);
    EXPECT_EQ(b.currentTitle(), "开始");
    b.setHighlighted(true);
    EXPECT_EQ(b.currentTitle(), "按下");
    b.setHighlighted(false);
    b.setSelected(true);
    EXPECT_EQ(b.currentTitle(), "开始");
}

TEST_F(ViewTest, ViewTreeOwnershipAndTags) {
    auto root = std::make_shared<View>(Rect(0, 0, 100, 100));
    std::weak_ptr<View> weakChild;
    {
        auto child = std::make_shared<View>(Rect(0, 0, 10, 10));
        child->setTag(110);
        weakChild = child;
        root->addSubview(child);
    }
    ASSERT_FALSE(weakChild.expired());  // the superview keeps it
    EXPECT_EQ(root->viewWithTag(110), weakChild.lock().get());
    auto other = std::make_shared<View>();
    other->addSubview(weakChild.lock());  // moving takes it out of the first tree
    EXPECT_TRUE(root->subviews().empty());
    EXPECT_EQ(weakChild.lock()->superview(), other.get());
    // The temporary pointer from lock() keeps the child alive during the call and ends with the
    // statement. Nothing owns the child after that, which the next line checks.
    weakChild.lock()->removeFromSuperview();
    EXPECT_TRUE(weakChild.expired());
}

class FixedLeftField : public TextField {
  public:
    using TextField::TextField;
    // Differs from the icon's own 30 x 30 frame, so the test can tell that the field used this
    // rectangle.
    Rect leftViewRectForBounds(const Rect&) const override { return {12, 12, 20, 20}; }
};

TEST_F(ViewTest, TextFieldKeepsTextSecureEntryAndLeftViewRect) {
    auto field = std::make_shared<FixedLeftField>(Rect(8, 114, 304, 44));
    auto icon = std::make_shared<View>(Rect(0, 0, 30, 30));
    field->setLeftView(icon);
    field->setLeftViewMode(ViewMode::Always);
    field->setSecureTextEntry(true);
    field->setText("secret");
    // Resizing after the left view is set makes the field place it anew; the text must survive
    // this too.
    field->setFrame({8, 114, 200, 60});
    EXPECT_EQ(icon->frame(), (Rect{12, 12, 20, 20}));
    EXPECT_FALSE(icon->isHidden());
    EXPECT_EQ(field->text(), "secret");
    // The icon ends at x = 12 + 20 = 32, and the text may not start before that.
    EXPECT_GE(field->textRectForBounds(field->bounds()).x(), 32);

    struct Delegate : TextFieldDelegate {
        int returns = 0;
        bool textFieldShouldReturn(TextField& f) override {
            ++returns;
            f.resignFirstResponder();
            return false;
        }
    } delegate;
    int exits = 0;
    field->addTarget(
        nullptr, [&](Control&) { ++exits; }, ControlEvent::EditingDidEndOnExit);
    field->setDelegate(&delegate);
    field->triggerReturn();
    EXPECT_EQ(delegate.returns, 1);
    EXPECT_EQ(exits, 0);  // the delegate declined
    // Without a delegate nobody can decline, so the same Return now fires the exit event. It also
    // drops the pointer to the local delegate.
    field->setDelegate(nullptr);
    field->triggerReturn();
    EXPECT_EQ(exits, 1);
}

// A picture is read by the format its extension names; one whose extension lies is still read.
TEST_F(ViewTest, PicturesAreReadByTheirExtensionOrElseByContent) {
    QImage picture(6, 4, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    const auto dir = home_.path();
    ASSERT_TRUE(picture.save(QString::fromStdString((dir / "named.png").string()), "PNG"));
    ASSERT_TRUE(picture.save(QString::fromStdString((dir / "lying@2x.jpg").string()), "PNG"));
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the file is read.
    std::ofstream(dir / "broken.png") << "not a picture";
    const Image named = Image::fromFile(dir / "named.png");
    ASSERT_FALSE(named.isNull());
    EXPECT_EQ(named.qImage().size(), QSize(6, 4));
    const Image lying = Image::fromFile(dir / "lying@2x.jpg");
    ASSERT_FALSE(lying.isNull());
    EXPECT_EQ(lying.qImage().pixelColor(0, 0), QColor(Qt::red));
    // The @2x in the name halves the size in points: 6 x 4 pixels become 3 x 2.
    EXPECT_EQ(lying.size(), (Size{3, 2}));
    EXPECT_TRUE(Image::fromFile(dir / "broken.png").isNull());
}

TEST_F(ViewTest, MainQueueWorkRunsOnTheQtEventLoop) {
    // Captured by reference in both blocks, which is sound because the test does not return before
    // the inner one has run.
    bool ran = false;
    dispatch::Queue::global().async([&] { dispatch::Queue::main().async([&] { ran = true; }); });
    // The post comes from a worker thread; only Qt's loop runs it here.
    testing::runEventsUntil([&] { return ran; });
}

}  // namespace
}  // namespace platform::ui
