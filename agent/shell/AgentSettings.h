#pragma once
// The application's settings: the information dictionary (Resources/Info.json beside the
// executable, overridden by $HARBEK_SETTINGS), with service addresses that default to the local
// devstack's services.json when it exists, else to localhost.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

class AgentSettings {
  public:
    AgentSettings() = delete;

    // Addresses of the agency's services (no trailing "/").
    static std::string agentServer();
    static std::string imageServer();
    static std::string staticMapServer();
    // The web address the listing screens give a shared house.
    static std::string shareLink();
    // The map service: its static map ("/staticimage") and reverse geocoding.
    static std::string mapServer();
    static std::string updateServer();
    static std::string downloadPage();
    // The feedback service ("…/feedback/v1"; conversations by app key and user below it).
    static std::string feedbackServer();
    static std::string sinaRedirect();
    static std::string tencentRedirect();

    // A text setting of the information dictionary, or `fallback`.
    static std::string text(const std::string& key, const std::string& fallback);
    static std::string appVersion();

    // The devstack's services.json: $HARBEK_DEVSTACK_DIR/services.json, else .devstack/ in the
    // working folder or one of its parents, or in a parent of the executable's folder. Tests
    // point it elsewhere with setServicesFile (an empty path means "none").
    static std::optional<std::filesystem::path> servicesFile();
    static void setServicesFile(std::optional<std::filesystem::path> file);
    static void resetServicesFile();

    // The messaging client's "TALVANE_" settings from the running devstack: those of the
    // settings.json beside services.json, and the app key, API address and scheme of its
    // "messaging" entry. Empty when there is no devstack.
    static nlohmann::ordered_json devstackMessagingSettings();
    // The devstack's settings, each overridden by the information dictionary's own.
    static nlohmann::ordered_json messagingSettings();
    // Adds the devstack's settings the information dictionary lacks to it, where the messaging
    // client reads its configuration. Answers the devstack's settings.
    static nlohmann::ordered_json installMessagingSettings();

  private:
    static std::string service(const char* infoKey, const char* servicesKey,
                               const std::string& localDefault);
};
