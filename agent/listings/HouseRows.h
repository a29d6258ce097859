#pragma once
// The rows of the house lists: a second-hand or rental house, a new-build project, and the
// load-more row at the end of a paged list. Rows have no picture.
#include <memory>
#include <string>

#include "agent/shell/AgentModel.h"
#include "platform/ui/Switch.h"
#include "platform/ui/TableView.h"

class SecondTableViewCell : public platform::ui::TableViewCell {
  public:
    static constexpr double kHeight = 102;
    static constexpr const char* kSecondHouseCell = "SecondHouseCell";
    static constexpr const char* kRentHouseCell = "RentHouseCell";

    explicit SecondTableViewCell(std::string reuseIdentifier);
    // Builds and styles the cell's views; the constructor calls it, and a later call changes
    // nothing.
    void awakeFromNib();
    // 1: a second-hand house (price in 万); any other: a rental (元/月).
    void refreshCellWith(const AgentModel& house, int houseType);

    std::shared_ptr<platform::ui::Label> titleLab, roomLab, buildAreaLab, forwardLab, areaLab,
        addressLab, priceLab;

    void layoutSubviews() override;

  private:
    std::shared_ptr<platform::ui::View> rule_;
};

class NewTableViewCell : public platform::ui::TableViewCell {
  public:
    static constexpr double kHeight = 90;
    static constexpr const char* kNewCell = "newCell";

    explicit NewTableViewCell(std::string reuseIdentifier = kNewCell);
    // Builds and styles the cell's views; the constructor calls it, and a later call changes
    // nothing.
    void awakeFromNib();
    void refreshCellWith(const AgentModel& house);

    std::shared_ptr<platform::ui::Label> titleLab, placeLab, priceLab, addressLab;

    void layoutSubviews() override;

  private:
    std::shared_ptr<platform::ui::View> rule_;
};

class MoreTableViewCell : public platform::ui::TableViewCell {
  public:
    static constexpr double kHeight = 44;
    static constexpr const char* kIdentifier = "MoreTableViewCell";
    static constexpr const char* kLoadingText = "正在加载";
    static constexpr const char* kNoMoreText = "没有更多了";

    MoreTableViewCell();
    // The row has nothing to style beyond what the constructor sets.
    void awakeFromNib() {}
    // "正在加载" with a new running spinner while more pages exist, else "没有更多了". Answers the
    // spinner it started.
    std::shared_ptr<platform::ui::ActivityIndicator> showMore(bool morePages);

    std::shared_ptr<platform::ui::Label> moreLab;

    void layoutSubviews() override;
};
