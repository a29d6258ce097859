#pragma once
// Pictures side by side, one page each, for a gallery at the top of a detail page. Only the
// first picture is loaded at once; every other one when its page is first shown. A page index
// outside the pictures loads nothing. With no pictures a single placeholder page shows.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ImageView.h"
#include "platform/ui/ScrollView.h"

namespace platform::ui {

class PicturePager : public PagingScrollView {
  public:
    explicit PicturePager(const Rect& frame);

    // Replaces the pictures; `placeholder` shows until a picture arrives (and on failure).
    void setPictures(std::vector<std::string> urls, Image placeholder);
    const std::vector<std::string>& pictures() const { return urls_; }
    // The page's image view, or null.
    ImageView* imageViewAt(std::size_t page) const;
    // Loads picture `page` unless it was asked for already; false for an index outside.
    bool loadPicture(std::size_t page);
    bool wasRequested(std::size_t page) const;

    // "k/N" for the shown page, "0/0" without pictures.
    static std::string indicatorText(std::size_t page, std::size_t count);

    // After a picture page became the current one (also the first, on setPictures).
    std::function<void(std::size_t page, std::size_t count)> onPictureShown;

  private:
    std::vector<std::string> urls_;
    std::vector<bool> requested_;
    Image placeholder_;
};

}  // namespace platform::ui
