#pragma once
// The third tab: the agent's profile row, the push-notification settings, feedback, the update
// check with the installed version, and log-out.
#include <memory>
#include <string>
#include <vector>

#include "platform/services/FeedbackClient.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/TableView.h"
#include "platform/ui/ViewController.h"

class SettingViewController : public platform::ui::ViewController,
                              public platform::ui::TableViewDataSource,
                              public platform::ui::TableViewDelegate,
                              public platform::ui::AlertViewDelegate,
                              public platform::services::FeedbackClient::Delegate {
  public:
    static constexpr int kNewVersionAlertTag = 100000;
    static constexpr int kLatestVersionAlertTag = 100001;
    static constexpr const char* kFeedbackTitle = "意见反馈";

    ~SettingViewController() override;

    void viewDidLoad() override;
    void setNavBar();
    const std::shared_ptr<platform::ui::TableView>& settingTableView();
    const std::vector<std::vector<std::string>>& settingArr() const { return settingArr_; }

    int numberOfSections(platform::ui::TableView&) override;
    int numberOfRowsInSection(platform::ui::TableView&, int section) override;
    std::optional<double> heightForRowAtIndexPath(platform::ui::TableView&,
                                                  platform::ui::IndexPath ip) override;
    std::shared_ptr<platform::ui::TableViewCell> cellForRowAtIndexPath(
        platform::ui::TableView& table, platform::ui::IndexPath ip) override;
    void didSelectRowAtIndexPath(platform::ui::TableView& table,
                                 platform::ui::IndexPath ip) override;

    void showNativeFeedbackWithAppkey(const std::string& appKey);
    // Asks the update server for the newest version and says whether this one is older.
    void updateApp();
    // The answer of the update server: the new-version or the up-to-date alert.
    void handleUpdateReply(const std::string& body);
    // Ends the session once the messaging account is logged off; a failure keeps it and says so.
    void logOut();
    void alertViewClickedButtonAtIndex(platform::ui::AlertView& alert, int buttonIndex) override;

  private:
    std::vector<std::vector<std::string>> settingArr_;
    std::shared_ptr<platform::ui::TableView> settingTableView_;
};
