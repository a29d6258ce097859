#pragma once
// A table of rows in sections with a data source and a delegate. Only the rows in sight have
// cells; cells leaving sight go to a reuse pool by their identifier.
#include <compare>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/ScrollView.h"

namespace platform::ui {

struct IndexPath {
    int section = 0;
    int row = 0;
    auto operator<=>(const IndexPath&) const = default;
};

enum class TableViewStyle { Plain, Grouped };
enum class TableViewCellStyle { Default, Value1, Subtitle };
enum class CellSelectionStyle { None, Gray };
enum class CellAccessory { None, DisclosureIndicator, Checkmark };
enum class SeparatorStyle { None, SingleLine };
enum class ScrollPosition { None, Top, Middle, Bottom };
enum class EditingStyle { None, Delete, Insert };

class TableViewCell : public View {
  public:
    explicit TableViewCell(TableViewCellStyle style = TableViewCellStyle::Default,
                           std::string reuseIdentifier = {});

    const std::string& reuseIdentifier() const { return reuseIdentifier_; }
    const std::shared_ptr<View>& contentView() const { return contentView_; }
    const std::shared_ptr<Label>& textLabel() const { return textLabel_; }
    // Only the Value1 and Subtitle styles have one.
    const std::shared_ptr<Label>& detailTextLabel() const { return detailTextLabel_; }
    const std::shared_ptr<ImageView>& imageView() const { return imageView_; }

    CellSelectionStyle selectionStyle() const { return selectionStyle_; }
    void setSelectionStyle(CellSelectionStyle s) { selectionStyle_ = s; }
    // What a selected or pressed row shows behind its content: this view's background colour,
    // or the table's grey when there is none.
    const std::shared_ptr<View>& selectedBackgroundView() const { return selectedBackgroundView_; }
    void setSelectedBackgroundView(std::shared_ptr<View> view);
    CellAccessory accessoryType() const { return accessory_; }
    void setAccessoryType(CellAccessory a);
    bool isSelected() const { return selected_; }
    virtual void setSelected(bool selected, bool animated);
    bool isHighlighted() const { return highlighted_; }
    virtual void setHighlighted(bool highlighted, bool animated);
    bool isEditing() const { return editing_; }
    // `showsCheck`: the table selects several rows while editing, so the cell shows a check.
    virtual void setEditing(bool editing, bool showsCheck);
    // Called when the table takes the cell from its reuse pool.
    virtual void prepareForReuse() {}

    void layoutSubviews() override;

  protected:
    void draw(QPainter& painter, const Rect& bounds) override;
    bool touchBegan(Point) override { return false; }

  private:
    friend class TableView;
    TableViewCellStyle style_;
    std::string reuseIdentifier_;
    std::shared_ptr<View> contentView_;
    std::shared_ptr<Label> textLabel_;
    std::shared_ptr<Label> detailTextLabel_;
    std::shared_ptr<ImageView> imageView_;
    CellSelectionStyle selectionStyle_ = CellSelectionStyle::Gray;
    std::shared_ptr<View> selectedBackgroundView_;
    CellAccessory accessory_ = CellAccessory::None;
    bool selected_ = false;
    bool highlighted_ = false;
    bool editing_ = false;
    bool showsCheck_ = false;
    bool separator_ = false;
};

class TableView;

class TableViewDataSource {
  public:
    virtual ~TableViewDataSource() = default;
    virtual int numberOfSections(TableView&) { return 1; }
    virtual int numberOfRowsInSection(TableView&, int section) = 0;
    virtual std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView&, IndexPath) = 0;
    virtual bool canEditRowAtIndexPath(TableView&, IndexPath) { return true; }
    virtual void commitEditingStyle(TableView&, EditingStyle, IndexPath) {}
};

// Every callback is optional; nothing means the table's default.
class TableViewDelegate : public ScrollViewDelegate {
  public:
    virtual std::optional<double> heightForRowAtIndexPath(TableView&, IndexPath) {
        return std::nullopt;
    }
    virtual std::optional<double> heightForHeaderInSection(TableView&, int) { return std::nullopt; }
    virtual std::optional<double> heightForFooterInSection(TableView&, int) { return std::nullopt; }
    virtual std::shared_ptr<View> viewForHeaderInSection(TableView&, int) { return nullptr; }
    virtual std::shared_ptr<View> viewForFooterInSection(TableView&, int) { return nullptr; }
    virtual void willDisplayCell(TableView&, TableViewCell&, IndexPath) {}
    virtual void didSelectRowAtIndexPath(TableView&, IndexPath) {}
    virtual void didDeselectRowAtIndexPath(TableView&, IndexPath) {}
};

class TableView : public ScrollView {
  public:
    explicit TableView(const Rect& frame = {}, TableViewStyle style = TableViewStyle::Plain);
    ~TableView() override;

    TableViewStyle style() const { return style_; }
    // Neither is owned; the owner clears them before going away.
    void setDataSource(TableViewDataSource* ds) { dataSource_ = ds; }
    TableViewDataSource* dataSource() const { return dataSource_; }
    void setDelegate(TableViewDelegate* d);
    TableViewDelegate* delegate() const { return delegate_; }

    double rowHeight() const { return rowHeight_; }
    void setRowHeight(double h) { rowHeight_ = h; }
    SeparatorStyle separatorStyle() const { return separatorStyle_; }
    void setSeparatorStyle(SeparatorStyle s);
    void setTableHeaderView(std::shared_ptr<View> v);
    const std::shared_ptr<View>& tableHeaderView() const { return headerView_; }
    void setTableFooterView(std::shared_ptr<View> v);
    const std::shared_ptr<View>& tableFooterView() const { return footerView_; }

    // --- cells ---
    // Makes cells for `identifier` when the pool has none.
    void registerCell(const std::string& identifier,
                      std::function<std::shared_ptr<TableViewCell>()> factory);
    // A pooled cell (prepared for reuse), else a registered one, else null.
    std::shared_ptr<TableViewCell> dequeueReusableCell(const std::string& identifier);
    // The cell showing `ip`, when it is in sight.
    std::shared_ptr<TableViewCell> cellForRowAtIndexPath(IndexPath ip) const;
    std::optional<IndexPath> indexPathForCell(const TableViewCell& cell) const;
    std::optional<IndexPath> indexPathForRowAtPoint(Point contentPoint) const;
    std::vector<std::shared_ptr<TableViewCell>> visibleCells() const;
    std::vector<IndexPath> indexPathsForVisibleRows() const;
    Rect rectForRowAtIndexPath(IndexPath ip) const;
    int numberOfSections() const { return int(sections_.size()); }
    int numberOfRowsInSection(int section) const;

    // --- data ---
    // A line shown in the list while it has no rows (none by default): what an empty list means.
    void setEmptyText(std::string text);
    bool isShowingEmptyText() const;
    void reloadData();
    // Reloads and scrolls (not animated) to the row in one layout: cells are made only for the
    // rows shown at the end, not also for those at the old offset.
    void reloadData(IndexPath row, ScrollPosition position);
    void reloadRowsAtIndexPaths(const std::vector<IndexPath>& ips);
    void insertRowsAtIndexPaths(const std::vector<IndexPath>& ips);
    void deleteRowsAtIndexPaths(const std::vector<IndexPath>& ips);
    void beginUpdates();
    void endUpdates();

    // --- selection and editing ---
    bool allowsSelection() const { return allowsSelection_; }
    void setAllowsSelection(bool a) { allowsSelection_ = a; }
    bool allowsMultipleSelectionDuringEditing() const { return multiEdit_; }
    void setAllowsMultipleSelectionDuringEditing(bool a) { multiEdit_ = a; }
    bool isEditing() const { return editing_; }
    void setEditing(bool editing, bool animated = false);
    // Programmatic selection does not call the delegate, as on the phone.
    void selectRowAtIndexPath(IndexPath ip, bool animated, ScrollPosition position);
    void deselectRowAtIndexPath(IndexPath ip, bool animated);
    std::optional<IndexPath> indexPathForSelectedRow() const;
    std::vector<IndexPath> indexPathsForSelectedRows() const;
    // What a tap on the row does: selects it (or toggles it while editing with multiple
    // selection) and tells the delegate.
    void tapRowAtIndexPath(IndexPath ip);

    void scrollToRowAtIndexPath(IndexPath ip, ScrollPosition position, bool animated);

  protected:
    void didScroll() override;
    void didTap(Point contentPoint) override;
    void didPress(Point contentPoint, bool down) override;
    void didChangeSize() override;
    void layoutSubviews() override;

  private:
    struct Section {
        double headerY = 0, headerH = 0, footerY = 0, footerH = 0;
        std::vector<double> rowY, rowH;
        std::shared_ptr<View> header, footer;
    };
    void computeLayout();
    void placeEmptyText();
    void layoutVisibleCells(bool force);
    void recycle(IndexPath ip);
    void applyCellState(TableViewCell& cell, IndexPath ip);
    bool valid(IndexPath ip) const;

    TableViewStyle style_;
    TableViewDataSource* dataSource_ = nullptr;
    TableViewDelegate* delegate_ = nullptr;
    double rowHeight_ = 44;
    SeparatorStyle separatorStyle_ = SeparatorStyle::SingleLine;
    std::shared_ptr<View> headerView_, footerView_;
    std::shared_ptr<Label> emptyLabel_;
    std::vector<Section> sections_;
    std::map<IndexPath, std::shared_ptr<TableViewCell>> visible_;
    std::map<std::string, std::vector<std::shared_ptr<TableViewCell>>> pool_;
    std::map<std::string, std::function<std::shared_ptr<TableViewCell>()>> factories_;
    std::set<IndexPath> selected_;
    std::optional<IndexPath> pressed_;
    bool allowsSelection_ = true;
    bool multiEdit_ = false;
    bool editing_ = false;
    int updateDepth_ = 0;
    bool loaded_ = false;
};

}  // namespace platform::ui
