// Linked into the test programs where the window's code runs: each of their tests fails when the
// main thread does store work or waits on it (see testing/StoreChecks.h). With
// HB_STORE_CHECKS_STACK set, each failure also prints the stack that made it (addr2line turns
// its addresses into lines).
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>

#include "platform/dispatch/testing/StoreChecks.h"

namespace {

void fail(const char* what, const char* name) {
    platform::dispatch::testing::failTheTest(what, name);
    static const bool stack = std::getenv("HB_STORE_CHECKS_STACK") != nullptr;
    if (!stack) return;
    void* frames[48];
    const int n = backtrace(frames, 48);
    std::fprintf(stderr, "STORECHECK-TRACE %s (%s)\n", what, name);
    backtrace_symbols_fd(frames, n, 2);
    std::fprintf(stderr, "STORECHECK-END\n");
}

const bool installed = [] {
    platform::dispatch::storecheck::install(&fail);
    return true;
}();

}  // namespace
