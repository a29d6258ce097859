/*
 * Keeps a stack of screens and shows one of them under a bar filled from its navigation item.
 * Pushes, pops and setViewControllers() change stack_ at once, while shown_ follows in
 * transition(), which showTop() may put off until the new top is ready. Code about what is on view
 * therefore reads shown_, and code about where back leads reads stack_. Changes to the shown
 * screen's item come back through onChange to refreshBar(), which has the bar rebuild its views.
 */
#include "platform/ui/NavigationController.h"

#include <QPainter>
#include <algorithm>
#include <utility>

#include "platform/dispatch/Queue.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/QtBridge.h"

namespace platform::ui {

namespace {
constexpr const char* kBackTitle = "返回";
constexpr double kItemMargin = 16;
}  // namespace

// --- NavigationBar ------------------------------------------------------------------------------

NavigationBar::NavigationBar(const Rect& frame) : View(frame) {
    titleLabel_ = std::make_shared<Label>();
    titleLabel_->setTextAlignment(TextAlignment::Center);
}

// Changing these values notifies no bar: draw() reads the image and tint at its next paint, the
// title font and colour are picked up at the next rebuild().
NavigationBarAppearance& NavigationBar::appearance() {
    static NavigationBarAppearance a;
    return a;
}

void NavigationBar::setBarTintColor(const Color& c) {
    barTint_ = c;
    setNeedsDisplay();
}
void NavigationBar::setTranslucent(bool t) {
    translucent_ = t;
    setNeedsDisplay();
}
void NavigationBar::setBackgroundImage(const Image& image) {
    background_ = image;
    setNeedsDisplay();
}
void NavigationBar::setTitleTextAttributes(std::optional<Font> font, std::optional<Color> color) {
    titleFont_ = std::move(font);
    titleColor_ = color;
    rebuild();
}

void NavigationBar::showItem(NavigationItem* item, std::optional<std::string> back,
                             std::function<void()> backAction) {
    // Kept as a bare pointer, so the item has to live until another showItem() replaces it.
    item_ = item;
    backTitle_ = std::move(back);
    backAction_ = std::move(backAction);
    rebuild();
}

void NavigationBar::rebuild() {
    for (auto* v : {&left_, &center_, &right_}) {
        if (*v) (*v)->removeFromSuperview();
        v->reset();
    }
    if (item_ == nullptr) return;
    // The screen's own left item wins over the back button, even when hidesBackButton() is false.
    if (item_->leftBarButtonItem()) {
        left_ = item_->leftBarButtonItem()->customView();
    } else if (backTitle_ && !item_->hidesBackButton()) {
        // The button gets its own copy because a pop can lead back to showItem(), which overwrites
        // backAction_.
        auto action = backAction_;
        backItem_ = std::make_shared<BarButtonItem>("‹ " + *backTitle_, [action] {
            if (action) action();
        });
        left_ = backItem_->customView();
    }
    if (item_->titleView()) {
        center_ = item_->titleView();
    } else {
        const auto& a = appearance();
        titleLabel_->setText(item_->title());
        // The bar's own setting comes first, then the shared appearance, then the built-in
        // default; draw() picks the image and tint in the same order.
        titleLabel_->setFont(titleFont_    ? *titleFont_
                             : a.titleFont ? *a.titleFont
                                           : Font::boldSystemFont(17));
        titleLabel_->setTextColor(titleColor_    ? *titleColor_
                                  : a.titleColor ? *a.titleColor
                                                 : Color::black());
        // A title measuring 260 wide gets a label of 200.
        titleLabel_->setFrame({0, 0, std::min(200.0, titleLabel_->sizeThatFits({}).width), 30});
        center_ = titleLabel_;
    }
    if (item_->rightBarButtonItem()) right_ = item_->rightBarButtonItem()->customView();
    for (auto* v : {&left_, &center_, &right_}) {
        if (*v) addSubview(*v);
    }
    layoutSubviews();
    setNeedsDisplay();
}

// Side views keep the size they came with and are only placed. The middle line is at 20 + 44 / 2 =
// 42, so a view 30 high starts at y = 27; in a bar 375 wide, a right item of 50 starts at 375 - 16
// - 50 = 309. The title is centred on the whole bar, whatever the widths beside it.
void NavigationBar::layoutSubviews() {
    double top = kStatusHeight;
    double w = frame().width();
    double mid = top + kBarHeight / 2;
    if (left_) {
        Size s = left_->frame().size;
        left_->setFrame({kItemMargin, mid - s.height / 2, s.width, s.height});
    }
    if (right_) {
        Size s = right_->frame().size;
        right_->setFrame({w - kItemMargin - s.width, mid - s.height / 2, s.width, s.height});
    }
    if (center_) {
        Size s = center_->frame().size;
        center_->setFrame({(w - s.width) / 2, mid - s.height / 2, s.width, s.height});
    }
}

void NavigationBar::draw(QPainter& p, const Rect& b) {
    const auto& a = appearance();
    // An image replaces the tint and the bottom line altogether, and translucency does not alter
    // it.
    const Image& image = !background_.isNull() ? background_ : a.backgroundImage;
    if (!image.isNull()) {
        p.drawImage(toQRectF(b), image.qImage());
        return;
    }
    Color tint = barTint_         ? *barTint_
                 : a.barTintColor ? *a.barTintColor
                                  : Color::rgb(247, 247, 247);
    // Only lowers the alpha: an opaque tint drops to 0.94, one at 0.5 stays as it is.
    if (translucent_) tint = tint.withAlpha(std::min(tint.a, 0.94));
    p.fillRect(toQRectF(b), toQColor(tint));
    p.fillRect(QRectF(0, b.height() - 0.5, b.width(), 0.5), QColor(0, 0, 0, 77));
}

// --- NavigationController -----------------------------------------------------------------------

NavigationController::NavigationController(std::shared_ptr<ViewController> root) {
    if (root) {
        addChildViewController(root);
        stack_.push_back(std::move(root));
    }
}

NavigationController::~NavigationController() {
    // The callbacks hold a bare pointer to this controller, and a screen may be kept alive by
    // others after it is gone.
    for (auto& vc : stack_) vc->navigationItem().onChange = nullptr;
}

// Answers whether the step back was used up here. The top screen is asked first, so a controller
// nested in it can go back within itself before this one pops.
bool NavigationController::goBack() {
    ViewController* top = topViewController();
    if (top == nullptr) return false;
    if (top->goBack()) return true;
    if (stack_.size() < 2) return false;
    // The back the bar offers: the screen's own left button (which may do more than pop), else
    // the bar's back button unless the screen hides it.
    if (const auto& left = top->navigationItem().leftBarButtonItem()) {
        auto* control = dynamic_cast<Control*>(left->customView().get());
        // A left item that cannot be pressed blocks going back; it does not fall through to a
        // plain pop.
        if (control == nullptr || !control->isEnabled()) return false;
        control->sendActionsForControlEvent(ControlEvent::TouchUpInside);
        return true;
    }
    if (top->navigationItem().hidesBackButton()) return false;
    popViewController(true);
    return true;
}

void NavigationController::loadView() {
    auto v = std::make_shared<LayoutView>(mainScreenBounds());
    v->onLayout = [this] { layoutContent(); };
    Rect b = mainScreenBounds();
    bar_ = std::make_shared<NavigationBar>(Rect(0, 0, b.width(), 64));
    v->addSubview(bar_);
    setView(v);
    if (!stack_.empty()) {
        // Pushes made before the view existed changed only stack_, so the top is taken over here
        // directly, without a wait for readiness.
        shown_ = stack_.back();
        v->insertSubview(shown_->view(), 0);
        refreshBar();
        layoutContent();
    }
}

NavigationBar& NavigationController::navigationBar() {
    // Called for its effect: bar_ is created in loadView().
    view();
    return *bar_;
}

ViewController* NavigationController::topViewController() const {
    return stack_.empty() ? nullptr : stack_.back().get();
}

ViewController* NavigationController::visibleViewController() const {
    ViewController* top = topViewController();
    if (top != nullptr && top->presentedViewController())
        return top->presentedViewController().get();
    return top;
}

// Answers the screen on view rather than the top of the stack; the two differ while a new top is
// waited for.
std::vector<ViewController*> NavigationController::appearanceChildren() const {
    if (!shown_) return {};
    return {shown_.get()};
}

Rect NavigationController::contentFrame(const ViewController& vc) {
    Rect b = view()->bounds();
    double y = 0;
    // Content starts at y = 0 under a hidden bar, or under a translucent one if the screen extends
    // beneath it. Otherwise it starts at 64, which leaves 603 of a view 667 high.
    if (!barHidden_ && (!bar_->isTranslucent() || !vc.extendsUnderBars())) {
        y = NavigationBar::kStatusHeight + NavigationBar::kBarHeight;
    }
    return {0, y, b.width(), b.height() - y};
}

void NavigationController::layoutContent() {
    if (!bar_) return;
    Rect b = view()->bounds();
    bar_->setFrame({0, 0, b.width(), NavigationBar::kStatusHeight + NavigationBar::kBarHeight});
    bar_->setHidden(barHidden_);
    if (shown_ && shown_->isViewLoaded()) {
        shown_->view()->setFrame(contentFrame(*shown_));
        shown_->view()->layoutIfNeeded();
    }
    view()->bringSubviewToFront(bar_.get());
}

void NavigationController::refreshBar() {
    if (!bar_) return;
    ViewController* top = shown_.get();
    if (top == nullptr) {
        bar_->showItem(nullptr, std::nullopt, nullptr);
        return;
    }
    std::optional<std::string> back;
    // With A, B and C on the stack and C shown, the title is B's. The root gets no back button,
    // nor does a screen that has left the stack but is still on view while its successor is waited
    // for.
    if (auto it = std::find(stack_.begin(), stack_.end(), shown_);
        it != stack_.end() && it != stack_.begin()) {
        const auto& prev = *(it - 1);
        back = prev->title().empty() ? std::string(kBackTitle) : prev->title();
    }
    std::weak_ptr<ViewController> weak = weak_from_this();
    bar_->showItem(&top->navigationItem(), back, [weak] {
        if (auto self = std::static_pointer_cast<NavigationController>(weak.lock())) {
            self->popViewController(true);
        }
    });
    top->navigationItem().onChange = [this, top] {
        // A screen covered by a push keeps its callback, so changes to its item are ignored until
        // it is shown again.
        if (shown_.get() == top) refreshBar();
    };
}

void NavigationController::showTop(bool animated) {
    auto to = stack_.empty() ? nullptr : stack_.back();
    // Waiting only makes sense in front of the user; off view the swap is made at once.
    const bool onView = isVisible() || appearance() == Appearance::Appearing;
    if (to && shown_ && to != shown_ && onView) {
        to->view();
        if (!to->isReadyToAppear()) {
            // Laid out at the size it will show at, so that what it fills in meanwhile is placed.
            to->view()->setFrame(contentFrame(*to));
            to->view()->layoutIfNeeded();
            // Both the ready callback and the timer run `show`, and the first to do so raises
            // waits_ in transition(), so the second finds another number and stops. With the view
            // loaded, each change of the stack also raises it through showTop(), so a matching
            // number means stack_.back() is still the screen waited for.
            const uint64_t wait = ++waits_;
            std::weak_ptr<ViewController> weak = weak_from_this();
            auto show = [weak, wait, animated] {
                auto self = std::static_pointer_cast<NavigationController>(weak.lock());
                if (self && self->waits_ == wait) self->transition(self->stack_.back(), animated);
            };
            to->whenReady_ = show;
            dispatch::Queue::main().after(kReadyWait, show);
            return;
        }
    }
    // Also reached when the top is already shown, as when a push still waiting is popped again:
    // nothing is swapped, but the wait ends and the bar is refreshed.
    transition(to, animated);
}

void NavigationController::transition(std::shared_ptr<ViewController> to, bool animated) {
    view();
    ++waits_;  // a wait under way is over: its screen is shown now, or no longer on top
    // Swapped before refreshBar() and layoutContent(), which both work on shown_. The local
    // pointer keeps the old screen alive until its closing appearance call.
    auto from = std::exchange(shown_, to);
    const bool onView = isVisible() || appearance() == Appearance::Appearing;
    const bool change = from != to;
    if (to) to->view();
    // The begin calls come before the views change and the end calls after the new screen is laid
    // out, so screens see a finished layout at the end.
    if (change && onView && from) from->beginAppearanceTransition(false, animated);
    if (change && onView && to) to->beginAppearanceTransition(true, animated);
    if (change && from && from->isViewLoaded()) from->view()->removeFromSuperview();
    if (change && to) view()->insertSubview(to->view(), 0);
    refreshBar();
    layoutContent();
    if (change && onView && from) from->endAppearanceTransition();
    if (change && onView && to) to->endAppearanceTransition();
}

void NavigationController::pushViewController(std::shared_ptr<ViewController> vc, bool animated) {
    // A screen can be on the stack only once; pushing it again, or pushing null, does nothing.
    if (!vc || std::find(stack_.begin(), stack_.end(), vc) != stack_.end()) return;
    addChildViewController(vc);
    stack_.push_back(vc);
    if (isViewLoaded()) showTop(animated);
}

std::shared_ptr<ViewController> NavigationController::popViewController(bool animated) {
    if (stack_.size() < 2) return nullptr;
    auto from = stack_.back();
    stack_.pop_back();
    if (isViewLoaded()) showTop(animated);
    from->navigationItem().onChange = nullptr;
    // Detached after showTop(), so that when the swap happens at once the screen is still a child
    // during its disappearance.
    from->removeFromParentViewController();
    return from;
}

std::vector<std::shared_ptr<ViewController>> NavigationController::popToViewController(
    ViewController* vc, bool animated) {
    auto it = std::find_if(stack_.begin(), stack_.end(), [vc](auto& s) { return s.get() == vc; });
    // Nothing is popped when `vc` is not on the stack or is already its top.
    if (it == stack_.end() || it + 1 == stack_.end()) return {};
    std::vector<std::shared_ptr<ViewController>> popped(it + 1, stack_.end());
    stack_.erase(it + 1, stack_.end());
    // One transition covers the whole pop: from A, B, C, D to B, the view goes from D straight to
    // B, and C and D are returned in that order.
    if (isViewLoaded()) showTop(animated);
    for (auto& p : popped) {
        p->navigationItem().onChange = nullptr;
        p->removeFromParentViewController();
    }
    return popped;
}

std::vector<std::shared_ptr<ViewController>> NavigationController::popToRootViewController(
    bool animated) {
    if (stack_.empty()) return {};
    return popToViewController(stack_.front().get(), animated);
}

void NavigationController::setViewControllers(std::vector<std::shared_ptr<ViewController>> vcs,
                                              bool animated) {
    auto from = stack_.empty() ? nullptr : stack_.back();
    for (auto& old : stack_) {
        if (std::find(vcs.begin(), vcs.end(), old) == vcs.end()) {
            old->navigationItem().onChange = nullptr;
            // The old top stays a child until showTop() has run; the others being dropped can be
            // detached now.
            if (old != from) old->removeFromParentViewController();
        }
    }
    for (auto& vc : vcs) addChildViewController(vc);
    stack_ = std::move(vcs);
    if (isViewLoaded()) showTop(animated);
    // Looked up in stack_ because `vcs` has been moved from.
    if (from && std::find(stack_.begin(), stack_.end(), from) == stack_.end()) {
        from->removeFromParentViewController();
    }
}

void NavigationController::setNavigationBarHidden(bool hidden, bool animated, double seconds) {
    const bool changed = hidden != barHidden_;
    barHidden_ = hidden;
    // Without a view only the flag is kept, and a later layoutContent() applies it.
    if (!isViewLoaded()) return;
    auto bar = bar_;
    if (!animated || !changed) {
        bar->setAlpha(1);
        layoutContent();
        return;
    }
    if (!hidden) {
        // Made transparent before layoutContent() unhides it, so the bar does not flash at full
        // strength before the fade.
        bar->setAlpha(0);
        layoutContent();
        animate(seconds, [bar] { bar->setAlpha(1); });
        return;
    }
    // Fading out, the bar keeps its place until it is gone.
    std::weak_ptr<ViewController> weak = weak_from_this();
    animate(seconds, [bar] { bar->setAlpha(0); }, [weak, bar](bool) {
        auto self = std::static_pointer_cast<NavigationController>(weak.lock());
        // If the bar was asked for again during the fade, this late end must not hide it.
        if (!self || !self->barHidden_) return;
        self->layoutContent();
        // Restored once the bar is hidden, so that the next layout that unhides it does not bring
        // back a transparent one.
        bar->setAlpha(1);
    });
}

}  // namespace platform::ui
