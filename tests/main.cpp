// The test runner: every suite, then the shared runtime is stopped and its
// threads joined before main returns, so that no task runs on while the
// process's statics are destroyed.
//
// Many tests share this process (the binary run whole, in shards, shuffled),
// so after each one the runner gives back what it may have left in the
// process: the server parts a test's guards should have ended already (see
// support/server_parts.hpp; ending them here too keeps a forgotten guard from
// reaching the next test) and every plain-data table. A part that does not
// end fails the test that just ran, by name, before its verdict is printed.
#include <gtest/gtest.h>

#include "support/async_run.hpp"
#include "support/engine_maps.hpp"
#include "support/server_parts.hpp"

namespace {

class GiveBackAfterEachTest final : public testing::EmptyTestEventListener {
    // Called before the result printer's own OnTestEnd (listeners hear a
    // test's end in the reverse of their order), while the test is still
    // the current one: a failure added here is the test's.
    void OnTestEnd(const testing::TestInfo&) override {
        const auto limit = quorvex::test::give_back_limit();
        for (const auto& part : quorvex::test::give_back_process_parts(limit)) {
            ADD_FAILURE() << part << " did not end within " << limit.count()
                          << " ms of the test's end; what it uses is kept for the rest of the process";
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    quorvex::test::install_engine_maps();
    testing::UnitTest::GetInstance()->listeners().Append(new GiveBackAfterEachTest);
    const int status = RUN_ALL_TESTS();
    quorvex::test::stop_test_io();
    return status;
}
