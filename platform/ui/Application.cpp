#include "platform/ui/Application.h"

#include <QApplication>
#include <QDesktopServices>
#include <QPixmap>
#include <QUrl>
#include <QWidget>
#include <cstdlib>
#include <stdexcept>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace platform::ui {

namespace {
Application* gApplication = nullptr;
constexpr const char* kScaleKey = "UIWindowScale";
constexpr const char* kScreenHeightKey = "UIScreenHeight";
}  // namespace

ApplicationSettings ApplicationSettings::fromInfoDictionary() {
    ApplicationSettings s;
    const auto& info = foundation::Bundle::main().infoDictionary();
    if (auto it = info.find(kScaleKey);
        it != info.end() && it->is_number() && it->get<double>() > 0) {
        s.scale = it->get<double>();
    }
    if (auto it = info.find(kScreenHeightKey); it != info.end() && it->is_number()) {
        s.screenSize.height = it->get<double>() == 480 ? 480 : 568;
    }
    return s;
}

Application::Application(int& argc, char** argv, ApplicationSettings settings)
    : settings_(settings) {
    if (gApplication != nullptr || QCoreApplication::instance() != nullptr) {
        throw std::logic_error("one Application per process");
    }
    // Qt scales the whole window, so every layout stays in points.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    qputenv("QT_SCALE_FACTOR", QByteArray::number(settings_.scale));
    app_ = std::make_unique<QApplication>(argc, argv);
    gApplication = this;
    dispatch::setMainThread();
    dispatch::setMainQueueWakeHook([] {
        if (auto* app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(
                app, [] { dispatch::drainMainQueue(); }, Qt::QueuedConnection);
        }
    });
}

Application::~Application() {
    dispatch::setMainQueueWakeHook(nullptr);
    window_.reset();
    gApplication = nullptr;
    app_.reset();
}

Application* Application::shared() {
    return gApplication;
}

Application& Application::ensure(ApplicationSettings settings) {
    if (gApplication != nullptr) return *gApplication;
    static int argc = 1;
    static char name[] = "harbek";
    static char* argv[] = {name, nullptr};
    // Lives to the end of the process, as the Qt application must.
    static Application* app = new Application(argc, argv, settings);
    return *app;
}

int Application::exec() {
    dispatch::drainMainQueue();
    return QApplication::exec();
}

void Application::quit(int code) {
    QCoreApplication::exit(code);
}

Window& Application::window() {
    if (!window_) window_ = std::make_shared<Window>(screenBounds());
    return *window_;
}

void Application::setIconBadgeNumber(int n) {
    badge_ = n < 0 ? 0 : n;
}

bool Application::openURL(const std::string& url) {
    opened_.push_back(url);
    if (!hasDisplay()) return true;
    return QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

bool Application::hasDisplay() {
    QString platform = QGuiApplication::platformName();
    if (platform.isEmpty() || platform == "offscreen" || platform == "minimal") return false;
    return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
}

Rect mainScreenBounds() {
    if (gApplication != nullptr) return gApplication->screenBounds();
    return {0, 0, 320, 568};
}

bool saveSnapshot(View& view, const std::filesystem::path& file) {
    view.layoutIfNeeded();
    QPixmap pixmap = view.widget()->grab();
    if (pixmap.isNull()) return false;
    if (file.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
    }
    return pixmap.save(QString::fromStdString(file.string()), "PNG");
}

}  // namespace platform::ui
