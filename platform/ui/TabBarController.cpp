/*
 * Shows one child screen at a time with a bar of items at the bottom. A tap on an item leads to
 * setSelectedIndex, which swaps the child views, and layoutContent then sizes the new one and
 * brings the bar to the front. setViewControllers builds tabs_ and the bar's items in step, so
 * index i means the same tab in both. bar_ is created by loadView, which is why methods that need
 * it call view() first.
 */
#include "platform/ui/TabBarController.h"

#include <QPainter>
#include <algorithm>

#include "platform/ui/Application.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/QtBridge.h"

namespace platform::ui {

// --- TabBarItem ---------------------------------------------------------------------------------

TabBarItem::TabBarItem(const Rect& frame) : Control(frame) {}

void TabBarItem::setTitle(std::string t) {
    title_ = std::move(t);
    setNeedsDisplay();
}
void TabBarItem::setFinishedSelectedImage(const Image& selected, const Image& unselected) {
    selectedImage_ = selected;
    unselectedImage_ = unselected;
    setNeedsDisplay();
}
void TabBarItem::setBackgroundSelectedImage(const Image& selected, const Image& unselected) {
    selectedBackground_ = selected;
    unselectedBackground_ = unselected;
    setNeedsDisplay();
}
void TabBarItem::setBadgeValue(std::string value) {
    badge_ = std::move(value);
    setNeedsDisplay();
}
void TabBarItem::setTitleColors(const Color& selected, const Color& unselected) {
    selectedTitle_ = selected;
    unselectedTitle_ = unselected;
    setNeedsDisplay();
}

// Paints from back to front: background, icon, title, then badge, so the badge may overlap the
// icon.
void TabBarItem::draw(QPainter& p, const Rect& b) {
    bool sel = isSelected();
    const Image& bg = sel ? selectedBackground_ : unselectedBackground_;
    if (!bg.isNull()) p.drawImage(toQRectF(b), bg.qImage());
    const Image& icon = sel ? selectedImage_ : unselectedImage_;
    double titleH = title_.empty() ? 0 : 14;
    // In a 49-point item with a title, iconBottom is 49 - 14 - 3 = 32, leaving the icon the 29
    // points below y 3. Without a title it is 46.
    double iconBottom = b.height() - titleH - 3;
    Rect iconRect;
    if (!icon.isNull()) {
        Size s = icon.size();
        // The factor is capped at 1, so icons shrink but are not enlarged. A 40 by 58 icon in 29
        // points of height gets 0.5 and is drawn 20 by 29.
        double k = std::min(1.0, std::min((iconBottom - 3) / s.height, b.width() / s.width));
        s = {s.width * k, s.height * k};
        iconRect = {b.midX() - s.width / 2,
                    (iconBottom + 3 - s.height) / 2 + (title_.empty() ? 0 : 1), s.width, s.height};
        p.drawImage(toQRectF(iconRect), icon.qImage());
    }
    if (!title_.empty()) {
        p.setFont(toQFont(Font::systemFont(10)));
        p.setPen(toQColor(sel ? selectedTitle_ : unselectedTitle_));
        p.drawText(QRectF(0, b.height() - titleH - 2, b.width(), titleH), Qt::AlignCenter,
                   toQString(title_));
    }
    if (!badge_.empty()) {
        QFont f = toQFont(Font::systemFont(12));
        p.setFont(f);
        double tw = QFontMetricsF(f).horizontalAdvance(toQString(badge_));
        double h = 18;
        // The width is at least the height, so a short text gives a circle: a 7-point text yields
        // 18, a 20-point text 30.
        double w = std::max(h, tw + 10);
        // Starts 6 points inside the icon's right edge, or 6 right of the centre without an icon;
        // the next line pulls it back so that it ends within the item.
        double x = iconRect.isEmpty() ? b.midX() + 6 : iconRect.maxX() - 6;
        x = std::min(x, b.width() - w);
        QRectF r(x, 2, w, h);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 59, 48));
        p.drawRoundedRect(r, h / 2, h / 2);
        p.setPen(Qt::white);
        p.drawText(r, Qt::AlignCenter, toQString(badge_));
    }
}

// --- TabBar -------------------------------------------------------------------------------------

TabBar::TabBar(const Rect& frame) : View(frame) {
    setBackgroundColor(Color::white());
}

void TabBar::setItems(std::vector<std::shared_ptr<TabBarItem>> items) {
    // The old items leave the view tree before the list forgets them; otherwise they would stay on
    // screen.
    for (auto& i : items_) i->removeFromSuperview();
    items_ = std::move(items);
    for (auto& i : items_) addSubview(i);
    layoutSubviews();
}

void TabBar::layoutSubviews() {
    if (items_.empty()) return;
    double w = frame().width() / double(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i) {
        items_[i]->setFrame({w * double(i), 0, w, frame().height()});
    }
}

void TabBar::draw(QPainter& p, const Rect& b) {
    p.fillRect(QRectF(0, 0, b.width(), 0.5), QColor(184, 184, 184));
}

// --- TabBarController ---------------------------------------------------------------------------

TabBarController::TabBarController() = default;

bool TabBarController::goBack() {
    ViewController* shown = selectedViewController();
    return shown != nullptr && shown->goBack();
}

void TabBarController::loadView() {
    auto v = std::make_shared<LayoutView>(mainScreenBounds());
    // Whenever the view is laid out, the bar and the selected screen are placed again.
    v->onLayout = [this] { layoutContent(); };
    Rect b = mainScreenBounds();
    bar_ =
        std::make_shared<TabBar>(Rect(0, b.height() - TabBar::kHeight, b.width(), TabBar::kHeight));
    v->addSubview(bar_);
    // Set before layoutContent runs below, because that method asks view() for the bounds.
    setView(v);
    if (selected_ < tabs_.size()) {
        v->insertSubview(tabs_[selected_]->view(), 0);
        layoutContent();
    }
}

TabBar& TabBarController::tabBar() {
    view();
    return *bar_;
}

void TabBarController::setViewControllers(std::vector<std::shared_ptr<ViewController>> vcs) {
    view();
    // This copy keeps the previous screens alive to the end of the method, after tabs_ has let go
    // of them.
    auto old = tabs_;
    auto* oldSelected = selectedViewController();
    bool shown = isVisible();
    // The disappearance calls bracket the removal of the view, and are made just when this
    // controller is itself visible.
    if (shown && oldSelected) oldSelected->beginAppearanceTransition(false, false);
    if (oldSelected && oldSelected->isViewLoaded()) oldSelected->view()->removeFromSuperview();
    if (shown && oldSelected) oldSelected->endAppearanceTransition();
    for (auto& o : old) o->removeFromParentViewController();
    tabs_ = std::move(vcs);
    std::vector<std::shared_ptr<TabBarItem>> items;
    for (std::size_t i = 0; i < tabs_.size(); ++i) {
        addChildViewController(tabs_[i]);
        auto item = std::make_shared<TabBarItem>();
        ViewController* titled = tabs_[i].get();
        // A navigation controller with screens lends its item the title of its root screen; an
        // empty one uses its own.
        if (auto* nav = dynamic_cast<NavigationController*>(titled);
            nav != nullptr && !nav->viewControllers().empty()) {
            titled = nav->viewControllers().front().get();
        }
        item->setTitle(titled->title());
        // A weak reference, since the controller owns the bar and the bar its items: a strong one
        // would form a cycle. After the controller is gone a tap does nothing.
        std::weak_ptr<ViewController> weak = weak_from_this();
        item->addTarget(
            this,
            [weak, i](Control&) {
                if (auto self = std::static_pointer_cast<TabBarController>(weak.lock())) {
                    self->setSelectedIndex(i);
                }
            },
            ControlEvent::TouchUpInside);
        items.push_back(item);
    }
    bar_->setItems(items);
    selected_ = tabs_.size() > 0 ? 0 : 0;
    if (!tabs_.empty()) {
        auto& vc = tabs_[0];
        vc->view();
        if (shown) vc->beginAppearanceTransition(true, false);
        view()->insertSubview(vc->view(), 0);
        layoutContent();
        if (shown) vc->endAppearanceTransition();
    }
    // Marked here by hand, because setSelectedIndex returns early for the index that is already
    // selected.
    for (std::size_t i = 0; i < items.size(); ++i) items[i]->setSelected(i == selected_);
}

ViewController* TabBarController::selectedViewController() const {
    return selected_ < tabs_.size() ? tabs_[selected_].get() : nullptr;
}

void TabBarController::setSelectedIndex(std::size_t index) {
    // Choosing the current tab again does nothing, so its screen gets no extra appearance calls.
    if (index >= tabs_.size() || index == selected_) return;
    view();
    auto from = tabs_[selected_];
    auto to = tabs_[index];
    bool shown = isVisible();
    to->view();
    if (shown) {
        from->beginAppearanceTransition(false, false);
        to->beginAppearanceTransition(true, false);
    }
    if (from->isViewLoaded()) from->view()->removeFromSuperview();
    // Must change before layoutContent, which sizes whichever screen selected_ names.
    selected_ = index;
    view()->insertSubview(to->view(), 0);
    layoutContent();
    for (std::size_t i = 0; i < bar_->items().size(); ++i)
        bar_->items()[i]->setSelected(i == index);
    // Both transitions end after the swap and layout, so the screens hear of completion with the
    // new view in place.
    if (shown) {
        from->endAppearanceTransition();
        to->endAppearanceTransition();
    }
}

TabBarItem* TabBarController::itemForViewController(const ViewController* tab) {
    view();
    for (std::size_t i = 0; i < tabs_.size() && i < bar_->items().size(); ++i) {
        if (tabs_[i].get() == tab) return bar_->items()[i].get();
    }
    return nullptr;
}

void TabBarController::setTabBarHidden(bool hidden, bool) {
    hidden_ = hidden;
    // Before the view is loaded just the flag is stored; layoutContent reads it later.
    if (isViewLoaded()) layoutContent();
}

std::vector<ViewController*> TabBarController::appearanceChildren() const {
    // Reports the selected tab alone, as the other tabs' views are not in the tree.
    if (auto* vc = selectedViewController()) return {vc};
    return {};
}

void TabBarController::layoutContent() {
    if (!bar_) return;
    Rect b = view()->bounds();
    bar_->setFrame({0, b.height() - TabBar::kHeight, b.width(), TabBar::kHeight});
    bar_->setHidden(hidden_);
    if (auto* vc = selectedViewController(); vc != nullptr && vc->isViewLoaded()) {
        // In a 568-point view the screen gets 519 points, or the full 568 when the bar is hidden.
        vc->view()->setFrame({0, 0, b.width(), b.height() - (hidden_ ? 0 : TabBar::kHeight)});
        vc->view()->layoutIfNeeded();
    }
    view()->bringSubviewToFront(bar_.get());
}

}  // namespace platform::ui
