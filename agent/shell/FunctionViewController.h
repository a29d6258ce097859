/*
 * Declares a table screen and the cell it uses. The controller owns the row data and serves as the
 * table's data source and delegate, while the cell keeps copies of its title and image name until
 * its own layout shows them.
 */
#pragma once
// "功能介绍": the application's five main features, each a line of text and a picture.
#include <memory>
#include <string>
#include <vector>

#include "agent/shell/BaseViewController.h"
#include "platform/ui/TableView.h"

// The setters may be called in any order and again on a reused cell, since nothing is drawn from
// them until layoutSubviews runs.
class FunctionTableViewCell : public platform::ui::TableViewCell {
  public:
    explicit FunctionTableViewCell(std::string reuseIdentifier);
    // Builds and styles the cell's views; the constructor calls it, and a later call changes
    // nothing.
    void awakeFromNib();

    const std::shared_ptr<platform::ui::Label>& introLab() const { return introLab_; }
    const std::shared_ptr<platform::ui::ImageView>& imgView() const { return imgView_; }
    const std::string& title() const { return title_; }
    void setTitle(std::string t);
    const std::string& imageStr() const { return imageStr_; }
    void setImageStr(std::string s);

    void layoutSubviews() override;

  private:
    std::shared_ptr<platform::ui::Label> introLab_;
    std::shared_ptr<platform::ui::ImageView> imgView_;
    // What the next layout will show, which can be ahead of what the views show now.
    std::string title_, imageStr_;
};

class FunctionViewController : public BaseViewController,
                               public platform::ui::TableViewDataSource,
                               public platform::ui::TableViewDelegate {
  public:
    static constexpr const char* kTitle = "功能介绍";

    ~FunctionViewController() override;
    void viewDidLoad() override;
    // Builds the table when first asked, so it can be called before viewDidLoad.
    const std::shared_ptr<platform::ui::TableView>& functionTableView();
    const std::vector<std::string>& titleArr() const { return titleArr_; }
    const std::vector<std::string>& imageArr() const { return imageArr_; }

    int numberOfRowsInSection(platform::ui::TableView&, int) override;
    std::shared_ptr<platform::ui::TableViewCell> cellForRowAtIndexPath(
        platform::ui::TableView& table, platform::ui::IndexPath ip) override;
    std::optional<double> heightForRowAtIndexPath(platform::ui::TableView&,
                                                  platform::ui::IndexPath) override {
        // Fixed, because the cell lays out its picture down to 125 whatever the title's length.
        return 130;
    }
    void didSelectRowAtIndexPath(platform::ui::TableView& table,
                                 platform::ui::IndexPath ip) override;

  private:
    // Parallel lists: the same index gives a row's title and its picture.
    std::vector<std::string> titleArr_, imageArr_;
    std::shared_ptr<platform::ui::TableView> functionTableView_;
};
