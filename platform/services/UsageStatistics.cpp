/*
 * Collects settings in one JSON object and appends events to a local log file, one JSON object per
 * line. The setters only change memory; starting writes the settings out as the first event's
 * attributes and lets later events through. One mutex guards the settings, the started flag and
 * the file.
 */
#include "platform/services/UsageStatistics.h"

#include <chrono>
#include <fstream>

#include "platform/dispatch/Clock.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"

namespace platform::services {

namespace {
constexpr const char* kFolder = "UsageStatistics";
constexpr const char* kFile = "events.log";
constexpr const char* kStartEvent = "start";
}  // namespace

UsageStatistics& UsageStatistics::sharedInstance() {
    static UsageStatistics instance;
    return instance;
}

void UsageStatistics::setCrashReportEnabled(bool on) {
    std::lock_guard lock(mutex_);
    settings_["crashReport"] = on;
}
void UsageStatistics::setChannelId(std::string channel) {
    std::lock_guard lock(mutex_);
    settings_["channelId"] = std::move(channel);
}
void UsageStatistics::setLogStrategy(int strategy) {
    std::lock_guard lock(mutex_);
    settings_["logStrategy"] = strategy;
}
void UsageStatistics::setLogSendInterval(int seconds) {
    std::lock_guard lock(mutex_);
    settings_["logSendInterval"] = seconds;
}
void UsageStatistics::setWifiOnly(bool on) {
    std::lock_guard lock(mutex_);
    settings_["wifiOnly"] = on;
}
void UsageStatistics::setSessionResumeInterval(int seconds) {
    std::lock_guard lock(mutex_);
    settings_["sessionResumeInterval"] = seconds;
}
void UsageStatistics::setAppVersion(std::string version) {
    std::lock_guard lock(mutex_);
    settings_["appVersion"] = std::move(version);
}
void UsageStatistics::setDebugEnabled(bool on) {
    std::lock_guard lock(mutex_);
    settings_["debug"] = on;
}

// The settings are copied under the lock and written after it, because write() takes the same
// mutex. Settings changed later reach the log only with another start, which adds a second start
// line.
void UsageStatistics::startWithAppId(const std::string& appId) {
    nlohmann::ordered_json attrs;
    {
        std::lock_guard lock(mutex_);
        settings_["appId"] = appId;
        started_ = true;
        attrs = settings_;
    }
    write(kStartEvent, attrs);
    foundation::logger("services")->info("usage statistics started");
}

bool UsageStatistics::isStarted() const {
    std::lock_guard lock(mutex_);
    return started_;
}

// Events before the start are dropped, not kept for later.
void UsageStatistics::event(const std::string& eventId, const nlohmann::ordered_json& attributes) {
    if (!isStarted()) return;
    write(eventId, attributes);
}

nlohmann::ordered_json UsageStatistics::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

std::filesystem::path UsageStatistics::logFile() const {
    return foundation::libraryDir() / kFolder / kFile;
}

// The time is taken before the lock, so lines from concurrent callers may stand slightly out of
// time order.
void UsageStatistics::write(const std::string& eventId, const nlohmann::ordered_json& attributes) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  dispatch::clock().wallNow().time_since_epoch())
                  .count();
    nlohmann::ordered_json line;
    line["time"] = ms;
    line["event"] = eventId;
    // Null attributes leave the key out, while an empty object is still written as {}.
    if (!attributes.is_null()) line["attributes"] = attributes;
    std::lock_guard lock(mutex_);
    auto file = logFile();
    // With an error_code a failed creation does not throw, and a folder that already exists is no
    // error.
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::app);
    // dump() without an indent escapes line breaks inside strings, so each event stays on one
    // line, such as {"time":1500,"event":"start"}. The stream closes before the lock is released,
    // which keeps lines from mixing.
    out << line.dump() << '\n';
}

}  // namespace platform::services
