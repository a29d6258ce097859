// The location screen against the devserver's map service: the static map around a message's
// coordinate, and in send mode the agent's position with its address handed to the chat.
#include "agent/chat/LocationViewController.h"

#include <fstream>

#include "agent/chat/ChatTestSupport.h"
#include "agent/shell/AgentSettings.h"
#include "devserver/DevServer.h"
#include "platform/ui/NavigationController.h"

namespace chattest {
namespace {

namespace ui = platform::ui;
using namespace std::chrono_literals;

// The fixture is its own delegate: a screen given `this` reports back through
// sendLocationLatitude, and each call adds one entry to `sent`, so a test can check both how often
// and with what the chat was called.
class LocationTest : public ChatScreenTest, public LocationViewDelegate {
  protected:
    void SetUp() override {
        ChatScreenTest::SetUp();
        devserver::Options o;
        o.dataDir = home_->path() / "devserver";
        o.seedFile = DEVSERVER_SEED_FILE;
        server_ = std::make_unique<devserver::DevServer>(o);
        server_->start();
        // The description is taken after start() and written through a temporary stream, which
        // closes the file at the end of that statement, so the file is complete before
        // AgentSettings is pointed at it.
        auto file = home_->path() / "services.json";
        std::ofstream(file) << server_->servicesDescription().dump();
        AgentSettings::setServicesFile(file);
    }
    void TearDown() override {
        nav_.reset();
        server_->stop();
        AgentSettings::resetServicesFile();
        ChatScreenTest::TearDown();
    }
    void sendLocationLatitude(double lat, double lon, const std::string& address) override {
        sent.push_back({lat, lon, address});
    }
    std::shared_ptr<ui::NavigationController> show(std::shared_ptr<LocationViewController> screen) {
        auto root = std::make_shared<ui::ViewController>();
        // The plain root below the pushed screen gives it something to go back to, which the send
        // test relies on when it checks that the screen left.
        nav_ = std::make_shared<ui::NavigationController>(root);
        ui::Window::keyWindow().setRootViewController(nav_);
        nav_->pushViewController(screen, false);
        return nav_;
    }
    struct Sent {
        double lat, lon;
        std::string address;
    };
    std::vector<Sent> sent;
    std::unique_ptr<devserver::DevServer> server_;
    std::shared_ptr<ui::NavigationController> nav_;
};

TEST_F(LocationTest, ViewModeShowsTheStaticMapWithThePin) {
    auto screen = std::make_shared<LocationViewController>(
        LocationViewController::Coordinate{22.5331, 113.9304});
    show(screen);
    EXPECT_FALSE(screen->isSendMode());
    EXPECT_EQ(screen->sendButton(), nullptr);
    ASSERT_TRUE(screen->annotation());
    EXPECT_EQ(*screen->annotation(), (LocationViewController::Coordinate{22.5331, 113.9304}));
    // The picture comes from the server after the push, so the main queue has to run until the map
    // view holds one.
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil(
        [&] { return !screen->mapView()->image().isNull(); }));
    EXPECT_GT(screen->mapView()->image().pixelSize().width, 100);
    const auto file = std::filesystem::current_path() / "location-screen.png";
    ASSERT_TRUE(ui::saveSnapshot(*nav_->view(), file));
    std::cout << "location screen: " << file.string() << "\n";
}

TEST_F(LocationTest, SendModeWaitsForAnAddressThenSendsPositionAndAddress) {
    platform::media::LocationManager::PositionSource source;
    source.position.coordinate = {22.5431, 114.0579};
    platform::media::LocationManager::configure(source);
    auto screen = std::make_shared<LocationViewController>();
    screen->setDelegate(this);
    show(screen);
    ASSERT_TRUE(screen->sendButton());
    EXPECT_FALSE(screen->sendButton()->isEnabled());
    // Each check of the condition also moves the test clock on by a second, so waits measured on
    // that clock pass without real waiting.
    ASSERT_TRUE(platform::dispatch::runMainQueueUntil(
        [&] {
            (*clock_)->advance(1s);
            return screen->sendButton()->isEnabled();
        }));
    EXPECT_FALSE(screen->addressString().empty());
    screen->sendButton()->sendActionsForControlEvent(ui::ControlEvent::TouchUpInside);
    // No queue runs between the tap and this check, so the delegate has to be called while the
    // button's event is handled.
    ASSERT_EQ(sent.size(), 1u);
    // A tolerance of 1e-6 degrees of latitude is about 0.1 m on the ground.
    EXPECT_NEAR(sent[0].lat, 22.5431, 1e-6);
    EXPECT_NEAR(sent[0].lon, 114.0579, 1e-6);
    EXPECT_EQ(sent[0].address, screen->addressString());
    EXPECT_NE(nav_->topViewController(), screen.get());  // it left
}

TEST_F(LocationTest, TheDefaultScreenIsOneSendingScreen) {
    auto shared = LocationViewController::defaultLocation();
    ASSERT_TRUE(shared);
    EXPECT_TRUE(shared->isSendMode());
    EXPECT_EQ(LocationViewController::defaultLocation(), shared);
}

}  // namespace
}  // namespace chattest
