#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agps/agps_client.hpp"
#include "db/sinks.hpp"
#include "gateway/gateway.hpp"
#include "mqtt/gateway_link.hpp"
#include "support/async_run.hpp"
#include "udp/udp_gateway.hpp"
#include "util/task_group.hpp"

// Scoped guards for the parts of the server that a test starts and that the
// server keeps for the life of its process: their tasks, clients and sockets
// would otherwise run on into the next test of the same process. Each guard
// ends its part when the scope ends, a failed ASSERT included. Declare it
// after what the part uses (the store and its pool, the broker, the log
// capture), so that the part has ended before those go.
namespace quorvex::test {

namespace server_parts {

// Runs `end` at the end of the scope; a part that does not end in time fails the test.
template <bool (*End)(std::chrono::milliseconds), const char* What>
class EndsAtScopeExit {
public:
    EndsAtScopeExit() = default;
    EndsAtScopeExit(const EndsAtScopeExit&) = delete;
    EndsAtScopeExit& operator=(const EndsAtScopeExit&) = delete;
    ~EndsAtScopeExit() {
        if (!End(std::chrono::seconds(10))) ADD_FAILURE() << What << " did not end within 10 s";
    }
};

inline constexpr char kMqttGateway[] = "the gateway broker's client and query loops";
inline constexpr char kAgps[] = "the assistance-data client and its broadcast";
inline constexpr char kUdpGateway[] = "the UDP gateway's receive loop";
inline constexpr char kSinks[] = "the history sinks' flush tasks";
inline constexpr char kGatewayLink[] = "the gateway link (a lock on it still held)";
inline constexpr char kFutureWatch[] = "the watch of reports dated in the future";

}  // namespace server_parts

// What gateway::start_mqtt_gateway started, and the gateway link it filled.
using MqttGatewayStop = server_parts::EndsAtScopeExit<gateway::stop_mqtt_gateway_for_tests, server_parts::kMqttGateway>;
// What agps::start_agps started, and the assistance data it stored.
using AgpsStop = server_parts::EndsAtScopeExit<agps::stop_agps_for_tests, server_parts::kAgps>;
// What udp::start_udp_gateway started, and its socket.
using UdpGatewayStop = server_parts::EndsAtScopeExit<udp::stop_udp_gateway_for_tests, server_parts::kUdpGateway>;
// What db::db_init started: the flush tasks, the ClickHouse client, the redirect.
using SinksStop = server_parts::EndsAtScopeExit<db::stop_sinks_for_tests, server_parts::kSinks>;

// Server tasks that a test starts itself on the shared runtime (a beacon, a
// receive loop) and that would run for the rest of the process: cancelled and
// waited for at the end of the scope.
class ScopedTasks {
public:
    ScopedTasks() = default;
    ScopedTasks(const ScopedTasks&) = delete;
    ScopedTasks& operator=(const ScopedTasks&) = delete;
    ~ScopedTasks() {
        if (group_->stop()) {
            delete group_;
        } else {
            // Left alive: the tasks that did not end still refer to it.
            ADD_FAILURE() << "a task of the test did not end within 10 s of its cancellation";
        }
    }

    void spawn(boost::asio::awaitable<void> task) { group_->spawn(test_io().get_executor(), std::move(task)); }

private:
    util::TaskGroup* group_ = new util::TaskGroup;
};

// A gateway link that a test filled itself (a client stored in the cell, the
// downlink topic set), emptied at the end of the scope.
using GatewayLinkReset = server_parts::EndsAtScopeExit<mqtt::reset_gateway_link_for_tests, server_parts::kGatewayLink>;

// The longest wait the runner takes: a day, far from where a deadline of the
// clock would overflow. scripts/test-shards.sh checks the same range.
inline constexpr std::chrono::milliseconds kLongestGiveBackLimit = std::chrono::hours(24);

// How long the runner waits for each part after a test:
// QUORVEX_TEST_GIVE_BACK_LIMIT_MS, 10 s when unset; nothing when it is set to
// anything but a whole number of milliseconds up to kLongestGiveBackLimit.
std::optional<std::chrono::milliseconds> give_back_limit();

// Ends every part above and resets every plain-data table (see
// process_tables.hpp), users of the gateway link before the link itself;
// returns what did not end within `limit`, each waited for that long at most.
std::vector<std::string> give_back_process_parts(std::chrono::milliseconds limit);

}  // namespace quorvex::test
