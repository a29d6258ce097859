// The test programs' main: their tests run within the life of the process's shared threads, which
// end by its end, before main returns (see ProcessThreads.h).
#include <gtest/gtest.h>

#include "platform/dispatch/ProcessThreads.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    platform::dispatch::ProcessThreads threads;
    return RUN_ALL_TESTS();
}
