// The start-up limit with the login screen's widgets, Qt alone: two fields with their icons, a
// button and the footer in the login screen's fonts, shown and painted once.
//   startup_login_window WIDTH HEIGHT
#include <QApplication>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>

#include <cstdlib>

#include "platform/ui/StartupProbe.h"

namespace {

// The family the application draws its screens' fonts with, at a pixel size.
QFont screenFont(int pixels) {
    QFont f;
    f.setFamilies({"Noto Sans CJK SC", "Noto Color Emoji"});
    f.setPixelSize(pixels);
    return f;
}

QLineEdit* field(QWidget* window, int y, const QString& placeholder, const char* icon) {
    auto* edit = new QLineEdit(window);
    edit->setGeometry(8, y, window->width() - 16, 44);
    edit->setFont(screenFont(16));
    edit->setPlaceholderText(placeholder);
    edit->setTextMargins(40, 0, 0, 0);
    // The picture's format is named, as the application names it, so no plugin is asked.
    QImageReader reader(QString(LOGIN_RESOURCES "/") + icon + "@2x.png", "png");
    reader.setAutoDetectImageFormat(false);
    auto* picture = new QLabel(edit);
    QPixmap pixmap = QPixmap::fromImage(reader.read());
    pixmap.setDevicePixelRatio(2);
    picture->setPixmap(pixmap);
    picture->setGeometry(6, 8, 30, 28);
    return edit;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    platform::ui::installStartupProbe();
    QWidget window;
    window.resize(argc > 2 ? std::atoi(argv[1]) : 320, argc > 2 ? std::atoi(argv[2]) : 568);
    field(&window, 60, QString::fromUtf8("您的工牌号"), "login_username");
    field(&window, 114, QString::fromUtf8("您的密码"), "login_password")
        ->setEchoMode(QLineEdit::Password);
    auto* login = new QPushButton(QString::fromUtf8("登录"), &window);
    login->setGeometry(8, 178, window.width() - 16, 44);
    login->setFont(screenFont(16));
    auto* footer = new QLabel(QString::fromUtf8("Harbek经纪人 · 房产经纪人专用"), &window);
    footer->setGeometry(0, window.height() - 30, window.width(), 30);
    footer->setAlignment(Qt::AlignCenter);
    footer->setFont(screenFont(12));
    window.show();
    return app.exec();
}
