#include "platform/foundation/Log.h"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <system_error>

#include "platform/dispatch/Clock.h"

namespace platform::foundation {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLogExtension = ".log";
constexpr std::size_t kDateLength = 10;  // YYYY-MM-DD

struct Facility {
    std::mutex mutex;
    spdlog::sink_ptr console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    std::shared_ptr<spdlog::sinks::dist_sink_mt> shared =
        std::make_shared<spdlog::sinks::dist_sink_mt>(std::vector<spdlog::sink_ptr>{console});
    // What `shared` holds; dist_sink hands out its list only unguarded.
    std::vector<spdlog::sink_ptr> defaults{console};
    // Each logger's own sinks, by logger name.
    std::map<std::string, std::shared_ptr<spdlog::sinks::dist_sink_mt>> own;
    // The loggers by name; kept here rather than in spdlog's registry, which goes with the other
    // statics at exit.
    std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

// Never freed: a thread still at work as the process ends (a log-in's retry, the call engine's)
// logs through it after the other statics are gone.
Facility& facility() {
    static Facility* const f = new Facility;
    return *f;
}

// True for "<base>_YYYY-MM-DD.log".
bool isLogFileOf(const std::string& fileName, const std::string& base) {
    const std::string prefix = base + "_";
    const std::string ext = kLogExtension;
    if (fileName.size() != prefix.size() + kDateLength + ext.size()) return false;
    if (fileName.compare(0, prefix.size(), prefix) != 0) return false;
    if (fileName.compare(fileName.size() - ext.size(), ext.size(), ext) != 0) return false;
    const std::string date = fileName.substr(prefix.size(), kDateLength);
    for (std::size_t i = 0; i < date.size(); ++i) {
        const bool dash = i == 4 || i == 7;
        if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return false;
    }
    return true;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(const std::string& name) {
    auto& f = facility();
    std::lock_guard lock(f.mutex);
    if (auto it = f.loggers.find(name); it != f.loggers.end()) return it->second;
    auto own = std::make_shared<spdlog::sinks::dist_sink_mt>();
    auto made = std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{f.shared, own});
    made->set_level(spdlog::level::info);
    made->flush_on(spdlog::level::info);
    f.own[name] = own;
    f.loggers[name] = made;
    return made;
}

spdlog::sink_ptr consoleSink() {
    return facility().console;
}

void setDefaultSinks(std::vector<spdlog::sink_ptr> sinks) {
    auto& f = facility();
    std::lock_guard lock(f.mutex);
    f.defaults = sinks;
    f.shared->set_sinks(std::move(sinks));
}

std::vector<spdlog::sink_ptr> defaultSinks() {
    auto& f = facility();
    std::lock_guard lock(f.mutex);
    return f.defaults;
}

RollingFileSink::RollingFileSink(fs::path folder, std::string baseName, std::size_t maxFiles)
    : folder_(std::move(folder)),
      baseName_(std::move(baseName)),
      maxFiles_(std::max<std::size_t>(maxFiles, 1)) {
    std::lock_guard lock(mutex_);
    try {
        openFor(dateNow());
    } catch (const std::exception&) {
        // Tried again with the next line; until then lines go to standard error.
    }
}

std::string RollingFileSink::dateNow() const {
    const std::time_t t =
        std::chrono::system_clock::to_time_t(platform::dispatch::clock().wallNow());
    std::tm local{};
    localtime_r(&t, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    return buf;
}

void RollingFileSink::openFor(const std::string& date) {
    std::error_code ec;
    fs::create_directories(folder_, ec);
    file_.close();
    isOpen_ = false;
    currentDate_ = date;
    file_.open((folder_ / (baseName_ + "_" + date + kLogExtension)).string(), false);
    isOpen_ = true;
    prune();
}

void RollingFileSink::prune() const {
    auto files = logFiles();
    std::error_code ec;
    for (std::size_t i = maxFiles_; i < files.size(); ++i) fs::remove(files[i], ec);
}

std::vector<fs::path> RollingFileSink::logFiles() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec) && isLogFileOf(it->path().filename().string(), baseName_))
            files.push_back(it->path());
    }
    // The date in the name sorts as text.
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string() > b.filename().string();
    });
    return files;
}

fs::path RollingFileSink::currentFile() {
    std::lock_guard lock(mutex_);
    return fs::path(file_.filename());
}

void RollingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::details::log_msg stamped(msg);
    stamped.time = platform::dispatch::clock().wallNow();
    spdlog::memory_buf_t formatted;
    formatter_->format(stamped, formatted);
    try {
        const std::string date = dateNow();
        if (date != currentDate_ || !isOpen_) openFor(date);
        file_.write(formatted);
        // Written through at once: a full disk shows now, and the line can still go elsewhere.
        file_.flush();
    } catch (const std::exception&) {
        // The file cannot be written (a full disk, a folder gone): the line is not lost.
        std::fwrite(formatted.data(), 1, formatted.size(), stderr);
        std::fflush(stderr);
    }
}

void RollingFileSink::flush_() {
    try {
        if (isOpen_) file_.flush();
    } catch (const std::exception&) {
        // Reported with the line that could not be written.
    }
}

std::shared_ptr<RollingFileSink> addRollingFileSink(const std::shared_ptr<spdlog::logger>& log,
                                                    const fs::path& folder,
                                                    const std::string& baseName,
                                                    std::size_t maxFiles) {
    auto sink = std::make_shared<RollingFileSink>(folder, baseName, maxFiles);
    auto& f = facility();
    std::lock_guard lock(f.mutex);
    auto it = f.own.find(log->name());
    if (it != f.own.end() &&
        std::find(log->sinks().begin(), log->sinks().end(), it->second) != log->sinks().end()) {
        it->second->add_sink(sink);
    } else {
        log->sinks().push_back(sink);
    }
    return sink;
}

}  // namespace platform::foundation
