#pragma once
// The settings the application changes on the chat manager.
#include <optional>
#include <string>

class IChatManagerSettingOptions {
  public:
    virtual ~IChatManagerSettingOptions() = default;
    // Received one-to-one messages are answered with a delivery receipt while this is on.
    virtual void enableDeliveryNotification() = 0;
    virtual void disableDeliveryNotification() = 0;
    // The nickname shown in push notifications; none until one is set or loaded.
    virtual std::optional<std::string> nickname() const = 0;
    virtual void setNickname(const std::string& nickname) = 0;
    virtual bool isAutoLoginEnabled() const = 0;
    virtual void setIsAutoLoginEnabled(bool enabled) = 0;
};
