/*
 * Exercises the picture loader end to end: real downloads from an HTTP server on a local port, the
 * disk cache in a temporary home, and the view that shows the result. The server answers on its
 * own thread while the test thread runs the main queue, where the loader delivers its completions.
 * Nothing the loader posts takes effect until a test runs that queue, so the state right after a
 * call can be checked without a race. The last test needs a separate process, because it ends the
 * whole application during a download.
 */
#include "platform/ui/ImageLoader.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Paths.h"
#include "platform/ui/Application.h"
#include "platform/ui/ImageView.h"

namespace platform::ui {
namespace {

class ImageLoaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Application::ensure();
        // Made before the server thread starts and left unchanged afterwards, since the handler
        // reads it from that thread. At scale 1 the picture is 12 by 8 pixels, the size the tests
        // look for.
        png = *Image::filled({12, 8}, 0xff3366ff).pngData();
        server.Get("/pic.png", [this](const httplib::Request&, httplib::Response& res) {
            ++hits;
            res.set_content(std::string(png.begin(), png.end()), "image/png");
        });
        server.Get("/text", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("not a picture", "text/plain");
        });
        // Binding here, ahead of the thread, means url() has the real port before a test body
        // runs.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    void TearDown() override {
        // The thread sits in listen_after_bind until the server is stopped, so joining first would
        // block.
        server.stop();
        thread.join();
    }
    std::string url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    // Runs the main queue until `done` (the download happens on a worker thread).
    static void waitFor(const bool& done) {
        // The condition reads the caller's flag by reference. The completion that sets it runs on
        // this same thread, so a plain bool is enough.
        dispatch::runMainQueueUntil([&] { return done; });
    }

    foundation::ScopedTemporaryHome home;
    std::vector<uint8_t> png;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::atomic<int> hits{0};
};

TEST_F(ImageLoaderTest, PlaceholderThenPictureThenCachesOnDisk) {
    ImageLoader loader(home.path() / "cache");
    auto view = std::make_shared<ImageView>(Rect(10, 99, 70, 70));
    Image placeholder = Image::filled({70, 70}, 0xff999999);
    bool done = false;
    std::string error;
    loader.setImage(view, url("/pic.png"), placeholder,
                    [&](const Image& img, const std::string& e, const std::string&) {
                        error = e;
                        // A picture or an error ends the wait; an answer carrying neither would
                        // keep waitFor running.
                        done = !img.isNull() || !e.empty();
                    });
    // The memory cache is empty, so setImage showed the placeholder before returning, and the
    // download's completion cannot run before waitFor.
    EXPECT_EQ(view->image(), placeholder);
    waitFor(done);
    EXPECT_EQ(error, "");
    EXPECT_EQ(view->image().pixelSize(), (Size{12, 8}));
    // The worker writes the file before it posts the completion, so it is already in place here.
    EXPECT_TRUE(std::filesystem::exists(loader.diskPathForURL(url("/pic.png"))));

    // A fresh loader (empty memory) finds the picture on disk without asking the server.
    ImageLoader second(home.path() / "cache");
    done = false;
    Image got;
    second.loadImage(url("/pic.png"),
                     [&](const Image& img, const std::string&, const std::string&) {
                         got = img;
                         done = true;
                     });
    waitFor(done);
    // The one hit is the first loader's download; a second request would make this 2.
    EXPECT_EQ(hits, 1);
    EXPECT_EQ(got.pixelSize(), (Size{12, 8}));
}

TEST_F(ImageLoaderTest, FailuresKeepThePlaceholderAndALaterAddressWins) {
    ImageLoader loader(home.path() / "cache");
    auto view = std::make_shared<ImageView>();
    Image placeholder = Image::filled({4, 4}, 0xff000000);
    struct Case {
        std::string address;
        bool wantError;
    };
    // In order: a body that arrives but does not decode, a path the server has no handler for, an
    // empty address refused without a worker, and a file that does not exist.
    for (const Case& c : {Case{url("/text"), true}, Case{url("/missing.png"), true}, Case{"", true},
                          Case{"file://" + (home.path() / "none.png").string(), true}}) {
        bool done = false;
        std::string error;
        loader.setImage(view, c.address, placeholder,
                        [&](const Image&, const std::string& e, const std::string&) {
                            error = e;
                            done = true;
                        });
        waitFor(done);
        EXPECT_EQ(!error.empty(), c.wantError) << c.address;
        // The loader replaces the placeholder only when it has a picture to show.
        EXPECT_EQ(view->image(), placeholder) << c.address;
    }

    // A file address works too; and the first, slower answer does not replace the second.
    auto file = home.path() / "local.png";
    // 3 by 3 differs from the 4 by 4 placeholder and the 12 by 8 served picture, so the size alone
    // tells which one the view ends with.
    Image::filled({3, 3}, 0xff00ff00).qImage().save(QString::fromStdString(file.string()));
    int finished = 0;
    loader.setImage(view, url("/pic.png"), placeholder, [&](auto&, auto&, auto&) { ++finished; });
    loader.setImage(view, "file://" + file.string(), placeholder,
                    [&](auto&, auto&, auto&) { ++finished; });
    // Both completions must have run before the check, or a late first answer could still
    // overwrite the view unseen. Whichever comes first, the first address no longer matches the
    // one the view wants.
    dispatch::runMainQueueUntil([&] { return finished == 2; });
    EXPECT_EQ(view->image().pixelSize(), (Size{3, 3}));
}

// In a process of its own: the application asks for a picture whose server takes the connection
// and never answers, then ends once the request is under way. The load has ended by the time the
// application has (its completion waits on the main queue, failed as cancelled), though the
// server answered nothing.
[[noreturn]] void endWhileAPictureServerHangs() {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The port stays zero, so the system picks a free one and getsockname reads it back into the
    // address.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(server, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(server, 4) != 0 ||
        ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::exit(2);
    foundation::ScopedTemporaryHome home;
    int argc = 1;
    char name[] = "image-loader-end";
    char* argv[] = {name, nullptr};
    auto app = std::make_unique<Application>(argc, argv);
    ImageLoader loader(home.path() / "cache");
    std::string error;
    loader.loadImage("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/map.png",
                     [&](const Image&, const std::string& e, const std::string&) { error = e; });
    // The request reached the server, which holds it unanswered.
    pollfd waiting{server, POLLIN, 0};
    // A listening socket turns readable when a connection waits to be accepted. Nobody accepts it,
    // so the download is under way and stuck.
    if (::poll(&waiting, 1, -1) != 1) std::exit(3);
    app.reset();  // the application's end
    // The loader is still alive, so the queued completion reaches the callback and sets the error
    // before it is read below.
    dispatch::drainMainQueue();
    // 7 is the one code the test accepts; 2, 3 and 8 tell a failed setup, a failed wait and a
    // wrong or absent error apart.
    std::exit(error == "cancelled" ? 7 : 8);
}

TEST(ImageLoaderEndTest, TheEndStopsADownloadTheServerNeverAnswers) {
    // This style starts the test program afresh for the child instead of carrying on in a fork of
    // a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(endWhileAPictureServerHangs(), ::testing::ExitedWithCode(7),
                ::testing::Not(::testing::HasSubstr("Sanitizer")));
}

}  // namespace
}  // namespace platform::ui
