#pragma once
// A full-screen browser of photos: one photo at a time on black, fitted to the screen, with its
// number, arrows to the previous and next photo and a done button. Photos come from a delegate,
// each a picture or the address of one (a file URL, or http(s) through the image loader).
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/ViewController.h"

namespace platform::ui {

class PhotoBrowserPhoto : public std::enable_shared_from_this<PhotoBrowserPhoto> {
  public:
    static std::shared_ptr<PhotoBrowserPhoto> photoWithImage(Image image);
    static std::shared_ptr<PhotoBrowserPhoto> photoWithURL(std::string url);

    const Image& image() const { return image_; }
    const std::string& url() const { return url_; }
    // The picture, loading it when it comes from an address; `done` runs on the main queue.
    void loadImage(std::function<void(const Image&)> done);

  private:
    Image image_;
    std::string url_;
};

class PhotoBrowser;

class PhotoBrowserDelegate {
  public:
    virtual ~PhotoBrowserDelegate() = default;
    virtual std::size_t numberOfPhotosInPhotoBrowser(PhotoBrowser&) = 0;
    // Null for an index past the end.
    virtual std::shared_ptr<PhotoBrowserPhoto> photoAtIndex(PhotoBrowser&, std::size_t) = 0;
};

class PhotoBrowser : public ViewController {
  public:
    // The delegate is not owned; it outlives the browser or clears it.
    explicit PhotoBrowser(PhotoBrowserDelegate* delegate);
    void setDelegate(PhotoBrowserDelegate* d) { delegate_ = d; }

    // Settings, as the owner sets them before showing the browser.
    bool displayActionButton = true;
    bool displayNavArrows = true;
    bool displaySelectionButtons = false;
    bool alwaysShowControls = false;
    bool zoomPhotosToFill = true;
    bool enableGrid = false;
    bool startOnGrid = false;
    // Runs when the action button is tapped, with the photo shown.
    std::function<void(const std::shared_ptr<PhotoBrowserPhoto>&)> onAction;

    // Asks the delegate again and shows the current photo.
    void reloadData();
    std::size_t currentIndex() const { return index_; }
    void setCurrentPhotoIndex(std::size_t index);
    void showNextPhoto();
    void showPreviousPhoto();
    std::size_t numberOfPhotos() const { return count_; }
    const std::shared_ptr<PhotoBrowserPhoto>& currentPhoto() const { return photo_; }
    bool areControlsHidden() const { return controlsHidden_; }
    void setControlsHidden(bool hidden);
    // Where the current picture shows on the screen, in the browser's points (empty while none
    // shows): a click there shows or hides the bars, a click beside it closes the browser.
    Rect pictureFrame() const;
    // The done button of the top bar (shown with the controls).
    const std::shared_ptr<Button>& doneButton() const { return done_; }

    void loadView() override;
    void viewDidLoad() override;
    // Each showing starts with the bars hidden (unless they are always shown).
    void viewWillAppear(bool animated) override;

  private:
    void showCurrent();
    void layout();

    PhotoBrowserDelegate* delegate_;
    std::size_t count_ = 0;
    std::size_t index_ = 0;
    std::shared_ptr<PhotoBrowserPhoto> photo_;
    bool controlsHidden_ = true;
    std::shared_ptr<ImageView> imageView_;
    std::shared_ptr<View> topBar_, bottomBar_;
    std::shared_ptr<Label> counter_;
    std::shared_ptr<Button> done_, action_, previous_, next_;
    uint64_t generation_ = 0;
};

}  // namespace platform::ui
