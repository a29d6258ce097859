/*
 * Ties one Qt application to the app's own life cycle, its window and the dispatch main queue.
 * Window events and Qt's state signal both feed moveToState(), which tells the delegate of each
 * step between active, inactive and background. Work put on the main queue wakes Qt's event loop,
 * which drains it. Quitting, by a call or a termination signal, ends the loop and reaches
 * terminate(), which saves the window and tells the delegate once.
 */
#include "platform/ui/Application.h"

#include <fcntl.h>
#include <unistd.h>
#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QPixmap>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/ImageLoader.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace platform::ui {

// Hears the window's minimise, restore, hide and show.
class Application::WindowWatcher : public QObject {
  public:
    explicit WindowWatcher(Application* app) : app_(app) {}
    // Returns false in every case: it only listens, and the window still handles the event.
    bool eventFilter(QObject* object, QEvent* event) override {
        switch (event->type()) {
            case QEvent::WindowStateChange:
            case QEvent::Show:
            case QEvent::Hide:
                if (auto* w = qobject_cast<QWidget*>(object)) {
                    app_->windowStateChanged(w->isMinimized(), w->isVisible());
                }
                break;
            default:
                break;
        }
        return false;
    }

  private:
    Application* app_;
};

// Hears the first paint of a visible window, then goes quiet.
class Application::FirstPaintWatcher : public QObject {
  public:
    explicit FirstPaintWatcher(Application* app) : app_(app) {}
    bool eventFilter(QObject* object, QEvent* event) override {
        // Installed on the application, this sees the events of every widget, so the flag is set
        // at the first match to keep later paints from queuing the work again.
        if (event->type() == QEvent::Paint && !app_->painted_) {
            auto* w = qobject_cast<QWidget*>(object);
            // A hidden window can be painted too, as when a snapshot is grabbed; that does not
            // count as the first screen.
            if (w && w->window()->isVisible()) {
                app_->painted_ = true;
                // After the paint has finished and reached the screen.
                QTimer::singleShot(0, qApp, [app = app_] {
                    qApp->removeEventFilter(app->firstPaint_.get());
                    // The list is emptied before the work runs, so a block that calls
                    // afterFirstScreen() gets a timer of its own instead of growing the list being
                    // walked.
                    auto work = std::move(app->afterFirstScreen_);
                    app->afterFirstScreen_.clear();
                    for (auto& run : work) run();
                });
            }
        }
        return false;
    }

  private:
    Application* app_;
};

namespace {
Application* gApplication = nullptr;
constexpr const char* kScaleKey = "UIWindowScale";
constexpr const char* kScreenHeightKey = "UIScreenHeight";
constexpr const char* kDisplayNameKey = "CFBundleDisplayName";
// Where the window's state is kept between runs (standard user defaults).
constexpr const char* kWindowSizeKey = "UIWindowSize";
constexpr const char* kWindowMaximizedKey = "UIWindowMaximized";
}  // namespace

ApplicationSettings ApplicationSettings::fromInfoDictionary() {
    ApplicationSettings s;
    const auto& info = foundation::Bundle::main().infoDictionary();
    // A scale that is missing, not a number, zero or negative leaves the default in place.
    if (auto it = info.find(kScaleKey);
        it != info.end() && it->is_number() && it->get<double>() > 0) {
        s.scale = it->get<double>();
    }
    if (auto it = info.find(kScreenHeightKey); it != info.end() && it->is_number()) {
        // Only two heights come out of this: 480 stays 480, and any other number, such as 600,
        // becomes 568.
        s.screenSize.height = it->get<double>() == 480 ? 480 : 568;
    }
    if (auto it = info.find(kDisplayNameKey); it != info.end() && it->is_string()) {
        s.displayName = it->get<std::string>();
    }
    s.remembersWindow = true;
    return s;
}

Application::Application(int& argc, char** argv, ApplicationSettings settings)
    : settings_(settings) {
    // Checked before anything is changed, and also catches a Qt application made elsewhere.
    if (gApplication != nullptr || QCoreApplication::instance() != nullptr) {
        throw std::logic_error("one Application per process");
    }
    // Qt scales the whole window, so every layout stays in points.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    // Qt reads this variable while the application object is being made, so it has to be set
    // before that.
    qputenv("QT_SCALE_FACTOR", QByteArray::number(settings_.scale));
    app_ = std::make_unique<QApplication>(argc, argv);
    // Window titles and the desktop's task switcher show this, not the executable's name.
    if (!settings_.displayName.empty())
        QGuiApplication::setApplicationDisplayName(QString::fromStdString(settings_.displayName));
    gApplication = this;
    // The thread that constructs the application becomes the dispatch main thread.
    dispatch::setMainThread();
    QObject::connect(app_.get(), &QGuiApplication::applicationStateChanged, app_.get(),
                     [this](Qt::ApplicationState s) { qtStateChanged(static_cast<int>(s)); });
    QObject::connect(app_.get(), &QCoreApplication::aboutToQuit, app_.get(),
                     [this] { terminate(); });
    // From the start: a window painted before anyone asked for work after it still counts.
    firstPaint_ = std::make_unique<FirstPaintWatcher>(this);
    app_->installEventFilter(firstPaint_.get());
    // The drain is posted to the event loop, not called directly, so queued blocks run on Qt's
    // thread whichever thread woke it, and not inside the code that queued them.
    dispatch::setMainQueueWakeHook([] {
        if (auto* app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(
                app, [] { dispatch::drainMainQueue(); }, Qt::QueuedConnection);
        }
    });
}

// The order matters: the hook is cleared before the application it posts to goes, the filter comes
// off before its watcher is destroyed, and the window is released before the QApplication, which
// must outlive its widgets.
Application::~Application() {
    ImageLoader::endLoads();
    dispatch::setMainQueueWakeHook(nullptr);
    if (window_ && watcher_) window_->widget()->removeEventFilter(watcher_.get());
    window_.reset();
    watcher_.reset();
    gApplication = nullptr;
    app_.reset();
}

Application* Application::shared() {
    return gApplication;
}

// The settings count only when this call creates the application; if one exists already they are
// ignored.
Application& Application::ensure(ApplicationSettings settings) {
    if (gApplication != nullptr) return *gApplication;
    // Static because QApplication keeps referring to argc and argv for as long as it lives.
    static int argc = 1;
    static char name[] = "harbek";
    static char* argv[] = {name, nullptr};
    // Lives to the end of the process, as the Qt application must.
    static Application* app = new Application(argc, argv, settings);
    return *app;
}

void Application::afterFirstScreen(std::function<void()> work) {
    // If the first paint was seen but the waiting work has not run yet, new work joins the list
    // and keeps its turn.
    if (painted_ && afterFirstScreen_.empty()) {
        QTimer::singleShot(0, qApp, std::move(work));
        return;
    }
    afterFirstScreen_.push_back(std::move(work));
}

int Application::exec() {
    dispatch::drainMainQueue();
    return QApplication::exec();
}

void Application::quit(int code) {
    QCoreApplication::exit(code);
}

namespace {
// Read end, then write end; -1 means the pipe has not been made.
int gSignalPipe[2] = {-1, -1};

void onTerminationSignal(int signal) {
    const char byte = static_cast<char>(signal);
    // Only async-signal-safe work here: the event loop reads the pipe.
    [[maybe_unused]] auto n = ::write(gSignalPipe[1], &byte, 1);
}
}  // namespace

void Application::quitOnTerminationSignals() {
    // A second call does nothing, so the handlers and the notifier are set up once.
    if (gSignalPipe[0] >= 0) return;
    // Non-blocking on both ends: the handler cannot hang on a full pipe, and the read loop below
    // stops once the pipe is empty. If no pipe can be made, the signals keep the handling they
    // had.
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, app_.get());
    QObject::connect(notifier, &QSocketNotifier::activated, app_.get(), [] {
        char byte = 0;
        // Takes out every waiting byte, so several signals in a row lead to one exit.
        while (::read(gSignalPipe[0], &byte, 1) > 0) {
        }
        QCoreApplication::exit(0);
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // System calls interrupted by a signal are resumed where possible instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

Rect Application::screenBounds() const {
    // Before the window exists the configured size is given, and window() uses that to make it;
    // afterwards the answer follows the window's real size.
    if (window_) return window_->bounds();
    return {{0, 0}, settings_.screenSize};
}

Window& Application::window() {
    if (!window_) {
        window_ = std::make_shared<Window>(screenBounds());
        // Restored before the watcher is installed, so these changes are not reported as changes
        // of application state.
        if (settings_.remembersWindow) restoreWindowState(*window_);
        watcher_ = std::make_unique<WindowWatcher>(this);
        window_->widget()->installEventFilter(watcher_.get());
    }
    return *window_;
}

void Application::saveWindowState() {
    if (!window_) return;
    QWidget* w = window_->widget();
    const bool maximized = w->isMaximized();
    // Maximised, the size to keep is the one it goes back to.
    const QSize size = maximized ? w->normalGeometry().size() : w->size();
    auto& defaults = foundation::UserDefaults::standard();
    // A size that is invalid or empty leaves the one saved earlier in place.
    if (size.isValid() && !size.isEmpty())
        defaults.set(kWindowSizeKey, nlohmann::ordered_json::array({size.width(), size.height()}));
    defaults.set(kWindowMaximizedKey, maximized);
    defaults.synchronize();
}

void Application::restoreWindowState(Window& window) {
    const auto& defaults = foundation::UserDefaults::standard();
    QWidget* w = window.widget();
    // Anything but an array of two integers is ignored, and the window keeps the size it was made
    // with.
    if (auto size = defaults.json(kWindowSizeKey); size && size->is_array() && size->size() == 2 &&
                                                   (*size)[0].is_number_integer() &&
                                                   (*size)[1].is_number_integer()) {
        // Within the screen it opens on now, and no smaller than the window may be.
        QSize want((*size)[0].get<int>(), (*size)[1].get<int>());
        // The minimum is applied first and the screen last, so the screen wins if they conflict.
        // With a smaller minimum, a saved 2000 x 900 on a free area of 1280 x 720 becomes 1280 x
        // 720.
        want = want.expandedTo(w->minimumSize());
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            want = want.boundedTo(area.size());
            // Centres across only, keeping y: a width of 400 in an area of 1280 starts 440 from
            // its left edge.
            w->move(area.x() + (area.width() - want.width()) / 2, w->y());
        }
        // Through the view, so that what the window holds is laid out for it from the start.
        window.setFrame({0, 0, double(want.width()), double(want.height())});
    }
    if (defaults.boolean(kWindowMaximizedKey).value_or(false))
        w->setWindowState(w->windowState() | Qt::WindowMaximized);
}

// Passes through Inactive on the way between Active and Background, so the delegate hears both
// steps. Active to Background tells it applicationWillResignActive, then
// applicationDidEnterBackground; the way back tells it applicationWillEnterForeground, then
// applicationDidBecomeActive. Asking for the current state tells it nothing.
void Application::moveToState(ApplicationState target) {
    if (terminated_ || target == state_) return;
    // Locked once, so the delegate stays alive through both calls; without one the state still
    // changes.
    auto delegate = delegate_.lock();
    auto tell = [&](void (ApplicationDelegate::*event)()) {
        if (delegate) ((*delegate).*event)();
    };
    if (state_ == ApplicationState::Active) {
        // The state changes before the call, so a delegate that looks at it sees the new one.
        state_ = ApplicationState::Inactive;
        tell(&ApplicationDelegate::applicationWillResignActive);
    }
    if (state_ == ApplicationState::Background) {
        state_ = ApplicationState::Inactive;
        tell(&ApplicationDelegate::applicationWillEnterForeground);
    }
    // When Inactive itself was the target, the step above has already finished the move.
    if (state_ == target) return;
    state_ = target;
    tell(target == ApplicationState::Active ? &ApplicationDelegate::applicationDidBecomeActive
                                            : &ApplicationDelegate::applicationDidEnterBackground);
}

void Application::activate() {
    QWidget* w = window().widget();
    // Out of the task bar, at the size it had there (maximised stays maximised).
    if (w->isMinimized()) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
    w->show();
    w->raise();
    w->activateWindow();
    // Showing the window may already have led here through the watcher; the repeated request then
    // does nothing.
    moveToState(ApplicationState::Active);
}

void Application::windowStateChanged(bool minimized, bool visible) {
    if (minimized || !visible) {
        moveToState(ApplicationState::Background);
    } else if (state_ == ApplicationState::Background) {
        // Only a return from Background activates; a window event in the Inactive state changes
        // nothing.
        moveToState(ApplicationState::Active);
    }
}

void Application::qtStateChanged(int qtState) {
    switch (static_cast<Qt::ApplicationState>(qtState)) {
        case Qt::ApplicationActive:
            // Qt's focus signal does not bring the application out of Background; that is left to
            // the window coming back or to activate().
            if (state_ != ApplicationState::Background) moveToState(ApplicationState::Active);
            break;
        case Qt::ApplicationInactive:
            // From Background this move would tell the delegate that the application is entering
            // the foreground, so only Active may go to Inactive here.
            if (state_ == ApplicationState::Active) moveToState(ApplicationState::Inactive);
            break;
        default:  // hidden, suspended
            moveToState(ApplicationState::Background);
            break;
    }
}

void Application::terminate() {
    if (terminated_) return;
    // Set first: it makes a second call harmless and stops moveToState(), so windows closing from
    // here on cause no further state calls to the delegate.
    terminated_ = true;
    // Closing waits for no picture server.
    ImageLoader::endLoads();
    if (settings_.remembersWindow) saveWindowState();
    if (auto delegate = delegate_.lock()) delegate->applicationWillTerminate();
}

void Application::setIconBadgeNumber(int n) {
    // Negative numbers become 0; the number is only stored here.
    badge_ = n < 0 ? 0 : n;
}

bool Application::openURL(const std::string& url) {
    // Each address is recorded before the display check, so it is kept even when nothing is
    // opened; without a display the call still reports success.
    opened_.push_back(url);
    if (!hasDisplay()) return true;
    return QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

bool Application::hasDisplay() {
    QString platform = QGuiApplication::platformName();
    // Qt's offscreen and minimal platforms count as no display even when the environment names
    // one.
    if (platform.isEmpty() || platform == "offscreen" || platform == "minimal") return false;
    return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
}

Rect mainScreenBounds() {
    if (gApplication != nullptr) return gApplication->screenBounds();
    return {0, 0, 320, 568};
}

bool saveSnapshot(View& view, const std::filesystem::path& file) {
    // Pending layout is done first, so the picture shows the views at their final places.
    view.layoutIfNeeded();
    QPixmap pixmap = view.widget()->grab();
    if (pixmap.isNull()) return false;
    if (file.has_parent_path()) {
        std::error_code ec;
        // An error here is not reported by itself; if the folder is still missing, the save below
        // fails and the function returns false.
        std::filesystem::create_directories(file.parent_path(), ec);
    }
    return pixmap.save(QString::fromStdString(file.string()), "PNG");
}

}  // namespace platform::ui
