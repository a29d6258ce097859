#pragma once
// Picking a picture: the desktop's file dialog stands in for the photo library and the camera.
// With $HARBEK_PICKER_FILE set (a headless run, a demo) that file is picked without asking;
// without a display and without it, the pick is cancelled.
#include <functional>
#include <optional>
#include <string>

namespace platform::ui {

class ViewController;

enum class ImagePickerSource { PhotoLibrary = 0, Camera = 1 };

struct ImagePicker {
    ImagePicker() = delete;
    static constexpr const char* kFixedFileVariable = "HARBEK_PICKER_FILE";
    // `done` runs on the main queue with the picked picture file, or nothing when cancelled.
    static void pick(ViewController& presenter, ImagePickerSource source,
                     std::function<void(const std::optional<std::string>& file)> done);
};

}  // namespace platform::ui
