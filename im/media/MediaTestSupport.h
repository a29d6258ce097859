#pragma once
// The device layer under test: the file audio back-end, the virtual clock, a fresh home and a
// fresh audio session.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Paths.h"
#include "platform/media/AudioSession.h"
#include "platform/media/FileAudioBackend.h"
#include "platform/media/SystemSounds.h"

namespace mediatest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class MediaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::dispatch::setMainThread();
        backend = platform::media::FileAudioBackend::create();
        platform::media::setAudioBackend(backend);
        platform::media::AudioSession::shared().resetForTesting();
    }
    void TearDown() override {
        clock->settle();
        platform::media::SystemSounds::shared().resetForTesting();
        platform::media::AudioSession::shared().resetForTesting();
        platform::media::setAudioBackend(nullptr);
    }

    fs::path file(const std::string& name) const { return home.path() / name; }

    // Runs a blocking call on a background thread while the clock is moved in `step`s until it
    // returns (`limit` of virtual time at most); each step waits until the call returned or waits
    // on the clock, so no step passes before the call has timed itself on it.
    template <class T>
    T whileAdvancing(std::function<T()> call, platform::dispatch::Duration step = 100ms,
                     platform::dispatch::Duration limit = 3600s) {
        auto result = std::async(std::launch::async, std::move(call));
        const auto returned = [&] { return result.wait_for(0s) == std::future_status::ready; };
        for (platform::dispatch::Duration moved{0}; moved < limit; moved += step) {
            while (!returned() && clock->blockedWaiters() < 1) std::this_thread::yield();
            if (returned()) break;
            clock->advance(step);
        }
        return result.get();
    }

    platform::foundation::ScopedTemporaryHome home;
    platform::dispatch::ScopedVirtualClock clock;
    std::shared_ptr<platform::media::FileAudioBackend> backend;
};

}  // namespace mediatest
