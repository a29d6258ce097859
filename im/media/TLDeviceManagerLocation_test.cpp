/*
 * Checks the coordinate conversions against known points, and location updates and reverse
 * geocoding through a real manager. make() installs a scripted position source and then builds the
 * manager; its delegate turns callbacks into lines of text, and drained() hands them over once
 * pending work has run. Geocoding goes either to a local development server or to a stub transport
 * that notes the URLs.
 */
#include <fstream>
#include <mutex>

#include "devserver/DevServer.h"
#include "im/Utility/network/HttpUtils/HttpUtils.h"
#include "im/core/TLSDKInfoCenter.h"
#include "im/media/MediaTestSupport.h"
#include "im/media/TLDeviceManager.h"
#include "platform/foundation/Bundle.h"
#include "platform/net/HttpClient.h"
#include "platform/net/testsupport/FakeReachability.h"

namespace mediatest {
namespace {

using Coordinate = TLDeviceManager::Coordinate;

// Each conversion is checked against fixed results first, then against its own inverse, since two
// errors that cancel out would pass a round trip alone.
TEST(CoordinateConversion, TheTableOfKnownPoints) {
    struct Case {
        const char* name;
        // The conversions are static, so a plain function pointer is enough and no manager is
        // needed.
        Coordinate (*convert)(Coordinate);
        Coordinate in;
        Coordinate out;
        // Allowed difference per coordinate in degrees. 1e-7 of latitude is about a centimetre; 0
        // demands the exact value, which the unchanged points outside the box must meet.
        double tolerance;
    };
    const Case cases[] = {
        {"wgs84 to gcj02", &TLDeviceManager::wgs84ToGcj02, {39.9, 116.4}, {39.9014035, 116.4062428}, 1e-7},
        {"wgs84 to bd09", &TLDeviceManager::wgs84ToBd09, {39.9, 116.4}, {39.9075029, 116.4127023}, 1e-7},
        {"gcj02 to wgs84", &TLDeviceManager::gcj02ToWgs84, {39.9014035, 116.4062428}, {39.9000001, 116.4000005}, 1e-7},
        {"outside china unchanged", &TLDeviceManager::wgs84ToGcj02, {40, 10}, {40, 10}, 0},
        {"outside china unchanged back", &TLDeviceManager::gcj02ToWgs84, {40, 10}, {40, 10}, 0},
        {"bd09 shifts everywhere", &TLDeviceManager::gcj02ToBd09, {40, 10}, {40.00603, 10.00638}, 1e-5},
    };
    for (const auto& c : cases) {
        const Coordinate got = c.convert(c.in);
        EXPECT_NEAR(got.latitude, c.out.latitude, c.tolerance) << c.name;
        EXPECT_NEAR(got.longitude, c.out.longitude, c.tolerance) << c.name;
    }
    // The inversion leaves an error well below a metre, but not none.
    const Coordinate back = TLDeviceManager::gcj02ToWgs84(TLDeviceManager::wgs84ToGcj02({39.9, 116.4}));
    EXPECT_NE(back, (Coordinate{39.9, 116.4}));
    // 1e-5 of a degree of latitude is about one metre.
    EXPECT_NEAR(back.latitude, 39.9, 1e-5);
    const Coordinate bd = TLDeviceManager::bd09ToGcj02(TLDeviceManager::gcj02ToBd09({22.54, 114.05}));
    EXPECT_NEAR(bd.latitude, 22.54, 1e-5);
    // A looser bound than above: 1e-4 of a degree of longitude is about ten metres at this
    // latitude.
    EXPECT_NEAR(TLDeviceManager::bd09ToWgs84(TLDeviceManager::wgs84ToBd09({22.54, 114.05})).longitude,
                114.05, 1e-4);
    // The box's bounds count as inside.
    EXPECT_FALSE(TLDeviceManager::outOfChina(30, 72.004));
    EXPECT_FALSE(TLDeviceManager::outOfChina(55.8271, 100));
    EXPECT_TRUE(TLDeviceManager::outOfChina(55.8272, 100));
    // Shows the bound at work in the conversion itself: a point exactly on the edge is still
    // shifted.
    EXPECT_NE(TLDeviceManager::wgs84ToGcj02({55.8271, 100}), (Coordinate{55.8271, 100}));
}

// Numbers are written with std::to_string, which gives six decimals, so latitude 22.5 appears as
// "22.500000" in the expected lines.
class Locations : public TLDeviceManagerDelegate {
  public:
    void didUpdateLocation(const platform::media::Location& l) override {
        add("location " + std::to_string(l.coordinate.latitude));
    }
    void didStopLocation() override { add("stopped"); }
    // Dereferences the error unchecked, so a failure reported without one would crash the test.
    void didFailToLocateUserWithError(const TLErrorPtr& e) override {
        add("failed " + std::to_string(e->signedErrorCode()) + " " + e->description());
    }
    void didDecodeAddress(const std::optional<std::string>& address, double lat, double,
                          const TLErrorPtr& e) override {
        add("address " + address.value_or("none") + " " + std::to_string(lat) +
            (e ? " " + e->description() : ""));
    }
    // Empties the list as it reads it, so each check sees just the lines since the previous one.
    std::vector<std::string> take() {
        std::lock_guard l(m_);
        return std::exchange(lines_, {});
    }

  private:
    void add(std::string s) {
        std::lock_guard l(m_);
        lines_.push_back(std::move(s));
    }
    std::mutex m_;
    std::vector<std::string> lines_;
};

class LocationTest : public MediaTest {
  protected:
    // The position source and the HTTP transport are set through static calls and would otherwise
    // carry over into the next test.
    void TearDown() override {
        platform::media::LocationManager::configure({});
        HttpUtils::setTransportForTesting(nullptr);
        if (server) server->stop();
        MediaTest::TearDown();
    }
    // May be called several times in one test: each call replaces the manager, while the same
    // events object is registered again.
    void make(platform::media::LocationManager::PositionSource source) {
        platform::media::LocationManager::configure(source);
        TLDeviceManager::Environment env;
        // Without this the manager would watch the machine's own links.
        env.makeNetworkMonitor = [] {
            auto fake = std::make_shared<platform::net::FakeReachability>();
            return std::make_shared<TLNetworkMonitor>(0, fake, fake);
        };
        // Reads the member at each call, so a test can change or clear the address after the
        // manager has been built.
        env.geocoderAddress = [this] { return geocoder; };
        manager = TLDeviceManager::create(std::move(env));
        manager->addDelegate(events, std::nullopt);  // the main queue
    }
    // The clock settles first and the main queue is drained second. Events are delivered on the
    // main queue, so callbacks posted while settling are still included.
    std::vector<std::string> drained() {
        clock->settle();
        platform::dispatch::drainMainQueue();
        return events->take();
    }
    void startServer() {
        devserver::Options o;
        o.dataDir = file("devserver");
        o.seedFile = DEVSERVER_SEED_FILE;
        server = std::make_unique<devserver::DevServer>(o);
        server->start();
        // The manager expects "host[:port]" and adds the scheme itself from the configuration, so
        // the prefix is cut off.
        geocoder = server->mapBase().substr(std::string("http://").size());
    }
    // The scheme setting lives in a singleton, so each geocoding test sets the value it needs
    // before its first lookup.
    void useHttps(bool on) {
        fs::create_directories(file("res"));
        std::ofstream(file("res/Info.json")) << nlohmann::json{{"TALVANE_USING_HTTPS", on}}.dump();
        platform::foundation::Bundle bundle(file("res"));
        TLSDKInfoCenter::sharedInstance().setConfigInfoForTesting(
            std::make_shared<TLSDKConfigInfo>(bundle));
    }

    std::shared_ptr<Locations> events = std::make_shared<Locations>();
    std::shared_ptr<TLDeviceManager> manager;
    std::unique_ptr<devserver::DevServer> server;
    // Empty stands for no geocoding service, which makes a lookup fail with -1.
    std::optional<std::string> geocoder;
};

TEST_F(LocationTest, UpdatesStartOnceAndEveryStopIsReported) {
    platform::media::LocationManager::PositionSource source;
    source.position.coordinate = {22.5, 114.0};
    make(source);
    // A stop without a start before it must still be reported.
    manager->stopUpdatingLocation();
    EXPECT_EQ(drained(), std::vector<std::string>{"stopped"});
    manager->startUpdatingLocation();
    // The second start adds nothing: one location line is expected, not two.
    manager->startUpdatingLocation();
    EXPECT_EQ(drained(), std::vector<std::string>{"location 22.500000"});
    EXPECT_FALSE(manager->lastLocation()) << "only the list form arrived";
    manager->refreshLocation();
    EXPECT_EQ(drained(), (std::vector<std::string>{"stopped", "location 22.500000"}));

    // The source now uses the single-location callback as well as the list, so one position yields
    // two lines and lastLocation() is filled.
    source.singleLocationCallback = true;
    make(source);
    manager->startUpdatingLocation();
    EXPECT_EQ(drained(), (std::vector<std::string>{"location 22.500000", "location 22.500000"}));
    ASSERT_TRUE(manager->lastLocation());
    EXPECT_EQ(manager->lastLocation()->coordinate.longitude, 114.0);

    // The position and the single callback are still set, yet the failure is the only line
    // expected.
    source.failure = platform::media::LocationError{1, "denied"};
    make(source);
    manager->startUpdatingLocation();
    EXPECT_EQ(drained(), std::vector<std::string>{"failed 1 denied"});
}

TEST_F(LocationTest, ReverseGeocodingAgainstTheDevserver) {
    startServer();
    useHttps(false);
    make({});
    TLErrorPtr error;
    auto address = manager->decodeAddressFromLatitude(22.5431, 114.0579, &error);
    EXPECT_EQ(error, nullptr);
    ASSERT_TRUE(address);
    // rfind with position 0 succeeds only at the start of the string, so this checks a prefix.
    EXPECT_EQ(address->rfind("广东省深圳市", 0), 0u) << *address;

    // Far from every place of the seed: an empty list, no error.
    EXPECT_FALSE(manager->decodeAddressFromLatitude(0, 0, &error));
    EXPECT_EQ(error, nullptr);

    // Refused by the service, or no service at all: the status and the fixed text.
    EXPECT_FALSE(manager->decodeAddressFromLatitude(100, 0, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->signedErrorCode(), 400);
    EXPECT_EQ(error->description(), TLDeviceManager::kCannotDecodeLocation);
    geocoder.reset();
    EXPECT_FALSE(manager->decodeAddressFromLatitude(22.5, 114, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->signedErrorCode(), -1);
    // The code is stored unsigned, so -1 reads as a number with all bits set; signedErrorCode()
    // turns it back.
    EXPECT_EQ(error->errorCode(), ~uint64_t{0});

    // Sets the address again after the reset above; the existing manager picks it up on its next
    // lookup.
    startServer();
    manager->asyncDecodeAddressFromLatitude(22.5431, 114.0579);
    auto lines = drained();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("address 广东省深圳市", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("22.543100"), std::string::npos);
}

TEST_F(LocationTest, GeocodingFollowsTheConfiguredScheme) {
    std::vector<std::string> urls;
    std::mutex m;
    HttpUtils::setTransportForTesting([&](const platform::net::HttpRequest& req) {
        {
            // The transport may be called from a thread other than the test's.
            std::lock_guard l(m);
            urls.push_back(req.url);
        }
        platform::net::HttpResponse res;
        res.status = 200;
        res.body = R"({"results":[]})";
        return res;
    });
    geocoder = "maps.example.test:8443";
    useHttps(true);
    make({});
    TLErrorPtr error;
    // Latitude comes first in the query, with six decimals: 22.5 and 114.25 become
    // "22.500000,114.250000".
    EXPECT_FALSE(manager->decodeAddressFromLatitude(22.5, 114.25, &error));
    EXPECT_EQ(error, nullptr);
    ASSERT_FALSE(urls.empty());
    EXPECT_EQ(urls[0], "https://maps.example.test:8443/maps/api/geocode/json"
                       "?sensor=false&language=zh-CN&latlng=22.500000,114.250000");
    // Further requests are allowed, but none may fall back to plain http.
    for (const auto& u : urls) EXPECT_EQ(u.rfind("https://", 0), 0u) << u;
}

}  // namespace
}  // namespace mediatest
