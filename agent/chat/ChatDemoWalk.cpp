/*
 * Walks the running application through its chat, with a second process, devpeer, playing the
 * customer. The customer's output goes to a log file, and the walk reads that file to learn what
 * arrived on the other side. A table of steps drives it: each step acts on the screens, is polled
 * on the main queue until its condition holds, and is then photographed before the next one
 * starts. The steps build on the screens and messages left by those before them, so their order
 * matters. The walk ends once, with code 0 after the last step, or 1 when devpeer does not start
 * or a step runs out of time.
 */
#include "agent/chat/ChatDemoWalk.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>

#include "agent/chat/ChatListViewController.h"
#include "agent/chat/ChatViewController.h"
#include "agent/chat/DXChatBarMoreView.h"
#include "agent/chat/LocationViewController.h"
#include "agent/chat/MessageReadManager.h"
#include "agent/chat/TLChatViewCell.h"
#include "agent/listings/HousViewController.h"
#include "agent/listings/ListingsDemoWalk.h"
#include "agent/shell/AppDelegate.h"
#include "agent/shell/DemoShots.h"
#include "agent/shell/PParser.h"
#include "im/store/TLImageMessageBody.h"
#include "im/store/TLTextMessageBody.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"
#include "platform/media/Audio.h"
#include "platform/media/FileAudioBackend.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/ImagePicker.h"
#include "platform/ui/Interaction.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/TabBarController.h"
#include "platform/ui/Window.h"

namespace ui = platform::ui;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

constexpr auto kPoll = 100ms;
// Waited between a step's condition coming true and its picture, so that the screen can come to
// rest first.
constexpr auto kSettle = 400ms;
// Counted for each step anew, from the end of its action.
constexpr auto kStepLimit = 40s;
// Shorter than the three seconds of the microphone file, so the recording ends while there is
// still tone to read.
constexpr auto kHoldToTalk = 2500ms;
constexpr const char* kText = "您好，这套房子还在，欢迎来看。";
constexpr const char* kCustomerLog = "customer.log";

auto log() {
    return platform::foundation::logger("demo");
}

// Three seconds of a warbling tone at 8 kHz, the microphone of the file back-end.
std::filesystem::path microphoneFile(const std::filesystem::path& folder) {
    platform::media::PcmAudio tone;
    // 24,000 samples, three seconds at 8 kHz. The peak of 6000 is well inside the range of a
    // 16-bit sample.
    for (int i = 0; i < 8000 * 3; ++i)
        tone.samples.push_back(int16_t(6000 * std::sin(i * (0.1 + 0.05 * std::sin(i / 800.0)))));
    auto file = folder / "microphone.wav";
    platform::media::writeWavFile(file, tone);
    return file;
}

// A photo to send: a house under a sky, drawn once into the walk's folder.
std::filesystem::path photoFile(const std::filesystem::path& folder) {
    // Both the customer's picture and the agent's come from here. Each call draws the same house
    // again and writes it over the same photo.png.
    QImage photo(640, 480, QImage::Format_RGB32);
    QPainter p(&photo);
    QLinearGradient sky(0, 0, 0, 480);
    sky.setColorAt(0, QColor(110, 170, 230));
    sky.setColorAt(1, QColor(200, 225, 245));
    p.fillRect(photo.rect(), sky);
    p.fillRect(QRect(0, 380, 640, 100), QColor(120, 180, 90));
    p.fillRect(QRect(200, 220, 240, 170), QColor(240, 230, 210));
    p.setBrush(QColor(190, 70, 60));
    p.setPen(Qt::NoPen);
    p.drawPolygon(QPolygon({QPoint(180, 225), QPoint(320, 120), QPoint(460, 225)}));
    p.fillRect(QRect(295, 300, 50, 90), QColor(120, 80, 50));
    p.fillRect(QRect(225, 250, 50, 40), QColor(150, 200, 240));
    p.fillRect(QRect(365, 250, 50, 40), QColor(150, 200, 240));
    // The painter has to let go of the image before the image is saved.
    p.end();
    auto file = folder / "photo.png";
    photo.save(QString::fromStdString(file.string()));
    return file;
}

}  // namespace

ChatDemoWalk::ChatDemoWalk(std::shared_ptr<AppDelegate> app, Options options)
    : app_(std::move(app)), options_(std::move(options)) {}

ChatDemoWalk::~ChatDemoWalk() {
    // Covers a walk dropped before `finish` ran. The test for a positive number matters: kill with
    // 0 or -1 would signal a whole group of processes, not just the customer.
    if (peer_ > 0) {
        ::kill(peer_, SIGTERM);
        // Collects the child after the signal, so that it does not linger as a zombie.
        waitpid(peer_, nullptr, 0);
    }
}

void ChatDemoWalk::start() {
    if (!startCustomer()) {
        log()->error("chat walk: devpeer could not start: {}", options_.devpeer.string());
        finish(1);
        return;
    }
    // The table is made only once the customer runs. `wait` takes a shared pointer to the walk, so
    // the walk must already be owned by a shared_ptr when `start` is called.
    steps_ = steps();
    run(0);
}

bool ChatDemoWalk::startCustomer() {
    peerLog_ = options_.folder / kCustomerLog;
    std::vector<std::string> args = {options_.devpeer.string(),
                                     "customer",
                                     "--as",
                                     options_.customer,
                                     "--to",
                                     options_.workerNo,
                                     "--save-files",
                                     (options_.folder / "customer-files").string(),
                                     "--picture",
                                     photoFile(options_.folder).string()};
    for (auto& a : ListingsDemoWalk::devstackPeerOptions()) args.push_back(std::move(a));
    // These point into the strings of `args`, so `args` must not change from here until the
    // process has been started. The list must end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Carried out in the child: its standard output becomes the log, emptied first so that reports
    // of an earlier run cannot satisfy a step.
    posix_spawn_file_actions_addopen(&actions, 1, peerLog_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // Standard error follows into the same file, so the log named on failure holds the customer's
    // errors too.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn returns an error number, and 0 on success. It does not search PATH, so the
    // option has to be a path to the program.
    bool started = posix_spawn(&peer_, args[0].c_str(), &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // After a failed start the process number is not to be relied on; -1 keeps `finish` and the
    // destructor from signalling anything.
    if (!started) peer_ = -1;
    return started;
}

bool ChatDemoWalk::customerReported(const std::vector<std::string>& parts) const {
    // A report runs to the next one: a received text may span lines (a house card's JSON does).
    std::ifstream in(peerLog_);
    // The whole log is read again at each poll. A file that cannot be opened gives an empty
    // string, which counts as nothing reported yet.
    const std::string all((std::istreambuf_iterator<char>(in)), {});
    const std::string mark = "devpeer: ";
    for (size_t at = all.find(mark); at != std::string::npos;) {
        // Only a mark at the start of a line ends a report. In "devpeer: a\nb\ndevpeer: c" the
        // first report is "devpeer: a\nb", and the search goes on at the second mark.
        size_t next = all.find("\n" + mark, at + 1);
        const std::string report = all.substr(at, next == std::string::npos ? next : next - at);
        bool found = true;
        // All parts must stand in the same report, in whatever order; parts spread over two
        // reports do not count.
        for (const auto& p : parts) found = found && report.find(p) != std::string::npos;
        if (found) return true;
        // Steps over the line break onto the next mark, or ends the loop after the last report.
        at = next == std::string::npos ? next : next + 1;
    }
    return false;
}

ChatListViewController* ChatDemoWalk::conversations() const {
    return dynamic_cast<ChatListViewController*>(app_->secondViewController().get());
}

ChatViewController* ChatDemoWalk::chat() const {
    auto* list = conversations();
    auto* nav = list ? list->navigationController() : nullptr;
    // Null unless the chat is the top screen, so a step that tests `chat()` also tests that
    // nothing covers it.
    return nav ? dynamic_cast<ChatViewController*>(nav->topViewController()) : nullptr;
}

std::vector<ChatDemoWalk::Step> ChatDemoWalk::steps() {
    // The steps live in the walk: they reach it plainly (the release after the hold keeps it).
    ChatDemoWalk* self = this;
    // Part of the expected reports, so that only messages from this agent count.
    const std::string agent = "from " + options_.workerNo;
    // Pops to the conversation list without animation before the tab is selected, so the list
    // itself shows whatever screen was open.
    auto toMessages = [self] {
        if (auto* list = self->conversations())
            if (auto* nav = list->navigationController()) nav->popToRootViewController(false);
        self->app_->tabBarController()->setSelectedIndex(1);
    };
    auto greetingShown = [self] {
        auto* list = self->conversations();
        if (!list) return false;
        for (const auto& c : list->dataSource()) {
            // Stays null for other people's conversations, so neither test below can match them.
            auto latest = c->chatter() == self->options_.customer ? c->latestMessage() : nullptr;
            auto body = latest && !latest->messageBodies().empty()
                            ? std::dynamic_pointer_cast<TLTextMessageBody>(latest->messageBodies()[0])
                            : nullptr;
            if (body && body->text() == kGreeting) return true;
            // The customer's picture comes right behind its greeting.
            if (latest && !latest->messageBodies().empty() &&
                latest->messageBodies()[0]->messageBodyType() == TLMessageBodyTypeImage)
                return true;
        }
        return false;
    };
    // Null when the chat is not on top or its bar has another kind of view there; the steps that
    // use it run with the chat open.
    auto more = [self] {
        auto* screen = self->chat();
        return screen ? dynamic_cast<DXChatBarMoreView*>(screen->chatToolBar()->moreView().get())
                      : nullptr;
    };
    auto houses = [self]() -> HousViewController* {
        auto* list = self->conversations();
        auto* nav = list ? list->navigationController() : nullptr;
        return nav ? dynamic_cast<HousViewController*>(nav->topViewController()) : nullptr;
    };
    auto location = [self]() -> LocationViewController* {
        auto* list = self->conversations();
        auto* nav = list ? list->navigationController() : nullptr;
        return nav ? dynamic_cast<LocationViewController*>(nav->topViewController()) : nullptr;
    };
    // Opens the chat as a user would, by a tap on the customer's row. If the customer is not
    // listed nothing happens, and the step fails at its time limit.
    auto openChat = [self] {
        auto* list = self->conversations();
        const auto& rows = list->dataSource();
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i]->chatter() == self->options_.customer)
                list->tableView()->tapRowAtIndexPath({0, int(i)});
    };
    // The customer's picture in the chat, scrolled into sight: its model and bubble.
    auto receivedPicture = [self]() -> std::pair<MessageModelPtr, std::shared_ptr<TLChatBaseBubbleView>> {
        auto* screen = self->chat();
        if (!screen) return {};
        const auto& rows = screen->dataSource();
        // Goes from the newest row to the oldest. The test comes before the decrement, so an
        // unsigned index ends cleanly at 0 and an empty list gives no round.
        for (size_t i = rows.size(); i-- > 0;) {
            // Rows are messages or time texts; this is null for a time row.
            auto* m = std::get_if<MessageModelPtr>(&rows[i]);
            if (!m || (*m)->type != TLMessageBodyTypeImage || (*m)->isSender) continue;
            // The table may have no cell for a row out of sight, so the row is brought into view
            // before its cell is asked for. The bubble can still be null, and callers check it.
            screen->tableView()->scrollToRowAtIndexPath({0, int(i)}, ui::ScrollPosition::Middle,
                                                        false);
            auto cell = std::dynamic_pointer_cast<TLChatViewCell>(
                screen->tableView()->cellForRowAtIndexPath({0, int(i)}));
            return {*m, cell ? cell->bubbleView() : nullptr};
        }
        return {};
    };
    auto thumbnailShown = [receivedPicture] {
        auto model = receivedPicture().first;
        auto image = model ? std::dynamic_pointer_cast<TLImageMessageBody>(model->messageBody)
                           : nullptr;
        // The picture's message can be there before its thumbnail, so the step waits for the
        // download to succeed. Each poll also scrolls the row back into sight.
        return image && image->thumbnailDownloadStatus() == TLAttachmentDownloadStatusSucceeded;
    };
    auto tapReceivedPicture = [receivedPicture] {
        if (auto bubble = receivedPicture().second) ui::simulateTap(*bubble);
    };
    // Each entry holds the name of its picture, the action, the condition to wait for and the
    // message logged when time runs out. Actions use `chat()` or `location()` unchecked where an
    // earlier step's condition has made sure of that screen.
    return {
        {"conversations-greeting", toMessages, greetingShown,
         "the customer's greeting did not arrive"},
        {"chat-greeting", openChat,
         [self] { return self->chat() && self->chat()->messageCount() > 0; },
         "the conversation did not open"},
        {"chat-text",
         [self] {
             auto& bar = *self->chat()->chatToolBar();
             bar.typeText(kText);
             // The line break is typed as the return key, which sends the text.
             bar.typeText("\n");
         },
         [self, agent] { return self->customerReported({"received \"", kText, agent}); },
         "the customer did not report the text"},
        {"chat-picture",
         [self, more] {
             ::setenv(ui::ImagePicker::kFixedFileVariable,
                      photoFile(self->options_.folder).c_str(), 1);
             // The variable naming the photo is set before the button is pressed, so the picker
             // takes that file instead of asking.
             more()->photoButton()->sendActionsForControlEvent(ui::ControlEvent::TouchUpInside);
         },
         [self] { return self->customerReported({"saved a picture of"}); },
         "the customer did not save the picture"},
        {"chat-voice",
         [self] {
             // Only the file back-end takes an input file; with another one the cast gives null
             // and its own input is used.
             if (auto file = std::dynamic_pointer_cast<platform::media::FileAudioBackend>(
                     platform::media::audioBackend()))
                 file->setInputFile(microphoneFile(self->options_.folder));
             auto& bar = *self->chat()->chatToolBar();
             // Switches the bar from typing to talking, which brings up the record button; the
             // same call after the release switches it back.
             bar.buttonAction(bar.styleChangeButton().get());
             auto button = bar.recordButton();
             ui::simulatePress(*button, {50, 18});
             // The hold is timed on the main queue, so the application keeps running and can
             // record meanwhile. The closure owns the walk and the button, since both must still
             // be there when it fires.
             platform::dispatch::Queue::main().after(kHoldToTalk, [self = self->shared_from_this(),
                                                                   button] {
                 ui::simulateRelease(*button, {50, 18});
                 auto& b = *self->chat()->chatToolBar();
                 b.buttonAction(b.styleChangeButton().get());
             });
         },
         [self] { return self->customerReported({"saved a voice message of"}); },
         "the customer did not save the voice message"},
        {"location",
         [more] {
             more()->locationButton()->sendActionsForControlEvent(ui::ControlEvent::TouchUpInside);
         },
         [location] {
             auto* l = location();
             // Both the address and the map image must have arrived: the next step sends the
             // location, and the picture should show the map.
             return l && !l->addressString().empty() && l->mapView() &&
                    !l->mapView()->image().isNull();
         },
         "the location screen found no address"},
        {"chat-location", [location] { location()->sendLocation(); },
         [self, agent] { return self->customerReported({"received a location", agent}); },
         "the customer did not report the location"},
        // A house card goes out through the agent's houses opened from the chat: the tapped
        // house of the agent server's list is the card the chat sends.
        {"chat-my-houses",
         [self] {
             auto* screen = self->chat();
             auto list = std::make_shared<HousViewController>();
             list->setIsFromChatview(true);
             // The house list hands the tapped house to its delegate, here the chat it was opened
             // from.
             list->setDelegate(screen);
             screen->navigationController()->pushViewController(list, false);
         },
         [houses] { return houses() && !houses()->tab(0).list.empty(); },
         "the agent's houses did not load"},
        {"chat-house-card",
         [self, houses] {
             // Noted before the tap, which may leave the list; the customer's report is then
             // searched for this title.
             self->sentHouseTitle_ = houses()->tab(0).list[0]->title;
             houses()->table(0)->tapRowAtIndexPath({0, 0});
         },
         [self, agent] {
             return self->customerReported({self->sentHouseTitle_, "\"isHouse\":true", agent});
         },
         "the customer did not report the house card"},
        // The picture the customer sent, its thumbnail in the chat: a click opens the whole
        // picture in the browser, and a click beside it brings the chat back.
        {"chat-received-picture",
         [self] {
             // Returns to the chat from whatever screen the house card left on top of it.
             auto* nav = self->conversations()->navigationController();
             for (const auto& screen : nav->viewControllers())
                 if (dynamic_cast<ChatViewController*>(screen.get()))
                     nav->popToViewController(screen.get(), false);
         },
         thumbnailShown, "the customer's picture did not come"},
        {"picture-browser", tapReceivedPicture,
         [] {
             // Shown once it has faded in over the chat.
             auto browser = MessageReadManager::defaultManager().photoBrowser();
             // Visible alone is not enough: the frame is needed by the next step's tap, and a
             // running fade would spoil the picture.
             return browser->isVisible() && !browser->pictureFrame().isEmpty() &&
                    ui::runningAnimations() == 0;
         },
         "the picture did not open"},
        {"picture-closed",
         [] {
             auto browser = MessageReadManager::defaultManager().photoBrowser();
             const ui::Rect picture = browser->pictureFrame();
             // Taps 20 below the lower edge of the picture, level with its middle, so that the tap
             // lands beside it.
             ui::simulateTap(*browser->view(), ui::Point{picture.midX(), picture.maxY() + 20});
         },
         [self] { return self->chat() && self->chat()->isVisible(); },
         "the picture browser did not close"},
        {"conversations-answered", toMessages, [] { return true; }, ""},
        // Back in the chat, the agent empties it: asked first, then the hint.
        {"chat-clear-asked", openChat,
         [self, asked = std::make_shared<bool>(false)] {
             // Asked once the chat's rows are in.
             auto* screen = self->chat();
             if (!screen || screen->messageCount() == 0) return false;
             // The condition is polled every 100 ms, but the chat must be asked only once. The
             // flag is shared, so it holds across calls and across copies of the closure.
             if (!std::exchange(*asked, true)) screen->removeAllMessages();
             return !ui::AlertView::visibleAlerts().empty();
         },
         "the chat did not ask to clear"},
        {"chat-cleared",
         [] {
             auto alert = ui::AlertView::visibleAlerts().back();
             // Index 1 is the button that confirms; the step is done once the chat has no rows
             // left, time rows included.
             alert->tapButtonAtIndex(1);
         },
         [self] { return self->chat() && self->chat()->dataSource().empty(); },
         "the chat was not cleared"},
    };
}

void ChatDemoWalk::run(std::size_t index) {
    if (index >= steps_.size()) {
        finish(0);
        return;
    }
    // Acts at once on the main thread. Whatever takes longer is left to the polling, whose time
    // limit starts after the action returns.
    steps_[index].act();
    wait(index, std::chrono::steady_clock::now() + kStepLimit);
}

void ChatDemoWalk::wait(std::size_t index, std::chrono::steady_clock::time_point deadline) {
    auto self = shared_from_this();
    // Tested before the deadline, so a step whose condition holds at a late poll still passes.
    if (steps_[index].done()) {
        // Each pending call owns the walk, so the walk lives on between polls even if nobody else
        // holds it.
        platform::dispatch::Queue::main().after(kSettle, [self, index] {
            self->snapshot(self->steps_[index].shot);
            self->run(index + 1);
        });
        return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
        // Shows the screen as it stood when the step gave up; the log line names the step's
        // failure and the customer's output.
        snapshot("error-chat");
        log()->error("chat walk: {} (customer's output: {})", steps_[index].what,
                     peerLog_.string());
        finish(1);
        return;
    }
    platform::dispatch::Queue::main().after(kPoll,
                                            [self, index, deadline] { self->wait(index, deadline); });
}

void ChatDemoWalk::snapshot(const std::string& name) {
    options_.shots->take(name);
}

void ChatDemoWalk::finish(int code) {
    if (peer_ > 0) {
        ::kill(peer_, SIGTERM);
        waitpid(peer_, nullptr, 0);
        // Marks the customer as gone, so the destructor does not signal a process number the
        // system may have given to another process.
        peer_ = -1;
    }
    // The callback is taken out before it is called, so it runs at most once even if `finish` is
    // entered again from inside it.
    if (auto done = std::exchange(options_.finished, nullptr)) done(code);
}
