// The process's end meets an XMPP stream wherever it stands, each time in a process of its own:
// main's end (the end of the process's threads) closes the connection without waiting for the
// server's goodbye, ends the I/O thread and waits for the pool's jobs, so that the exit then tears
// OpenSSL and libxml2 down with nothing of theirs running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/dispatch/ProcessThreads.h"
#include "platform/dispatch/Queue.h"
#include "platform/xmpp/Stream.h"
#include "platform/xmpp/StreamTestSupport.h"
#include "tests/support/xmpp/ScriptedXmppServer.h"

namespace platform::xmpp {
namespace {

enum class StreamAtTheEnd {
    Opening,    // the server took the connection and never answers the stream's header
    Receiving,  // secured; the stream's queue is still parsing a burst the server sent
    Idle,       // secured, nothing under way
};

// Runs in the child: a stream as `at` says, then the end of the process's threads with the stream
// and the server's side left as they are (the server, driven by this thread, answers nothing
// meanwhile), then the process's exit.
[[noreturn]] void endTheProcessWithAStream(StreamAtTheEnd at) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("stream-end-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    testsupport::ScriptedXmppServer server{dir};
    std::shared_ptr<Stream> stream;
    std::unique_ptr<testsupport::ScriptedConnection> connection;
    {
        dispatch::ProcessThreads threads;
        auto recorder = std::make_shared<testing::Recorder>();
        recorder->onConnect = [](Stream& s) { s.authenticate("secret"); };
        stream = testing::streamToLocalServer(server.port(), server.caCert());
        stream->addDelegate(recorder, dispatch::Queue::serial("stream-end.delegate"));
        if (!stream->connectWithoutTimeout()) std::exit(2);
        connection = server.accept();
        if (!connection) std::exit(3);
        if (at == StreamAtTheEnd::Opening) {
            if (!connection->readStreamHeader()) std::exit(4);
        } else {
            if (!connection->negotiate() || !recorder->waitFor("authenticated")) std::exit(4);
            if (at == StreamAtTheEnd::Receiving) {
                std::string burst;
                for (int i = 0; i < 500; ++i) {
                    burst += "<message from='bob@localhost/x' type='chat' id='m" +
                             std::to_string(i) + "'><body>看房 " + std::to_string(i) +
                             "</body></message>";
                }
                connection->send(burst);
                if (!recorder->waitFor("message")) std::exit(5);
            }
        }
    }
    std::filesystem::remove_all(dir);
    std::exit(7);
}

class StreamEndTest : public ::testing::TestWithParam<StreamAtTheEnd> {};

std::string streamAtTheEndName(const ::testing::TestParamInfo<StreamAtTheEnd>& info) {
    const char* names[] = {"Opening", "Receiving", "Idle"};
    return names[int(info.param)];
}

TEST_P(StreamEndTest, TheProcessEndsWhateverItsStreamIsDoing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(endTheProcessWithAStream(GetParam()), ::testing::ExitedWithCode(7),
                ::testing::Not(::testing::HasSubstr("Sanitizer")));
}

INSTANTIATE_TEST_SUITE_P(Stream, StreamEndTest,
                         ::testing::Values(StreamAtTheEnd::Opening, StreamAtTheEnd::Receiving,
                                           StreamAtTheEnd::Idle),
                         streamAtTheEndName);

}  // namespace
}  // namespace platform::xmpp
