/*
 * Builds the home screen: a blue panel with picture and monthly figure, three entry buttons, and a
 * round start button with a badge and a tip. viewDidLoad registers two notification observers and
 * creates the views; viewWillLayoutSubviews places them with the numbers from geometryFor. Taps on
 * the entries and the start button end in push, which makes the next screen from ScreenRoutes. The
 * observers drive the same badge, tip and start action from outside. The badge's read state is
 * kept in the user defaults, so it outlasts the screen.
 */
#include "agent/shell/HomePageViewController.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "agent/shell/FunctionViewController.h"
#include "agent/shell/HeadPicture.h"
#include "agent/shell/ScreenRoutes.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/NavigationController.h"

using namespace platform::ui;

namespace {

// These two names and the two keys below are matched by their text, so they must stay the same as
// what is posted and stored elsewhere.
constexpr const char* kRequireNotification = "require";
constexpr const char* kLocalNoteNotification = "localNote";
constexpr const char* kIsReadKey = "isRead";
constexpr const char* kPerformanceKey = "performance";
constexpr const char* kFont = "TrebuchetMS";
constexpr const char* kHelpImage = "top_help";
constexpr const char* kMoneyImage = "achievement_money";
constexpr const char* kCaption = "本月业绩";
constexpr const char* kButtonBackground = "button_background";
constexpr const char* kStartImage = "start_rob";
constexpr const char* kStartText = "开始抢客";
constexpr const char* kEntryIcons[] = {"house_resource", "customer_resource", "data_analysis"};
constexpr const char* kEntryTitles[] = {"我的房源", "我的客源", "数据分析"};
constexpr double kPanelHeight = 204;
// The panel stops shrinking here, which happens once the view is 343 high or less.
constexpr double kMinPanelHeight = 120;
constexpr double kEntryHeight = 78;
// setStartMatchView repeats this size as plain numbers, along with the radius of 55 and the
// centres inside the button, so a change has to be made there too.
constexpr double kStartSize = 110;
constexpr double kTipHeight = 21;
// Room between the entries, the round button and its tip, and above the bottom edge.
constexpr double kGap = 4;
constexpr double kBottomGap = 6;
const Color kBlue = Color::rgb(85, 164, 242);
const Color kRule = Color::rgb(218, 227, 234);

Rect screen() {
    return mainScreenBounds();
}

}  // namespace

HomePageViewController::~HomePageViewController() {
    // A rebuilt tab bar must never reach a screen that is gone.
    auto& center = platform::foundation::NotificationCenter::defaultCenter();
    center.removeObserver(requireObserver_);
    center.removeObserver(localNoteObserver_);
}

void HomePageViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    // No bar title; the tab keeps its "首页".
    navigationItem().setTitle("");
    registerRequireNotification();
    setNavBarInfo();
    view()->addSubview(topView());
    setButtonView();
    setStartMatchView();
    startLocationUpdates();
}

void HomePageViewController::startLocationUpdates() {
    // The answer to the authorisation and the positions are not used; the updates run on the
    // configured position source as long as the screen lives.
    locationManager_ = platform::media::LocationManager::create();
    locationManager_->setDelegate(locationDelegate_);
    locationManager_->requestAlwaysAuthorization();
    locationManager_->setDesiredAccuracy(platform::media::kLocationAccuracyBest);
    locationManager_->setDistanceFilter(platform::media::kDistanceFilterNone);
    locationManager_->startUpdatingLocation();
}

void HomePageViewController::viewWillAppear(bool animated) {
    ViewController::viewWillAppear(animated);
    // The blue panel takes the place of the navigation bar. It is hidden on each appearance
    // because viewWillDisappear brings it back for the screen that follows.
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, animated);
}

void HomePageViewController::viewWillDisappear(bool animated) {
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(false, animated);
    ViewController::viewWillDisappear(animated);
}

void HomePageViewController::registerRequireNotification() {
    auto& center = platform::foundation::NotificationCenter::defaultCenter();
    // weak_from_this works only once a shared_ptr owns the screen, so this cannot move into the
    // constructor. A strong capture would let the notification center keep the screen alive, and
    // the destructor that removes the observers would never run.
    std::weak_ptr<ViewController> weak = weak_from_this();
    auto self = [weak] { return std::static_pointer_cast<HomePageViewController>(weak.lock()); };
    requireObserver_ = center.addObserver(kRequireNotification, nullptr, [self](const auto&) {
        if (auto s = self()) s->refreshStartBadgeView();
    });
    localNoteObserver_ = center.addObserver(kLocalNoteNotification, nullptr, [self](const auto&) {
        if (auto s = self()) s->refreshStart();
    });
}

void HomePageViewController::setNavBarInfo() {
    view()->setBackgroundColor(Color::rgb(245, 245, 245));
}

// Gives one decimal: "12.36" becomes "12.4". A missing value or text that does not start with a
// number becomes "0.0".
std::string HomePageViewController::performanceText(const std::optional<std::string>& stored) {
    const float value = stored ? std::strtof(stored->c_str(), nullptr) : 0.0f;
    // Even the largest finite float, 39 digits before the point, fits in 64 characters, and
    // snprintf limits the write in any case.
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(value));
    return text;
}

// Built once and then returned as it is, so the picture and the figure are read from the defaults
// only at that time.
const std::shared_ptr<View>& HomePageViewController::topView() {
    if (topView_) return topView_;
    topView_ = std::make_shared<View>();
    topView_->setBackgroundColor(kBlue);

    helpButton_ = std::make_shared<Button>();
    auto helpIcon = std::make_shared<ImageView>(Rect(10, 10, 24, 24));
    helpIcon->setImage(Image::named(kHelpImage));
    // The icon covers the middle of the button; with interaction off, a tap on it reaches the
    // button below.
    helpIcon->setUserInteractionEnabled(false);
    helpButton_->addSubview(helpIcon);
    helpButton_->addTarget(this, &HomePageViewController::helpAction, ControlEvent::TouchUpInside);
    topView_->addSubview(helpButton_);

    headView_ = std::make_shared<ImageView>();
    // Half the 70 side given in the layout, which makes the picture a circle.
    headView_->setCornerRadius(35);
    headView_->setClipsToBounds(true);
    topView_->addSubview(headView_);
    head_picture::load(headView_);

    moneyView_ = std::make_shared<ImageView>();
    moneyView_->setImage(Image::named(kMoneyImage));
    topView_->addSubview(moneyView_);

    captionLab_ = std::make_shared<Label>();
    captionLab_->setText(kCaption);
    captionLab_->setTextColor(Color::white());
    captionLab_->setFont(Font::named(kFont, 16));
    topView_->addSubview(captionLab_);

    performanceLab_ = std::make_shared<Label>();
    performanceLab_->setText(
        performanceText(platform::foundation::UserDefaults::standard().string(kPerformanceKey)));
    performanceLab_->setTextColor(Color::white());
    performanceLab_->setFont(Font::named(kFont, 40));
    topView_->addSubview(performanceLab_);
    return topView_;
}

void HomePageViewController::setButtonView() {
    for (int i = 0; i < 3; ++i) {
        auto button = std::make_shared<Button>();
        // The tags run on from kHouseTag in the order of kEntryTitles and kEntryIcons; pushVC
        // turns a tag back into an index in the same way.
        button->setTag(kHouseTag + i);
        button->setBackgroundImage(Image::named(kButtonBackground), ControlState::Highlighted);
        button->addTarget(this, &HomePageViewController::pushVC, ControlEvent::TouchUpInside);
        view()->addSubview(button);

        // The order in which the parts are added matters: the layout finds them by index as bottom
        // line, icon, title and, from the second button on, left line.
        auto bottom = std::make_shared<View>();
        bottom->setBackgroundColor(kRule);
        button->addSubview(bottom);
        auto icon = std::make_shared<ImageView>();
        icon->setImage(Image::named(kEntryIcons[i]));
        icon->setUserInteractionEnabled(false);
        button->addSubview(icon);
        auto title = std::make_shared<Label>();
        title->setText(kEntryTitles[i]);
        title->setTextAlignment(TextAlignment::Center);
        title->setFont(Font::named(kFont, 14));
        title->setTextColor(Color::rgb(51, 51, 51));
        title->setUserInteractionEnabled(false);
        button->addSubview(title);
        if (i > 0) {
            auto left = std::make_shared<View>();
            left->setBackgroundColor(kRule);
            button->addSubview(left);
        }
        entryButtons_.push_back(button);
    }
}

void HomePageViewController::setStartMatchView() {
    startButton_ = std::make_shared<Button>(Rect(0, 0, 110, 110));
    startButton_->setBackgroundColor(Color::white());
    startButton_->setBackgroundImage(Image::named(kButtonBackground), ControlState::Highlighted);
    startButton_->setCornerRadius(55);
    startButton_->addTarget(this, &HomePageViewController::customerRequire,
                            ControlEvent::TouchUpInside);
    view()->addSubview(startButton_);

    // The disc leaves a rim of 8 all round: (110 - 94) / 2. The centres of icon and label below
    // are in the disc's own coordinates, where 47 is the middle.
    auto disc = std::make_shared<View>(Rect(0, 0, 94, 94).centeredAt({55, 55}));
    disc->setBackgroundColor(kBlue);
    disc->setClipsToBounds(true);
    disc->setCornerRadius(47);
    startButton_->addSubview(disc);
    auto icon = std::make_shared<ImageView>(Rect(0, 0, 40, 40).centeredAt({47, 47}));
    icon->setImage(Image::named(kStartImage));
    disc->addSubview(icon);
    auto label = std::make_shared<Label>(Rect(0, 0, 48, 12).centeredAt({47, 78}));
    label->setText(kStartText);
    label->setFont(Font::named(kFont, 12));
    label->setTextAlignment(TextAlignment::Center);
    label->setTextColor(Color::white());
    label->setUserInteractionEnabled(false);
    disc->addSubview(label);
    std::weak_ptr<ViewController> weak = weak_from_this();
    // Disc and icon lie over most of the button and take the taps there, so they need the button's
    // action too; the button's own target serves the rim.
    auto tap = [weak] {
        if (auto self = std::static_pointer_cast<HomePageViewController>(weak.lock())) {
            self->customerRequire(nullptr);
        }
    };
    disc->addTapAction(tap);
    icon->addTapAction(tap);

    badgeView_ = std::make_shared<View>(Rect(0, 0, 8, 8));
    badgeView_->setBackgroundColor(Color::rgb(250, 0, 0));
    badgeView_->setClipsToBounds(true);
    badgeView_->setCornerRadius(4);
    const auto isRead = platform::foundation::UserDefaults::standard().string(kIsReadKey);
    // The badge shows when nothing is stored yet or the value is "no"; other values, such as the
    // "yes" written by customerRequire, hide it.
    badgeView_->setHidden(isRead && *isRead != "no");
    view()->addSubview(badgeView_);

    tipLab_ = std::make_shared<Label>(Rect(0, 0, 150, 21));
    tipLab_->setText(kTipText);
    tipLab_->setFont(Font::named(kFont, 12));
    tipLab_->setTextColor(Color::rgb(34, 193, 26));
    tipLab_->setTextAlignment(TextAlignment::Center);
    tipLab_->setClipsToBounds(true);
    tipLab_->setBorderWidth(0.5);
    tipLab_->setBorderColor(Color::rgb(184, 184, 184));
    tipLab_->setCornerRadius(4);
    // Stays hidden until refreshStartBadgeView shows it for a while.
    tipLab_->setHidden(true);
    view()->addSubview(tipLab_);
}

// Works from sizes alone and touches no view. With view and screen both 568 high the panel is 204,
// the button's centre 386 and the tip's 476.
HomePageViewController::Geometry HomePageViewController::geometryFor(Size view,
                                                                     double screenHeight) {
    Geometry g;
    // The phone's panel is 204 high; a window too short for the panel, the entries, the round
    // button and its tip under them takes the difference from the panel.
    const double below = kGap + kStartSize + kGap + kTipHeight + kBottomGap;
    g.panel = std::clamp(view.height - kEntryHeight - below, kMinPanelHeight, kPanelHeight);
    // The middle of the space under the panel (the screen's height, as on the phone), kept
    // between the entries and the bottom edge with room for the tip.
    const double entries = g.panel + kEntryHeight;
    const double middle = g.panel + (screenHeight - g.panel) / 2;
    const double highest = entries + kGap + kStartSize / 2;
    const double lowest = view.height - kBottomGap - kTipHeight - kGap - kStartSize / 2;
    // In a view 400 high both limits are 314, so the button fits exactly. Below 343 the lower
    // limit falls above the higher one, and the outer max lets the entries win: the button never
    // slides under them.
    g.startCenter = std::max(highest, std::min(middle, lowest));
    // The tip sits 90 under it, 70 on the shorter phone screen, and never past the bottom edge.
    const double tipOffset = screenHeight == 480 ? 70 : 90;
    // With a height of 400 the cap decides: 314 + 90 would be 404, but the tip's centre stops at
    // 383.5, so it begins 4 below the button and ends 6 above the edge.
    g.tipCenter = std::min(g.startCenter + tipOffset, view.height - kBottomGap - kTipHeight / 2);
    return g;
}

void HomePageViewController::viewWillLayoutSubviews() {
    const Size size = view()->bounds().size;
    const double w = size.width;
    const Geometry g = geometryFor(size, screen().height());
    // The panel's content moves up by what the panel gave up.
    const double up = kPanelHeight - g.panel;
    topView_->setFrame({0, 0, w, g.panel});
    helpButton_->setFrame({w - 44, 20, 44, 44});
    headView_->setFrame({10, 99 - up, 70, 70});
    moneyView_->setFrame({90, 134 - up, 30, 30});
    // Text left of the help button wherever they share a height.
    const double clearOfHelp = w - 44 - 130;
    captionLab_->setFrame({130, 104 - up, up > 0 ? std::min(150.0, clearOfHelp) : 150, 20});
    performanceLab_->setFrame({130, 129 - up, up > 0 ? clearOfHelp : w - 140, 40});

    for (std::size_t i = 0; i < entryButtons_.size(); ++i) {
        Button& button = *entryButtons_[i];
        button.setFrame({double(i) * w / 3, g.panel, w / 3, kEntryHeight});
        // The indices follow the order of addSubview in setButtonView; a part inserted there
        // shifts the ones here.
        const auto& parts = button.subviews();
        parts[0]->setFrame({0, kEntryHeight - 0.5, w / 3, 0.5});
        parts[1]->setFrame({w / 6 - 16, 10, 32, 32});
        parts[2]->setFrame({0, 48, w / 3, 20});
        // The first button has no left line, hence the size test.
        if (parts.size() > 3) parts[3]->setFrame({-0.5, 10, 0.5, 58});
    }

    startButton_->setCenter({w / 2, g.startCenter});
    // An offset of 51 plus the badge's radius of 4 makes 55, half the button, so the badge sits
    // flush in the top right corner of the button's square. It is a child of the screen's view and
    // has to be moved along with the button.
    badgeView_->setCenter({w / 2 + 51, g.startCenter - 51});
    tipLab_->setCenter({w / 2, g.tipCenter});
}

// Returns null for a tag that no entry carries, and for all tags before viewDidLoad has run.
Button* HomePageViewController::entryButton(int tag) const {
    for (const auto& b : entryButtons_) {
        if (b->tag() == tag) return b.get();
    }
    return nullptr;
}

void HomePageViewController::helpAction(Control*) {
    if (auto* nav = navigationController()) {
        nav->pushViewController(std::make_shared<FunctionViewController>(), true);
    }
}

void HomePageViewController::pushVC(Control* sender) {
    if (!sender) return;
    const int tag = sender->tag();
    // Keeps the index into kEntryTitles within its three entries and stops an unknown tag from
    // falling through to the statistics route.
    if (tag < kHouseTag || tag > kDataTag) return;
    const auto& routes = ScreenRoutes::shared();
    const ScreenRoutes::Make& make = tag == kHouseTag      ? routes.myHouses
                                     : tag == kCustomerTag ? routes.customers
                                                           : routes.dataStatistics;
    push(make, kEntryTitles[tag - kHouseTag]);
}

void HomePageViewController::push(const ScreenRoutes::Make& make, const char* what) {
    // The application installs every route before the first screen (a test of the wiring
    // holds it to that); a missing one is a wiring fault, logged, and the button does nothing.
    if (!make) {
        platform::foundation::logger("shell")->error("no screen is installed for {}", what);
        return;
    }
    // A route is a function, called only when there is a navigation controller to take the new
    // screen.
    if (auto* nav = navigationController()) nav->pushViewController(make(), true);
}

// The shared end of a tap on the start button and of the localNote notification. The read mark is
// stored before the push, so the badge stays hidden the next time the screen is built.
void HomePageViewController::customerRequire(Control*) {
    auto& defaults = platform::foundation::UserDefaults::standard();
    defaults.set(kIsReadKey, "yes");
    defaults.synchronize();
    if (badgeView_) badgeView_->setHidden(true);
    push(ScreenRoutes::shared().leads, kStartText);
}

void HomePageViewController::refreshStartBadgeView() {
    // The observers are registered before these views are made, so a notification may find them
    // missing.
    if (!badgeView_ || !tipLab_) return;
    badgeView_->setHidden(false);
    tipLab_->setHidden(false);
    // Earlier timers stay: the first one due hides the tip.
    std::weak_ptr<ViewController> weak = weak_from_this();
    // The timer holds the screen weakly; if the screen has gone by then, nothing happens.
    platform::dispatch::Queue::main().after(kTipSeconds, [weak] {
        if (auto self = std::static_pointer_cast<HomePageViewController>(weak.lock())) {
            self->tipHidden();
        }
    });
}

void HomePageViewController::refreshStart() {
    // The order matters: this shows badge and tip, and customerRequire then hides the badge again
    // as it opens the leads. Swapped, the badge would remain although the leads had just been
    // opened.
    refreshStartBadgeView();
    customerRequire(nullptr);
}

void HomePageViewController::tipHidden() {
    if (tipLab_) tipLab_->setHidden(true);
}
