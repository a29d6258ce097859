#pragma once
// The rows of the settings, push-settings and agent-information screens: a title, a detail text
// and a disclosure arrow, with rules above and below (none for the second row of a section);
// and the caches folder's size shown by the push settings.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/ui/TableView.h"

class SettingTableViewCell : public platform::ui::TableViewCell {
  public:
    explicit SettingTableViewCell(std::string reuseIdentifier);
    // Builds and styles the cell's views; the constructor calls it, and a later call changes
    // nothing.
    void awakeFromNib();

    const std::shared_ptr<platform::ui::Label>& titleLab() const { return titleLab_; }
    const std::shared_ptr<platform::ui::Label>& detailLab() const { return detailLab_; }
    const std::shared_ptr<platform::ui::ImageView>& arrowView() const { return arrowView_; }
    const std::optional<platform::ui::IndexPath>& indexPath() const { return indexPath_; }
    void setIndexPath(platform::ui::IndexPath ip);

    // Hides the arrow; any row but 0 shows the caches folder's size as "%.2fM".
    void refreshPushCell(platform::ui::IndexPath ip);
    // Whether the rules above and below show (not on row 1).
    bool drawsRules() const;

    // Megabytes (units of 1048576 bytes) of every file below `path`; 0 when it does not exist.
    static float folderSizeAtPath(const std::filesystem::path& path);
    static int64_t fileSizeAtPath(const std::filesystem::path& path);
    // The text shown for a size in megabytes: "1.50M".
    static std::string sizeText(float megabytes);

    void layoutSubviews() override;

  private:
    std::shared_ptr<platform::ui::Label> titleLab_, detailLab_;
    std::shared_ptr<platform::ui::ImageView> arrowView_;
    std::shared_ptr<platform::ui::View> topRule_, bottomRule_;
    std::optional<platform::ui::IndexPath> indexPath_;
};
