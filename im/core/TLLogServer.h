#pragma once
// Where the messaging client's log lines go: always to rolling files in "TalvaneLog" under the
// Library folder (a new file each day, three kept), and to the console when the configuration
// asks for it. Every line passes the redactor first.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/common.h>

#include "platform/foundation/Log.h"

class TLLogServer {
  public:
    static TLLogServer& sharedInstance();
    TLLogServer(const TLLogServer&) = delete;
    TLLogServer& operator=(const TLLogServer&) = delete;

    // (Re)builds the loggers from the current configuration.
    void start();
    // Loggers stay in place for the life of the process.
    void stop() {}

    // Writes an uncaught exception's reason and call stack to the console before the process
    // ends. Stays installed.
    void enableUncaughtExceptionHandler();
    void logException(const std::string& reason, const std::vector<std::string>& callStackSymbols);

    std::shared_ptr<platform::foundation::RollingFileSink> fileLogger() const;
    // The outputs behind the redactor: the console ones (when on) and the file logger.
    std::vector<spdlog::sink_ptr> loggers() const;
    // "<Library>/TalvaneLog".
    static std::filesystem::path logDirectory();

  private:
    TLLogServer() = default;

    mutable std::mutex mutex_;
    std::shared_ptr<platform::foundation::RollingFileSink> fileLogger_;
    std::vector<spdlog::sink_ptr> loggers_;
};
