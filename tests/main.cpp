// The test runner: every suite, then the shared runtime is stopped and its
// threads joined before main returns, so that no task runs on while the
// process's statics are destroyed.
#include <gtest/gtest.h>

#include "support/async_run.hpp"
#include "support/engine_maps.hpp"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    quorvex::test::install_engine_maps();
    const int status = RUN_ALL_TESTS();
    quorvex::test::stop_test_io();
    return status;
}
