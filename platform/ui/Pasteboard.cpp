/*
 * Passes text between the program and the desktop clipboard through Qt, converting between
 * std::string and QString on the way.
 */
#include "platform/ui/Pasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace platform::ui {

Pasteboard& Pasteboard::general() {
    static Pasteboard board;
    return board;
}

std::optional<std::string> Pasteboard::string() const {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    // Clipboard content without text, such as a bare image, counts as none.
    if (data == nullptr || !data->hasText()) return std::nullopt;
    return data->text().toStdString();
}

void Pasteboard::setString(const std::string& text) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

}  // namespace platform::ui
