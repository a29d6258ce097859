#pragma once
// The object the first instance exports on the session bus (Qt's meta-objects call its slot).
#include <QObject>
#include <QString>

#include "platform/services/SingleInstance.h"

namespace platform::services {

class SingleInstanceReceiver : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.harbek.Application")

  public:
    explicit SingleInstanceReceiver(SingleInstance::URLHandler handler)
        : handler_(std::move(handler)) {}

  public slots:
    Q_SCRIPTABLE void OpenURL(const QString& url);

  private:
    SingleInstance::URLHandler handler_;
};

}  // namespace platform::services
