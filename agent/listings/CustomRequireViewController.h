/*
 * Pairs a fixed-height cell with the table screen that fills it from one server reply. The chatter
 * has to be set before the view loads, because viewDidLoad sends it with the request. Entries of
 * the reply are kept in dataSource_, and as each section has one row, the section number alone
 * finds an entry.
 */
#pragma once
// "客户意向": the requirements one customer has published, one section each; a row opens the
// requirement's detail.
#include <memory>
#include <string>
#include <vector>

#include "agent/shell/AgentModel.h"
#include "agent/shell/BaseViewController.h"
#include "platform/ui/Button.h"
#include "platform/ui/TableView.h"

class RequireTableViewCell : public platform::ui::TableViewCell {
  public:
    static constexpr const char* kIdentifier = "requireCell";
    // The frame, the arrow button and the row height all use this value, but the arrow's centre
    // and the bottom line are placed by fixed numbers in the .cpp and must change with it.
    static constexpr double kHeight = 118;
    RequireTableViewCell();
    // Builds and styles the cell's views; the constructor calls it, and a later call changes
    // nothing.
    void awakeFromNib();
    // Writes each text label anew, so a reused cell keeps no text of its former requirement.
    void fill(const AgentModel& requirement);

    std::shared_ptr<platform::ui::Label> customerLab, typeLab, requireLab, areaLab, priceLab,
        timeLab;
    std::shared_ptr<platform::ui::Button> arrowButton;

    void layoutSubviews() override;

  private:
    // Also the sign that the views are built: awakeFromNib and layoutSubviews both test it.
    std::shared_ptr<platform::ui::View> rule_;
};

class CustomRequireViewController : public BaseViewController,
                                    public platform::ui::TableViewDataSource,
                                    public platform::ui::TableViewDelegate {
  public:
    static constexpr const char* kPath = "/agent/v2/queryCustomerRequiere";
    static constexpr const char* kNoRequirementsHint = "该客户没有发布意向";

    ~CustomRequireViewController() override;
    void viewDidLoad() override;
    // Needs the table from viewDidLoad, since the reply handler uses it without a null check.
    // Entries are appended to those already listed.
    void requestMyCustomerRequire();

    const std::string& chatter() const { return chatter_; }
    void setChatter(std::string chatter) { chatter_ = std::move(chatter); }
    const std::shared_ptr<platform::ui::TableView>& requireTableView() const { return table_; }
    const std::vector<AgentModelPtr>& dataSource() const { return dataSource_; }

    int numberOfSections(platform::ui::TableView&) override;
    int numberOfRowsInSection(platform::ui::TableView&, int) override { return 1; }
    std::shared_ptr<platform::ui::TableViewCell> cellForRowAtIndexPath(
        platform::ui::TableView&, platform::ui::IndexPath ip) override;
    std::optional<double> heightForRowAtIndexPath(platform::ui::TableView&,
                                                  platform::ui::IndexPath) override {
        return RequireTableViewCell::kHeight;
    }
    std::optional<double> heightForHeaderInSection(platform::ui::TableView&, int) override {
        return 10;
    }
    std::shared_ptr<platform::ui::View> viewForHeaderInSection(platform::ui::TableView&,
                                                               int) override;
    void didSelectRowAtIndexPath(platform::ui::TableView&, platform::ui::IndexPath ip) override;

  private:
    void handleReply(const std::string& body);

    std::string chatter_;
    std::shared_ptr<platform::ui::TableView> table_;
    // The detail screen receives the same pointer, not a copy of the model made here.
    std::vector<AgentModelPtr> dataSource_;
};
