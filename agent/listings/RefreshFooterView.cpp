/*
 * Turns the end of a drag into one request for the next page and shows its progress. The
 * delegate's isReloading keeps a further drag from starting a second load, and the
 * finished-loading call puts the pull text back.
 */
#include "agent/listings/RefreshFooterView.h"

#include "agent/listings/ListingViews.h"

using namespace platform::ui;
using namespace listing_views;

RefreshFooterView::RefreshFooterView(const Rect& frame) : View(frame) {
    setBackgroundColor(kBackground);
    status_ = label(*this, Rect(0, 14, frame.width(), 16), 13, kDetailText);
    status_->setTextAlignment(TextAlignment::Center);
    status_->setText(kPullText);
    updated_ = label(*this, Rect(0, 34, frame.width(), 14), 10, kGreyText);
    updated_->setTextAlignment(TextAlignment::Center);
    spinner_ = std::make_shared<ActivityIndicator>(ActivityIndicatorStyle::Gray);
    spinner_->setFrame(Rect(frame.width() / 2 - 80, 14, 20, 20));
    spinner_->setHidesWhenStopped(true);
    addSubview(spinner_);
}

void RefreshFooterView::refreshLastUpdatedDate() {
    updated_->setText(delegate_ ? delegate_->lastUpdatedText() : std::string());
}

// True once the visible bottom edge is 50 points into the footer: with the footer at y 800 and a
// scroll view 500 high, from offset 350 on.
bool RefreshFooterView::isReached(const ScrollView& scrollView) const {
    return scrollView.contentOffset().y + scrollView.frame().height() >=
           frame().y() + kTriggerHeight - 10;
}

void RefreshFooterView::refreshScrollViewDidScroll(ScrollView&) {}

void RefreshFooterView::refreshScrollViewDidEndDragging(ScrollView& scrollView) {
    if (!delegate_ || delegate_->isReloading() || !isReached(scrollView)) return;
    // The loading state is set before the delegate is called, so that a load finishing inside that
    // call can still reset it.
    status_->setText(kLoadingText);
    spinner_->startAnimating();
    delegate_->beginToReloadData(kPositionDown);
}

void RefreshFooterView::refreshScrollViewDataSourceDidFinishedLoading(ScrollView&) {
    spinner_->stopAnimating();
    status_->setText(kPullText);
    refreshLastUpdatedDate();
}
