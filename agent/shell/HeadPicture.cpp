/*
 * Loads the stored picture address into an image view and swaps in a square cut once the picture
 * arrives.
 */
#include "agent/shell/HeadPicture.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/ImageLoader.h"

namespace head_picture {

platform::ui::Image squareFromTop(const platform::ui::Image& image) {
    // Measured in pixels: a 200 by 300 picture keeps its top 200 rows and loses the lower 100.
    const auto px = image.pixelSize();
    return image.cropped({0, 0, px.width, px.width});
}

void load(const std::shared_ptr<platform::ui::ImageView>& view) {
    const std::string url =
        platform::foundation::UserDefaults::standard().string("headPic").value_or("");
    // A slow load must not keep the view of a closed screen alive.
    std::weak_ptr<platform::ui::ImageView> weak = view;
    platform::ui::ImageLoader::shared().setImage(
        view, url, platform::ui::Image::named(kPlaceholder),
        [weak](const platform::ui::Image& image, const std::string&, const std::string&) {
            auto target = weak.lock();
            // Without a picture the view keeps what it already shows.
            if (!target || image.isNull()) return;
            auto square = squareFromTop(image);
            platform::foundation::logger("shell")->debug("image size is {},{}; size is {},{}",
                                                         image.size().width, image.size().height,
                                                         square.size().width, square.size().height);
            target->setImage(square);
        });
}

}  // namespace head_picture
