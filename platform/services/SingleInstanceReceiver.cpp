/*
 * Measures an incoming address in UTF-8 bytes, not characters, and calls the handler directly,
 * within the slot.
 */
#include "platform/services/SingleInstanceReceiver.h"

namespace platform::services {

void SingleInstanceReceiver::OpenURL(const QString& url) {
    const QByteArray bytes = url.toUtf8();
    if (static_cast<size_t>(bytes.size()) > SingleInstance::kMaxURLBytes || !handler_) return;
    handler_(bytes.toStdString());
}

}  // namespace platform::services
