#pragma once
// Named spdlog loggers with shared outputs, and log files that roll once a day.
//
// Every logger made by logger() writes to the default sinks (at first the console) and to sinks
// added for it alone. Sinks may be added or replaced while other threads log.
#include <spdlog/details/file_helper.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::foundation {

// The logger called `name`, made on first use.
std::shared_ptr<spdlog::logger> logger(const std::string& name);

// The shared console (standard error) sink.
spdlog::sink_ptr consoleSink();
// Replaces the sinks that every logger made by logger() shares (pass {} to silence them).
void setDefaultSinks(std::vector<spdlog::sink_ptr> sinks);
std::vector<spdlog::sink_ptr> defaultSinks();

// Writes "<folder>/<base>_YYYY-MM-DD.log", starting a new file when the local date of the
// process clock's wall time changes, and keeps only the newest `maxFiles` of them. Line times
// come from the process clock too, so a virtual clock drives both. A line the file cannot take
// (a full disk, a folder that cannot be made) goes to standard error; the file is tried again
// with the next line.
class RollingFileSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    RollingFileSink(std::filesystem::path folder, std::string baseName, std::size_t maxFiles = 3);

    // This sink's log files, newest first.
    std::vector<std::filesystem::path> logFiles() const;
    std::filesystem::path currentFile();
    const std::filesystem::path& folder() const { return folder_; }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

  private:
    std::string dateNow() const;
    void openFor(const std::string& date);
    void prune() const;

    std::filesystem::path folder_;
    std::string baseName_;
    std::size_t maxFiles_;
    std::string currentDate_;
    spdlog::details::file_helper file_;
    bool isOpen_ = false;
};

// Makes a RollingFileSink and adds it to `log` (a logger from logger(); for other loggers the
// sink is appended to its sink list, which is not safe while that logger is in use).
std::shared_ptr<RollingFileSink> addRollingFileSink(const std::shared_ptr<spdlog::logger>& log,
                                                    const std::filesystem::path& folder,
                                                    const std::string& baseName,
                                                    std::size_t maxFiles = 3);

}  // namespace platform::foundation
