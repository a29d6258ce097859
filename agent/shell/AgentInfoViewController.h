/*
 * Declares a screen that is at once the view controller, the data source and the delegate of its
 * own table. The table asks it for three sections and their rows, heights, footers and cells, and
 * selecting a row only clears the highlight again.
 */
#pragma once
// "个人信息": the agent's profile as stored at login, read-only.
#include <memory>

#include "agent/shell/BaseViewController.h"
#include "platform/ui/TableView.h"

class AgentInfoViewController : public BaseViewController,
                                public platform::ui::TableViewDataSource,
                                public platform::ui::TableViewDelegate {
  public:
    static constexpr const char* kTitle = "个人信息";

    ~AgentInfoViewController() override;
    void viewDidLoad() override;
    // Builds the table on the first call and returns the same one afterwards. The reference is to
    // the member itself, so it is valid only while the controller lives.
    const std::shared_ptr<platform::ui::TableView>& agentTableView();

    // The years row's text: "1年以下" for "0", else "<v>年".
    static std::string workYearText(const std::string& value);

    int numberOfSections(platform::ui::TableView&) override { return 3; }
    int numberOfRowsInSection(platform::ui::TableView&, int section) override;
    std::shared_ptr<platform::ui::TableViewCell> cellForRowAtIndexPath(
        platform::ui::TableView& table, platform::ui::IndexPath ip) override;
    std::optional<double> heightForRowAtIndexPath(platform::ui::TableView&,
                                                  platform::ui::IndexPath ip) override;
    std::optional<double> heightForHeaderInSection(platform::ui::TableView&, int) override {
        return 10;
    }
    // Matches the 0.1 height of the view that viewForFooterInSection builds; change the two
    // together.
    std::optional<double> heightForFooterInSection(platform::ui::TableView&, int) override {
        return 0.1;
    }
    std::shared_ptr<platform::ui::View> viewForFooterInSection(platform::ui::TableView&,
                                                               int) override;
    void didSelectRowAtIndexPath(platform::ui::TableView& table,
                                 platform::ui::IndexPath ip) override;

  private:
    std::shared_ptr<platform::ui::TableView> agentTableView_;
};
