/*
 * Walks the running application through its listing screens and takes a snapshot at each stage. A
 * separate peer process sends a lead; the walk grabs it, opens the customer and the requirement,
 * sends a matching house as a card, then visits the three house tabs and a detail page from each.
 * Steps drive the screens' own controls and methods, then usually give when() a condition and the
 * next step, so the walk is a chain of tasks on the main queue. The captured shared pointers keep
 * the walk alive between steps. Success and failure both end in finish().
 */
#include "agent/listings/ListingsDemoWalk.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "agent/listings/ChatScreens.h"
#include "agent/listings/CustomRequireViewController.h"
#include "agent/listings/CustomerViewController.h"
#include "agent/listings/DetailPage.h"
#include "agent/listings/HousViewController.h"
#include "agent/listings/HouseCard.h"
#include "agent/listings/MatchViewController.h"
#include "agent/listings/RequireDetailViewController.h"
#include "agent/listings/RobCustomerViewController.h"
#include "agent/shell/AgentSettings.h"
#include "agent/shell/AppDelegate.h"
#include "agent/shell/DemoShots.h"
#include "agent/shell/HomePageViewController.h"
#include "agent/shell/MessagingClient.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/TabBarController.h"
#include "platform/ui/Window.h"

using namespace std::chrono_literals;
using namespace platform::ui;
using Json = nlohmann::ordered_json;

namespace {

// kSettle is the pause before a step runs; kPoll is the time between two tests of a condition.
constexpr auto kSettle = 400ms;
constexpr auto kPoll = 100ms;

auto log() {
    return platform::foundation::logger("demo");
}

}  // namespace

ListingsDemoWalk::ListingsDemoWalk(std::shared_ptr<AppDelegate> app, Options options)
    : app_(std::move(app)), options_(std::move(options)) {}

// The environment variable wins. Otherwise the path is worked out from the running binary,
// whatever the working directory: /x/build/agent/app/harbek-agent leads three levels up to
// /x/build. If the link can't be read, `exe` is empty and the result is a relative path.
std::filesystem::path ListingsDemoWalk::defaultDevPeer() {
    if (const char* env = std::getenv("HARBEK_DEVPEER")) return env;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // build/agent/app/harbek-agent -> build/devserver/peers/devpeer
    return exe.parent_path().parent_path().parent_path() / "devserver" / "peers" / "devpeer";
}

std::vector<std::string> ListingsDemoWalk::devstackPeerOptions() {
    std::vector<std::string> options;
    if (const char* dir = std::getenv("HARBEK_DEVSTACK_DIR")) {
        options.insert(options.end(), {"--devstack", dir});
    }
    // The devstack's messaging app key, so the peer addresses the agent as the client does.
    if (auto file = AgentSettings::servicesFile()) {
        // The `false` turns a malformed file into a discarded value instead of an exception;
        // is_object() then fails and no app key is passed.
        Json services = Json::parse(std::ifstream(*file), nullptr, false);
        std::string appKey =
            services.is_object() ? services["messaging"].value("appKey", "") : std::string();
        if (!appKey.empty()) options.insert(options.end(), {"--appkey", appKey});
    }
    return options;
}

// Returns at once; the steps run later on the main queue. The walk must already be owned by a
// shared_ptr, or shared_from_this() throws.
void ListingsDemoWalk::start() {
    after([self = shared_from_this()] { self->pushLead(); });
}

void ListingsDemoWalk::after(Step next) {
    platform::dispatch::Queue::main().after(kSettle, [next = std::move(next)] { next(); });
}

// Tests `ready` at once and then every kPoll, `attempts` + 1 times in all: with 2 attempts it
// tests at about 0, 100 and 200 ms, then fails with `what`. `ready` runs repeatedly, so it must
// tolerate being called again after a false result.
void ListingsDemoWalk::when(std::function<bool()> ready, const std::string& what, Step next,
                            int attempts) {
    if (ready()) {
        after(std::move(next));
        return;
    }
    if (attempts <= 0) {
        fail(what);
        return;
    }
    // Each try queues the next one instead of looping, which leaves the main queue free for the
    // replies and screen changes being waited for.
    auto self = shared_from_this();
    platform::dispatch::Queue::main().after(
        kPoll, [self, ready = std::move(ready), what, next = std::move(next), attempts]() mutable {
            self->when(std::move(ready), what, std::move(next), attempts - 1);
        });
}

void ListingsDemoWalk::snapshot(const std::string& name) {
    options_.shots->take(name);
}

// The snapshot comes first, so it shows the screen on which the walk got stuck. Nothing is unwound
// here: a step that calls this must return afterwards.
void ListingsDemoWalk::fail(const std::string& what) {
    snapshot("error-listings");
    log()->error("listings walk: {}", what);
    finish(1);
}

// Null when there is no tab bar, no tab, or a first tab that is not a navigation controller.
NavigationController* ListingsDemoWalk::homeNav() const {
    auto tabs = app_->tabBarController();
    if (!tabs || tabs->viewControllers().empty()) return nullptr;
    return dynamic_cast<NavigationController*>(tabs->viewControllers().front().get());
}

// Gives null unless the topmost screen is a T, so conditions can use it to test whether a screen
// has opened. The pointer doesn't own the screen; later steps ask again instead of keeping it.
template <class T>
T* ListingsDemoWalk::top() const {
    // The topmost screen: a modal one over the tab bar, else the home tab's top screen.
    ViewController* shown = app_->tabBarController().get();
    while (shown && shown->presentedViewController())
        shown = shown->presentedViewController().get();
    // Still at the tab bar means that nothing is presented over it, so the home tab's stack
    // decides.
    if (shown == app_->tabBarController().get()) shown = homeNav();
    if (auto* nav = dynamic_cast<NavigationController*>(shown)) shown = nav->topViewController();
    return dynamic_cast<T*>(shown);
}

void ListingsDemoWalk::pushLead() {
    app_->tabBarController()->setSelectedIndex(0);
    std::vector<std::string> args = {options_.devpeer.string(), "lead",   "--to",
                                     options_.workerNo,         "--lead", options_.lead};
    for (auto& a : devstackPeerOptions()) args.push_back(std::move(a));
    // posix_spawn needs a null-terminated array of pointers. They point into the strings of
    // `args`, so `args` must be complete before this loop: a later push_back could move the
    // strings.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn doesn't search PATH, so args[0] must be a usable path. It returns an error
    // number, with 0 for success, and the peer inherits this process's environment.
    if (posix_spawn(&peer_, args[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        fail("devpeer could not start: " + args[0]);
        return;
    }
    auto self = shared_from_this();
    when(
        [self] {
            int status = 0;
            // WNOHANG makes waitpid return 0 while the peer still runs, so the main thread isn't
            // held up. Once the peer is reaped, -1 stops further waits for it and tells finish()
            // that there is nothing left to end. The step is complete when the peer has ended and
            // the badge shows.
            if (self->peer_ > 0 && waitpid(self->peer_, &status, WNOHANG) == self->peer_) {
                self->peer_ = -1;
            }
            auto home = self->app_->firstViewController();
            return self->peer_ < 0 && home && !home->badgeView()->isHidden();
        },
        "the lead did not arrive", [self] { self->openLeads(); });
}

void ListingsDemoWalk::openLeads() {
    snapshot("home-new-lead");
    app_->firstViewController()->customerRequire(nullptr);
    auto self = shared_from_this();
    when(
        [self] {
            // The open screen isn't enough: grab() searches its rows, so they must have been read.
            auto* leads = self->top<RobCustomerViewController>();
            return leads && leads->leadsRead();
        },
        "the lead screen did not open",
        [self] {
            self->snapshot("leads");
            self->grab();
        });
}

void ListingsDemoWalk::grab() {
    auto* leads = top<RobCustomerViewController>();
    const auto& rows = leads->dataSource();
    int section = -1;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i]->requireId == options_.lead) {
            // Sections run opposite to the data: with 3 rows, index 2 is section 0 and index 0 is
            // section 2. The index must be mirrored, or another lead would be grabbed.
            section = static_cast<int>(rows.size() - 1 - i);
            // Kept for sendCard(), which finds the conversation by this name.
            customer_ = rows[i]->userName;
        }
    }
    if (section < 0) {
        fail("the lead is not on the lead screen");
        return;
    }
    leads->robCustomWith({section, 0});
    auto self = shared_from_this();
    when([self] { return self->top<ChatScreen>() != nullptr; }, "the grab did not open the chat",
         [self] {
             self->snapshot("lead-grabbed-chat");
             // The next step presses a button of the home page, so the home tab goes back to its
             // root first.
             self->homeNav()->popToRootViewController(false);
             self->after([self] { self->openCustomers(); });
         });
}

void ListingsDemoWalk::openCustomers() {
    auto* button = app_->firstViewController()->entryButton(HomePageViewController::kCustomerTag);
    button->sendActionsForControlEvent(ControlEvent::TouchUpInside);
    auto self = shared_from_this();
    when(
        [self] {
            // The next step taps the first row, so one must exist.
            auto* list = self->top<CustomerViewController>();
            return list && !list->dataSource().empty();
        },
        "the customer list did not load",
        [self] {
            self->snapshot("customers");
            self->openRequirements();
        });
}

void ListingsDemoWalk::openRequirements() {
    auto* list = top<CustomerViewController>();
    // The customer just grabbed is the most recent one, on top.
    list->customTableView()->tapRowAtIndexPath({0, 0});
    auto self = shared_from_this();
    when(
        [self] {
            auto* reqs = self->top<CustomRequireViewController>();
            return reqs && !reqs->dataSource().empty();
        },
        "the requirements did not load",
        [self] {
            self->snapshot("requirements");
            auto* reqs = self->top<CustomRequireViewController>();
            // Here the section equals the index, unlike in the lead list. If no row has the lead's
            // id, the first requirement is opened; the condition above made sure that there is
            // one.
            int section = 0;
            const auto& rows = reqs->dataSource();
            for (size_t i = 0; i < rows.size(); ++i) {
                if (rows[i]->requireId == self->options_.lead) section = static_cast<int>(i);
            }
            reqs->requireTableView()->tapRowAtIndexPath({section, 0});
            self->when([self] { return self->top<RequireDetailViewController>() != nullptr; },
                       "the requirement did not open",
                       [self] {
                           self->snapshot("requirement");
                           self->openMatches();
                       });
        });
}

// Waits for at least one match, because sendCard() taps the first row.
void ListingsDemoWalk::openMatches() {
    top<RequireDetailViewController>()->matchButton()->sendActionsForControlEvent(
        ControlEvent::TouchUpInside);
    auto self = shared_from_this();
    when(
        [self] {
            auto* match = self->top<MatchViewController>();
            return match && !match->dataSource().empty();
        },
        "no matching house came",
        [self] {
            self->snapshot("matches");
            self->sendCard();
        });
}

void ListingsDemoWalk::sendCard() {
    top<MatchViewController>()->matchTableView()->tapRowAtIndexPath({0, 0});
    auto self = shared_from_this();
    when([] { return !AlertView::visibleAlerts().empty(); }, "no confirmation",
         [self] {
             self->snapshot("confirm-card");
             // The wait that follows relies on button 1 being the one that sends the card.
             AlertView::visibleAlerts().back()->tapButtonAtIndex(1);
             self->when(
                 [self] {
                     if (!self->top<ChatScreen>()) return false;
                     auto last = messagingClient()
                                     .chatManager()
                                     .conversationForChatter(self->customer_, false)
                                     ->latestMessage();
                     // The latest message must exist, read as a house card and be delivered. A
                     // plain text, or a card still on its way, keeps the wait going.
                     return last && HouseCard::fromMessage(*last) &&
                            last->deliveryState() == TLMessageDeliveryStateDelivered;
                 },
                 "the card was not delivered",
                 [self] {
                     self->snapshot("sent-card");
                     if (auto* nav = self->homeNav()) {
                         // Dismissing removes a screen presented over the tabs, and the pop then
                         // clears the home tab's own stack. Together they bring back the home
                         // page, whose house button openHouses() presses.
                         self->app_->tabBarController()->dismissViewController(false);
                         nav->popToRootViewController(false);
                     }
                     self->after([self] { self->openHouses(); });
                 });
         });
}

// showTab() follows without a wait, so the button's action must have put the house list on top by
// the time sendActionsForControlEvent returns; otherwise the walk fails there.
void ListingsDemoWalk::openHouses() {
    auto* button = app_->firstViewController()->entryButton(HomePageViewController::kHouseTag);
    button->sendActionsForControlEvent(ControlEvent::TouchUpInside);
    showTab(0);
}

// `page` must be 0 to 2, as it indexes the name tables here and in openDetail().
void ListingsDemoWalk::showTab(int page) {
    static const char* kNames[] = {"houses-second-hand", "houses-rental", "houses-new-build"};
    auto* houses = top<HousViewController>();
    if (!houses) {
        fail("the house list did not open");
        return;
    }
    houses->selectTab(page, true);
    auto self = shared_from_this();
    when(
        [self, page] {
            auto* h = self->top<HousViewController>();
            return h && !h->tab(page).list.empty();
        },
        "the house list did not load",
        [self, page] {
            self->snapshot(kNames[page]);
            self->openDetail(page);
        });
}

void ListingsDemoWalk::openDetail(int page) {
    static const char* kNames[] = {"detail-second-hand", "detail-rental",
                                   "detail-new-build"};
    auto* houses = top<HousViewController>();
    // The first house with pictures, opened through the sheet's preview.
    const auto& list = houses->tab(page).list;
    // The wait below needs a real first picture, so the search skips houses without one. If rows 0
    // and 1 have none and row 2 has one, it stops at 2; if none has a picture, it stops at the
    // last row. showTab() has already made sure that the list isn't empty.
    int row = 0;
    while (row + 1 < static_cast<int>(list.size()) && list[size_t(row)]->imageUrl.empty()) ++row;
    houses->table(page)->tapRowAtIndexPath({0, row});
    houses->detailClick();
    auto self = shared_from_this();
    when(
        [self] {
            auto* d = self->top<DetailPageViewController>();
            if (!d || !d->isLaidOut()) return false;
            const auto placeholder = Image::named(DetailPageViewController::kPlaceholder);
            auto* first = d->imgScroView()->imageViewAt(0);
            // Both the first picture and the map must have replaced the placeholder, so the
            // snapshot shows loaded images.
            return first && first->image() != placeholder && d->mapView() &&
                   d->mapView()->image() != placeholder;
        },
        "the detail page's pictures did not load",
        [self, page] {
            self->snapshot(kNames[page]);
            // Further down the page: the facts, the review and the map.
            auto* d = self->top<DetailPageViewController>();
            // Scrolls down 420 points, or to the bottom of a shorter page: a maximum offset of 300
            // gives 300.
            d->buttomScroView()->setContentOffset(
                {0, std::min(d->buttomScroView()->maximumContentOffset().y, 420.0)});
            self->after([self, page] {
                static const char* kLower[] = {"detail-second-hand-lower",
                                               "detail-rental-lower",
                                               "detail-new-build-lower"};
                self->snapshot(kLower[page]);
                // Going back must bring up the house list again, since showTab() looks for it on
                // top.
                self->top<DetailPageViewController>()->backClick();
                self->after([self, page] {
                    // Pages 0 and 1 lead on to the next tab; page 2 ends the walk with code 0.
                    if (page < 2) {
                        self->showTab(page + 1);
                        return;
                    }
                    if (auto* nav = self->homeNav()) nav->popToRootViewController(false);
                    self->finish(0);
                });
            });
        });
}

// After a full walk the peer was already reaped in pushLead()'s wait, so the first part matters
// when the walk fails while the peer is running. waitpid blocks here until the peer has gone,
// which leaves no zombie and makes sure it has ended before `finished` is told the code.
void ListingsDemoWalk::finish(int code) {
    if (peer_ > 0) {
        ::kill(peer_, SIGTERM);
        waitpid(peer_, nullptr, 0);
        peer_ = -1;
    }
    if (options_.finished) options_.finished(code);
}
