#include "platform/ui/ImageLoader.h"

#include <QCryptographicHash>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stop_token>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Paths.h"
#include "platform/net/HttpModule.h"
#include "platform/ui/ImageView.h"

namespace platform::ui {

namespace {
constexpr const char* kCacheFolder = "ImageCache";
constexpr std::size_t kMemoryCostLimit = 64u << 20;  // bytes of decoded pixels
constexpr std::size_t kMaxDownload = 32u << 20;

struct Fetched {
    std::vector<uint8_t> body;
    std::string error;
};

// The loads of every loader running on workers, and the stop of the application they belong to.
// Leaked: workers may hold them past static destruction.
struct Loads {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
    std::stop_source stop;
};
Loads& loads() {
    static auto* l = new Loads;
    return *l;
}

// The stop of the application of now, taken when a load is asked.
std::stop_token applicationStop() {
    std::lock_guard l(loads().mutex);
    return loads().stop.get_token();
}

// A load's job while it runs on a worker (one still queued behind others is not waited for: it
// finds its stop requested when it starts, and does nothing).
struct Running {
    Running() {
        std::lock_guard l(loads().mutex);
        ++loads().running;
    }
    ~Running() {
        std::lock_guard l(loads().mutex);
        if (--loads().running == 0) loads().ended.notify_all();
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
};

Fetched fetch(const std::string& url, long timeout, std::stop_token stop) {
    Fetched f;
    net::fetchURL(url, timeout, kMaxDownload, &f.body, &f.error, std::move(stop));
    return f;
}

std::vector<uint8_t> readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return {};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Written beside and renamed into place, so a reader never sees half a file.
void writeAtomically(const std::filesystem::path& p, const std::vector<uint8_t>& data) {
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    auto tmp = p;
    tmp += ".part";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        if (!out) return;
    }
    std::filesystem::rename(tmp, p, ec);
    if (ec) std::filesystem::remove(tmp, ec);
}
}  // namespace

// Lets background work find out that the loader went away.
struct ImageLoader::Shared {
    ImageLoader* loader;
};

ImageLoader::ImageLoader(std::filesystem::path diskDirectory)
    : dir_(std::move(diskDirectory)), alive_(std::make_shared<Shared>(Shared{this})) {}

ImageLoader::~ImageLoader() {
    alive_->loader = nullptr;
}

void ImageLoader::endLoads() {
    std::unique_lock l(loads().mutex);
    loads().stop.request_stop();
    // Stopped, a download ends at once whatever its server does, and a job then only finishes
    // the decoding it was in.
    loads().ended.wait(l, [] { return loads().running == 0; });
    loads().stop = std::stop_source();
}

ImageLoader& ImageLoader::shared() {
    static ImageLoader* loader = new ImageLoader(foundation::cachesDir() / kCacheFolder);
    return *loader;
}

std::filesystem::path ImageLoader::diskPathForURL(const std::string& url) const {
    QByteArray hash =
        QCryptographicHash::hash(QByteArray::fromStdString(url), QCryptographicHash::Sha1);
    return dir_ / hash.toHex().toStdString();
}

void ImageLoader::remember(const std::string& url, const Image& image) {
    if (image.isNull()) return;
    if (auto it = memory_.find(url); it != memory_.end()) {
        lru_.erase(it->second.second);
        memoryCost_ -= std::size_t(it->second.first.qImage().sizeInBytes());
        memory_.erase(it);
    }
    lru_.push_front(url);
    memory_[url] = {image, lru_.begin()};
    memoryCost_ += std::size_t(image.qImage().sizeInBytes());
    while (memoryCost_ > kMemoryCostLimit && lru_.size() > 1) {
        auto last = memory_.find(lru_.back());
        memoryCost_ -= std::size_t(last->second.first.qImage().sizeInBytes());
        memory_.erase(last);
        lru_.pop_back();
    }
}

Image ImageLoader::cachedImage(const std::string& url) {
    if (auto it = memory_.find(url); it != memory_.end()) {
        lru_.splice(lru_.begin(), lru_, it->second.second);
        return it->second.first;
    }
    auto bytes = readAll(diskPathForURL(url));
    Image img = Image::fromData(bytes);
    remember(url, img);
    return img;
}

void ImageLoader::clearMemory() {
    memory_.clear();
    lru_.clear();
    memoryCost_ = 0;
}

void ImageLoader::clearDisk() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void ImageLoader::loadImage(const std::string& url, Completion completion) {
    auto done = [completion](const Image& img, const std::string& err, const std::string& u) {
        if (completion) completion(img, err, u);
    };
    if (url.empty()) {
        dispatch::Queue::main().async([done] { done({}, "no address", ""); });
        return;
    }
    if (auto it = memory_.find(url); it != memory_.end()) {
        Image img = it->second.first;
        lru_.splice(lru_.begin(), lru_, it->second.second);
        dispatch::Queue::main().async([done, img, url] { done(img, "", url); });
        return;
    }
    auto& waiting = pending_[url];
    waiting.push_back(done);
    if (waiting.size() > 1) return;  // already on its way
    auto path = diskPathForURL(url);
    long timeout = timeout_;
    std::weak_ptr<Shared> alive = alive_;
    dispatch::Queue::global().async([url, path, timeout, alive, stop = applicationStop()] {
        // Running until its completion is on the main queue: the application's end, which waits
        // for the running loads, then finds every completion there.
        Running running;
        Image img;
        std::string error;
        if (!stop.stop_requested()) img = Image::fromData(readAll(path));
        if (stop.stop_requested()) {
            error = "cancelled";
        } else if (img.isNull()) {
            Fetched f = fetch(url, timeout, stop);
            error = f.error;
            if (error.empty()) {
                img = Image::fromData(f.body);
                if (img.isNull()) {
                    error = "not a picture";
                } else {
                    writeAtomically(path, f.body);
                }
            }
        }
        dispatch::Queue::main().async([alive, url, img, error] {
            auto shared = alive.lock();
            if (shared && shared->loader != nullptr) shared->loader->finish(url, img, error);
        });
    });
}

void ImageLoader::finish(const std::string& url, const Image& image, const std::string& error) {
    remember(url, image);
    auto waiting = std::move(pending_[url]);
    pending_.erase(url);
    for (auto& c : waiting) c(image, error, url);
}

void ImageLoader::setImage(const std::shared_ptr<ImageView>& view, const std::string& url,
                           const Image& placeholder, Completion completion) {
    if (!view) return;
    wanted_[view.get()] = url;
    if (auto it = memory_.find(url); it != memory_.end()) {
        view->setImage(it->second.first);
    } else {
        view->setImage(placeholder);
    }
    std::weak_ptr<ImageView> weak = view;
    const ImageView* key = view.get();
    loadImage(url, [this, weak, key, completion](const Image& img, const std::string& err,
                                                 const std::string& u) {
        auto v = weak.lock();
        auto it = wanted_.find(key);
        bool current = v && it != wanted_.end() && it->second == u;
        if (current) {
            wanted_.erase(it);
            if (!img.isNull()) v->setImage(img);
        } else if (!v && it != wanted_.end() && it->second == u) {
            wanted_.erase(it);
        }
        if (completion) completion(img, err, u);
    });
}

}  // namespace platform::ui
