/*
 * Manages screens from loading to dismissal, and the window that hosts them. A screen's root view
 * is built on first use and placed again by frame rules when its layout runs. Swapping screens
 * follows one order: begin the transition on the leaving and arriving screens, change the view
 * tree, then end it on both, with each call passed down to contained screens. Presenting links two
 * screens both ways and lays the new view over what the window already shows; dismissing unwinds
 * from the topmost screen down. The window offers a back request to the edit menu, then the newest
 * alert, then the topmost screen.
 */
#include "platform/ui/ViewController.h"

#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <functional>
#include <utility>

#include "platform/ui/AlertView.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/MenuController.h"
#include "platform/ui/ModalKeyboard.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/QtBridge.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TabBarController.h"
#include "platform/ui/Window.h"

namespace platform::ui {

// --- NavigationItem and BarButtonItem -----------------------------------------------------------

BarButtonItem::BarButtonItem(std::shared_ptr<View> customView) : view_(std::move(customView)) {}

BarButtonItem::BarButtonItem(std::string title, std::function<void()> action)
    : title_(std::move(title)) {
    auto button = std::make_shared<Button>();
    button->setTitle(title_);
    button->setTitleColor(Color::rgb(0, 122, 255));
    button->setTitleFont(Font::systemFont(16));
    button->sizeToFit();
    // Widened and given a fixed height only after fitting: a fitted width of 40 becomes a 48 by 30
    // button.
    button->setFrame({0, 0, button->frame().width() + 8, 30});
    // Calling an empty function would throw, so without an action the button gets no target and a
    // tap does nothing here.
    if (action) {
        button->addTarget(
            this, [action](Control&) { action(); }, ControlEvent::TouchUpInside);
    }
    view_ = button;
}

// Like the other setters here, stores the value before calling changed(), so whatever that call
// reaches reads the new state.
void NavigationItem::setTitle(std::string t) {
    title_ = std::move(t);
    changed();
}
void NavigationItem::setTitleView(std::shared_ptr<View> v) {
    titleView_ = std::move(v);
    changed();
}
void NavigationItem::setLeftBarButtonItem(std::shared_ptr<BarButtonItem> item) {
    left_ = std::move(item);
    changed();
}
void NavigationItem::setRightBarButtonItem(std::shared_ptr<BarButtonItem> item) {
    right_ = std::move(item);
    changed();
}
void NavigationItem::setHidesBackButton(bool h) {
    hidesBack_ = h;
    changed();
}

// --- ViewController -----------------------------------------------------------------------------

ViewController::ViewController() = default;

// Clears the plain pointers that lead back here, since the view, the children and a presented
// screen are shared and may outlive this object. The view is left alone if another controller has
// claimed it since.
ViewController::~ViewController() {
    if (view_ && view_->viewController() == this) view_->setViewController(nullptr);
    for (auto& c : children_) c->parent_ = nullptr;
    if (presented_) presented_->presenting_ = nullptr;
}

const std::shared_ptr<View>& ViewController::view() {
    // While loadView runs, a nested call to view() returns what is set so far, possibly null,
    // instead of loading again.
    if (!view_ && !loading_) {
        loading_ = true;
        loadView();
        if (!view_) setView(std::make_shared<View>(mainScreenBounds()));
        // Cleared before viewDidLoad, which can already use view() because the view is set by now.
        loading_ = false;
        viewDidLoad();
        // The first layout, for whatever size the screen has when it is placed or shows.
        view_->setNeedsLayout();
    }
    return view_;
}

void ViewController::addFrameRule(std::shared_ptr<View> view, FrameRule frameFor) {
    if (!view || !frameFor) return;
    // Tests view_ rather than calling view(), so adding a rule never loads the screen. Without a
    // view yet, the rule waits for the first layout.
    if (view_) view->setFrame(frameFor(view_->bounds().size));
    frameRules_.emplace_back(view, std::move(frameFor));
}

// Needs a loaded view. viewWillLayoutSubviews goes first, so rules it adds take part in this pass,
// and where both place the same view the rule has the last word.
void ViewController::layoutRootView() {
    viewWillLayoutSubviews();
    const Size size = view_->bounds().size;
    // Rules hold their views weakly, so a rule does not keep a discarded view alive and is dropped
    // here once its view is gone.
    std::erase_if(frameRules_, [](const auto& rule) { return rule.first.expired(); });
    const auto rules = frameRules_;  // a placed view may add rules of its own
    for (const auto& [weak, frameFor] : rules) {
        if (auto v = weak.lock()) v->setFrame(frameFor(size));
    }
}

// Accepts null, after which the next view() call loads afresh and runs viewDidLoad again.
void ViewController::setView(std::shared_ptr<View> view) {
    if (view_ && view_->viewController() == this) view_->setViewController(nullptr);
    view_ = std::move(view);
    if (view_) view_->setViewController(this);
}

void ViewController::loadView() {
    setView(std::make_shared<View>(mainScreenBounds()));
}

void ViewController::setTitle(std::string title) {
    title_ = title;
    navigationItem_.setTitle(std::move(title));
}

// The search starts at the parent, so a navigation controller does not find itself; with nested
// ones the nearest wins.
NavigationController* ViewController::navigationController() const {
    for (ViewController* p = parent_; p != nullptr; p = p->parent_) {
        if (auto* nav = dynamic_cast<NavigationController*>(p)) return nav;
    }
    return nullptr;
}

TabBarController* ViewController::tabBarController() const {
    for (ViewController* p = parent_; p != nullptr; p = p->parent_) {
        if (auto* tab = dynamic_cast<TabBarController*>(p)) return tab;
    }
    return nullptr;
}

// c trails p by one step, so the tab bar controller is asked about its own direct child. For a
// screen inside a navigation controller inside a tab, c is the navigation controller when p
// reaches the tab bar controller.
TabBarItem* ViewController::tabBarItem() const {
    const ViewController* c = this;
    for (ViewController* p = parent_; p != nullptr; c = p, p = p->parent_) {
        if (auto* tab = dynamic_cast<TabBarController*>(p)) return tab->itemForViewController(c);
    }
    return nullptr;
}

void ViewController::beginAppearanceTransition(bool appearing, bool animated) {
    Appearance target = appearing ? Appearance::Appearing : Appearance::Disappearing;
    // Repeated calls, and calls for a state already reached, do nothing. A transition may be
    // reversed midway: Appearing goes straight to Disappearing, and viewDidAppear is then not
    // called.
    if (appearance_ == target) return;
    if (appearing && appearance_ == Appearance::Appeared) return;
    if (!appearing && appearance_ == Appearance::Disappeared) return;
    // The callbacks may drop the last outside reference to this screen. Unlike shared_from_this,
    // this form yields null rather than throwing when no shared pointer owns the object.
    auto keep = weak_from_this().lock();
    appearance_ = target;
    lastAnimated_ = animated;
    // Loads the view if needed, so viewDidLoad has run before viewWillAppear.
    view();
    if (appearing)
        viewWillAppear(animated);
    else
        viewWillDisappear(animated);
    for (ViewController* c : appearanceChildren())
        c->beginAppearanceTransition(appearing, animated);
}

void ViewController::endAppearanceTransition() {
    if (appearance_ != Appearance::Appearing && appearance_ != Appearance::Disappearing) return;
    auto keep = weak_from_this().lock();
    bool appearing = appearance_ == Appearance::Appearing;
    // Set before the callbacks, so they see the final state and a new transition begun inside one
    // is not ignored.
    appearance_ = appearing ? Appearance::Appeared : Appearance::Disappeared;
    // Placed by its container by now: a layout still pending runs for the size it shows at.
    if (appearing && view_) view_->layoutIfNeeded();
    if (appearing)
        viewDidAppear(lastAnimated_);
    else
        viewDidDisappear(lastAnimated_);
    for (ViewController* c : appearanceChildren()) c->endAppearanceTransition();
}

void ViewController::readyToAppear() {
    // Emptied before the call, so the function runs once and may store a successor while it runs.
    if (auto whenReady = std::exchange(whenReady_, nullptr)) whenReady();
}

void ViewController::addChildViewController(std::shared_ptr<ViewController> child) {
    if (!child || child.get() == this) return;
    // Adding a child again to the same parent keeps its place in the order.
    if (child->parent_ == this) return;
    child->removeFromParentViewController();
    child->parent_ = this;
    children_.push_back(std::move(child));
}

void ViewController::removeFromParentViewController() {
    if (parent_ == nullptr) return;
    // The parent's list may hold the last reference; without this one the erase could destroy the
    // object before parent_ is cleared.
    auto keep = shared_from_this();
    auto& sibs = parent_->children_;
    sibs.erase(
        std::remove_if(sibs.begin(), sibs.end(), [this](auto& c) { return c.get() == this; }),
        sibs.end());
    parent_ = nullptr;
}

// Climbs to the outermost container, then follows presented screens to the topmost. If a
// navigation controller presents B, a screen inside that controller gets B, so the next
// presentation goes above B.
ViewController* ViewController::rootOfPresentation() {
    ViewController* base = this;
    while (base->parent_ != nullptr) base = base->parent_;
    while (base->presented_) base = base->presented_.get();
    return base;
}

void ViewController::presentViewController(std::shared_ptr<ViewController> vc, bool animated,
                                           std::function<void()> completion) {
    // A screen can be presented by one other at a time; a second request is dropped without
    // running its completion.
    if (!vc || vc->presenting_ != nullptr) return;
    ViewController* base = rootOfPresentation();
    auto keepBase = base->weak_from_this().lock();
    Window& window = Window::keyWindow();
    vc->view();
    vc->presenting_ = base;
    base->presented_ = vc;
    bool shown = base->appearance_ == Appearance::Appeared;
    if (shown) {
        base->beginAppearanceTransition(false, animated);
        vc->beginAppearanceTransition(true, animated);
    }
    // Set before the view is added, so it takes the window's bounds on entry and the layout below
    // works with the final size.
    vc->view()->setFillsSuperview(true);
    window.addSubview(vc->view());
    vc->view()->layoutIfNeeded();
    if (animated && vc->modalTransitionStyle_ == ModalTransitionStyle::CrossDissolve) {
        constexpr double kDissolveSeconds = 0.3;
        auto view = vc->view();
        view->setAlpha(0);
        // The block holds the view itself, so the view lives at least as long as the block.
        animate(kDissolveSeconds, [view] { view->setAlpha(1); });
    }
    if (shown) {
        base->endAppearanceTransition();
        vc->endAppearanceTransition();
    }
    if (completion) completion();
}

void ViewController::dismissViewController(bool animated, std::function<void()> completion) {
    if (!presented_) {
        // A screen that presents nothing closes the presented screen it belongs to: itself, or
        // the container (a navigation controller shown modally) that holds it.
        for (ViewController* c = this; c != nullptr; c = c->parent_) {
            // Dismissal is carried out by the presenter, so the call is handed to it. A screen
            // with no presented container above it falls out of the loop, and nothing happens.
            if (c->presenting_ != nullptr) {
                c->presenting_->dismissViewController(animated, std::move(completion));
                return;
            }
        }
        return;
    }
    auto target = presented_;
    auto keepSelf = weak_from_this().lock();
    // With A showing B and B showing C, A first has B close C. That returns B to Appeared, which
    // is why shown is read only afterwards.
    if (target->presented_) target->dismissViewController(false);
    bool shown = target->appearance_ == Appearance::Appeared;
    if (shown) {
        target->beginAppearanceTransition(false, animated);
        beginAppearanceTransition(true, animated);
    }
    if (target->view_) {
        target->view_->removeFromSuperview();
        target->view_->setFillsSuperview(false);
    }
    if (shown) {
        target->endAppearanceTransition();
        endAppearanceTransition();
    }
    // Unlinked before completion runs, so completion can present the same screen again;
    // presentViewController refuses one whose presenting_ is still set.
    target->presenting_ = nullptr;
    presented_.reset();
    if (completion) completion();
}

// --- Window -------------------------------------------------------------------------------------

namespace {
// The smallest window: the phone layout's width, and a height a laptop screen leaves room for.
constexpr int kMinimumWidth = 320;
constexpr int kMinimumHeight = 400;
// Room kept above the window for the title bar the window manager adds.
constexpr int kTitleBarAllowance = 32;
}  // namespace

Window::Window(const Rect& frame) : View(frame) {
    setBackgroundColor(Color::white());
    QWidget* w = widget();
    w->setWindowTitle(QGuiApplication::applicationDisplayName());
    QSize size = toWidgetRect(frame).size();
    QPoint at;
    // Inside the screen's available area (without the panels), its title bar on the screen.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        // In an available area of 1366 by 728, a 375 by 812 frame is cut to 375 by 696 and placed
        // 495 from the area's left edge, at its top.
        size = size.boundedTo({area.width(), std::max(1, area.height() - kTitleBarAllowance)});
        at = {area.x() + (area.width() - size.width()) / 2, area.y()};
    }
    // The minimum never exceeds the size just chosen: in an area 300 wide it is 300, not 320, so
    // the window is not forced wider than the screen.
    w->setMinimumSize(std::min(kMinimumWidth, size.width()), std::min(kMinimumHeight, size.height()));
    View::setFrame({0, 0, double(size.width()), double(size.height())});
    w->move(at);
    installModalKeyboard(*this);
}

View* Window::keyboardModalView() const {
    const auto& views = subviews();
    // Later subviews lie in front, so the search runs backwards and the frontmost unhidden modal
    // view wins. Only direct subviews count.
    for (auto v = views.rbegin(); v != views.rend(); ++v) {
        if ((*v)->isKeyboardModal() && !(*v)->isHidden()) return v->get();
    }
    return nullptr;
}

Window::~Window() = default;

Window& Window::keyWindow() {
    return Application::ensure().window();
}

void Window::setRootViewController(std::shared_ptr<ViewController> vc) {
    if (vc == root_) return;
    // Keeps the old screen alive after root_ is replaced, so its transition can still be ended
    // below.
    auto old = root_;
    if (vc) vc->view();
    if (visible_) {
        if (old) old->beginAppearanceTransition(false, false);
        if (vc) vc->beginAppearanceTransition(true, false);
    }
    if (old && old->isViewLoaded()) old->view()->removeFromSuperview();
    root_ = vc;
    if (vc) {
        // Index 0 puts the new root view beneath presented screens and anything else already over
        // the window.
        insertSubview(vc->view(), 0);
        vc->view()->setFrame(bounds());
        vc->view()->layoutIfNeeded();
    }
    if (visible_) {
        if (old) old->endAppearanceTransition();
        if (vc) vc->endAppearanceTransition();
    }
}

void Window::makeKeyAndVisible() {
    widget()->show();
    // Later calls show the widget again but do not repeat the appearance calls.
    if (visible_) return;
    visible_ = true;
    if (root_) {
        root_->beginAppearanceTransition(true, false);
        root_->endAppearanceTransition();
    }
}

bool Window::goBack() {
    auto& menu = MenuController::shared();
    if (menu.isMenuVisible()) {
        menu.setMenuVisible(false);
        return true;
    }
    if (auto alerts = AlertView::visibleAlerts(); !alerts.empty()) {
        const auto& alert = alerts.back();
        // An alert without a cancel button still stops the request here, so the screen beneath
        // does not go back.
        if (alert->cancelButtonIndex() < 0) return false;
        alert->tapButtonAtIndex(alert->cancelButtonIndex());
        return true;
    }
    if (!root_) return false;
    auto top = root_;
    while (top->presentedViewController()) top = top->presentedViewController();
    // The topmost screen may first step back within itself; only if it declines is it dismissed,
    // and the root screen never is.
    if (top->goBack()) return true;
    if (top == root_) return false;
    top->dismissViewController(true);
    return true;
}

namespace {

// The part of `view` the window shows (in window points): its rectangle clipped by every view
// above it; empty when it or one above is hidden.
QRect shownRect(const View& view, QWidget* top) {
    QWidget* w = view.widget();
    // Visibility is judged relative to top, which must be an ancestor of the widget, so a hidden
    // parent counts but the window's own state does not.
    if (!w->isVisibleTo(top)) return {};
    QRect r(w->mapTo(top, QPoint(0, 0)), w->size());
    // A list 300 by 500 placed at y 400 in a parent 600 high is cut to 300 by 200.
    for (QWidget* p = w->parentWidget(); p != nullptr && p != top; p = p->parentWidget())
        r &= QRect(p->mapTo(top, QPoint(0, 0)), p->size());
    return r;
}

// The list the page keys move when no list has the focus: the one under the pointer, else the
// largest one shown.
ScrollView* scrollViewForKeys(View& root, QWidget* top) {
    ScrollView* best = nullptr;
    long bestArea = 0;
    const QPoint pointer = top->mapFromGlobal(QCursor::pos());
    std::function<void(View&)> visit = [&](View& v) {
        // One with somewhere to go (its insets count: a list's load-more footer lies in one).
        if (auto* s = dynamic_cast<ScrollView*>(&v); s != nullptr && s->isScrollEnabled() &&
                                                      s->maximumContentOffset().y > -s->contentInset().top) {
            QRect r = shownRect(*s, top);
            long area = long(r.width()) * r.height();
            if (r.contains(pointer)) area += 1L << 40;  // under the pointer wins
            // Strictly greater, so a list with no visible area is never chosen and the first one
            // visited wins a tie.
            if (area > bestArea) {
                best = s;
                bestArea = area;
            }
        }
        for (auto& sub : v.subviews()) visit(*sub);
    };
    visit(root);
    return best;
}

}  // namespace

bool Window::keyPressed(QKeyEvent& event) {
    // Any modifier leaves the key unhandled, except the keypad flag, which the keypad's Enter
    // carries.
    if (event.modifiers() & ~Qt::KeypadModifier) return false;
    if (event.key() == Qt::Key_Escape) return goBack();
    // Return answers the newest alert with its default button, wherever the keyboard was.
    if (event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter) {
        auto alerts = AlertView::visibleAlerts();
        if (alerts.empty()) return false;
        alerts.back()->tapButtonAtIndex(alerts.back()->defaultButtonIndex());
        return true;
    }
    // Page keys the focused widget left alone move the list in sight, unless something over the
    // screens holds the keyboard.
    if (!root_ || keyboardModalView() != nullptr) return false;
    auto top = root_;
    while (top->presentedViewController()) top = top->presentedViewController();
    if (!top->isViewLoaded()) return false;
    ScrollView* list = scrollViewForKeys(*top->view(), widget());
    return list != nullptr && list->scrollForKey(event.key());
}

void Window::didChangeSize() {
    // An edit menu points at what was under it before the size changed.
    MenuController::shared().setMenuVisible(false);
}

void Window::layoutSubviews() {
    // The root view is sized here rather than through fillsSuperview. Checking isViewLoaded first
    // keeps a resize from loading a screen.
    if (root_ && root_->isViewLoaded()) root_->view()->setFrame(bounds());
}

}  // namespace platform::ui
