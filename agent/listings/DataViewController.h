#pragma once
// "数据统计": this month's performance, the houses in total and by kind, the customers and the
// shop views, from one request when the screen loads.
#include <memory>

#include "agent/shell/BaseViewController.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"

class DataViewController : public BaseViewController {
  public:
    static constexpr const char* kPath = "/agent/v2/queryHouseCount";

    void viewDidLoad() override;
    void requestData();

    std::shared_ptr<platform::ui::Label> performanceLab, perforUpLab, houseCount, nwCount, secCount,
        rentCount, cusCount, shopViewCount;
    std::shared_ptr<platform::ui::ImageView> changeView;

  private:
    void buildLayout();
    void handleReply(const std::string& body);
};
