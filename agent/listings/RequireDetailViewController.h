#pragma once
// "意向详情": one requirement of a customer, and for types 1 and 2 the button that matches the
// agent's houses to it.
#include <memory>

#include <nlohmann/json.hpp>

#include "agent/shell/AgentModel.h"
#include "agent/shell/BaseViewController.h"
#include "platform/ui/Button.h"
#include "platform/ui/TableView.h"

class RequireDetailViewController : public BaseViewController,
                                    public platform::ui::TableViewDataSource,
                                    public platform::ui::TableViewDelegate {
  public:
    static constexpr const char* kMatchTitle = "匹配房源";

    ~RequireDetailViewController() override;
    void viewDidLoad() override;
    void viewWillLayoutSubviews() override;

    const AgentModelPtr& agentModel() const { return agentModel_; }
    void setAgentModel(AgentModelPtr model) { agentModel_ = std::move(model); }

    // Make and keep the views on first use.
    const std::shared_ptr<platform::ui::TableView>& detailTableView();
    const std::shared_ptr<platform::ui::Button>& matchButton();
    void matchHouse(platform::ui::Control* sender);

    // The match criteria of a requirement: a criterion without a value is left out.
    static nlohmann::ordered_json matchCriteria(const AgentModel& requirement);
    // The text of detail row 0 to 3.
    static std::string rowText(const AgentModel& requirement, int row);

    int numberOfRowsInSection(platform::ui::TableView&, int) override { return 4; }
    std::shared_ptr<platform::ui::TableViewCell> cellForRowAtIndexPath(
        platform::ui::TableView&, platform::ui::IndexPath ip) override;
    std::optional<double> heightForHeaderInSection(platform::ui::TableView&, int) override {
        return 44;
    }
    std::shared_ptr<platform::ui::View> viewForHeaderInSection(platform::ui::TableView&,
                                                               int) override;

  private:
    AgentModelPtr agentModel_ = std::make_shared<AgentModel>();
    std::shared_ptr<platform::ui::TableView> detailTableView_;
    std::shared_ptr<platform::ui::Button> matchButton_;
};
