#pragma once
// The general pasteboard: the desktop's clipboard.
#include <optional>
#include <string>

namespace platform::ui {

class Pasteboard {
  public:
    static Pasteboard& general();
    // The text on the pasteboard, or nothing when it holds none.
    std::optional<std::string> string() const;
    void setString(const std::string& text);

  private:
    Pasteboard() = default;
};

}  // namespace platform::ui
