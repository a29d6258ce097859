/*
 * Fills a paging scroll view with one image view per address and loads each picture when its page
 * is first shown. setPictures builds the pages and handles page 0 itself; later page changes come
 * through onPageChanged. urls_ and requested_ run in parallel, so they are replaced together.
 */
#include "platform/ui/PicturePager.h"

#include "platform/ui/ImageLoader.h"

namespace platform::ui {

PicturePager::PicturePager(const Rect& frame) : PagingScrollView(frame) {
    onPageChanged = [this](std::size_t page) {
        loadPicture(page);
        // The lone placeholder page of an empty pager is not reported as a picture.
        if (page < urls_.size() && onPictureShown) onPictureShown(page, urls_.size());
    };
}

void PicturePager::setPictures(std::vector<std::string> urls, Image placeholder) {
    urls_ = std::move(urls);
    requested_.assign(urls_.size(), false);
    placeholder_ = std::move(placeholder);
    std::vector<std::shared_ptr<View>> pages;
    const std::size_t n = std::max<std::size_t>(urls_.size(), 1);
    for (std::size_t i = 0; i < n; ++i) {
        auto view = std::make_shared<ImageView>();
        view->setImage(placeholder_);
        view->setContentMode(ContentMode::ScaleAspectFill);
        view->setClipsToBounds(true);
        pages.push_back(view);
    }
    setPages(std::move(pages));
    // Nothing to page through without pictures.
    setScrollEnabled(urls_.size() > 1);
    if (!urls_.empty()) {
        loadPicture(0);
        if (onPictureShown) onPictureShown(0, urls_.size());
    }
}

ImageView* PicturePager::imageViewAt(std::size_t page) const {
    return page < pages().size() ? dynamic_cast<ImageView*>(pages()[page].get()) : nullptr;
}

bool PicturePager::wasRequested(std::size_t page) const {
    return page < requested_.size() && requested_[page];
}

bool PicturePager::loadPicture(std::size_t page) {
    if (page >= urls_.size()) return false;
    if (requested_[page]) return true;
    // Marked before the load starts, so a failed picture is not asked for again until setPictures
    // resets the marks.
    requested_[page] = true;
    auto view = std::dynamic_pointer_cast<ImageView>(pages()[page]);
    if (view) ImageLoader::shared().setImage(view, urls_[page], placeholder_);
    return true;
}

std::string PicturePager::indicatorText(std::size_t page, std::size_t count) {
    // Must precede count - 1, which would wrap at zero. Otherwise the page is clamped: page 7 of 3
    // gives "3/3".
    if (count == 0) return "0/0";
    return std::to_string(std::min(page, count - 1) + 1) + "/" + std::to_string(count);
}

}  // namespace platform::ui
