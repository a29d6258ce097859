/*
 * Runs the map screen from a position to a picture of the map. In send mode viewDidLoad() starts
 * the position source, each report goes to geocode(), and a usable reply stores the address and
 * calls removeToLocation(). View mode calls removeToLocation() at once with the coordinate it was
 * given. That method is where both modes meet: it sets the coordinate and the pin and loads the
 * map. The send button stays disabled until it has run.
 */
#include "agent/chat/LocationViewController.h"

#include <QUrl>
#include <cstdio>

#include "agent/shell/AgentSettings.h"
#include "agent/shell/ViewControllerHUD.h"
#include "platform/dispatch/Queue.h"
#include "platform/ui/ImageLoader.h"
#include "platform/ui/NavigationController.h"

namespace ui = platform::ui;
using Json = nlohmann::ordered_json;

namespace {
// Appended to the configured map server, which also serves the static map.
constexpr const char* kGeocodePath = "/maps/api/geocode/json";
}  // namespace

// Every caller gets the same screen, so the coordinate, address and delegate of one use are still
// there at the next.
std::shared_ptr<LocationViewController> LocationViewController::defaultLocation() {
    // Kept to the end of the process and never destroyed: its views must not outlive the
    // application object in a static destructor.
    static const auto* shared =
        new std::shared_ptr<LocationViewController>(std::make_shared<LocationViewController>());
    return *shared;
}

// The coordinate stays 0, 0 until the first address lookup succeeds.
LocationViewController::LocationViewController() : sendMode_(true) {}

LocationViewController::LocationViewController(Coordinate coordinate)
    : sendMode_(false), coordinate_(coordinate) {}

LocationViewController::~LocationViewController() {
    // Null in view mode, where startLocation() is not called by this class.
    if (locationManager_) locationManager_->stopUpdatingLocation();
    if (geocoding_) geocoding_->cancel();
}

std::string LocationViewController::staticMapURL(Coordinate c, int width, int height) {
    char query[256];
    // About 0.01 degrees across a phone-wide map.
    std::snprintf(query, sizeof query,
                  "/staticimage?center=%.6f,%.6f&width=%d&height=%d&zoom=15&markers=%.6f,%.6f",
                  c.longitude, c.latitude, width, height, c.longitude, c.latitude);
    return AgentSettings::mapServer() + query;
}

void LocationViewController::viewDidLoad() {
    view()->setBackgroundColor(ui::Color::white());
    setNavBarWith(kTitle);
    mapView_ = std::make_shared<ui::ImageView>(view()->bounds());
    mapView_->setFillsSuperview(true);
    mapView_->setContentMode(ui::ContentMode::ScaleAspectFill);
    mapView_->setBackgroundColor(ui::Color::rgb(236, 232, 222));
    view()->addSubview(mapView_);
    // View mode ends here, without a send button or a position source.
    if (!sendMode_) {
        removeToLocation(coordinate_);
        return;
    }
    sendButton_ = std::make_shared<ui::Button>(ui::Rect(0, 0, 60, 44));
    sendButton_->setTitle(kSendTitle);
    sendButton_->setTitleColor(ui::Color::white());
    sendButton_->setTitleColor(ui::Color::lightGray(), ui::ControlState::Highlighted);
    sendButton_->setTitleFont(ui::Font::named("TrebuchetMS", 16));
    sendButton_->addTarget(
        this, [this](ui::Control&) { sendLocation(); }, ui::ControlEvent::TouchUpInside);
    navigationItem().setRightBarButtonItem(std::make_shared<ui::BarButtonItem>(sendButton_));
    sendButton_->setEnabled(false);
    // Comes last because it disables the button and shows the progress display over the finished
    // view.
    startLocation();
}

void LocationViewController::viewWillDisappear(bool animated) {
    BaseViewController::viewWillDisappear(animated);
    // Also reached after sending, since sendLocation() pops the screen.
    if (locationManager_) locationManager_->stopUpdatingLocation();
}

// Needs a screen owned by a shared_ptr, because shared_from_this() throws otherwise; it cannot be
// called from the constructor.
void LocationViewController::startLocation() {
    if (sendMode_ && sendButton_) sendButton_->setEnabled(false);
    ViewControllerHUD::showHudInView(*this, *view(), kLocating);
    locationManager_ = platform::media::LocationManager::create();
    // Set before the start so that the first report finds its receiver.
    locationManager_->setDelegate(std::static_pointer_cast<LocationViewController>(shared_from_this()));
    locationManager_->startUpdatingLocation();
}

void LocationViewController::locationManagerDidUpdateToLocation(
    platform::media::LocationManager&, const platform::media::Location& now,
    const std::optional<platform::media::Location>&) {
    geocode({now.coordinate.latitude, now.coordinate.longitude});
}

void LocationViewController::locationManagerDidUpdateLocations(
    platform::media::LocationManager&, const std::vector<platform::media::Location>& locations) {
    // back() on an empty vector is undefined.
    if (locations.empty()) return;
    const auto& now = locations.back().coordinate;
    geocode({now.latitude, now.longitude});
}

// Changes no state: the coordinate, the pin and the button stay as they were.
void LocationViewController::locationManagerDidFailWithError(
    platform::media::LocationManager&, const std::optional<platform::media::LocationError>&) {
    ViewControllerHUD::showHint(*this, kLocateFailed);
}

void LocationViewController::geocode(Coordinate c) {
    platform::net::HttpRequest request;
    char query[160];
    std::snprintf(query, sizeof query, "?latlng=%.6f,%.6f&language=zh-CN&sensor=false",
                  c.latitude, c.longitude);
    request.url = AgentSettings::mapServer() + kGeocodePath + query;
    request.timeout = std::chrono::seconds(30);
    // The callback owns a reference, so the screen lives at least as long as the callback.
    auto self = std::static_pointer_cast<LocationViewController>(shared_from_this());
    geocoding_ = platform::net::HttpClient::performAsync(
        request,
        [self, c](const platform::net::HttpResponse& response) {
            if (response.status != 200) return;
            // With exceptions off, bad JSON gives a discarded value, which fails the is_object()
            // test below.
            Json reply = Json::parse(response.body, nullptr, false);
            // The order matters: each test makes the next access valid, and an empty result list
            // has no first entry.
            if (!reply.is_object() || !reply.contains("results") || !reply["results"].is_array() ||
                reply["results"].empty())
                return;
            const Json& first = reply["results"][0];
            if (!first.is_object() || !first.contains("formatted_address") ||
                !first["formatted_address"].is_string())
                return;
            // Stored before removeToLocation() enables the button, so a tap finds the address in
            // place.
            self->addressString_ = first["formatted_address"].get<std::string>();
            // Uses the coordinate this lookup was made for, which keeps it matched with the
            // address.
            self->removeToLocation(c);
        },
        platform::dispatch::Queue::main());
}

void LocationViewController::removeToLocation(Coordinate coordinate) {
    ViewControllerHUD::hideHud(*this);
    coordinate_ = coordinate;
    if (sendMode_ && sendButton_) sendButton_->setEnabled(true);
    annotation_ = coordinate_;
    // Must follow the new coordinate_, from which the map's URL is built.
    loadMap();
}

void LocationViewController::loadMap() {
    ui::Size s = view()->bounds().size;
    // Sizes are cut to whole numbers, so a width of 375.5 asks for 375.
    ui::ImageLoader::shared().setImage(
        mapView_, staticMapURL(coordinate_, int(s.width), int(s.height)), ui::Image());
}

// The delegate gets the data before the screen is popped; without a delegate the screen just
// closes.
void LocationViewController::sendLocation() {
    if (delegate_)
        delegate_->sendLocationLatitude(coordinate_.latitude, coordinate_.longitude,
                                        addressString_);
    if (auto* nav = navigationController()) nav->popViewController(true);
}
