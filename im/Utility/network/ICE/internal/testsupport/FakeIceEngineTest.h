#pragma once
// A test whose call transports are made by the fake engine, on the test's virtual clock: the
// engine is the layer's for the test's length, and what it still has due runs at the test's end.
#include <gtest/gtest.h>

#include <memory>

#include "im/Utility/network/ICE/internal/ice_layer.h"
#include "im/Utility/network/ICE/internal/testsupport/FakeIceEngine.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Paths.h"

namespace ice {

class FakeIceEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::dispatch::setMainThread();
        ice_set_transport_factory(engine->factory());
    }
    void TearDown() override {
        clock->settle();
        ice_set_transport_factory(nullptr);
    }

    platform::foundation::ScopedTemporaryHome home;
    platform::dispatch::ScopedVirtualClock clock;
    std::shared_ptr<FakeIceEngine> engine = FakeIceEngine::create();
};

}  // namespace ice
