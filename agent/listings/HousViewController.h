#pragma once
// "我的房源": the agent's second-hand, rental and new-build houses in three paged tables under a
// tab strip with their counts. A tapped house opens an action sheet (send, share, remark,
// preview). Each tab keeps its own paging: one request in flight at a time, and a reply that
// belongs to a list emptied since it was sent is dropped.
#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/listings/ChatScreens.h"
#include "agent/shell/AgentModel.h"
#include "agent/shell/BaseViewController.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/SegmentedTabHeader.h"
#include "platform/ui/TableView.h"

class HousViewController : public BaseViewController,
                           public platform::ui::TableViewDataSource,
                           public platform::ui::TableViewDelegate {
  public:
    static constexpr const char* kCountPath = "/agent/v2/queryHouseCount";
    static constexpr const char* kEsfPath = "/agent/v2/queryMyEsfHouse";
    static constexpr const char* kZfPath = "/agent/v2/queryMyZfHouse";
    static constexpr const char* kYslPath = "/agent/v2/queryMyYslHouse";
    static constexpr const char* kUnavailableToast = "该功能暂时无法使用，给您带来的不便，敬请见谅";
    static constexpr const char* kComingHint = "敬请期待";

    // Page index in the pager: 0 second-hand, 1 rental, 2 new-build.
    struct Tab {
        std::vector<AgentModelPtr> list;
        int currPage = 1;
        int totalPage = 1;
        bool inFlight = false;
        // Bumped whenever the list is emptied, so older replies are recognised.
        uint64_t generation = 0;
    };

    HousViewController();
    ~HousViewController() override;

    void viewDidLoad() override;
    void viewWillLayoutSubviews() override;
    void viewWillAppear(bool animated) override;
    // Escape: closes the action sheet when it is open (the list stays).
    bool goBack() override;

    void setUI();
    void setSheetView();
    void requestHouseCount();
    // The list requests of the second-hand, rental and new-build tabs, for the tab's currPage.
    void requestEsfResource();
    void requestZfResource();
    void requestHouseResource();
    // The list request of tab `page` for page `pageNum`.
    void requestList(int page, int pageNum);
    void secondAction();
    void rentAction();
    void newAction();
    // What a tab button or a swipe does: empties the other lists, colours the titles, moves the
    // underline, and loads page 1 of an empty list.
    void selectTab(int page, bool scrollPager);

    void sendClick();
    void shareClick();
    void remarkClick();
    void detailClick();
    void cancelClick();
    // A tap on the dimmed background around the sheet: closes it.
    void myTap();
    void share();

    bool isFromChatview() const { return isFromChatview_; }
    void setIsFromChatview(bool v) { isFromChatview_ = v; }
    // Not owned.
    WTwoViewControllerDelegate* delegate() const { return delegate_; }
    void setDelegate(WTwoViewControllerDelegate* delegate) { delegate_ = delegate; }
    // A dictionary for the screen's creator; the screen itself does not read it.
    const nlohmann::ordered_json& dic() const { return dic_; }
    void setDic(nlohmann::ordered_json dic) { dic_ = std::move(dic); }

    // Kind code of tab `page` (2 second-hand, 3 rental, 1 new-build) and its table tag.
    static int kindOfPage(int page);
    static int tagOfPage(int page);
    // Reads a new-build list row.
    static AgentModelPtr readNewBuildRow(const nlohmann::ordered_json& item);

    const Tab& tab(int page) const { return tabs_.at(static_cast<size_t>(page)); }
    platform::ui::TableView* table(int page) const {
        return tables_.at(static_cast<size_t>(page)).get();
    }
    const std::shared_ptr<platform::ui::SegmentedTabHeader>& tabHeader() const { return header_; }
    const std::shared_ptr<platform::ui::ScrollView>& scrollview() const { return pager_; }
    bool isSheetOpen() const;
    const std::shared_ptr<platform::ui::View>& sheet() const { return whiteView_; }
    const std::string& houseId() const { return houseId_; }
    void setHouseId(std::string houseId) { houseId_ = std::move(houseId); }
    int houseType() const { return houseType_; }
    const nlohmann::ordered_json& houseMessageDic() const { return houseMessageDic_; }
    // Every list request sent: path and page number, in order.
    const std::vector<std::pair<std::string, int>>& requestLog() const { return requestLog_; }

    int numberOfRowsInSection(platform::ui::TableView& table, int) override;
    std::shared_ptr<platform::ui::TableViewCell> cellForRowAtIndexPath(
        platform::ui::TableView& table, platform::ui::IndexPath ip) override;
    std::optional<double> heightForRowAtIndexPath(platform::ui::TableView& table,
                                                  platform::ui::IndexPath ip) override;
    void willDisplayCell(platform::ui::TableView& table, platform::ui::TableViewCell&,
                         platform::ui::IndexPath ip) override;
    void didSelectRowAtIndexPath(platform::ui::TableView& table,
                                 platform::ui::IndexPath ip) override;
    void scrollViewDidScroll(platform::ui::ScrollView& scrollView) override;
    void scrollViewDidEndDragging(platform::ui::ScrollView& scrollView, bool) override;
    // A scroll of the pager or of a list has come to rest (after a drag, the wheel, the scroll
    // bar or a key): the tab the pager stands on is chosen again, without moving the pager, so an
    // empty list asks for its first page.
    void scrollViewDidEndDecelerating(platform::ui::ScrollView& scrollView);

  private:
    // Hides the dimmed background and moves the sheet away within `seconds`.
    void closeSheet(double seconds = 0.3);
    // The sheet open (its top 225 above the window's bottom edge) or closed (under it), for the
    // window's current size.
    void placeSheet(bool open);
    void handleList(int page, int pageNum, uint64_t generation, const std::string& body);
    int pageOfTable(const platform::ui::TableView& table) const;
    // The list request of tab `page` by its name above.
    void requestResource(int page);
    // Asks for the next page of the table's tab when the table shows its end.
    void loadNextPageAtEnd(platform::ui::TableView& table);

    std::array<Tab, 3> tabs_;
    std::array<std::shared_ptr<platform::ui::TableView>, 3> tables_;
    std::shared_ptr<platform::ui::SegmentedTabHeader> header_;
    std::shared_ptr<platform::ui::ScrollView> pager_;
    std::shared_ptr<platform::ui::View> backgroundView_, whiteView_;
    std::shared_ptr<platform::ui::Label> labelTitle_;
    std::shared_ptr<platform::ui::View> sheetRule_;
    std::array<
        std::pair<std::shared_ptr<platform::ui::Button>, std::shared_ptr<platform::ui::Label>>, 4>
        sheetActions_;
    std::shared_ptr<platform::ui::Button> sheetCancel_;
    std::string houseId_;
    int houseType_ = 0;
    nlohmann::ordered_json houseMessageDic_ = nlohmann::ordered_json::object();
    bool isFromChatview_ = false;
    WTwoViewControllerDelegate* delegate_ = nullptr;
    nlohmann::ordered_json dic_ = nlohmann::ordered_json::object();
    std::vector<std::pair<std::string, int>> requestLog_;
};
