#pragma once
// A map screen with two modes. Send mode finds the agent's position, looks up its address and
// on "发送" hands both to its delegate; view mode shows a message's coordinate with a pin. The
// map is the static map of the configured map service around the coordinate.
#include <memory>
#include <optional>
#include <string>

#include "agent/shell/BaseViewController.h"
#include "platform/media/LocationManager.h"
#include "platform/net/HttpClient.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"

class LocationViewDelegate {
  public:
    virtual ~LocationViewDelegate() = default;
    virtual void sendLocationLatitude(double latitude, double longitude,
                                      const std::string& address) = 0;
};

class LocationViewController : public BaseViewController,
                               public platform::media::LocationManagerDelegate {
  public:
    static constexpr const char* kTitle = "地理位置";
    static constexpr const char* kSendTitle = "发送";
    static constexpr const char* kLocating = "正在定位...";
    static constexpr const char* kLocateFailed = "定位失败";
    static constexpr double kSpan = 0.01;  // degrees shown around the coordinate

    struct Coordinate {
        double latitude = 0;
        double longitude = 0;
        bool operator==(const Coordinate&) const = default;
    };

    // Send mode.
    LocationViewController();
    // View mode on `coordinate`.
    explicit LocationViewController(Coordinate coordinate);
    // One screen in send mode for the whole process, made on first use.
    static std::shared_ptr<LocationViewController> defaultLocation();
    ~LocationViewController() override;

    // Not owned; cleared by the owner before it goes away.
    void setDelegate(LocationViewDelegate* d) { delegate_ = d; }
    bool isSendMode() const { return sendMode_; }
    const Coordinate& currentCoordinate() const { return coordinate_; }
    const std::string& addressString() const { return addressString_; }
    const std::shared_ptr<platform::ui::Button>& sendButton() const { return sendButton_; }
    const std::shared_ptr<platform::ui::ImageView>& mapView() const { return mapView_; }
    // Where the pin stands, when there is one.
    const std::optional<Coordinate>& annotation() const { return annotation_; }

    void viewDidLoad() override;
    void viewWillDisappear(bool animated) override;
    void sendLocation();
    void startLocation();
    void removeToLocation(Coordinate coordinate);

    // The position source's reports.
    void locationManagerDidUpdateToLocation(
        platform::media::LocationManager&, const platform::media::Location& now,
        const std::optional<platform::media::Location>& before) override;
    void locationManagerDidUpdateLocations(
        platform::media::LocationManager&,
        const std::vector<platform::media::Location>& locations) override;
    void locationManagerDidFailWithError(
        platform::media::LocationManager&,
        const std::optional<platform::media::LocationError>& error) override;

    // The static map's address for a coordinate: the map service's "/staticimage" with the
    // coordinate as centre and marker.
    static std::string staticMapURL(Coordinate c, int width, int height);

  private:
    void geocode(Coordinate c);
    void loadMap();

    bool sendMode_;
    Coordinate coordinate_;
    std::optional<Coordinate> annotation_;
    std::string addressString_;
    LocationViewDelegate* delegate_ = nullptr;
    std::shared_ptr<platform::ui::ImageView> mapView_;
    std::shared_ptr<platform::ui::Button> sendButton_;
    std::shared_ptr<platform::media::LocationManager> locationManager_;
    std::shared_ptr<platform::net::HttpTask> geocoding_;
};
