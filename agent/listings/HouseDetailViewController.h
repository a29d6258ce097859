#pragma once
// The second-hand and rental detail screens: one listing read-only, with pictures, the price
// (or rent) section, the facts band with up to three coloured tags, the first agent review and
// the surroundings. They differ in the path, the price section and the tag colours.
#include <optional>
#include <string>

#include "agent/listings/DetailPage.h"

class HouseDetailViewController : public DetailPageViewController {
  public:
    static constexpr const char* kWithdrawnHint = "该房源已下架";
    static constexpr const char* kNegotiable = "押付面议";

    explicit HouseDetailViewController(bool rental) : rental_(rental) {}
    bool isRental() const { return rental_; }
    // Whether the reply had `tags` (even empty).
    bool hasTags() const { return tagStr_.has_value(); }
    // The tags shown (at most three) with their colours.
    const std::vector<std::shared_ptr<JILabel>>& tagLabels() const { return tags_; }
    const std::shared_ptr<ThirdView>& thirdView() const { return thirdView_; }
    // The first section's labels, for what they show.
    const std::vector<std::shared_ptr<platform::ui::Label>>& firstLabels() const {
        return firstLabels_;
    }

    void setFirstView(double top);
    void setThirdView(double top);
    void setForthView(double top);
    void layoutUI() override;

  protected:
    std::string detailPath() const override;
    std::string withdrawnHint() const override { return kWithdrawnHint; }
    void readDetail(const nlohmann::ordered_json& data) override;

  private:
    bool rental_;
    std::optional<std::string> tagStr_;
    double firstHeight_ = 0, thirdHeight_ = 0, forthHeight_ = 0, fivthHeight_ = 0;
    std::shared_ptr<ThirdView> thirdView_;
    std::vector<std::shared_ptr<JILabel>> tags_;
    std::vector<std::shared_ptr<platform::ui::Label>> firstLabels_;
};

class SecondHouseDetailViewController : public HouseDetailViewController {
  public:
    SecondHouseDetailViewController() : HouseDetailViewController(false) {}
};

class RentHouseDetailViewController : public HouseDetailViewController {
  public:
    RentHouseDetailViewController() : HouseDetailViewController(true) {}
};
