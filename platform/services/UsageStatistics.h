#pragma once
// The usage-statistics client: takes its settings and writes each event as one JSON line to
// <Library>/UsageStatistics/events.log. Nothing is sent anywhere.
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace platform::services {

class UsageStatistics {
  public:
    static UsageStatistics& sharedInstance();

    void setCrashReportEnabled(bool on);
    void setChannelId(std::string channel);
    void setLogStrategy(int strategy);
    void setLogSendInterval(int seconds);
    void setWifiOnly(bool on);
    void setSessionResumeInterval(int seconds);
    void setAppVersion(std::string version);
    void setDebugEnabled(bool on);
    // Starts the session: writes a "start" event carrying the settings.
    void startWithAppId(const std::string& appId);
    bool isStarted() const;

    // Records an event with optional attributes; ignored until started.
    void event(const std::string& eventId, const nlohmann::ordered_json& attributes = nullptr);

    // The settings as given, as a JSON object.
    nlohmann::ordered_json settings() const;
    std::filesystem::path logFile() const;

  private:
    void write(const std::string& eventId, const nlohmann::ordered_json& attributes);

    mutable std::mutex mutex_;
    nlohmann::ordered_json settings_ = nlohmann::ordered_json::object();
    bool started_ = false;
};

}  // namespace platform::services
