/*
 * Shows a settings table with two rows, a push switch and a cache clearing action. The switch
 * state is worked out from the messaging client's options and a note in the user defaults; a
 * change is sent to the service first and noted only after it was accepted. Clearing runs on a
 * background queue and reports back on the main queue. The asynchronous callbacks hold the
 * controller weakly, so they must cope with a screen that is already gone.
 */
#include "agent/shell/PushNotificationViewController.h"

#include <filesystem>
#include <system_error>

#include "agent/shell/SettingTableViewCell.h"
#include "agent/shell/ViewControllerHUD.h"
#include "agent/shell/MessagingClient.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"

using namespace platform::ui;

namespace {

constexpr const char* kReceiveTitle = "接收消息";
constexpr const char* kClearTitle = "清理缓存";
constexpr const char* kAlertTitle = "设置提醒";
constexpr const char* kAlertMessage =
    "此设置会导致全天都处于免打扰模式, 不会再收到推送消息. 是否继续?";
constexpr const char* kNo = "否";
constexpr const char* kYes = "是";
constexpr const char* kPushOn = "YES";
constexpr const char* kPushOff = "NO";
constexpr const char* kClearedLine = "清理成功";

auto log() {
    return platform::foundation::logger("shell");
}

}  // namespace

// The table was given this controller as data source and delegate. It is shared and may outlive
// the controller, so both links are cut here.
PushNotificationViewController::~PushNotificationViewController() {
    if (pushTableView_) {
        pushTableView_->setDataSource(nullptr);
        pushTableView_->setDelegate(nullptr);
    }
}

void PushNotificationViewController::viewDidLoad() {
    BaseViewController::viewDidLoad();
    setNavBarWith(kTitle);
    view()->setBackgroundColor(Color::rgb(245, 245, 245));
    view()->addSubview(pushTableView());
    pushTableView()->setNeedsLayout();
}

void PushNotificationViewController::viewWillLayoutSubviews() {
    BaseViewController::viewWillLayoutSubviews();
    // The switch sits at the row's right end, placed when the row is made.
    const double w = view()->bounds().width();
    if (pushTableView_ && w != switchRowWidth_) {
        // The width is stored before the reload, so a layout pass caused by the reload finds it
        // unchanged and does not reload again. The reload makes the rows anew, and that moves the
        // switch to the new right end.
        switchRowWidth_ = w;
        pushTableView_->reloadData();
    }
}

// Builds the table on first use. The row titles are filled in here as well, and
// numberOfRowsInSection counts them, so a new title also means a new row.
const std::shared_ptr<TableView>& PushNotificationViewController::pushTableView() {
    if (!pushTableView_) {
        const Rect screen = mainScreenBounds();
        pushTableView_ = std::make_shared<TableView>(Rect(0, 0, screen.width(), screen.height()),
                                                     TableViewStyle::Grouped);
        pushTableView_->setFillsSuperview(true);
        pushTableView_->setDataSource(this);
        pushTableView_->setDelegate(this);
        pushTableView_->registerCell(kCellIdentifier, [] {
            return std::make_shared<SettingTableViewCell>(kCellIdentifier);
        });
        titleArr_ = {kReceiveTitle, kClearTitle};
    }
    return pushTableView_;
}

// One switch serves the whole life of the screen, so reloading rows neither loses it nor registers
// its target twice.
const std::shared_ptr<Switch>& PushNotificationViewController::pushDisplaySwitch() {
    if (!pushDisplaySwitch_) {
        pushDisplaySwitch_ = std::make_shared<Switch>();
        // cellForRowAtIndexPath reads the size from the frame, so it has to be set here.
        pushDisplaySwitch_->sizeToFit();
        pushDisplaySwitch_->addTarget(this, &PushNotificationViewController::pushDisplayChanged,
                                      ControlEvent::ValueChanged);
    }
    return pushDisplaySwitch_;
}

int PushNotificationViewController::numberOfRowsInSection(TableView&, int) {
    return static_cast<int>(titleArr_.size());
}

std::shared_ptr<TableViewCell> PushNotificationViewController::cellForRowAtIndexPath(
    TableView& table, IndexPath ip) {
    auto cell =
        std::dynamic_pointer_cast<SettingTableViewCell>(table.dequeueReusableCell(kCellIdentifier));
    if (!cell) cell = std::make_shared<SettingTableViewCell>(kCellIdentifier);
    if (ip.row == 0) {
        auto& sw = pushDisplaySwitch();
        const Size s = sw->frame().size;
        // A cell that has not been laid out yet can have a content height of 0; the table's row
        // height then stands in, so the switch is still centred.
        const double contentHeight = cell->contentView()->frame().height() > 0
                                         ? cell->contentView()->frame().height()
                                         : table.rowHeight();
        // Example: in a table 320 wide, a switch of 50 by 30 in a row 44 high goes to x = 260, y =
        // 7.
        sw->setFrame(Rect(table.frame().width() - s.width - 10, (contentHeight - s.height) / 2,
                          s.width, s.height));
        cell->contentView()->addSubview(sw);
        // Each time the row is made, the switch is set again from the stored state.
        refreshPushOptions();
    } else if (pushDisplaySwitch_ && pushDisplaySwitch_->superview() == cell->contentView().get()) {
        // A reused cell must not carry the switch into another row.
        pushDisplaySwitch_->removeFromSuperview();
    }
    cell->refreshPushCell(ip);
    cell->setIndexPath(ip);
    if (ip.row < static_cast<int>(titleArr_.size())) cell->titleLab()->setText(titleArr_[ip.row]);
    return cell;
}

void PushNotificationViewController::didSelectRowAtIndexPath(TableView& table, IndexPath ip) {
    table.deselectRowAtIndexPath(ip, true);
    // A tap on row 0 is only deselected, since that row is operated by its switch.
    if (ip.row == 1) myClearCacheAction();
}

// The switch is on only if neither source says off. Missing options count as undisturbed pushes
// and a missing note as not "NO", so with nothing stored it shows on.
void PushNotificationViewController::refreshPushOptions() {
    const auto options = messagingClient().chatManager().pushNotificationOptions();
    const bool noDisturbing = options && options->noDisturbing;
    const auto note =
        platform::foundation::UserDefaults::standard().string(kPushNoteKey).value_or("");
    pushDisplaySwitch()->setOn(!noDisturbing && note != kPushOff, true);
}

// Turning pushes on is sent at once, while turning them off asks first. By then the switch has
// already moved, so an answer other than yes has to put it back through refreshPushOptions.
void PushNotificationViewController::pushDisplayChanged(Switch* sender) {
    if (!sender) return;
    if (sender->isOn()) {
        sendPushOptions(true);
        return;
    }
    auto alert = std::make_shared<AlertView>(kAlertTitle, kAlertMessage, nullptr, kNo,
                                             std::vector<std::string>{kYes});
    std::weak_ptr<ViewController> weak = weak_from_this();
    alert->showWithCompletion(
        [weak](AlertView&, int index) {
            auto self = std::static_pointer_cast<PushNotificationViewController>(weak.lock());
            if (!self) return;
            // Index 1 is the yes button, the one given in the list of other buttons.
            if (index == 1) {
                self->sendPushOptions(false);
            } else {
                self->refreshPushOptions();
            }
        },
        [](AlertView&) {});
}

void PushNotificationViewController::sendPushOptions(bool on) {
    auto& chat = messagingClient().chatManager();
    // A copy: the client's own options change only once the service accepted them.
    TLPushNotificationOptions options;
    if (auto current = chat.pushNotificationOptions()) options = *current;
    // Off means do not disturb from hour 0 to 24, the whole day. On clears the flag and sets both
    // hours to kPushOptionsNoHour. The remaining fields keep the values copied above.
    options.noDisturbing = !on;
    options.noDisturbingStartH = on ? kPushOptionsNoHour : 0;
    options.noDisturbingEndH = on ? kPushOptionsNoHour : 24;
    std::weak_ptr<ViewController> weak = weak_from_this();
    chat.asyncUpdatePushOptions(
        options,
        [weak, on](const std::shared_ptr<const TLPushNotificationOptions>&, const TLErrorPtr& error) {
            auto self = std::static_pointer_cast<PushNotificationViewController>(weak.lock());
            // The note in the defaults is left alone on an error, so refreshPushOptions still
            // finds the earlier state.
            if (error) {
                log()->info("push options not accepted: {}", error->description());
                // The switch goes back to the state the service still has, and the agent learns
                // why it moved back.
                if (self) {
                    self->refreshPushOptions();
                    ViewControllerHUD::showHint(*self, kRefusedHint);
                }
                return;
            }
            log()->info("push options updated: {}", on ? "on" : "off");
            auto& defaults = platform::foundation::UserDefaults::standard();
            // Written even when the screen has closed in the meantime, because the service has
            // accepted the change; only the switch needs a living controller.
            defaults.set(kPushNoteKey, on ? kPushOn : kPushOff);
            defaults.synchronize();
            if (self) self->pushDisplaySwitch()->setOn(on, true);
        },
        std::nullopt);
}

// Works in two passes: it lists the paths first and deletes afterwards, because removing entries
// during the walk would pull directories away from under the recursive iterator.
void PushNotificationViewController::myClearCacheAction() {
    std::weak_ptr<ViewController> weak = weak_from_this();
    platform::dispatch::Queue::global().async([weak] {
        const std::filesystem::path caches = platform::foundation::cachesDir();
        std::error_code ec;
        std::vector<std::filesystem::path> paths;
        // With the error code form, a missing cache directory ends the loop with an empty list
        // instead of throwing.
        for (auto it = std::filesystem::recursive_directory_iterator(caches, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            paths.push_back(it->path());
        }
        log()->info("files :{}", paths.size());
        for (const auto& p : paths) {
            std::error_code removeError;
            // A directory is listed before its content, so removing "a" also takes "a/b", and that
            // later path is skipped here. symlink_status looks at a link itself, so a link whose
            // target is gone still counts as existing and is removed.
            if (std::filesystem::exists(std::filesystem::symlink_status(p, removeError))) {
                std::filesystem::remove_all(p, removeError);
            }
        }
        // The controller is locked inside the main queue's block, so the table is touched there,
        // and the temporary reference is released there too.
        platform::dispatch::Queue::main().sync([weak] {
            if (auto self = std::static_pointer_cast<PushNotificationViewController>(weak.lock())) {
                self->clearCacheSuccess();
            }
        });
    });
}

// Runs on the main queue once the deletion pass has ended. cacheClears_ counts these finished
// passes.
void PushNotificationViewController::clearCacheSuccess() {
    log()->info(kClearedLine);
    ++cacheClears_;
    if (pushTableView_) pushTableView_->reloadData();
}
