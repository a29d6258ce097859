#pragma once
// The new-build project detail screen: pictures, name, price and payments, the three offers,
// dates and property-right years, the building facts, and the surroundings with the static map.
#include <memory>
#include <string>

#include "agent/listings/DetailPage.h"

// The dates band: opening date, move-in date, property-right years and address.
class SecondView : public platform::ui::View {
  public:
    explicit SecondView(const platform::ui::Rect& frame);
    std::shared_ptr<platform::ui::Label> lab_1, lab_2, lab_3, lab_4, lab_5;
};

// The building facts: eleven captioned values.
class ForthView : public platform::ui::View {
  public:
    explicit ForthView(const platform::ui::Rect& frame);
    std::shared_ptr<platform::ui::Label> lab1, lab2, lab3, lab4, lab5, lab6, lab7, lab8, lab9,
        lab10, lab11;
};

class NewHouseDetailViewController : public DetailPageViewController {
  public:
    static constexpr const char* kWithdrawnHint = "该产品已下架";

    const std::shared_ptr<SecondView>& secondView() const { return secondView_; }
    const std::shared_ptr<ForthView>& forthView() const { return forthView_; }
    // The offers' texts, in order: free viewing, exclusive, group purchase.
    const std::vector<std::shared_ptr<JILabel>>& offerLabels() const { return offers_; }

    void setFirstView(double top);
    void setSecondView(double top);
    void setForthView(double top);
    // Adds an empty view with no height below the second section; nothing calls it.
    void setThirdView();
    void layoutUI() override;
    // The project page's name for layoutUI.
    void laoutUI() { layoutUI(); }

  protected:
    std::string detailPath() const override;
    std::string withdrawnHint() const override { return kWithdrawnHint; }
    void readDetail(const nlohmann::ordered_json& data) override;

  private:
    double firstHeight_ = 0, secondHeight_ = 0, forthHeight_ = 0, fivthHeight_ = 0;
    std::shared_ptr<SecondView> secondView_;
    std::shared_ptr<ForthView> forthView_;
    std::vector<std::shared_ptr<JILabel>> offers_;
};
