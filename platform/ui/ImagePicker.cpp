/*
 * Settles on one picture file, from the environment or a modal dialog, and hands it to the
 * callback through the main queue, so the callback does not run inside the call itself.
 */
#include "platform/ui/ImagePicker.h"

#include <QFileDialog>
#include <cstdlib>
#include <filesystem>

#include "platform/dispatch/Queue.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"

namespace platform::ui {

void ImagePicker::pick(ViewController& presenter, ImagePickerSource source,
                       std::function<void(const std::optional<std::string>&)> done) {
    std::optional<std::string> file;
    if (const char* fixed = std::getenv(kFixedFileVariable); fixed && *fixed) {
        // A variable that is set but names no regular file counts as a cancelled pick; the dialog
        // is not tried instead.
        if (std::filesystem::is_regular_file(fixed)) file = fixed;
    } else if (Application::hasDisplay()) {
        QString title = source == ImagePickerSource::Camera ? "拍照" : "图片";
        QString picked = QFileDialog::getOpenFileName(
            presenter.isViewLoaded() ? presenter.view()->widget()->window() : nullptr, title, {},
            "Pictures (*.png *.jpg *.jpeg *.bmp *.gif)");
        if (!picked.isEmpty()) file = picked.toStdString();
    }
    dispatch::Queue::main().async([done, file] { done(file); });
}

}  // namespace platform::ui
