#pragma once
// The first tab: the agent's picture and this month's performance on a blue panel, the entries to
// houses, customers and statistics, the help button, and the round "开始抢客" button with the
// new-lead badge and tip.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/shell/ScreenRoutes.h"
#include "platform/media/LocationManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/ViewController.h"

class HomePageViewController : public platform::ui::ViewController {
  public:
    static constexpr const char* kTipText = "您收到一个新的客户意向";
    static constexpr auto kTipSeconds = std::chrono::seconds(10);
    static constexpr int kHouseTag = 100;
    static constexpr int kCustomerTag = 101;
    static constexpr int kDataTag = 102;

    ~HomePageViewController() override;

    void viewDidLoad() override;
    // Places everything for the screen's current size.
    void viewWillLayoutSubviews() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    void registerRequireNotification();
    void setNavBarInfo();
    // Builds the top panel on first use.
    const std::shared_ptr<platform::ui::View>& topView();
    void setButtonView();
    void setStartMatchView();

    void helpAction(platform::ui::Control* sender);
    void pushVC(platform::ui::Control* sender);
    // Marks the lead seen, hides the badge and opens the lead screen.
    void customerRequire(platform::ui::Control* sender);
    void refreshStartBadgeView();
    void refreshStart();
    void tipHidden();

    // Where the blue panel ends and the round button's and the tip's middles sit, for a screen of
    // `view` size in a window `screenHeight` high.
    struct Geometry {
        double panel = 0;
        double startCenter = 0;
        double tipCenter = 0;
    };
    static Geometry geometryFor(platform::ui::Size view, double screenHeight);

    // The performance text: the stored value read as a number, one decimal ("0.0" for none).
    static std::string performanceText(const std::optional<std::string>& stored);

    const std::shared_ptr<platform::ui::View>& badgeView() const { return badgeView_; }
    const std::shared_ptr<platform::ui::Label>& tipLab() const { return tipLab_; }
    const std::shared_ptr<platform::ui::Label>& performanceLab() const { return performanceLab_; }
    const std::shared_ptr<platform::ui::ImageView>& headView() const { return headView_; }
    const std::shared_ptr<platform::ui::Button>& startButton() const { return startButton_; }
    const std::shared_ptr<platform::ui::Button>& helpButton() const { return helpButton_; }
    platform::ui::Button* entryButton(int tag) const;
    // Started on load and kept updating while the screen lives; nothing reads the positions.
    const std::shared_ptr<platform::media::LocationManager>& locationManager() const {
        return locationManager_;
    }
    // What the location manager has told the screen: updates and the authorisation's answer.
    struct LocationHeard : platform::media::LocationManagerDelegate {
        int updates = 0;
        std::optional<platform::media::AuthorizationStatus> status;
        void locationManagerDidUpdateLocations(
            platform::media::LocationManager&,
            const std::vector<platform::media::Location>&) override {
            ++updates;
        }
        void locationManagerDidChangeAuthorizationStatus(
            platform::media::LocationManager&, platform::media::AuthorizationStatus s) override {
            status = s;
        }
    };
    const LocationHeard& locationHeard() const { return *locationDelegate_; }

  private:
    void push(const ScreenRoutes::Make& make, const char* what);
    void startLocationUpdates();

    std::shared_ptr<platform::ui::View> topView_;
    std::shared_ptr<platform::ui::View> badgeView_;
    std::shared_ptr<platform::ui::Label> tipLab_;
    std::shared_ptr<platform::ui::Label> performanceLab_;
    std::shared_ptr<platform::ui::ImageView> headView_, moneyView_;
    std::shared_ptr<platform::ui::Label> captionLab_;
    std::shared_ptr<platform::ui::Button> startButton_, helpButton_;
    std::vector<std::shared_ptr<platform::ui::Button>> entryButtons_;
    platform::foundation::ObserverToken requireObserver_, localNoteObserver_;
    std::shared_ptr<platform::media::LocationManager> locationManager_;
    std::shared_ptr<LocationHeard> locationDelegate_ = std::make_shared<LocationHeard>();
};
