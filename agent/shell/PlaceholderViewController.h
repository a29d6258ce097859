#pragma once
// Stands in for a screen that has not landed yet (the houses, customers, statistics and lead
// screens, the feedback conversation): the blue bar with its title and a line saying so.
#include <memory>
#include <string>

#include "agent/shell/BaseViewController.h"
#include "platform/ui/Label.h"

class PlaceholderViewController : public BaseViewController {
  public:
    static constexpr const char* kComingText = "即将开放";

    explicit PlaceholderViewController(std::string screenTitle);
    void viewDidLoad() override;
    const std::string& screenTitle() const { return screenTitle_; }

  private:
    std::string screenTitle_;
    std::shared_ptr<platform::ui::Label> label_;
};
