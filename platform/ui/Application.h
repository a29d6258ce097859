#pragma once
// The process's application object: the Qt application, the main queue on its event loop, the
// phone-sized window, the window scale, and snapshots to PNG.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Geometry.h"

class QApplication;

namespace platform::ui {

class View;
class Window;

struct ApplicationSettings {
    // Device pixels per point on the desktop window; 1.0 in tests.
    double scale = 1.0;
    // W x H of the phone screen: 320 x 568 by default, 320 x 480 the other size.
    Size screenSize{320, 568};
    // The application's name as people see it: the window's title. Empty keeps Qt's default.
    std::string displayName;
    // Whether the window's size and maximised state are kept at the end and come back at the
    // next start (in the standard user defaults).
    bool remembersWindow = false;

    // "UIWindowScale" (number), "UIScreenHeight" (480 or 568) and "CFBundleDisplayName" from the
    // main bundle's information dictionary, with the defaults above; the window is remembered.
    static ApplicationSettings fromInfoDictionary();
};

enum class ApplicationState { Active, Inactive, Background };

// What the application tells its delegate when its state changes; every one has a no-op default
// and runs on the main thread.
class ApplicationDelegate {
  public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationWillResignActive() {}
    virtual void applicationDidEnterBackground() {}
    virtual void applicationWillEnterForeground() {}
    virtual void applicationDidBecomeActive() {}
    virtual void applicationWillTerminate() {}
};

class Application {
  public:
    // Creates the Qt application (one per process), declares the calling thread the main thread
    // and makes the event loop drain the main queue whenever work is posted to it.
    Application(int& argc, char** argv, ApplicationSettings settings = {});
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The live application, or null.
    static Application* shared();
    // The live application, made with `settings` (and no arguments) when there is none yet. For
    // tests and tools.
    static Application& ensure(ApplicationSettings settings = {});

    // Runs the event loop until quit(); answers its exit code.
    int exec();
    void quit(int code = 0);
    // SIGINT, SIGTERM and SIGHUP quit the event loop (so the delegate hears of it) instead of
    // ending the process at once.
    void quitOnTerminationSignals();

    const ApplicationSettings& settings() const { return settings_; }
    // The main screen's bounds in points, (0, 0, W, H): the window's size once it exists (it
    // opens at the phone size when the screen has room), else the phone size.
    Rect screenBounds() const;
    // The one application window, created on first use (at the size it had at the end of the
    // last run, and maximised if it was, when the settings say to remember it).
    Window& window();
    // Keeps the window's size (its size before it was maximised, if it is) and whether it is
    // maximised; runs when the event loop quits. The next start's window takes them through
    // restoreWindowState.
    void saveWindowState();
    static void restoreWindowState(Window& window);

    int iconBadgeNumber() const { return badge_; }
    void setIconBadgeNumber(int n);
    ApplicationState state() const { return state_; }
    // Sets the state without telling the delegate (tests).
    void setState(ApplicationState s) { state_ = s; }

    // The life cycle follows the window and Qt's application state:
    //   window minimised or hidden, Qt hidden or suspended -> Background
    //   window restored or shown again                     -> Active
    //   Qt inactive (another window has the focus)         -> Inactive (only from Active)
    //   Qt active                                          -> Active (not from Background)
    //   the event loop quits                               -> applicationWillTerminate, once
    // Each move tells the delegate, in order, what it passes: Active to Background is
    // applicationWillResignActive then applicationDidEnterBackground; Background to Active is
    // applicationWillEnterForeground then applicationDidBecomeActive. Held weakly.
    void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) { delegate_ = std::move(delegate); }
    void moveToState(ApplicationState target);
    // Brings the window back and in front, as a tap on one of the application's notifications
    // does; the state moves to Active.
    void activate();

    // Runs `work` on the main thread once a window has been painted for the first time (at the
    // next turn of the event loop when one already was): for what the first screen can do without.
    void afterFirstScreen(std::function<void()> work);
    // Whether a window has been painted; the application watches from its start.
    bool firstScreenPainted() const { return painted_; }

    // Opens an address in the system browser (only when a display exists); remembers it.
    bool openURL(const std::string& url);
    const std::vector<std::string>& openedURLs() const { return opened_; }

    // True when a real display (X11 or Wayland) is in use rather than the offscreen platform.
    static bool hasDisplay();

  private:
    class WindowWatcher;
    class FirstPaintWatcher;
    void windowStateChanged(bool minimized, bool visible);
    void qtStateChanged(int qtState);
    void terminate();

    ApplicationSettings settings_;
    std::unique_ptr<QApplication> app_;
    std::shared_ptr<Window> window_;
    std::unique_ptr<WindowWatcher> watcher_;
    std::unique_ptr<FirstPaintWatcher> firstPaint_;
    bool painted_ = false;
    std::vector<std::function<void()>> afterFirstScreen_;
    std::weak_ptr<ApplicationDelegate> delegate_;
    int badge_ = 0;
    ApplicationState state_ = ApplicationState::Active;
    bool terminated_ = false;
    std::vector<std::string> opened_;
};

// The main screen's width and height in points (the default size when no application exists).
Rect mainScreenBounds();

// Renders `view` and its subviews (laid out first) to a PNG file at the window scale. Answers
// whether the file was written.
bool saveSnapshot(View& view, const std::filesystem::path& file);

}  // namespace platform::ui
