#pragma once
// "推送设置": the switch for the messaging service's push notices (off means do-not-disturb all
// day) and the row that shows and empties the caches folder.
#include <memory>
#include <string>
#include <vector>

#include "agent/shell/BaseViewController.h"
#include "platform/ui/Switch.h"
#include "platform/ui/TableView.h"

class PushNotificationViewController : public BaseViewController,
                                       public platform::ui::TableViewDataSource,
                                       public platform::ui::TableViewDelegate {
  public:
    static constexpr const char* kTitle = "推送设置";
    static constexpr const char* kPushNoteKey = "pushNote";
    static constexpr const char* kCellIdentifier = "pushCell";
    // Shown when the service refuses or cannot be reached; the switch moves back.
    static constexpr const char* kRefusedHint = "推送设置失败，请稍后重试";

    ~PushNotificationViewController() override;

    void viewDidLoad() override;
    void viewWillLayoutSubviews() override;
    const std::shared_ptr<platform::ui::TableView>& pushTableView();
    const std::shared_ptr<platform::ui::Switch>& pushDisplaySwitch();
    const std::vector<std::string>& titleArr() const { return titleArr_; }

    int numberOfRowsInSection(platform::ui::TableView&, int section) override;
    std::shared_ptr<platform::ui::TableViewCell> cellForRowAtIndexPath(
        platform::ui::TableView& table, platform::ui::IndexPath ip) override;
    void didSelectRowAtIndexPath(platform::ui::TableView& table,
                                 platform::ui::IndexPath ip) override;

    // The switch from the confirmed state: on unless no-disturb is set or pushNote is "NO".
    void refreshPushOptions();
    void pushDisplayChanged(platform::ui::Switch* sender);
    // Empties the caches folder on a global queue, then clearCacheSuccess on the main queue.
    void myClearCacheAction();
    void clearCacheSuccess();
    int cacheClears() const { return cacheClears_; }

  private:
    void sendPushOptions(bool on);

    std::vector<std::string> titleArr_;
    std::shared_ptr<platform::ui::TableView> pushTableView_;
    double switchRowWidth_ = 0;
    std::shared_ptr<platform::ui::Switch> pushDisplaySwitch_;
    int cacheClears_ = 0;
};
