/*
 * Checks the table's layout arithmetic, cell reuse, selection, editing and row updates against one
 * small grouped model. The model is both data source and delegate: it supplies rows and heights,
 * and records the callbacks and the number of cells it had to make. The fixture loads a 320 by 400
 * table from it, tall enough to show all five rows at offset 0, and the tests then resize, scroll,
 * tap or edit that table or load a second one. Tests that add or remove rows change the model
 * first and then tell the table, which asks for its rows again.
 */
#include "platform/ui/TableView.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/ui/Application.h"
#include "platform/ui/Interaction.h"
#include "platform/ui/Window.h"

namespace platform::ui {
namespace {

// A grouped table like the settings screen: sections of titled rows, a taller first section.
struct Settings : TableViewDataSource, TableViewDelegate {
    // Outer index is the section, inner index the row, so the sections hold 1, 1, 2 and 1 rows.
    std::vector<std::vector<std::string>> rows{
        {""}, {"消息通知设置"}, {"意见反馈", "检查更新"}, {"退出登陆"}};
    // Callbacks append here in call order and nothing resets them between steps; a test that wants
    // only later calls clears the list first.
    std::vector<IndexPath> selected, deselected, displayed;
    // Counts cells built because the pool had none, so an unchanged value across a scroll proves
    // reuse.
    int made = 0;

    int numberOfSections(TableView&) override { return int(rows.size()); }
    int numberOfRowsInSection(TableView&, int s) override {
        return int(rows[std::size_t(s)].size());
    }
    std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& t, IndexPath ip) override {
        // No factory is registered for this identifier, so an empty pool gives null and the cell
        // is made here.
        auto cell = t.dequeueReusableCell("settingCell");
        if (!cell) {
            cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "settingCell");
            ++made;
        }
        // Set on reused cells too, which would otherwise still show the title of their previous
        // row.
        cell->textLabel()->setText(rows[std::size_t(ip.section)][std::size_t(ip.row)]);
        return cell;
    }
    bool canEditRowAtIndexPath(TableView&, IndexPath ip) override { return ip.section != 0; }
    std::optional<double> heightForRowAtIndexPath(TableView&, IndexPath ip) override {
        return ip.section == 0 ? 60.0 : 44.0;
    }
    std::shared_ptr<View> viewForHeaderInSection(TableView&, int s) override {
        // No header height is given, so the view's own 30 counts in place of the grouped default
        // of 20.
        return s == 1 ? std::make_shared<View>(Rect(0, 0, 320, 30)) : nullptr;
    }
    void willDisplayCell(TableView&, TableViewCell&, IndexPath ip) override {
        displayed.push_back(ip);
    }
    void didSelectRowAtIndexPath(TableView&, IndexPath ip) override { selected.push_back(ip); }
    void didDeselectRowAtIndexPath(TableView&, IndexPath ip) override { deselected.push_back(ip); }
};

class TableViewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Application::ensure();
        table = std::make_shared<TableView>(Rect(0, 0, 320, 400), TableViewStyle::Grouped);
        table->setDataSource(&model);
        table->setDelegate(&model);
        // Comes after both setters: setDataSource only stores its pointer, and the reload needs
        // the model for counts, heights and cells.
        table->reloadData();
    }
    // Declared before the table so that it is destroyed after it; the table holds plain pointers
    // to it.
    Settings model;
    std::shared_ptr<TableView> table;
};

TEST_F(TableViewTest, SectionsRowsHeightsAndHeaders) {
    ASSERT_EQ(table->numberOfSections(), 4);
    EXPECT_EQ(table->numberOfRowsInSection(2), 2);
    // Grouped: 20 above each section unless a header view says otherwise, 10 below.
    EXPECT_EQ(table->rectForRowAtIndexPath({0, 0}), (Rect{0, 20, 320, 60}));
    // Row (0,0) ends at 80, 10 below it makes 90, and the 30 header puts this row at 120 to 164.
    EXPECT_EQ(table->rectForRowAtIndexPath({1, 0}), (Rect{0, 20 + 60 + 10 + 30, 320, 44}));
    EXPECT_EQ(table->rectForRowAtIndexPath({2, 1}).y(), 164 + 10 + 20 + 44);
    // Adds up to 366, less than the 400 of the frame, so all five rows are in sight.
    EXPECT_DOUBLE_EQ(table->contentSize().height,
                     20 + 60 + 10 + 30 + 44 + 10 + 20 + 88 + 10 + 20 + 44 + 10);
    auto cell = table->cellForRowAtIndexPath({2, 1});
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->textLabel()->text(), "检查更新");
    EXPECT_EQ(model.displayed.size(), 5u);
    EXPECT_EQ(table->indexPathForCell(*cell), (IndexPath{2, 1}));
}

TEST_F(TableViewTest, OnlyRowsInSightHaveCellsAndCellsAreReused) {
    table->setFrame({0, 0, 320, 100});
    // Five cells exist by now. Shrinking the frame leaves one in use and four in the pool, enough
    // for the three rows shown at offset 150.
    int madeBefore = model.made;
    EXPECT_EQ(table->visibleCells().size(), 1u);  // rows 0 and (1,0) start at 20 and 120
    table->setContentOffset({0, 150});
    auto rows = table->indexPathsForVisibleRows();
    EXPECT_EQ(rows, (std::vector<IndexPath>{{1, 0}, {2, 0}, {2, 1}}));  // 150..250
    EXPECT_EQ(model.made, madeBefore);  // reused cells left over from the taller table
    table->setContentOffset({0, 1e6});  // clamped to the end
    // The furthest offset is 366 - 100 = 266.
    EXPECT_DOUBLE_EQ(table->contentOffset().y, table->contentSize().height - 100);
}

// Reloaded to a row: the rows shown at the end are the only ones displayed, none at the old offset.
TEST_F(TableViewTest, ReloadedToARowShowsOnlyTheRowsThere) {
    auto fresh = std::make_shared<TableView>(Rect(0, 0, 320, 100), TableViewStyle::Grouped);
    fresh->setDataSource(&model);
    fresh->setDelegate(&model);
    // The fixture's own reload has already recorded five rows in the shared model.
    model.displayed.clear();
    fresh->reloadData({3, 0}, ScrollPosition::Bottom);
    const auto shown = fresh->indexPathsForVisibleRows();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), (IndexPath{3, 0}));
    // Comparing whole lists also catches a row displayed twice or out of order.
    EXPECT_EQ(model.displayed, shown);
    // The row ends at 356, so the offset is 256, short of the 266 limit and therefore not clamped.
    // Rows (2,1) and (3,0) are in sight.
    EXPECT_DOUBLE_EQ(fresh->contentOffset().y, fresh->rectForRowAtIndexPath({3, 0}).maxY() - 100);
}

TEST_F(TableViewTest, TapSelectsOneRowAndTellsTheDelegate) {
    Window& w = Window::keyWindow();
    w.addSubview(table);
    w.makeKeyAndVisible();
    // Row (0,0) spans 20 to 80, so y = 50 hits its middle. The offset is 0, which lets content
    // positions serve as tap points.
    simulateTap(*table, Point{100, 20 + 30});
    simulateTap(*table, Point{100, table->rectForRowAtIndexPath({3, 0}).midY()});
    EXPECT_EQ(model.selected, (std::vector<IndexPath>{{0, 0}, {3, 0}}));
    // Outside editing a table keeps one selected row, so the second tap first gives up (0,0) and
    // reports that to the delegate.
    EXPECT_EQ(model.deselected, (std::vector<IndexPath>{{0, 0}}));
    EXPECT_EQ(table->indexPathForSelectedRow(), (IndexPath{3, 0}));
    EXPECT_TRUE(table->cellForRowAtIndexPath({3, 0})->isSelected());
    table->deselectRowAtIndexPath({3, 0}, false);
    EXPECT_FALSE(table->cellForRowAtIndexPath({3, 0})->isSelected());
    // Undoes addSubview, so the window does not keep a table whose model dies with the fixture.
    table->removeFromSuperview();
}

TEST_F(TableViewTest, EditingWithMultipleSelectionTogglesRowsAndKeepsThemAcrossDeletes) {
    table->setAllowsMultipleSelectionDuringEditing(true);
    table->setEditing(true);
    EXPECT_TRUE(table->cellForRowAtIndexPath({2, 0})->isEditing());
    EXPECT_FALSE(table->cellForRowAtIndexPath({0, 0})->isEditing());  // not editable
    table->tapRowAtIndexPath({2, 0});
    table->tapRowAtIndexPath({2, 1});
    table->tapRowAtIndexPath({3, 0});
    table->tapRowAtIndexPath({3, 0});  // second tap takes it back
    EXPECT_EQ(table->indexPathsForSelectedRows(), (std::vector<IndexPath>{{2, 0}, {2, 1}}));
    EXPECT_EQ(model.deselected, (std::vector<IndexPath>{{3, 0}}));

    // The model changes before the table is told, because the table reads the new row counts from
    // it.
    model.rows[2].erase(model.rows[2].begin());
    table->deleteRowsAtIndexPaths({{2, 0}});
    // Deleting (2,0) drops its selection, and the selected (2,1) moves up to become (2,0). The
    // text check below confirms it is the same row.
    EXPECT_EQ(table->indexPathsForSelectedRows(), (std::vector<IndexPath>{{2, 0}}));
    EXPECT_EQ(table->cellForRowAtIndexPath({2, 0})->textLabel()->text(), "检查更新");
    EXPECT_TRUE(table->cellForRowAtIndexPath({2, 0})->isSelected());

    table->setEditing(false);
    // Leaving editing also clears the rows picked during it.
    EXPECT_TRUE(table->indexPathsForSelectedRows().empty());
    EXPECT_FALSE(table->cellForRowAtIndexPath({2, 0})->isEditing());
}

TEST_F(TableViewTest, ReloadRowsAndInsertionsAskTheDataSourceAgain) {
    model.rows[1][0] = "已修改";
    table->reloadRowsAtIndexPaths({{1, 0}});
    EXPECT_EQ(table->cellForRowAtIndexPath({1, 0})->textLabel()->text(), "已修改");
    table->selectRowAtIndexPath({3, 0}, false, ScrollPosition::None);
    model.rows[3].insert(model.rows[3].begin(), "新行");
    table->beginUpdates();
    table->insertRowsAtIndexPaths({{3, 0}});
    table->endUpdates();
    EXPECT_EQ(table->numberOfRowsInSection(3), 2);
    // The new row went in at (3,0), so the selection follows its old row down to (3,1).
    EXPECT_EQ(table->indexPathForSelectedRow(), (IndexPath{3, 1}));
    table->scrollToRowAtIndexPath({3, 1}, ScrollPosition::Top, false);
    // The inserted row makes the content 410 high, so the offset can reach only 10. The row starts
    // at 356 and cannot get to the top, and the smaller value, 10, applies.
    EXPECT_DOUBLE_EQ(table->contentOffset().y, std::min(table->rectForRowAtIndexPath({3, 1}).y(),
                                                        table->contentSize().height - 400));
}

}  // namespace
}  // namespace platform::ui
