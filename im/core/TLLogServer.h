#pragma once
// Where the messaging client's log lines go: always to rolling files in "TalvaneLog" under the
// Library folder (a new file each day, three kept), and to the console when the configuration
// asks for it. Every line passes the redactor first.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/common.h>

#include <nlohmann/json.hpp>

#include "im/core/TLError.h"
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

    // Posts a file to "<scheme>://<api>/<apiURLPath>" and answers the reply (the chat-file
    // transfer provides it; installed at start-up, since that layer sits above this one).
    using LogFileUploader = std::function<std::optional<nlohmann::ordered_json>(
        const std::string& localPath, const std::string& apiURLPath, TLErrorPtr* error)>;
    void setLogFileUploader(LogFileUploader uploader);
    // Zips the newest log file, uploads it and registers it as a device log, on the global
    // queue; `completion` (may be empty) runs on the main queue with the error or null.
    void asyncUploadLogToServerWithCompletion(std::function<void(const TLErrorPtr&)> completion);
    // The blocking body of the upload.
    TLErrorPtr uploadLogToServer();
    // Writes a zip archive at `zipPath` holding `file` under `entryName`; false on failure.
    static bool zipFile(const std::filesystem::path& file, const std::string& entryName,
                        const std::filesystem::path& zipPath);

  private:
    TLLogServer() = default;

    mutable std::mutex mutex_;
    std::shared_ptr<platform::foundation::RollingFileSink> fileLogger_;
    std::vector<spdlog::sink_ptr> loggers_;
    LogFileUploader uploader_;
};
