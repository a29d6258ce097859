/*
 * Lays out rows from a data source while holding cells just for those on screen. computeLayout
 * asks for counts and heights and records row positions in sections_; layoutVisibleCells compares
 * them with the scroll offset, recycles cells that left into pool_ and requests the missing ones,
 * which the data source may take from the pool through dequeueReusableCell. Scrolling repeats the
 * second step, whereas reloads, row changes and resizes need both in that order. Selection lives
 * in selected_, keyed by index path, so it survives the recycling of a cell.
 */
#include "platform/ui/TableView.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "platform/ui/QtBridge.h"

namespace platform::ui {

namespace {
// Room made at the left for the selection circle, which draw places from x 11 to 33.
constexpr double kCheckWidth = 38;
// Used in grouped tables when the delegate supplies neither a height nor a view.
constexpr double kGroupedHeader = 20;
constexpr double kGroupedFooter = 10;
const Color kSelectedBackground = Color::rgb(217, 217, 217);
const Color kSeparator = Color::rgb(200, 199, 204);
}  // namespace

// --- TableViewCell ------------------------------------------------------------------------------

TableViewCell::TableViewCell(TableViewCellStyle style, std::string reuseIdentifier)
    : View(Rect(0, 0, 320, 44)), style_(style), reuseIdentifier_(std::move(reuseIdentifier)) {
    setBackgroundColor(Color::white());
    contentView_ = std::make_shared<View>(bounds());
    contentView_->setUserInteractionEnabled(true);
    imageView_ = std::make_shared<ImageView>();
    textLabel_ = std::make_shared<Label>();
    textLabel_->setFont(Font::systemFont(style == TableViewCellStyle::Subtitle ? 16 : 17));
    // The Default style gets no detail label, so detailTextLabel_ is null there and must be
    // checked before use.
    if (style != TableViewCellStyle::Default) {
        detailTextLabel_ = std::make_shared<Label>();
        detailTextLabel_->setFont(
            Font::systemFont(style == TableViewCellStyle::Subtitle ? 12 : 17));
        detailTextLabel_->setTextColor(
            style == TableViewCellStyle::Subtitle ? Color::black() : Color::rgb(142, 142, 147));
    }
}

void TableViewCell::setAccessoryType(CellAccessory a) {
    accessory_ = a;
    setNeedsLayout();
    setNeedsDisplay();
}

void TableViewCell::setSelected(bool selected, bool) {
    selected_ = selected;
    setNeedsDisplay();
}

void TableViewCell::setSelectedBackgroundView(std::shared_ptr<View> view) {
    selectedBackgroundView_ = std::move(view);
    setNeedsDisplay();
}

void TableViewCell::setHighlighted(bool highlighted, bool) {
    highlighted_ = highlighted;
    setNeedsDisplay();
}

void TableViewCell::setEditing(bool editing, bool showsCheck) {
    // applyCellState calls this for cells that are often already in the right mode, so an
    // unchanged mode skips the layout.
    if (editing_ == editing && showsCheck_ == showsCheck) return;
    editing_ = editing;
    showsCheck_ = showsCheck;
    layoutSubviews();
    setNeedsDisplay();
}

void TableViewCell::layoutSubviews() {
    // The standard parts join the content view the first time the cell is laid out, so cells
    // that draw their own content never carry them.
    if (contentView_->superview() != this) {
        insertSubview(contentView_, 0);
        contentView_->addSubview(imageView_);
        contentView_->addSubview(textLabel_);
        if (detailTextLabel_) contentView_->addSubview(detailTextLabel_);
    }
    Rect b = bounds();
    // A 320-point cell with both the circle and an accessory has its content at x 38, 320 - 38 -
    // 33 = 249 wide.
    double left = editing_ && showsCheck_ ? kCheckWidth : 0;
    double right = accessory_ == CellAccessory::None ? 0 : 33;
    contentView_->setFrame({left, 0, std::max(0.0, b.width() - left - right), b.height()});
    Rect c = contentView_->bounds();
    double x = 15;
    const Image& img = imageView_->image();
    imageView_->setHidden(img.isNull());
    if (!img.isNull()) {
        Size s = img.size();
        // Images shrink to the row height but do not grow. A 60 by 80 image in a 44-point row
        // becomes 33 by 44, and the text then starts at 15 + 33 + 15 = 63.
        double h = std::min(s.height, c.height());
        double w = s.height > 0 ? s.width * h / s.height : 0;
        imageView_->setFrame({15, (c.height() - h) / 2, w, h});
        x = imageView_->frame().maxX() + 15;
    }
    double avail = std::max(0.0, c.width() - x - 15);
    // A subtitle cell with empty detail text goes to the last branch, where the title has the full
    // height to itself.
    if (style_ == TableViewCellStyle::Subtitle && detailTextLabel_ &&
        !detailTextLabel_->text().empty()) {
        double th = textLabel_->font().lineHeight();
        double dh = detailTextLabel_->font().lineHeight();
        // Centres the two lines as one block: line heights of 20 and 14 in a 44-point row put the
        // top at 5.
        double top = (c.height() - th - dh) / 2;
        textLabel_->setFrame({x, top, avail, th});
        detailTextLabel_->setFrame({x, top + th, avail, dh});
    } else if (style_ == TableViewCellStyle::Value1 && detailTextLabel_) {
        // The detail text takes its width first and the title gets the rest, less a 6-point gap.
        // With 290 available and a detail of 80, the title has 204.
        double dw = std::min(avail, detailTextLabel_->sizeThatFits({}).width);
        detailTextLabel_->setTextAlignment(TextAlignment::Right);
        detailTextLabel_->setFrame({c.width() - 15 - dw, 0, dw, c.height()});
        textLabel_->setFrame({x, 0, std::max(0.0, avail - dw - 6), c.height()});
    } else {
        textLabel_->setFrame({x, 0, avail, c.height()});
    }
}

void TableViewCell::draw(QPainter& p, const Rect& b) {
    // While the circle is shown it carries the selection, so the background is not filled as well.
    bool marked = (selected_ || highlighted_) && selectionStyle_ != CellSelectionStyle::None &&
                  !(editing_ && showsCheck_);
    if (marked) {
        // A custom selected background contributes just its colour; the view itself is not added
        // to the cell here.
        p.fillRect(toQRectF(b),
                   toQColor(selectedBackgroundView_ ? selectedBackgroundView_->backgroundColor()
                                                    : kSelectedBackground));
    }
    if (editing_ && showsCheck_) {
        QRectF circle(11, b.height() / 2 - 11, 22, 22);
        if (selected_) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0, 122, 255));
            p.drawEllipse(circle);
            QPen pen(Qt::white, 2);
            pen.setCapStyle(Qt::RoundCap);
            p.setPen(pen);
            QPointF c = circle.center();
            p.drawPolyline(
                QPolygonF({c + QPointF(-5, 0), c + QPointF(-1.5, 4), c + QPointF(5.5, -4)}));
        } else {
            p.setPen(QPen(QColor(199, 199, 204), 1));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(circle);
        }
    }
    if (accessory_ == CellAccessory::DisclosureIndicator) {
        QPen pen(QColor(199, 199, 204), 2);
        p.setPen(pen);
        double x = b.width() - 20;
        double y = b.height() / 2;
        p.drawPolyline(
            QPolygonF({QPointF(x - 4, y - 6), QPointF(x + 2, y), QPointF(x - 4, y + 6)}));
    } else if (accessory_ == CellAccessory::Checkmark) {
        QPen pen(QColor(0, 122, 255), 2);
        p.setPen(pen);
        double x = b.width() - 22;
        double y = b.height() / 2;
        p.drawPolyline(
            QPolygonF({QPointF(x - 6, y), QPointF(x - 2, y + 5), QPointF(x + 7, y - 6)}));
    }
    if (separator_)
        p.fillRect(QRectF(15, b.height() - 0.5, b.width() - 15, 0.5), toQColor(kSeparator));
}

// --- TableView ----------------------------------------------------------------------------------

TableView::TableView(const Rect& frame, TableViewStyle style) : ScrollView(frame), style_(style) {
    setBackgroundColor(style == TableViewStyle::Grouped ? Color::rgb(239, 239, 244)
                                                        : Color::white());
}

TableView::~TableView() = default;

void TableView::setDelegate(TableViewDelegate* d) {
    delegate_ = d;
    // The same object also receives the scroll callbacks.
    setScrollDelegate(d);
}

void TableView::setSeparatorStyle(SeparatorStyle s) {
    separatorStyle_ = s;
    // Cells on screen are updated here; others pick up the style in applyCellState when they are
    // next displayed.
    for (auto& [ip, cell] : visible_) {
        cell->separator_ = s == SeparatorStyle::SingleLine;
        cell->setNeedsDisplay();
    }
}

void TableView::setTableHeaderView(std::shared_ptr<View> v) {
    if (headerView_) headerView_->removeFromSuperview();
    headerView_ = std::move(v);
    if (headerView_) addSubview(headerView_);
    // Before the first load the view is merely attached. Afterwards its height shifts the rows, so
    // positions are computed again.
    if (loaded_) {
        computeLayout();
        layoutVisibleCells(false);
    }
}

void TableView::setTableFooterView(std::shared_ptr<View> v) {
    if (footerView_) footerView_->removeFromSuperview();
    footerView_ = std::move(v);
    if (footerView_) addSubview(footerView_);
    if (loaded_) {
        computeLayout();
        layoutVisibleCells(false);
    }
}

void TableView::registerCell(const std::string& identifier,
                             std::function<std::shared_ptr<TableViewCell>()> factory) {
    factories_[identifier] = std::move(factory);
}

// Prefers a pooled cell, cleared of selection and highlight before prepareForReuse, then falls
// back to the registered factory. Returns null when neither exists, so callers must be ready to
// make their own cell.
std::shared_ptr<TableViewCell> TableView::dequeueReusableCell(const std::string& identifier) {
    auto& pool = pool_[identifier];
    if (!pool.empty()) {
        auto cell = pool.back();
        pool.pop_back();
        cell->setSelected(false, false);
        cell->setHighlighted(false, false);
        cell->prepareForReuse();
        return cell;
    }
    auto f = factories_.find(identifier);
    if (f == factories_.end()) return nullptr;
    auto cell = f->second();
    // Without an identifier recycle would drop the cell instead of pooling it, and it could not be
    // reused.
    if (cell && cell->reuseIdentifier_.empty()) cell->reuseIdentifier_ = identifier;
    return cell;
}

// Checks against the last computed layout, not the data source, so a row just added to the data is
// invalid until computeLayout has run.
bool TableView::valid(IndexPath ip) const {
    return ip.section >= 0 && ip.section < int(sections_.size()) && ip.row >= 0 &&
           ip.row < int(sections_[std::size_t(ip.section)].rowH.size());
}

int TableView::numberOfRowsInSection(int section) const {
    if (section < 0 || section >= int(sections_.size())) return 0;
    return int(sections_[std::size_t(section)].rowH.size());
}

void TableView::computeLayout() {
    // Section views are requested afresh below, so the previous ones must leave the tree or they
    // would pile up.
    for (auto& s : sections_) {
        if (s.header) s.header->removeFromSuperview();
        if (s.footer) s.footer->removeFromSuperview();
    }
    sections_.clear();
    double width = frame().width();
    double y = 0;
    if (headerView_) {
        // The table sets the width, but the header's own height is kept and decides where the
        // first section starts.
        headerView_->setFrame({0, 0, width, headerView_->frame().height()});
        y = headerView_->frame().height();
    }
    int n = dataSource_ ? dataSource_->numberOfSections(*this) : 0;
    bool grouped = style_ == TableViewStyle::Grouped;
    for (int s = 0; s < n; ++s) {
        Section sec;
        if (delegate_) sec.header = delegate_->viewForHeaderInSection(*this, s);
        std::optional<double> hh =
            delegate_ ? delegate_->heightForHeaderInSection(*this, s) : std::nullopt;
        // The delegate's height wins, even when it is 0; then the view's own height, then the
        // grouped default, then nothing.
        sec.headerH = hh           ? *hh
                      : sec.header ? sec.header->frame().height()
                      : grouped    ? kGroupedHeader
                                   : 0;
        sec.headerY = y;
        y += sec.headerH;
        int rows = dataSource_->numberOfRowsInSection(*this, s);
        for (int r = 0; r < rows; ++r) {
            std::optional<double> rh =
                delegate_ ? delegate_->heightForRowAtIndexPath(*this, {s, r}) : std::nullopt;
            double h = rh ? *rh : rowHeight_;
            // With a 20-point section header at y 0 and two 44-point rows, rowY holds 20 and 64
            // and the section footer starts at 108.
            sec.rowY.push_back(y);
            sec.rowH.push_back(h);
            y += h;
        }
        if (delegate_) sec.footer = delegate_->viewForFooterInSection(*this, s);
        std::optional<double> fh =
            delegate_ ? delegate_->heightForFooterInSection(*this, s) : std::nullopt;
        sec.footerH = fh           ? *fh
                      : sec.footer ? sec.footer->frame().height()
                      : grouped    ? kGroupedFooter
                                   : 0;
        sec.footerY = y;
        y += sec.footerH;
        if (sec.header) {
            sec.header->setFrame({0, sec.headerY, width, sec.headerH});
            addSubview(sec.header);
        }
        if (sec.footer) {
            sec.footer->setFrame({0, sec.footerY, width, sec.footerH});
            addSubview(sec.footer);
        }
        sections_.push_back(std::move(sec));
    }
    if (footerView_) {
        footerView_->setFrame({0, y, width, footerView_->frame().height()});
        y += footerView_->frame().height();
    }
    setContentSize({width, y});
    // Set even when there are no sections, so that an empty table counts as loaded and can show
    // its empty text.
    loaded_ = true;
    placeEmptyText();
}

void TableView::setEmptyText(std::string text) {
    if (!emptyLabel_) {
        emptyLabel_ = std::make_shared<Label>();
        emptyLabel_->setTextAlignment(TextAlignment::Center);
        emptyLabel_->setNumberOfLines(0);
        emptyLabel_->setFont(Font::systemFont(15));
        emptyLabel_->setTextColor(Color::rgb(153, 153, 153));
        emptyLabel_->setUserInteractionEnabled(false);
        addSubview(emptyLabel_);
    }
    emptyLabel_->setText(std::move(text));
    placeEmptyText();
}

bool TableView::isShowingEmptyText() const {
    return emptyLabel_ && !emptyLabel_->isHidden();
}

void TableView::placeEmptyText() {
    if (!emptyLabel_) return;
    // Empty means loaded with no rows in any section; sections that have just headers still count
    // as empty. Before loading, the text stays hidden.
    bool empty = loaded_;
    for (const auto& s : sections_) empty = empty && s.rowY.empty();
    emptyLabel_->setHidden(!empty || emptyLabel_->text().empty());
    const double top = headerView_ ? headerView_->frame().maxY() : 0;
    emptyLabel_->setFrame({16, top + 40, std::max(0.0, frame().width() - 32), 44});
}

Rect TableView::rectForRowAtIndexPath(IndexPath ip) const {
    if (!valid(ip)) return {};
    const auto& s = sections_[std::size_t(ip.section)];
    return {0, s.rowY[std::size_t(ip.row)], frame().width(), s.rowH[std::size_t(ip.row)]};
}

void TableView::recycle(IndexPath ip) {
    auto it = visible_.find(ip);
    if (it == visible_.end()) return;
    // This copy keeps the cell alive once the map entry is gone. A cell without a reuse identifier
    // is not pooled.
    auto cell = it->second;
    visible_.erase(it);
    cell->removeFromSuperview();
    if (!cell->reuseIdentifier().empty()) pool_[cell->reuseIdentifier()].push_back(cell);
}

// Sets the state that belongs to the row rather than the cell, since a pooled cell still carries
// what its previous row left behind.
void TableView::applyCellState(TableViewCell& cell, IndexPath ip) {
    cell.separator_ = separatorStyle_ == SeparatorStyle::SingleLine;
    bool canEdit = editing_ && dataSource_ && dataSource_->canEditRowAtIndexPath(*this, ip);
    cell.setEditing(canEdit, canEdit && multiEdit_);
    cell.setSelected(selected_.count(ip) > 0, false);
}

// Brings visible_ in line with the rows that overlap the viewport. With force, the current cells
// are recycled first, so the data source is asked for each row again; without it, rows that stay
// keep their cells and are merely moved.
void TableView::layoutVisibleCells(bool force) {
    if (!loaded_ || dataSource_ == nullptr) return;
    // Inside a beginUpdates block nothing is laid out; the outermost endUpdates does it.
    if (updateDepth_ > 0) return;
    // Keeps the table alive during the callbacks below, which may release it.
    auto keep = weak_from_this().lock();
    if (force) {
        // The paths are collected first, because recycle erases from the map being walked. The
        // same holds for gone below.
        std::vector<IndexPath> all;
        for (auto& [ip, c] : visible_) all.push_back(ip);
        for (auto& ip : all) recycle(ip);
    }
    double top = contentOffset().y;
    double bottom = top + frame().height();
    std::set<IndexPath> want;
    for (int s = 0; s < int(sections_.size()); ++s) {
        const auto& sec = sections_[std::size_t(s)];
        for (int r = 0; r < int(sec.rowH.size()); ++r) {
            double y = sec.rowY[std::size_t(r)];
            // Rows that merely touch an edge are left out. At offset 44 with a height of 88 and
            // 44-point rows, rows 1 and 2 are wanted, not 0 or 3.
            if (y + sec.rowH[std::size_t(r)] > top && y < bottom) want.insert({s, r});
        }
    }
    std::vector<IndexPath> gone;
    for (auto& [ip, c] : visible_) {
        if (!want.count(ip)) gone.push_back(ip);
    }
    // Done before new cells are requested, so that those just released can be reused in this same
    // pass.
    for (auto& ip : gone) recycle(ip);
    for (const IndexPath& ip : want) {
        Rect r = rectForRowAtIndexPath(ip);
        auto it = visible_.find(ip);
        if (it != visible_.end()) {
            it->second->setFrame(r);
            continue;
        }
        auto cell = dataSource_->cellForRowAtIndexPath(*this, ip);
        if (!cell) continue;
        // The data source may hand back a cell that is already shown for another row. The old
        // entry goes, so that a cell stands for one path at a time.
        for (auto v = visible_.begin(); v != visible_.end(); ++v) {
            if (v->second == cell) {
                visible_.erase(v);
                break;
            }
        }
        visible_[ip] = cell;
        cell->setFrame(r);
        if (cell->superview() != this) addSubview(cell);
        // Comes before willDisplayCell, so the delegate sees the row's state and can still adjust
        // the cell before it is laid out.
        applyCellState(*cell, ip);
        if (delegate_) delegate_->willDisplayCell(*this, *cell, ip);
        cell->setNeedsLayout();
        cell->layoutIfNeeded();
    }
}

void TableView::reloadData() {
    selected_.clear();
    computeLayout();
    layoutVisibleCells(true);
}

void TableView::reloadData(IndexPath row, ScrollPosition position) {
    selected_.clear();
    // Must precede the scroll, which takes the row's position from the new layout.
    computeLayout();
    ++updateDepth_;  // no layout at the offsets passed on the way
    scrollToRowAtIndexPath(row, position, false);
    --updateDepth_;
    layoutVisibleCells(true);
}

void TableView::reloadRowsAtIndexPaths(const std::vector<IndexPath>& ips) {
    // Recycling just these rows makes the unforced layout below request them again, while the
    // other visible cells stay.
    for (auto& ip : ips) recycle(ip);
    computeLayout();
    layoutVisibleCells(false);
}

void TableView::insertRowsAtIndexPaths(const std::vector<IndexPath>& ips) {
    auto sorted = ips;
    std::sort(sorted.begin(), sorted.end());
    // Taken in ascending order, so the paths are positions after the insertion. With row 2
    // selected, inserting at 1 and 3 moves the selection to 3 and then to 4.
    for (const auto& ins : sorted) {
        std::set<IndexPath> moved;
        for (auto sel : selected_) {
            if (sel.section == ins.section && sel.row >= ins.row) ++sel.row;
            moved.insert(sel);
        }
        selected_ = std::move(moved);
    }
    computeLayout();
    // Forced, because the cells in visible_ are keyed by paths that may now stand for different
    // rows.
    layoutVisibleCells(true);
}

void TableView::deleteRowsAtIndexPaths(const std::vector<IndexPath>& ips) {
    auto sorted = ips;
    // Descending order, so the paths are positions before the deletion and handling one does not
    // shift the next. With row 5 selected, deleting 1 and 3 moves the selection to 4 and then to
    // 3.
    std::sort(sorted.rbegin(), sorted.rend());
    for (const auto& del : sorted) {
        std::set<IndexPath> moved;
        for (auto sel : selected_) {
            // A deleted row drops out of the selection.
            if (sel == del) continue;
            if (sel.section == del.section && sel.row > del.row) --sel.row;
            moved.insert(sel);
        }
        selected_ = std::move(moved);
    }
    computeLayout();
    layoutVisibleCells(true);
}

void TableView::beginUpdates() {
    ++updateDepth_;
}

void TableView::endUpdates() {
    // Nested blocks lay out once, at the outermost end; an end without a begin is ignored.
    if (updateDepth_ > 0 && --updateDepth_ == 0) layoutVisibleCells(false);
}

void TableView::setEditing(bool editing, bool) {
    if (editing_ == editing) return;
    editing_ = editing;
    // The selection does not carry over between modes, and the delegate is not told that it was
    // cleared.
    selected_.clear();
    for (auto& [ip, cell] : visible_) applyCellState(*cell, ip);
}

void TableView::selectRowAtIndexPath(IndexPath ip, bool animated, ScrollPosition position) {
    if (!valid(ip)) return;
    // Outside multiple editing at most one row is selected, so the others are cleared first.
    if (!(editing_ && multiEdit_)) {
        for (auto& old : selected_) {
            if (auto c = cellForRowAtIndexPath(old)) c->setSelected(false, animated);
        }
        selected_.clear();
    }
    selected_.insert(ip);
    // The row may be off screen and have no cell; applyCellState then shows the selection when it
    // appears. The delegate is not called here, unlike in tapRowAtIndexPath.
    if (auto c = cellForRowAtIndexPath(ip)) c->setSelected(true, animated);
    if (position != ScrollPosition::None) scrollToRowAtIndexPath(ip, position, animated);
}

void TableView::deselectRowAtIndexPath(IndexPath ip, bool animated) {
    selected_.erase(ip);
    if (auto c = cellForRowAtIndexPath(ip)) c->setSelected(false, animated);
}

std::optional<IndexPath> TableView::indexPathForSelectedRow() const {
    if (selected_.empty()) return std::nullopt;
    return *selected_.begin();
}

std::vector<IndexPath> TableView::indexPathsForSelectedRows() const {
    return {selected_.begin(), selected_.end()};
}

void TableView::tapRowAtIndexPath(IndexPath ip) {
    if (!valid(ip)) return;
    auto keep = weak_from_this().lock();
    // In multiple editing a tap toggles the row and leaves the rest of the selection alone.
    if (editing_ && multiEdit_) {
        if (selected_.count(ip)) {
            deselectRowAtIndexPath(ip, false);
            if (delegate_) delegate_->didDeselectRowAtIndexPath(*this, ip);
        } else {
            selectRowAtIndexPath(ip, false, ScrollPosition::None);
            if (delegate_) delegate_->didSelectRowAtIndexPath(*this, ip);
        }
        return;
    }
    if (editing_ || !allowsSelection_) return;
    // A copy is walked because deselectRowAtIndexPath erases from selected_. A tap on the selected
    // row skips the deselection but still reports didSelect.
    auto previous = selected_;
    for (const auto& old : previous) {
        if (old == ip) continue;
        deselectRowAtIndexPath(old, false);
        if (delegate_) delegate_->didDeselectRowAtIndexPath(*this, old);
    }
    selectRowAtIndexPath(ip, false, ScrollPosition::None);
    if (delegate_) delegate_->didSelectRowAtIndexPath(*this, ip);
}

void TableView::scrollToRowAtIndexPath(IndexPath ip, ScrollPosition position, bool animated) {
    if (!valid(ip)) return;
    Rect r = rectForRowAtIndexPath(ip);
    double h = frame().height();
    double y = contentOffset().y;
    switch (position) {
        case ScrollPosition::Top:
            y = r.minY();
            break;
        case ScrollPosition::Middle:
            // A row from 440 to 484 in a 400-point table gives 462 - 200 = 262.
            y = r.midY() - h / 2;
            break;
        case ScrollPosition::Bottom:
            y = r.maxY() - h;
            break;
        // Moves as little as needed: a row that is fully in view leaves the offset unchanged.
        case ScrollPosition::None:
            if (r.minY() < y)
                y = r.minY();
            else if (r.maxY() > y + h)
                y = r.maxY() - h;
            break;
    }
    // The offset is not limited here: Middle for a first row 44 points high in a 400-point table
    // asks for -178.
    setContentOffset({contentOffset().x, y}, animated);
}

// Null for a row that is off screen, even if the path is valid.
std::shared_ptr<TableViewCell> TableView::cellForRowAtIndexPath(IndexPath ip) const {
    auto it = visible_.find(ip);
    return it == visible_.end() ? nullptr : it->second;
}

std::optional<IndexPath> TableView::indexPathForCell(const TableViewCell& cell) const {
    for (auto& [ip, c] : visible_) {
        if (c.get() == &cell) return ip;
    }
    return std::nullopt;
}

std::optional<IndexPath> TableView::indexPathForRowAtPoint(Point p) const {
    for (int s = 0; s < int(sections_.size()); ++s) {
        const auto& sec = sections_[std::size_t(s)];
        for (int r = 0; r < int(sec.rowH.size()); ++r) {
            double y = sec.rowY[std::size_t(r)];
            // The lower edge belongs to the next row, so a point matches one row at most; points
            // over headers and footers match none.
            if (p.y >= y && p.y < y + sec.rowH[std::size_t(r)]) return IndexPath{s, r};
        }
    }
    return std::nullopt;
}

std::vector<std::shared_ptr<TableViewCell>> TableView::visibleCells() const {
    std::vector<std::shared_ptr<TableViewCell>> out;
    for (auto& [ip, c] : visible_) out.push_back(c);
    return out;
}

std::vector<IndexPath> TableView::indexPathsForVisibleRows() const {
    std::vector<IndexPath> out;
    for (auto& [ip, c] : visible_) out.push_back(ip);
    return out;
}

void TableView::didScroll() {
    // Row positions do not depend on the offset, so they are not computed again.
    layoutVisibleCells(false);
}

void TableView::didTap(Point contentPoint) {
    if (auto ip = indexPathForRowAtPoint(contentPoint)) tapRowAtIndexPath(*ip);
}

void TableView::didPress(Point contentPoint, bool down) {
    // The previous highlight is removed on press and release alike, so a second press cannot leave
    // two rows highlighted.
    if (pressed_) {
        if (auto c = cellForRowAtIndexPath(*pressed_)) c->setHighlighted(false, false);
        pressed_.reset();
    }
    if (!down || editing_ || !allowsSelection_) return;
    pressed_ = indexPathForRowAtPoint(contentPoint);
    if (pressed_) {
        if (auto c = cellForRowAtIndexPath(*pressed_)) c->setHighlighted(true, false);
    }
}

void TableView::didChangeSize() {
    ScrollView::didChangeSize();
    if (loaded_) {
        // Frames depend on the table's width, and the delegate may answer with other heights, so
        // positions are rebuilt before the cells are placed.
        computeLayout();
        layoutVisibleCells(false);
    }
}

void TableView::layoutSubviews() {
    // The first layout loads the rows, as the phone's table does when it first shows.
    if (!loaded_ && dataSource_ != nullptr) reloadData();
}

}  // namespace platform::ui
