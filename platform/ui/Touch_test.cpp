// The touch and editing pieces: long press, the edit menu, the pasteboard, swipeable cells,
// pull-to-refresh, stretchable pictures, the growing text view and the photo browser.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QTest>
#include <chrono>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Paths.h"
#include "platform/ui/Application.h"
#include "platform/ui/Interaction.h"
#include "platform/ui/LongPressGestureRecognizer.h"
#include "platform/ui/MenuController.h"
#include "platform/ui/Pasteboard.h"
#include "platform/ui/PhotoBrowser.h"
#include "platform/ui/PullToRefreshView.h"
#include "platform/ui/SwipeableTableViewCell.h"
#include "platform/ui/TextView.h"
#include "platform/ui/Window.h"

namespace platform::ui {
namespace {

using namespace std::chrono_literals;

class TouchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Application::ensure();
        Window::keyWindow().makeKeyAndVisible();
        root_ = std::make_shared<View>(Rect(0, 0, 320, 568));
        Window::keyWindow().addSubview(root_);
    }
    void TearDown() override {
        MenuController::shared().setMenuVisible(false);
        root_->removeFromSuperview();
        dispatch::drainMainQueue();
    }
    void advance(dispatch::Duration d) { clock_->advance(d); }

    dispatch::ScopedVirtualClock clock_;
    std::shared_ptr<View> root_;
};

TEST_F(TouchTest, LongPressBeginsAfterTheMinimumDurationUnlessReleasedOrMovedSoonerOrOnRightClick) {
    auto target = std::make_shared<View>(Rect(10, 10, 200, 100));
    auto button = std::make_shared<Button>(Rect(10, 10, 50, 30));
    int taps = 0;
    button->addTarget(this, [&](Control&) { ++taps; }, ControlEvent::TouchUpInside);
    target->addSubview(button);
    root_->addSubview(target);
    std::vector<LongPressGestureRecognizer::State> states;
    Point where;
    LongPressGestureRecognizer press(target, [&](LongPressGestureRecognizer& r) {
        states.push_back(r.state());
        where = r.locationInView(target.get());
    });

    // Released after 0.4 s: no long press, and the button still gets its tap.
    simulatePress(*button, {5, 5});
    advance(400ms);
    simulateRelease(*button, {5, 5});
    advance(1s);
    EXPECT_TRUE(states.empty());
    EXPECT_EQ(taps, 1);

    // Held 0.5 s, on the button inside the view: begins, then ends on release.
    simulatePress(*button, {5, 5});
    advance(500ms);
    ASSERT_EQ(states, std::vector{LongPressGestureRecognizer::State::Began});
    EXPECT_EQ(where, (Point{15, 15}));
    simulateRelease(*button, {5, 5});
    EXPECT_EQ(states.back(), LongPressGestureRecognizer::State::Ended);

    // Moved more than 10 points first: no long press.
    states.clear();
    simulatePress(*target, {100, 50});
    simulateMove(*target, {100, 70});
    advance(1s);
    simulateRelease(*target, {100, 70});
    EXPECT_TRUE(states.empty());

    // A right-click on the button is a long press at once, and no tap.
    QTest::mouseClick(button->widget(), Qt::RightButton, {}, QPoint(5, 5));
    EXPECT_EQ(states, (std::vector{LongPressGestureRecognizer::State::Began,
                                   LongPressGestureRecognizer::State::Ended}));
    EXPECT_EQ(where, (Point{15, 15}));
    EXPECT_EQ(taps, 2);

    // A recognizer of a view taken off the window hears nothing of presses on the window.
    states.clear();
    target->removeFromSuperview();
    auto other = std::make_shared<Button>(Rect(10, 200, 50, 30));
    root_->addSubview(other);
    simulatePress(*other, {5, 5});
    advance(1s);
    simulateRelease(*other, {5, 5});
    EXPECT_TRUE(states.empty());
}

TEST_F(TouchTest, MenuShowsItsItemsAtTheTargetAndAnItemTapRunsItAndHidesTheMenu) {
    auto target = std::make_shared<View>(Rect(40, 300, 100, 40));
    root_->addSubview(target);
    auto& menu = MenuController::shared();
    int copies = 0;
    menu.setMenuItems({{"复制", [&] { ++copies; }}});
    menu.setTargetRect(target->bounds(), *target);
    menu.setMenuVisible(true);
    ASSERT_TRUE(menu.isMenuVisible());
    // Above the target.
    Point menuOrigin = menu.menuView()->convertPoint({0, 0}, nullptr);
    Point targetOrigin = target->convertPoint({0, 0}, nullptr);
    EXPECT_LT(menuOrigin.y + MenuController::kHeight, targetOrigin.y + 1);
    ASSERT_EQ(menu.menuView()->subviews().size(), 1u);
    simulateTap(*menu.menuView()->subviews()[0]);
    EXPECT_EQ(copies, 1);
    EXPECT_FALSE(menu.isMenuVisible());
    EXPECT_FALSE(menu.performItem("复制"));  // hidden: nothing to tap
    // Without items the menu does not show.
    menu.setMenuItems({});
    menu.setMenuVisible(true);
    EXPECT_FALSE(menu.isMenuVisible());
}

TEST_F(TouchTest, PasteboardKeepsTheLastText) {
    Pasteboard::general().setString("好😊 http://a.com");
    EXPECT_EQ(Pasteboard::general().string(), "好😊 http://a.com");
    Pasteboard::general().setString("");
    EXPECT_EQ(Pasteboard::general().string().value_or("x"), "");
}

class SwipeRecorder : public SwipeableTableViewCellDelegate {
  public:
    void didTriggerRightUtilityButtonWithIndex(SwipeableTableViewCell&, int index) override {
        triggered.push_back(index);
    }
    bool canSwipeToState(SwipeableTableViewCell&, SwipeCellState) override { return allow; }
    bool shouldHideUtilityButtonsOnSwipe(SwipeableTableViewCell&) override { return true; }
    std::vector<int> triggered;
    bool allow = true;
};

class SwipeSource : public TableViewDataSource {
  public:
    int numberOfRowsInSection(TableView&, int) override { return 2; }
    std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView&, IndexPath ip) override {
        auto cell = std::make_shared<SwipeableTableViewCell>();
        cell->setRightUtilityButtons({{"删除", Color::rgb(255, 172, 41)}}, 60);
        cell->setDelegate(delegate);
        cell->textLabel()->setText("row " + std::to_string(ip.row));
        return cell;
    }
    SwipeableTableViewCellDelegate* delegate = nullptr;
};

TEST_F(TouchTest, SwipeLeftShowsTheButtonsAndATapReportsTheButtonIndex) {
    SwipeRecorder recorder;
    SwipeSource source;
    source.delegate = &recorder;
    auto table = std::make_shared<TableView>(Rect(0, 0, 320, 400));
    table->setDataSource(&source);
    root_->addSubview(table);
    table->reloadData();
    table->layoutIfNeeded();
    auto cell = std::dynamic_pointer_cast<SwipeableTableViewCell>(table->cellForRowAtIndexPath({0, 0}));
    auto other = std::dynamic_pointer_cast<SwipeableTableViewCell>(table->cellForRowAtIndexPath({0, 1}));
    ASSERT_TRUE(cell && other);

    other->showRightUtilityButtons();
    simulateDrag(*cell, {250, 20}, {150, 22});
    EXPECT_EQ(cell->cellState(), SwipeCellState::Right);
    EXPECT_EQ(cell->contentView()->frame().x(), -60);
    EXPECT_EQ(other->cellState(), SwipeCellState::Center);  // opening one closes the others
    // The button now lies where the content was.
    simulateTap(*cell, Point{290, 20});
    EXPECT_EQ(recorder.triggered, std::vector{0});
    simulateDrag(*cell, {100, 20}, {200, 20});
    EXPECT_EQ(cell->cellState(), SwipeCellState::Center);
    EXPECT_EQ(cell->contentView()->frame().x(), 0);

    // A mostly vertical drag is no swipe; a delegate that forbids the state keeps the cell.
    simulateDrag(*cell, {250, 10}, {230, 40});
    EXPECT_EQ(cell->cellState(), SwipeCellState::Center);
    recorder.allow = false;
    simulateDrag(*cell, {250, 20}, {150, 20});
    EXPECT_EQ(cell->cellState(), SwipeCellState::Center);
    table->setDataSource(nullptr);
}

// A scroll view 400 points high over 1000 of content on the window, with a pull-to-refresh view
// above its content; records the refreshes and the drags.
class RefreshRecorder : public PullToRefreshDelegate, public ScrollViewDelegate {
  public:
    explicit RefreshRecorder(View& root)
        : scroll(std::make_shared<ScrollView>(Rect(0, 0, 320, 400))),
          view(std::make_shared<PullToRefreshView>()) {
        scroll->setContentSize({320, 1000});
        root.addSubview(scroll);
        view->setDelegate(this);
        scroll->setScrollDelegate(this);
        view->attachToScrollView(*scroll);
    }
    ~RefreshRecorder() override {
        scroll->setScrollDelegate(nullptr);
        view->setDelegate(nullptr);
    }
    void pullToRefreshDidStartRefreshing(PullToRefreshView&) override { ++starts; }
    void scrollViewDidScroll(ScrollView& s) override { view->scrollViewDidScroll(s); }
    void scrollViewWillBeginDragging(ScrollView&) override { ++begins; }
    void scrollViewDidEndDragging(ScrollView& s, bool) override {
        ++ends;
        view->scrollViewDidEndDragging(s);
    }
    std::shared_ptr<ScrollView> scroll;
    std::shared_ptr<PullToRefreshView> view;
    int starts = 0, begins = 0, ends = 0;
};

TEST_F(TouchTest, PullingPastTheTriggerAndReleasingRefreshesOnceAndTheContentSpringsBack) {
    RefreshRecorder recorder(*root_);
    auto scroll = recorder.scroll;
    auto refresh = recorder.view;
    EXPECT_TRUE(scroll->alwaysBounceVertical());

    // A short pull reveals the drop but does not refresh.
    simulatePress(*scroll, {100, 100});
    simulateMove(*scroll, {100, 160});
    EXPECT_GT(refresh->pullDistance(), 0);
    EXPECT_FALSE(refresh->isHidden());
    simulateRelease(*scroll, {100, 160});
    EXPECT_EQ(recorder.starts, 0);
    EXPECT_EQ(scroll->contentOffset().y, 0);

    // Past the trigger (the content follows at half speed).
    simulateDrag(*scroll, {100, 100}, {100, 100 + 2 * PullToRefreshView::kTriggerDistance + 10});
    EXPECT_EQ(recorder.starts, 1);
    EXPECT_TRUE(refresh->isRefreshing());
    EXPECT_EQ(scroll->contentOffset().y, 0);
    // No second start while refreshing.
    simulateDrag(*scroll, {100, 100}, {100, 300});
    EXPECT_EQ(recorder.starts, 1);
    refresh->endRefresh();
    simulateDrag(*scroll, {100, 100}, {100, 300});
    EXPECT_EQ(recorder.starts, 2);
    // A drag up scrolls as before.
    simulateDrag(*scroll, {100, 300}, {100, 100});
    EXPECT_EQ(scroll->contentOffset().y, 200);
}

// The wheel and the page keys move the content as drags that begin and end (so what a drag's end
// triggers follows them); turned up at the top they pull past it, and the content springs back
// once the wheel rests.
TEST_F(TouchTest, WheelAndPageKeysAreDragsAndPullPastTheTop) {
    RefreshRecorder recorder(*root_);
    auto scroll = recorder.scroll;

    simulateWheel(*scroll, 3);
    EXPECT_EQ(scroll->contentOffset().y, 90);
    EXPECT_EQ(recorder.begins, 3);
    EXPECT_EQ(recorder.ends, 3);
    QTest::keyClick(scroll->widget(), Qt::Key_End);
    EXPECT_EQ(scroll->contentOffset().y, 600);
    QTest::keyClick(scroll->widget(), Qt::Key_PageUp);
    EXPECT_EQ(scroll->contentOffset().y, 600 - (400 - 40));
    QTest::keyClick(scroll->widget(), Qt::Key_Home);
    EXPECT_EQ(scroll->contentOffset().y, 0);
    EXPECT_EQ(recorder.ends, 6);
    EXPECT_EQ(recorder.starts, 0);

    // Up against the top: the content is pulled, to the trigger after two turns.
    simulateWheel(*scroll, -2);
    EXPECT_EQ(scroll->contentOffset().y, -60);
    EXPECT_EQ(recorder.starts, 1);
    advance(1s);
    EXPECT_EQ(scroll->contentOffset().y, 0);
    // A wheel turn during a press leaves the content to the pointer.
    simulatePress(*scroll, {100, 100});
    simulateWheel(*scroll, 2);
    EXPECT_EQ(scroll->contentOffset().y, 0);
    simulateRelease(*scroll, {100, 100});
}

// The scroll bar is a drag too: holding its handle begins one and letting go ends it; a click
// beside the handle or the wheel over the bar is a short one. It shows only while there is
// content to scroll to.
TEST_F(TouchTest, ScrollBarHandleHeldIsADragAndAClickBesideItPages) {
    RefreshRecorder recorder(*root_);
    auto scroll = recorder.scroll;
    QScrollBar* bar = scroll->verticalScrollBar();
    ASSERT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->geometry(), QRect(320 - bar->width(), 0, bar->width(), 400));
    const int x = bar->width() / 2;
    // The handle is 400/1000 of the bar, at its top.
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(x, 20));
    EXPECT_EQ(recorder.begins, 1);
    EXPECT_TRUE(scroll->isDragging());
    QTest::mouseMove(bar, QPoint(x, 40));
    QTest::mouseMove(bar, QPoint(x, 60));
    // The handle's 240 pixels of travel (less its margins) span the 600 of the content's.
    const double dragged = scroll->contentOffset().y;
    EXPECT_NEAR(dragged, 100, 5);
    EXPECT_EQ(bar->value(), int(dragged));
    EXPECT_EQ(recorder.ends, 0);
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(x, 60));
    EXPECT_EQ(recorder.begins, 1);
    EXPECT_EQ(recorder.ends, 1);
    EXPECT_FALSE(scroll->isDragging());

    // Below the handle: a page down, as a drag.
    QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(x, 390));
    EXPECT_EQ(scroll->contentOffset().y, dragged + (400 - 40));
    EXPECT_EQ(recorder.begins, 2);
    EXPECT_EQ(recorder.ends, 2);
    // The wheel over the bar moves the content as over the content.
    simulateWheel(*scroll, 3, Point{320.0 - x, 200});
    EXPECT_EQ(scroll->contentOffset().y, dragged + (400 - 40) + 90);
    EXPECT_EQ(recorder.ends, 5);
    // Moved from elsewhere, the handle follows.
    scroll->setContentOffset({0, 0});
    EXPECT_EQ(bar->value(), 0);

    // Held at the top and taken on up, the handle pulls the content past it as a drag would,
    // as far as the pointer goes (up to a limit); let go short of the trigger it only springs
    // back, far enough it refreshes (a chat's older messages load as by a drag).
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(x, 20));
    QTest::mouseMove(bar, QPoint(x, 0));
    EXPECT_EQ(scroll->contentOffset().y, -20);
    EXPECT_EQ(bar->value(), 0);
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(x, 0));
    EXPECT_EQ(recorder.starts, 0);
    EXPECT_EQ(scroll->contentOffset().y, 0);
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(x, 20));
    QTest::mouseMove(bar, QPoint(x, -60));
    EXPECT_EQ(scroll->contentOffset().y, -80);
    QTest::mouseMove(bar, QPoint(x, -300));
    EXPECT_EQ(scroll->contentOffset().y, -100);
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(x, -300));
    EXPECT_EQ(recorder.starts, 1);
    EXPECT_EQ(scroll->contentOffset().y, 0);

    // No bar when everything fits, or when the view does not scroll.
    scroll->setContentSize({320, 400});
    EXPECT_FALSE(bar->isVisible());
    scroll->setContentSize({320, 1000});
    scroll->setScrollEnabled(false);
    EXPECT_FALSE(bar->isVisible());
}

// A scroll view that goes takes back only its own connections to its bar: whatever else listens
// to the bar still hears it go (the style sheet's caches forget a widget's rules only then, so a
// closed chat screen would otherwise leave its bar's rules behind for good).
TEST_F(TouchTest, ScrollViewGoneLeavesItsBarsOtherListenersConnected) {
    auto scroll = std::make_shared<ScrollView>(Rect(0, 0, 320, 400));
    root_->addSubview(scroll);
    scroll->setContentSize({320, 1000});
    bool heard = false;
    QObject::connect(scroll->verticalScrollBar(), &QObject::destroyed, [&] { heard = true; });
    scroll->removeFromSuperview();
    scroll.reset();
    EXPECT_TRUE(heard);
}

TEST_F(TouchTest, StretchablePictureKeepsItsCapsAndStretchesTheMiddle) {
    // 20 x 20: a red 5-point frame around blue.
    QImage q(20, 20, QImage::Format_ARGB32);
    q.fill(Qt::red);
    for (int y = 5; y < 15; ++y)
        for (int x = 5; x < 15; ++x) q.setPixelColor(x, y, Qt::blue);
    Image stretched = Image(q).stretchableImage(5, 5);
    ASSERT_TRUE(stretched.capInsets());
    EXPECT_EQ(*stretched.capInsets(), (EdgeInsets{5, 5, 14, 14}));
    Image middle = Image(q).stretchableImage(10, 10);  // caps meet the middle row and column
    QImage out(100, 60, QImage::Format_ARGB32);
    out.fill(Qt::white);
    {
        QPainter p(&out);
        drawImage(p, middle, {0, 0, 100, 60}, ContentMode::Center);
    }
    // The whole rectangle is filled whatever the content mode; corners keep 5 red points.
    EXPECT_EQ(out.pixelColor(2, 2), QColor(Qt::red));
    EXPECT_EQ(out.pixelColor(97, 57), QColor(Qt::red));
    EXPECT_EQ(out.pixelColor(7, 7), QColor(Qt::blue));
    EXPECT_EQ(out.pixelColor(50, 2), QColor(Qt::red));   // the top edge stretches sideways
    EXPECT_EQ(out.pixelColor(50, 30), QColor(Qt::blue));  // the middle stretches both ways
    EXPECT_EQ(out.pixelColor(92, 30), QColor(Qt::blue));
}

class EditRecorder : public TextViewDelegate {
  public:
    bool shouldChangeTextInRange(TextView&, TextRange range, const std::string& text) override {
        asked.push_back(text);
        ranges.push_back(range);
        return text != "\n";
    }
    void textViewDidChange(TextView&) override { ++changes; }
    std::vector<std::string> asked;
    std::vector<TextRange> ranges;
    int changes = 0;
};

TEST_F(TouchTest, TextViewHeightFollowsItsLinesAndTheDelegateMayRefuseAChange) {
    auto text = std::make_shared<TextView>(Rect(0, 0, 200, 36));
    root_->addSubview(text);
    EditRecorder recorder;
    text->setDelegate(&recorder);
    const double oneLine = text->contentHeight();
    EXPECT_LE(oneLine, 36);
    text->setText("a");
    EXPECT_EQ(text->contentHeight(), oneLine);
    EXPECT_EQ(recorder.changes, 0);  // setText tells nobody
    text->setText("a\nb\nc");
    const double threeLines = text->contentHeight();
    EXPECT_GT(threeLines, oneLine + 20);
    // Long text wraps within the width.
    text->setText(std::string(200, 'x'));
    EXPECT_GT(text->contentHeight(), threeLines);
    EXPECT_EQ(text->sizeThatFits({400, 0}).height < text->contentHeight(), true);

    text->setText("ab");
    text->insertText("c");
    EXPECT_EQ(text->text(), "abc");
    EXPECT_EQ(recorder.changes, 1);
    EXPECT_EQ(recorder.ranges.back(), (TextRange{2, 0}));
    text->insertText("\n");  // refused
    EXPECT_EQ(text->text(), "abc");
    EXPECT_EQ(recorder.asked, (std::vector<std::string>{"c", "\n"}));
    // An empty text ignores the return key when asked to.
    text->setEnablesReturnKeyAutomatically(true);
    text->setText("");
    text->insertText("\n");
    EXPECT_EQ(recorder.asked.size(), 2u);
    text->setDelegate(nullptr);
}

class Photos : public PhotoBrowserDelegate {
  public:
    std::size_t numberOfPhotosInPhotoBrowser(PhotoBrowser&) override { return photos.size(); }
    std::shared_ptr<PhotoBrowserPhoto> photoAtIndex(PhotoBrowser&, std::size_t i) override {
        return i < photos.size() ? photos[i] : nullptr;
    }
    std::vector<std::shared_ptr<PhotoBrowserPhoto>> photos;
};

TEST_F(TouchTest, PhotoBrowserShowsThePhotosOfItsDelegateOneAtATime) {
    foundation::ScopedTemporaryHome home;
    auto file = home.path() / "photo.png";
    ASSERT_TRUE(QImage(40, 30, QImage::Format_RGB32).save(QString::fromStdString(file.string())));
    Photos photos;
    photos.photos = {PhotoBrowserPhoto::photoWithImage(Image::filled({10, 10}, 0xFFFF0000)),
                     PhotoBrowserPhoto::photoWithURL("file://" + file.string())};
    auto browser = std::make_shared<PhotoBrowser>(&photos);
    browser->displayNavArrows = true;
    browser->view();
    dispatch::drainMainQueue();
    EXPECT_EQ(browser->numberOfPhotos(), 2u);
    EXPECT_EQ(browser->currentIndex(), 0u);
    EXPECT_TRUE(browser->areControlsHidden());
    simulateTap(*browser->view());
    browser->showNextPhoto();
    dispatch::drainMainQueue();
    EXPECT_EQ(browser->currentIndex(), 1u);
    ASSERT_TRUE(browser->currentPhoto());
    EXPECT_EQ(browser->currentPhoto()->image().pixelSize(), (Size{40, 30}));
    browser->showNextPhoto();  // stays on the last
    EXPECT_EQ(browser->currentIndex(), 1u);
    photos.photos.resize(1);
    browser->reloadData();
    EXPECT_EQ(browser->currentIndex(), 0u);
}

}  // namespace
}  // namespace platform::ui
