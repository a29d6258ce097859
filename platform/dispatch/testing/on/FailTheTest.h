#pragma once
// How the checks of test programs fail a test: the test fails with what was found, and with the
// environment variable `stackVariable` set, the stack that made the failure is printed too
// (addr2line turns its addresses into lines), between "<tag>-TRACE" and "<tag>-END".
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>

#include "platform/dispatch/testing/StoreChecks.h"

namespace platform::dispatch::testing {

inline void failTheTestWithStack(const char* what, const char* name, bool printStack,
                                 const char* tag) {
    failTheTest(what, name);
    if (!printStack) return;
    void* frames[48];
    const int n = backtrace(frames, 48);
    std::fprintf(stderr, "%s-TRACE %s (%s)\n", tag, what, name);
    backtrace_symbols_fd(frames, n, 2);
    std::fprintf(stderr, "%s-END\n", tag);
}

}  // namespace platform::dispatch::testing
