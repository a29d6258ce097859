// A received picture (JPEG, PNG or anything else): decoded, shrunk to a thumbnail and written
// again, as received pictures are.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <span>

#include "platform/media/Image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto image = platform::media::Image::fromData(std::span<const uint8_t>(data, size));
    if (!image) return 0;
    if (image->width() <= 0 || image->height() <= 0) __builtin_trap();
    // Keep huge declared sizes from turning the run into a memory test.
    if (static_cast<int64_t>(image->width()) * image->height() > (int64_t{1} << 22)) return 0;
    auto thumb = image->resized(std::min(image->width(), 120), std::min(image->height(), 90));
    (void)thumb.jpegData(0.7);
    (void)thumb.pngData();
    return 0;
}
