#pragma once
// The pull-up footer of a paged list: it sits below the last row, and a drag that ends with the
// footer in sight asks its delegate to load the next page, unless a load is under way.
#include <memory>
#include <string>

#include "platform/ui/Label.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/Switch.h"

class RefreshFooterView;

class RefreshFooterDelegate {
  public:
    virtual ~RefreshFooterDelegate() = default;
    // position 1: the footer at the end of the list.
    virtual void beginToReloadData(int position) = 0;
    virtual bool isReloading() const = 0;
    virtual std::string lastUpdatedText() const { return {}; }
};

class RefreshFooterView : public platform::ui::View {
  public:
    static constexpr int kPositionDown = 1;
    // How far into the footer a drag must reach to trigger.
    static constexpr double kTriggerHeight = 60;
    static constexpr const char* kPullText = "上拉加载更多";
    static constexpr const char* kLoadingText = "正在加载…";

    explicit RefreshFooterView(const platform::ui::Rect& frame);

    // Not owned.
    void setDelegate(RefreshFooterDelegate* delegate) { delegate_ = delegate; }
    void refreshLastUpdatedDate();
    // The scroll view's events, forwarded by the list's screen.
    void refreshScrollViewDidScroll(platform::ui::ScrollView& scrollView);
    void refreshScrollViewDidEndDragging(platform::ui::ScrollView& scrollView);
    void refreshScrollViewDataSourceDidFinishedLoading(platform::ui::ScrollView& scrollView);
    // Whether the footer is reached at the scroll view's current offset.
    bool isReached(const platform::ui::ScrollView& scrollView) const;

    const std::string& stateText() const { return status_->text(); }

  private:
    RefreshFooterDelegate* delegate_ = nullptr;
    std::shared_ptr<platform::ui::Label> status_;
    std::shared_ptr<platform::ui::Label> updated_;
    std::shared_ptr<platform::ui::ActivityIndicator> spinner_;
};
