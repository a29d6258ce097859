#pragma once
// The agent's head picture: the placeholder while the picture at the stored address loads, then
// the square as wide as the picture taken from its top-left corner.
#include <memory>
#include <string>

#include "platform/ui/Image.h"
#include "platform/ui/ImageView.h"

namespace head_picture {

inline constexpr const char* kPlaceholder = "agent_head_default";

// The top-left square whose side is the picture's width (clipped to the picture).
platform::ui::Image squareFromTop(const platform::ui::Image& image);
// Loads the address in the user defaults' headPic into `view`.
void load(const std::shared_ptr<platform::ui::ImageView>& view);

}  // namespace head_picture
