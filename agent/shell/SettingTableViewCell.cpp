/*
 * Builds a settings row from code, places its parts by the width of the content view, and measures
 * the caches folder for the row that shows its size. The views are made once, during construction,
 * and reused cells keep them, so later calls only change texts, visibility and frames. Setting the
 * index path asks for a new layout, where the rules are shown or hidden by row.
 */
#include "agent/shell/SettingTableViewCell.h"

#include <cstdio>
#include <system_error>

#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/ui/Application.h"

using namespace platform::ui;

namespace {
constexpr const char* kArrowImage = "setting_arrow";
constexpr double kMegabyte = 1048576.0;
const Color kRuleColor = Color::rgb(184, 184, 184);
}  // namespace

SettingTableViewCell::SettingTableViewCell(std::string reuseIdentifier)
    : TableViewCell(TableViewCellStyle::Default, std::move(reuseIdentifier)) {
    awakeFromNib();
}

void SettingTableViewCell::awakeFromNib() {
    // The title label marks the cell as built; without this check a second call would add a second
    // set of subviews.
    if (titleLab_) return;
    titleLab_ = std::make_shared<Label>(Rect(15, 0, 150, 44));
    titleLab_->setFont(Font::named("TrebuchetMS", 14));
    titleLab_->setTextColor(Color::rgb(51, 51, 51));
    detailLab_ = std::make_shared<Label>();
    detailLab_->setFont(Font::named("TrebuchetMS", 12));
    detailLab_->setTextColor(Color::rgb(102, 102, 102));
    detailLab_->setTextAlignment(TextAlignment::Right);
    arrowView_ = std::make_shared<ImageView>();
    arrowView_->setImage(Image::named(kArrowImage));
    topRule_ = std::make_shared<View>();
    bottomRule_ = std::make_shared<View>();
    for (auto* rule : {&topRule_, &bottomRule_}) (*rule)->setBackgroundColor(kRuleColor);
    for (auto v : std::initializer_list<std::shared_ptr<View>>{titleLab_, detailLab_, arrowView_,
                                                               topRule_, bottomRule_}) {
        contentView()->addSubview(v);
    }
}

void SettingTableViewCell::setIndexPath(IndexPath ip) {
    indexPath_ = ip;
    setNeedsLayout();
}

// A cell that has not been given an index path draws its rules.
bool SettingTableViewCell::drawsRules() const {
    return !indexPath_ || indexPath_->row != 1;
}

void SettingTableViewCell::layoutSubviews() {
    TableViewCell::layoutSubviews();
    if (!bottomRule_) return;  // laid out once built
    const double w = contentView()->bounds().width();
    // Placed from the right edge: at a width of 320 the detail text spans 85 to 285 and the arrow
    // 295 to 303. The bottom rule ends at 44, the height of the labels.
    detailLab_->setFrame(Rect(w - 235, 0, 200, 44));
    arrowView_->setFrame(Rect(w - 25, 15, 8, 14));
    topRule_->setFrame(Rect(0, 0, w, 0.5));
    bottomRule_->setFrame(Rect(0, 43.5, w, 0.5));
    topRule_->setHidden(!drawsRules());
    bottomRule_->setHidden(!drawsRules());
}

void SettingTableViewCell::refreshPushCell(IndexPath ip) {
    arrowView_->setHidden(true);
    if (ip.row == 0) {
        // The switch's row: a reused cell of the cache row must not keep its size text.
        detailLab_->setText("");
        return;
    }
    // Measured afresh on each call, so refreshing the row after the folder is emptied shows the
    // new size.
    const float size = folderSizeAtPath(platform::foundation::cachesDir());
    platform::foundation::logger("shell")->info("caches is {}", size);
    detailLab_->setText(sizeText(size));
}

std::string SettingTableViewCell::sizeText(float megabytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2fM", static_cast<double>(megabytes));
    return text;
}

int64_t SettingTableViewCell::fileSizeAtPath(const std::filesystem::path& path) {
    std::error_code ec;
    // Directories and paths that cannot be examined count as 0, as does a file that vanishes
    // before its size is read, so the sum goes on.
    if (!std::filesystem::is_regular_file(path, ec)) return 0;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<int64_t>(size);
}

float SettingTableViewCell::folderSizeAtPath(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return 0;
    int64_t total = 0;
    // The error-code forms keep the walk from throwing on file system errors. An error ends the
    // loop, and what was summed so far is returned.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        total += fileSizeAtPath(it->path());
    }
    // Bytes are summed as integers and divided once, so small files are not lost to rounding:
    // 1572864 bytes give 1.5.
    return static_cast<float>(total / kMegabyte);
}
