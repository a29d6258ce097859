#include "platform/ui/Animation.h"

#include <gtest/gtest.h>

#include <QVariantAnimation>
#include <memory>
#include <optional>

#include "platform/dispatch/Clock.h"
#include "platform/ui/Application.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/ui/testing/EventLoop.h"

namespace platform::ui {
namespace {

class AnimationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Application::ensure();
        view = std::make_shared<View>(Rect(0, -40, 320, 40));
    }
    std::shared_ptr<View> view;
};

// On the tests' virtual clock the changes land at once and the completion runs before the call
// returns, so no test waits for an animation.
TEST_F(AnimationTest, OnTheVirtualClockChangesLandAtOnce) {
    dispatch::ScopedVirtualClock clock;
    std::optional<bool> finished;
    animate(0.3, [&] {
        view->setFrame(Rect(0, 0, 320, 40));
        view->setAlpha(0.5);
    }, [&](bool f) { finished = f; });
    EXPECT_EQ(view->frame(), Rect(0, 0, 320, 40));
    EXPECT_EQ(view->alpha(), 0.5);
    EXPECT_EQ(finished, true);
    EXPECT_EQ(runningAnimations(), 0);
}

// On the real clock the frame moves from where it was to where the changes put it through Qt's
// animation timer; a second animation of the same view takes over from the first.
TEST_F(AnimationTest, OnTheRealClockTheFrameMovesAndANewerAnimationTakesOver) {
    std::optional<bool> first, second;
    animate(0.05, [&] { view->setFrame(Rect(0, 0, 320, 40)); }, [&](bool f) { first = f; });
    EXPECT_EQ(view->frame(), Rect(0, -40, 320, 40));  // not moved yet
    EXPECT_EQ(runningAnimations(), 1);
    animate(0.05, [&] { view->setFrame(Rect(0, 100, 320, 40)); }, [&](bool f) { second = f; });
    EXPECT_EQ(first, false);
    // Qt's animation timer runs on real time: run the loop until the completion comes.
    testing::runEventsUntil([&] { return second.has_value(); });
    EXPECT_EQ(second, true);
    EXPECT_EQ(view->frame(), Rect(0, 100, 320, 40));
    EXPECT_EQ(runningAnimations(), 0);
    // Nothing changed: the completion runs at once.
    std::optional<bool> none;
    animate(0.05, [] {}, [&](bool f) { none = f; });
    EXPECT_EQ(none, true);
}

// A screen presented with animation in the cross-dissolve style fades in from transparent; in the
// default style it is there whole at once.
TEST_F(AnimationTest, ACrossDissolvingScreenFadesInWhenPresented) {
    Window::keyWindow().makeKeyAndVisible();
    auto root = std::make_shared<ViewController>();
    Window::keyWindow().setRootViewController(root);
    auto plain = std::make_shared<ViewController>();
    root->presentViewController(plain, true);
    EXPECT_EQ(plain->view()->alpha(), 1.0);
    root->dismissViewController(false);

    auto fading = std::make_shared<ViewController>();
    fading->setModalTransitionStyle(ViewController::ModalTransitionStyle::CrossDissolve);
    root->presentViewController(fading, true);
    EXPECT_EQ(root->presentedViewController(), fading);
    EXPECT_LT(fading->view()->alpha(), 1.0);
    testing::runEventsUntil([] { return runningAnimations() == 0; });
    EXPECT_EQ(fading->view()->alpha(), 1.0);
    root->dismissViewController(false);
    Window::keyWindow().setRootViewController(nullptr);
}

// The navigation bar's animated show and hide fade it: shown, it is there at once and fades in;
// hidden, it stays in place until it has faded out.
TEST_F(AnimationTest, TheNavigationBarFadesInAndOut) {
    auto nav = std::make_shared<NavigationController>(std::make_shared<ViewController>());
    nav->view();
    auto& bar = nav->navigationBar();
    const auto settle = [] { testing::runEventsUntil([] { return runningAnimations() == 0; }); };
    nav->setNavigationBarHidden(true, false);
    ASSERT_TRUE(bar.isHidden());

    nav->setNavigationBarHidden(false, true, 0.05);
    EXPECT_FALSE(nav->isNavigationBarHidden());
    EXPECT_FALSE(bar.isHidden());
    EXPECT_LT(bar.alpha(), 1);
    settle();
    EXPECT_EQ(bar.alpha(), 1);

    nav->setNavigationBarHidden(true, true, 0.05);
    EXPECT_TRUE(nav->isNavigationBarHidden());
    EXPECT_FALSE(bar.isHidden());
    settle();
    EXPECT_TRUE(bar.isHidden());
    EXPECT_EQ(runningAnimations(), 0);
}

// An animated scroll glides to its offset on the real clock; a later move without animation
// stops the glide and stays.
TEST_F(AnimationTest, AnAnimatedScrollGlidesAndAnotherMoveStopsIt) {
    auto scroll = std::make_shared<ScrollView>(Rect(0, 0, 320, 400));
    scroll->setContentSize({320, 2000});
    scroll->setContentOffset({0, 1000}, true);
    EXPECT_EQ(scroll->contentOffset().y, 0);
    testing::runEventsUntil([&] { return scroll->contentOffset().y > 0; });
    EXPECT_LT(scroll->contentOffset().y, 1000);
    testing::runEventsUntil([&] { return scroll->contentOffset().y == 1000; });

    scroll->setContentOffset({0, 0}, true);
    scroll->setContentOffset({0, 500});
    EXPECT_EQ(scroll->contentOffset().y, 500);
    // A glide's length, started after it on the same animation timer: once it has run out, a
    // glide left running would have moved the content.
    QVariantAnimation glideLong;
    glideLong.setDuration(static_cast<int>(ScrollView::kScrollSeconds * 1000));
    glideLong.setStartValue(0.0);
    glideLong.setEndValue(1.0);
    glideLong.start();
    testing::runEventsUntil(
        [&] { return glideLong.state() == QAbstractAnimation::Stopped; });
    EXPECT_EQ(scroll->contentOffset().y, 500);
}

}  // namespace
}  // namespace platform::ui
