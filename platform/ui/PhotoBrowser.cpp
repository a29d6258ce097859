/*
 * Shows a delegate's photos one at a time on black, with bars that a click on the picture toggles.
 * Once viewDidLoad has built the views, reloadData takes the count from the delegate, and
 * showCurrent fetches the photo at the current index and asks it for its image, which arrives
 * later through a callback. The arrows and setCurrentPhotoIndex lead back to showCurrent, so
 * counter, arrow states and picture change together. A generation number lets the browser drop an
 * image that arrives after a newer photo was asked for.
 */
#include "platform/ui/PhotoBrowser.h"

#include <QUrl>

#include <algorithm>
#include <utility>

#include "platform/dispatch/Queue.h"
#include "platform/ui/Application.h"
#include "platform/ui/ImageLoader.h"

namespace platform::ui {

namespace {
constexpr double kBarHeight = 44;
const Color kBarColor = Color::white(0, 0.6);

// The browser's picture, filling the screen: it hands each click on it on, with its place.
class PictureView : public ImageView {
  public:
    PictureView() { setUserInteractionEnabled(true); }
    std::function<void(Point)> onClick;

  protected:
    bool touchBegan(Point) override {
        armed_ = true;
        return true;
    }
    void touchEnded(Point p, bool inside) override {
        // The exchange disarms on every release, inside or not, so one press gives at most one
        // click.
        if (std::exchange(armed_, false) && inside && onClick) onClick(p);
    }

  private:
    bool armed_ = false;
};
}  // namespace

std::shared_ptr<PhotoBrowserPhoto> PhotoBrowserPhoto::photoWithImage(Image image) {
    auto p = std::make_shared<PhotoBrowserPhoto>();
    p->image_ = std::move(image);
    return p;
}

std::shared_ptr<PhotoBrowserPhoto> PhotoBrowserPhoto::photoWithURL(std::string url) {
    auto p = std::make_shared<PhotoBrowserPhoto>();
    p->url_ = std::move(url);
    return p;
}

// The result is kept in image_, so after a successful load later calls take the first branch. A
// photo with neither image nor address also ends there and hands on its null image.
void PhotoBrowserPhoto::loadImage(std::function<void(const Image&)> done) {
    if (!image_.isNull() || url_.empty()) {
        // Queued although the image is at hand, so a caller on the main queue finishes its own
        // work before done runs.
        dispatch::Queue::main().async([image = image_, done] { done(image); });
        return;
    }
    QUrl u(QString::fromStdString(url_));
    if (u.isLocalFile()) {
        image_ = Image::fromFile(u.toLocalFile().toStdString());
        dispatch::Queue::main().async([image = image_, done] { done(image); });
        return;
    }
    // The callback holds the photo weakly: if the photo is dropped during the load, only the
    // caching is skipped and done still gets the image.
    std::weak_ptr<PhotoBrowserPhoto> weak = weak_from_this();
    ImageLoader::shared().loadImage(url_, [weak, done](const Image& image, const std::string&,
                                                       const std::string&) {
        if (auto self = weak.lock()) self->image_ = image;
        done(image);
    });
}

PhotoBrowser::PhotoBrowser(PhotoBrowserDelegate* delegate) : delegate_(delegate) {}

void PhotoBrowser::loadView() {
    auto root = std::make_shared<LayoutView>(mainScreenBounds());
    root->setBackgroundColor(Color::black());
    root->onLayout = [this] { layout(); };
    setView(root);
}

void PhotoBrowser::viewDidLoad() {
    auto picture = std::make_shared<PictureView>();
    // A click on the picture shows or hides the bars; one beside it closes the browser.
    picture->onClick = [this](Point p) {
        if (!pictureFrame().contains(p)) {
            dismissViewController(true);
        } else if (!alwaysShowControls) {
            setControlsHidden(!controlsHidden_);
        }
    };
    imageView_ = picture;
    imageView_->setContentMode(ContentMode::ScaleAspectFit);
    view()->addSubview(imageView_);

    topBar_ = std::make_shared<View>();
    topBar_->setBackgroundColor(kBarColor);
    counter_ = std::make_shared<Label>();
    counter_->setTextColor(Color::white());
    counter_->setTextAlignment(TextAlignment::Center);
    counter_->setFont(Font::boldSystemFont(17));
    topBar_->addSubview(counter_);
    done_ = std::make_shared<Button>();
    done_->setTitle("完成");
    done_->setTitleColor(Color::white());
    done_->addTarget(
        this, [this](Control&) { dismissViewController(true); }, ControlEvent::TouchUpInside);
    topBar_->addSubview(done_);
    view()->addSubview(topBar_);

    bottomBar_ = std::make_shared<View>();
    bottomBar_->setBackgroundColor(kBarColor);
    previous_ = std::make_shared<Button>();
    previous_->setTitle("‹");
    previous_->setTitleFont(Font::systemFont(30));
    previous_->setTitleColor(Color::white());
    previous_->addTarget(
        this, [this](Control&) { showPreviousPhoto(); }, ControlEvent::TouchUpInside);
    next_ = std::make_shared<Button>();
    next_->setTitle("›");
    next_->setTitleFont(Font::systemFont(30));
    next_->setTitleColor(Color::white());
    next_->addTarget(
        this, [this](Control&) { showNextPhoto(); }, ControlEvent::TouchUpInside);
    action_ = std::make_shared<Button>();
    action_->setTitle("…");
    action_->setTitleFont(Font::systemFont(24));
    action_->setTitleColor(Color::white());
    action_->addTarget(
        this, [this](Control&) { if (onAction) onAction(photo_); }, ControlEvent::TouchUpInside);
    bottomBar_->addSubview(previous_);
    bottomBar_->addSubview(next_);
    bottomBar_->addSubview(action_);
    view()->addSubview(bottomBar_);
    // These two calls come last because they touch the bars, buttons and counter made above.
    setControlsHidden(!alwaysShowControls);
    reloadData();
}

void PhotoBrowser::layout() {
    // The root view exists from loadView on, before the subviews do, so a layout that early has
    // nothing to place.
    if (!imageView_) return;
    Rect b = view()->bounds();
    imageView_->setContentMode(zoomPhotosToFill ? ContentMode::ScaleAspectFit
                                                : ContentMode::Center);
    imageView_->setFrame(b);
    topBar_->setFrame({0, 0, b.width(), kBarHeight + 20});
    // Insets of 60 on both sides keep the number centred on the screen and clear of the done
    // button, which takes the last 60 points.
    counter_->setFrame({60, 20, b.width() - 120, kBarHeight});
    done_->setFrame({b.width() - 60, 20, 60, kBarHeight});
    bottomBar_->setFrame({0, b.height() - kBarHeight, b.width(), kBarHeight});
    // The arrows sit evenly about the middle: in a bar 400 wide they cover 120 to 180 and 220 to
    // 280.
    previous_->setFrame({b.width() / 2 - 80, 0, 60, kBarHeight});
    next_->setFrame({b.width() / 2 + 20, 0, 60, kBarHeight});
    action_->setFrame({b.width() - 50, 0, 44, kBarHeight});
}

void PhotoBrowser::viewWillAppear(bool animated) {
    ViewController::viewWillAppear(animated);
    setControlsHidden(true);
}

// Repeats the image view's own placing of the picture. A 600 x 300 image in 300 x 600 bounds gives
// k = min(0.5, 2) = 0.5, so a 300 x 150 rectangle around the centre; without aspect fit the image
// keeps its own size.
Rect PhotoBrowser::pictureFrame() const {
    if (!imageView_ || imageView_->image().isNull()) return {};
    const Rect b = imageView_->bounds();
    const Size s = imageView_->image().size();
    if (s.width <= 0 || s.height <= 0) return {};
    const double k = imageView_->contentMode() == ContentMode::ScaleAspectFit
                         ? std::min(b.width() / s.width, b.height() / s.height)
                         : 1.0;
    return Rect(0, 0, s.width * k, s.height * k).centeredAt(b.center());
}

void PhotoBrowser::setControlsHidden(bool hidden) {
    // alwaysShowControls overrides a request to hide. The state is recorded even before the bars
    // exist, when the rest is skipped.
    controlsHidden_ = hidden && !alwaysShowControls;
    if (!topBar_) return;
    topBar_->setHidden(controlsHidden_);
    // With neither arrows nor action button the bottom bar would be empty, so it stays hidden even
    // while the controls show.
    bool bottom = displayNavArrows || displayActionButton;
    bottomBar_->setHidden(controlsHidden_ || !bottom);
    previous_->setHidden(!displayNavArrows);
    next_->setHidden(!displayNavArrows);
    action_->setHidden(!displayActionButton);
}

void PhotoBrowser::reloadData() {
    count_ = delegate_ ? delegate_->numberOfPhotosInPhotoBrowser(*this) : 0;
    // Keeps the index valid when the delegate now has fewer photos: index 5 with 3 photos becomes
    // 2, and with none it becomes 0.
    if (index_ >= count_) index_ = count_ > 0 ? count_ - 1 : 0;
    if (isViewLoaded() && imageView_) showCurrent();
}

void PhotoBrowser::setCurrentPhotoIndex(std::size_t index) {
    // Before the first reloadData the count is 0 and there is nothing to clamp against, so the
    // index is kept as given and reloadData corrects it later.
    index_ = count_ > 0 ? std::min(index, count_ - 1) : index;
    if (isViewLoaded() && imageView_) showCurrent();
}

void PhotoBrowser::showNextPhoto() {
    // Adding to the index rather than subtracting from the count avoids unsigned wraparound when
    // there are no photos.
    if (index_ + 1 < count_) setCurrentPhotoIndex(index_ + 1);
}

void PhotoBrowser::showPreviousPhoto() {
    if (index_ > 0) setCurrentPhotoIndex(index_ - 1);
}

void PhotoBrowser::showCurrent() {
    photo_ = delegate_ && index_ < count_ ? delegate_->photoAtIndex(*this, index_) : nullptr;
    counter_->setText(count_ > 1 ? std::to_string(index_ + 1) + " / " + std::to_string(count_)
                                 : "");
    previous_->setEnabled(index_ > 0);
    next_->setEnabled(index_ + 1 < count_);
    // Clears the previous photo's picture, so it does not stand under the new number while the
    // next one loads.
    imageView_->setImage({});
    if (!photo_) return;
    uint64_t generation = ++generation_;
    std::weak_ptr<ViewController> weak = weak_from_this();
    photo_->loadImage([this, weak, generation](const Image& image) {
        // The expiry test must come first, since reading generation_ goes through this. It also
        // means the browser has to be owned by a shared_ptr, or no picture would ever be set.
        if (weak.expired() || generation != generation_) return;
        imageView_->setImage(image);
    });
}

}  // namespace platform::ui
