/*
 * Exercises the picture, map, geocoding and update routes over HTTP against the server that the
 * TestServer fixture provides. Each test goes through get(), which sends one request to the base
 * address of the service concerned and turns the result into a Reply. Images are decoded again and
 * judged by size and single pixels, JSON answers by their fields. The expectations lean on the
 * seeded pictures, city and applications, so a change to that data can break them.
 */
#include "devserver/Pictures.h"
#include "devserver/Raster.h"
#include "devserver/TestServer.h"

namespace devserver::test {
namespace {

class MediaApi : public TestServer {
  protected:
    // Makes a new client for each call, so no connection is carried over from one request to the
    // next.
    Reply get(const std::string& base, const std::string& path) {
        httplib::Client c(base);
        return toReply(c.Get(path.c_str()));
    }
};

TEST_F(MediaApi, PicturesByPathAndTheirReducedVariant) {
    struct Case {
        const char* path;
        int width, height;
    };
    // The 960 by 640 original and its reduced form share one path but for the suffix. The portrait
    // shows that sizes differ between kinds of picture.
    const Case cases[] = {{"/house/esf/1001-1.jpg", 960, 640},
                          {"/house/esf/1001-1.jpg.480x320", 480, 320},
                          {"/house/ysl/3001-2.jpg.480x320", 480, 320},
                          {"/head/agent-100231.jpg", 240, 320}};
    for (const auto& c : cases) {
        auto r = get(server_->imageBase(), c.path);
        ASSERT_EQ(r.status, 200) << c.path;
        auto pic = Raster::decode(r.raw);
        ASSERT_TRUE(pic) << c.path;
        EXPECT_EQ(pic->width(), c.width) << c.path;
        EXPECT_EQ(pic->height(), c.height) << c.path;
    }
    EXPECT_EQ(get(server_->imageBase(), "/house/esf/1001-1.jpg").raw,
              get(server_->imageBase(), "/house/esf/1001-1.jpg").raw)
        << "a path always gives the same picture";
    EXPECT_NE(get(server_->imageBase(), "/house/esf/1001-1.jpg").raw,
              get(server_->imageBase(), "/house/esf/1001-2.jpg").raw);
    // Three ways to miss: a picture that is not listed, a suffix that is not the known one and so
    // stays part of the name, and a path too short for the route.
    for (const char* missing : {"/house/esf/9999-1.jpg", "/house/esf/1001-1.jpg.100x100", "/"})
        EXPECT_EQ(get(server_->imageBase(), missing).status, 404) << missing;
}

TEST_F(MediaApi, StaticMapDrawsTheMarkerAtItsPoint) {
    auto r =
        get(server_->mapBase(),
            "/staticimage?center=113.93,22.53&width=400&height=300&zoom=16&markers=113.93,22.53");
    ASSERT_EQ(r.status, 200) << r.raw;
    auto map = Raster::decode(r.raw);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->width(), 400);
    EXPECT_EQ(map->height(), 300);
    auto isMarker = [](Rgb p) {
        return p.r == kMarkerRed.r && p.g == kMarkerRed.g && p.b == kMarkerRed.b;
    };
    // The centre of a 400 by 300 map is (200, 150). The tip is too fine to sample, so the test
    // looks 8 pixels above it, at (200, 142), inside the pin.
    EXPECT_TRUE(isMarker(map->pixel(200, 150 - 8))) << "the pin's tip stands on the centre";

    // A marker east of the centre lands right of it, where the centred map has none.
    auto east = Raster::decode(
        get(server_->mapBase(),
            "/staticimage?center=113.93,22.53&width=400&height=300&zoom=16&markers=113.931,22.53")
            .raw);
    ASSERT_TRUE(east);
    // The expected place comes from mapPixel, so this checks that the drawing agrees with the
    // projection. An x above 240 puts the pin over 40 pixels from the centre, far enough for the
    // last check to find no red there.
    auto [x, y] = mapPixel({113.93, 22.53}, 400, 300, 16, {113.931, 22.53});
    EXPECT_GT(x, 240);
    EXPECT_TRUE(isMarker(east->pixel(static_cast<int>(x), static_cast<int>(y) - 8)));
    EXPECT_FALSE(isMarker(east->pixel(200, 150 - 8)));

    // Each request breaks one rule: a centre that is not numeric, a width below 1, a height above
    // 1280, a missing zoom, and a marker without a comma.
    for (const char* bad :
         {"/staticimage?center=(null),(null)&width=400&height=300&zoom=16",
          "/staticimage?center=113.93,22.53&width=0&height=300&zoom=16",
          "/staticimage?center=113.93,22.53&width=400&height=99999&zoom=16",
          "/staticimage?center=113.93,22.53&width=400&height=300",
          "/staticimage?center=113.93,22.53&width=400&height=300&zoom=16&markers=x"}) {
        auto b = get(server_->mapBase(), bad);
        EXPECT_EQ(b.status, 400) << bad;
        EXPECT_TRUE(b.body.contains("error")) << bad;
    }
}

TEST_F(MediaApi, ReverseGeocoding) {
    // Ends in "latlng=" so that each case appends its point, latitude first.
    std::string path = "/maps/api/geocode/json?sensor=false&language=zh-CN&latlng=";
    auto near = get(server_->mapBase(), path + "22.533300,113.930500");
    ASSERT_EQ(near.status, 200);
    EXPECT_EQ(near.body["status"], "OK");
    std::string address = near.body["results"][0]["formatted_address"];
    // Compares only the province and city, which begin the address whether an estate or a district
    // was matched.
    EXPECT_EQ(address.rfind("广东省深圳市", 0), 0u) << address;
    // Thousands of kilometres away, well past the 30 km limit for districts; the answer is still a
    // 200.
    auto far = get(server_->mapBase(), path + "40.000000,10.000000");
    EXPECT_EQ(far.status, 200);
    EXPECT_TRUE(far.body["results"].empty()) << "a point outside the city has no address";
    // "abc" has no comma to split at, and the next request has no latlng at all; both are invalid
    // rather than without result.
    EXPECT_EQ(get(server_->mapBase(), path + "abc").status, 400);
    EXPECT_EQ(get(server_->mapBase(), "/maps/api/geocode/json").status, 400);
}

TEST_F(MediaApi, UpdateInformationAndDownloadPage) {
    auto r = get(server_->webBase(), "/skb/r/common/getupdateinfo/AGENT_IOS");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body["success"], 1);
    EXPECT_TRUE(r.body["data"]["version_DEV"].is_string());
    // "OTHER" fits the route's pattern, so this 404 comes from updateInfo finding no such entry.
    EXPECT_EQ(get(server_->webBase(), "/skb/r/common/getupdateinfo/OTHER").status, 404);
    auto page = get(server_->webBase(), "/m.htm");
    EXPECT_EQ(page.status, 200);
    // The page is HTML, so the test searches the raw text rather than the parsed body.
    EXPECT_NE(page.raw.find("<html"), std::string::npos);
}

}  // namespace
}  // namespace devserver::test
