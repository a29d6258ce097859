// Builds the second-hand house list of 500 rows offscreen and scrolls it from top to bottom the
// way the screen's table does (row heights asked once per row and kept, rows filled in reused
// cells as they come into sight), against the floor: the same texts set and measured in 500 plain
// labels, one per row, the least any list of these rows must do.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "agent/listings/HouseRows.h"
#include "bench/support/Timing.h"
#include "platform/ui/Application.h"
#include "platform/ui/TableView.h"
#include "platform/dispatch/ProcessThreads.h"

namespace ui = platform::ui;

namespace {

constexpr int kRows = 500;
constexpr double kGoal = 3.0;

using bench::seconds;

AgentModelPtr house(int i) {
    auto m = std::make_shared<AgentModel>();
    m->houseId = std::to_string(1000 + i);
    m->title =
        "海上世界花园 " + std::to_string(i % 5 + 1) + "室2厅 精装修，看房方便 " + std::to_string(i);
    m->room = i % 5 + 1;
    m->hall = 2;
    m->buileArea = 60.5f + float(i % 90);
    m->forward = i % 10 + 1;
    m->areaName = "南山区";
    m->placeName = i % 3 ? std::optional<std::string>("蛇口") : std::nullopt;
    m->address = "南山区蛇口望海路" + std::to_string(i) + "号";
    m->price = std::to_string(300 + i);
    return m;
}

class List : public ui::TableViewDataSource, public ui::TableViewDelegate {
  public:
    explicit List(std::vector<AgentModelPtr> rows) : rows_(std::move(rows)) {}
    int numberOfRowsInSection(ui::TableView&, int) override { return int(rows_.size()); }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& table,
                                                             ui::IndexPath ip) override {
        auto cell = std::dynamic_pointer_cast<SecondTableViewCell>(
            table.dequeueReusableCell(SecondTableViewCell::kSecondHouseCell));
        if (!cell)
            cell = std::make_shared<SecondTableViewCell>(SecondTableViewCell::kSecondHouseCell);
        cell->refreshCellWith(*rows_[size_t(ip.row)], 1);
        ++filled;
        return cell;
    }
    std::optional<double> heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) override {
        ++heights;
        return SecondTableViewCell::kHeight;
    }
    long heights = 0;
    long filled = 0;

  private:
    std::vector<AgentModelPtr> rows_;
};

}  // namespace

int main(int argc, char** argv) {
    // The worker pool and the I/O thread end with this, before main returns.
    platform::dispatch::ProcessThreads threads;
    ui::Application app(argc, argv);
    std::vector<AgentModelPtr> rows;
    for (int i = 0; i < kRows; ++i) rows.push_back(house(i));

    List list(rows);
    ui::TableView table(ui::Rect(0, 0, 320, 464));
    table.setSeparatorStyle(ui::SeparatorStyle::None);
    table.setDataSource(&list);
    table.setDelegate(&list);
    int frames = 0;
    const double built = seconds([&] {
        table.reloadData();
        table.layoutIfNeeded();
        // One frame per 20 points, top to bottom.
        for (double y = 0; y <= table.maximumContentOffset().y; y += 20, ++frames) {
            table.setContentOffset({0, y});
        }
    });

    // Floor: one plain multi-line label per row holding the row's texts, measured and placed.
    double sum = 0;
    const double floor = seconds([&] {
        std::vector<std::shared_ptr<ui::Label>> labels;
        for (const auto& m : rows) {
            const std::string text =
                m->title + "\n" + std::to_string(m->room) + "房2厅 89.50㎡ 朝南\n" + m->areaName +
                "-" + m->placeName.value_or("") + " " + m->address + "\n" + m->price + "万";
            auto l = std::make_shared<ui::Label>();
            l->setFont(ui::Font::named("TrebuchetMS", 12));
            l->setNumberOfLines(0);
            l->setText(text);
            ui::Size s = l->sizeThatFits({320, 0});
            l->setFrame({0, 0, 320, s.height});
            sum += s.height;
            labels.push_back(l);
        }
    });

    const double ratio = built / floor;
    std::printf(
        "%d house rows built and scrolled over %d frames: %.3f s; the same texts in plain "
        "labels: %.3f s\n",
        kRows, frames, built, floor);
    std::printf("row heights asked: %ld for %d rows (%.2f per row); rows filled: %ld\n",
                list.heights, kRows, double(list.heights) / kRows, list.filled);
    std::printf("ratio %.2f (goal %.1f or less): %s\n", ratio, kGoal,
                ratio <= kGoal ? "met" : "missed");
    std::printf("(label heights %.0f)\n", sum);
    return 0;
}
