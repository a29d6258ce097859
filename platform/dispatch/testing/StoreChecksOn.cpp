// Linked into the test programs of the window (the agent's): each of their tests fails when the
// main thread waits for the store (see StoreChecks.h).
#include "platform/dispatch/testing/StoreChecks.h"

namespace {

const bool installed = [] {
    platform::dispatch::storecheck::install(&platform::dispatch::testing::failTheTest);
    return true;
}();

}  // namespace
