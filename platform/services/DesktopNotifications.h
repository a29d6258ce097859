#pragma once
// The desktop's notification service: the freedesktop notifications interface
// (org.freedesktop.Notifications) on the session bus. A notification carries a default action,
// so a click on it runs the caller's handler on the main thread.
//
// Main thread only: the bus connection delivers its signals through Qt's event loop.
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace platform::services {

class DesktopNotifications : public QObject {
    Q_OBJECT

  public:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    static constexpr const char* kInterface = "org.freedesktop.Notifications";
    static constexpr const char* kDefaultAction = "default";

    static DesktopNotifications& shared();

    // Shows a notification whose default action is labelled `actionLabel`; `onClick` runs when
    // the user clicks it. Answers the service's id, or 0 with `why` filled when there is no bus,
    // no service, or the service refused.
    uint32_t notify(const std::string& appName, const std::string& summary, const std::string& body,
                    const std::string& actionLabel, std::function<void()> onClick,
                    std::string* why = nullptr);

    // Takes the notification `id` off the desktop (its click does nothing from then on).
    void close(uint32_t id);

  private slots:
    void actionInvoked(uint id, const QString& actionKey);
    void notificationClosed(uint id, uint reason);

  private:
    DesktopNotifications() = default;
    bool listen(std::string* why);

    bool listening_ = false;
    std::map<uint32_t, std::function<void()>> clickHandlers_;
};

}  // namespace platform::services
