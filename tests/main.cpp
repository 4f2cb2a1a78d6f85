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
#include <chrono>
#include <cstdlib>
#include <iostream>

#include <gtest/gtest.h>

#include "support/async_run.hpp"
#include "support/engine_maps.hpp"
#include "support/server_parts.hpp"

namespace {

class GiveBackAfterEachTest final : public testing::EmptyTestEventListener {
public:
    explicit GiveBackAfterEachTest(std::chrono::milliseconds limit) : limit_(limit) {}

private:
    // Called before the result printer's own OnTestEnd (listeners hear a
    // test's end in the reverse of their order), while the test is still
    // the current one: a failure added here is the test's.
    void OnTestEnd(const testing::TestInfo&) override {
        for (const auto& part : quorvex::test::give_back_process_parts(limit_)) {
            ADD_FAILURE() << part << " did not end within " << limit_.count()
                          << " ms of the test's end; what it uses is kept for the rest of the process";
        }
    }

    const std::chrono::milliseconds limit_;
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const auto limit = quorvex::test::give_back_limit();
    if (!limit) {
        std::cerr << "QUORVEX_TEST_GIVE_BACK_LIMIT_MS=" << std::getenv("QUORVEX_TEST_GIVE_BACK_LIMIT_MS")
                  << ": the limit is a whole number of milliseconds from 0 to "
                  << quorvex::test::kLongestGiveBackLimit.count() << "\n";
        return 2;
    }
    quorvex::test::install_engine_maps();
    testing::UnitTest::GetInstance()->listeners().Append(new GiveBackAfterEachTest(*limit));
    const int status = RUN_ALL_TESTS();
    quorvex::test::stop_test_io();
    return status;
}
