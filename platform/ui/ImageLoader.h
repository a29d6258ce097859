#pragma once
// Loads pictures by address into image views: the placeholder shows at once, the picture when it
// arrives. Pictures are kept in a memory cache and, as downloaded bytes, in a disk cache under
// Caches. Addresses may be http(s) or file URLs. Everything but the download runs on the main
// thread; completions run on the main queue. A load ends with the application (endLoads).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ui/Image.h"

namespace platform::ui {

class ImageView;

class ImageLoader {
  public:
    // `image` is empty on failure; `error` then says why.
    using Completion =
        std::function<void(const Image& image, const std::string& error, const std::string& url)>;

    // The disk cache goes in `diskDirectory` (created when needed).
    explicit ImageLoader(std::filesystem::path diskDirectory);
    ~ImageLoader();

    // The shared loader, caching in <Caches>/ImageCache.
    static ImageLoader& shared();
    // The application's end (Application runs it): the downloads of every loader stop at once,
    // whatever their servers do, failing with "cancelled", and this returns once no load runs on
    // a worker, so none decodes with libraries the exit unloads. Loads asked later go ahead.
    static void endLoads();

    // Shows `placeholder` in `view`, then the picture at `url` once loaded, unless the view was
    // given another address meanwhile. The view is held weakly. The completion runs either way.
    void setImage(const std::shared_ptr<ImageView>& view, const std::string& url,
                  const Image& placeholder, Completion completion = {});
    // Loads `url` through the caches.
    void loadImage(const std::string& url, Completion completion);

    // The picture from the memory cache, else from the disk cache (then kept in memory).
    Image cachedImage(const std::string& url);
    std::filesystem::path diskPathForURL(const std::string& url) const;
    void clearMemory();
    void clearDisk();
    std::size_t memoryCount() const { return lru_.size(); }

    // Download time-out in seconds (default 30).
    void setTimeout(long seconds) { timeout_ = seconds; }

  private:
    struct Shared;
    void remember(const std::string& url, const Image& image);
    void finish(const std::string& url, const Image& image, const std::string& error);

    std::filesystem::path dir_;
    long timeout_ = 30;
    std::list<std::string> lru_;  // most recent first
    std::unordered_map<std::string, std::pair<Image, std::list<std::string>::iterator>> memory_;
    std::size_t memoryCost_ = 0;
    std::map<std::string, std::vector<Completion>> pending_;
    std::map<const ImageView*, std::string> wanted_;
    std::shared_ptr<Shared> alive_;
};

}  // namespace platform::ui
