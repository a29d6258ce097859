/*
 * Builds the process-wide log outputs and reports uncaught exceptions. start() collects the raw
 * outputs, keeps them for loggers() and fileLogger(), and installs one redacting sink in front of
 * them as the default. mutex_ guards that kept state between start() and the two getters. The
 * terminate handler takes a separate path: it writes straight to stderr through logException(),
 * using neither the sinks nor the mutex.
 */
#include "im/core/TLLogServer.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/syslog_sink.h>

#include "im/core/DirectoryUtils.h"
#include "im/core/TLLogRedactor.h"
#include "im/core/TLSDKInfoCenter.h"

namespace {

constexpr const char* kLogFolder = "TalvaneLog";
constexpr const char* kLogBaseName = "talvane";
constexpr const char* kSyslogIdent = "talvane";
constexpr std::size_t kMaxLogFiles = 3;
constexpr int kMaxStackFrames = 64;

std::vector<std::string> currentCallStack() {
    void* frames[kMaxStackFrames];
    int count = backtrace(frames, kMaxStackFrames);
    std::vector<std::string> symbols;
    char** names = backtrace_symbols(frames, count);
    // backtrace_symbols returns one allocated block, or null when memory runs out, so the strings
    // are copied out first and then just the block itself is freed.
    for (int i = 0; names && i < count; ++i) symbols.emplace_back(names[i]);
    std::free(names);
    return symbols;
}

[[noreturn]] void onTerminate() {
    std::string reason = "unknown";
    // Null when std::terminate ran with no exception in flight; the reason then stays "unknown",
    // as it does for a thrown type not derived from std::exception.
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            reason = e.what();
        } catch (...) {
        }
    }
    TLLogServer::sharedInstance().logException(reason, currentCallStack());
    std::abort();
}

}  // namespace

TLLogServer& TLLogServer::sharedInstance() {
    static TLLogServer* instance = new TLLogServer();  // lives until the process ends
    return *instance;
}

std::filesystem::path TLLogServer::logDirectory() {
    return std::filesystem::path(DirectoryUtils::applicationLogDirectory()) / kLogFolder;
}

void TLLogServer::start() {
    std::lock_guard lock(mutex_);
    std::vector<spdlog::sink_ptr> sinks;
    if (TLSDKInfoCenter::sharedInstance().configInfo()->enableConsoleLogger()) {
        sinks.push_back(
            std::make_shared<spdlog::sinks::syslog_sink_mt>(kSyslogIdent, 0, LOG_USER, false));
        sinks.push_back(platform::foundation::consoleSink());
    }
    fileLogger_ = std::make_shared<platform::foundation::RollingFileSink>(
        logDirectory(), kLogBaseName, kMaxLogFiles);
    sinks.push_back(fileLogger_);
    // Must come before the std::move below, which empties `sinks`. With the console switch on, the
    // kept order is syslog, console, file.
    loggers_ = sinks;
    platform::foundation::setDefaultSinks({std::make_shared<TLRedactingSink>(std::move(sinks))});
}

void TLLogServer::enableUncaughtExceptionHandler() {
    std::set_terminate(onTerminate);
}

void TLLogServer::logException(const std::string& reason,
                               const std::vector<std::string>& callStackSymbols) {
    std::ostringstream stack;
    for (const auto& s : callStackSymbols) stack << s << '\n';
    std::cerr << "exception.reason: " << TLLogRedactor::redact(reason) << " \n"
              << ", *** callStackSymbols: \n"
              << stack.str() << std::flush;
}

std::shared_ptr<platform::foundation::RollingFileSink> TLLogServer::fileLogger() const {
    std::lock_guard lock(mutex_);
    return fileLogger_;
}

std::vector<spdlog::sink_ptr> TLLogServer::loggers() const {
    std::lock_guard lock(mutex_);
    return loggers_;
}
