// Linked into the test programs where the window's code runs: each of their tests fails when the
// main thread does store work or waits on it (see testing/StoreChecks.h). With
// HB_STORE_CHECKS_STACK set, each failure also prints the stack that made it.
#include <cstdlib>

#include "platform/dispatch/testing/on/FailTheTest.h"

namespace {

void fail(const char* what, const char* name) {
    static const bool stack = std::getenv("HB_STORE_CHECKS_STACK") != nullptr;
    platform::dispatch::testing::failTheTestWithStack(what, name, stack, "STORECHECK");
}

// From the first test's start to the last one's end: the program's own start and end (the shared
// store waiting for its queue as the process goes) are no test's.
class Checks : public ::testing::Environment {
  public:
    void SetUp() override { platform::dispatch::storecheck::install(&fail); }
    void TearDown() override { platform::dispatch::storecheck::install(nullptr); }
};

[[maybe_unused]] const auto* const checks = ::testing::AddGlobalTestEnvironment(new Checks);

}  // namespace
