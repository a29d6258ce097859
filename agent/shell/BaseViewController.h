#pragma once
// The common look of pushed screens: a blue bar with a centred title and a back arrow, the tab
// bar hidden while shown, one loading indicator and a short toast.
#include <memory>
#include <string>

#include "platform/ui/Hud.h"
#include "platform/ui/Label.h"
#include "platform/ui/ViewController.h"

class BaseViewController : public platform::ui::ViewController, public platform::ui::HudDelegate {
  public:
    ~BaseViewController() override;

    void setNavBarWith(const std::string& title);
    virtual void backClick();
    // Shows the loading indicator in `view` unless one is already there (its text then stays).
    void startLoadingInView(platform::ui::View& view, const std::string& text);
    void stopLoading();
    void showToastWith(const std::string& text);
    void hudWasHidden(platform::ui::Hud& hud) override;

    const std::shared_ptr<platform::ui::Hud>& HUD() const { return HUD_; }

    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

  private:
    std::shared_ptr<platform::ui::Hud> HUD_;
};

// The white title of a blue navigation bar: 100 points wide, or as wide as a longer title needs
// while the bar's buttons leave room.
std::shared_ptr<platform::ui::Label> navigationTitleLabel(const std::string& title);

// Every navigation bar draws this one picture over its whole area, when it exists.
void installNavigationBarImage();
