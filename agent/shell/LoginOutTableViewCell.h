/*
 * A table row that owns its label and shares it through loginOut(), resizing it whenever the cell
 * is laid out.
 */
#pragma once
#include <memory>

#include "platform/ui/TableView.h"

// The log-out row: one red rounded label.
class LoginOutTableViewCell : public platform::ui::TableViewCell {
  public:
    explicit LoginOutTableViewCell(std::string reuseIdentifier);
    const std::shared_ptr<platform::ui::Label>& loginOut() const { return loginOut_; }

    void layoutSubviews() override;

  private:
    std::shared_ptr<platform::ui::Label> loginOut_;
};
