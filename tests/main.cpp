// The test runner: every suite, then the shared runtime is stopped and its
// threads joined before main returns, so that no task runs on while the
// process's statics are destroyed.
//
// Many tests share this process (the binary run whole, in shards, shuffled),
// so after each one the runner gives back what it may have left in the
// process: the server parts a test's guards should have ended already (see
// support/server_parts.hpp; ending them here too keeps a forgotten guard from
// reaching the next test) and every plain-data table.
#include <gtest/gtest.h>

#include "support/async_run.hpp"
#include "support/engine_maps.hpp"
#include "support/process_tables.hpp"
#include "support/server_parts.hpp"

namespace {

class GiveBackAfterEachTest final : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo&) override {
        using namespace quorvex;
        // Users of the gateway link before the link itself.
        agps::stop_agps_for_tests();
        gateway::stop_mqtt_gateway_for_tests();
        mqtt::reset_gateway_link_for_tests();
        udp::stop_udp_gateway_for_tests();
        db::stop_sinks_for_tests();
        test::reset_process_tables();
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
