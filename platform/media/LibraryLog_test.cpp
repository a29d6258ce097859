#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/media/Audio.h"

namespace platform::media {
namespace {

namespace fs = std::filesystem;

// While alive, standard error (the descriptor, as C libraries write it) goes to a file and the
// loggers' shared output to `logged`, with the "media" log open to every level.
class LibraryOutput {
  public:
    explicit LibraryOutput(const fs::path& folder) : file_(folder / "stderr.txt") {
        sinks_ = foundation::defaultSinks();
        foundation::setDefaultSinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(logged)});
        level_ = foundation::logger("media")->level();
        foundation::logger("media")->set_level(spdlog::level::trace);
        std::fflush(stderr);
        saved_ = dup(2);
        const int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~LibraryOutput() { restore(); }

    // Ends the capture; what reached standard error.
    std::string stderrText() {
        restore();
        std::stringstream text;
        text << std::ifstream(file_).rdbuf();
        return text.str();
    }

    std::ostringstream logged;

  private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
        foundation::logger("media")->set_level(level_);
        foundation::setDefaultSinks(sinks_);
    }

    fs::path file_;
    int saved_ = -1;
    std::vector<spdlog::sink_ptr> sinks_;
    spdlog::level::level_enum level_;
};

TEST(LibraryLogTest, WhatTheMediaLibrariesSayGoesToTheLogAndNotToStandardError) {
    if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sox";
    foundation::ScopedTemporaryHome home;
    // A file whose length FFmpeg can only estimate, as with the message sounds.
    const fs::path sound = home.path() / "tone.gsm";
    const std::string command =
        "sox -n -r 8000 -c 1 '" + sound.string() + "' synth 0.5 sine 440 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);

    LibraryOutput output(home.path());
    std::string why;
    EXPECT_TRUE(decodeAudioFile(sound, &why)) << why;
    // Every sound system PortAudio probes, on a machine with or without a sound card.
    makePortAudioBackend(&why);
    const std::string stderrText = output.stderrText();
    EXPECT_EQ(stderrText, "");
    EXPECT_NE(output.logged.str().find("Estimating duration from bitrate"), std::string::npos)
        << output.logged.str();
}

}  // namespace
}  // namespace platform::media
