/*
 * Keeps the row's subviews as shared pointers and hands out the picture, name and arrow, so that
 * the owner of the table can fill them while the cell controls their layout.
 */
#pragma once
// The profile row: the agent's head picture and name between two rules.
#include <memory>

#include "platform/ui/TableView.h"

class PersonalTableViewCell : public platform::ui::TableViewCell {
  public:
    explicit PersonalTableViewCell(std::string reuseIdentifier);

    const std::shared_ptr<platform::ui::ImageView>& headView() const { return headView_; }
    const std::shared_ptr<platform::ui::Label>& agentNameLab() const { return agentNameLab_; }
    const std::shared_ptr<platform::ui::ImageView>& arrowView() const { return arrowView_; }

    void layoutSubviews() override;

  private:
    // These have no accessor; layoutSubviews also uses bottomRule_ to tell whether the cell is
    // built.
    std::shared_ptr<platform::ui::View> topRule_, bottomRule_;
    std::shared_ptr<platform::ui::ImageView> headView_;
    std::shared_ptr<platform::ui::Label> agentNameLab_;
    std::shared_ptr<platform::ui::ImageView> arrowView_;
};
