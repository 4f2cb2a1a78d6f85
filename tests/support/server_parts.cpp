/*
 * Reads how long the test runner waits for each server part after a test. It also ends every such
 * part in turn and resets the process tables, collecting the names of those that did not end in
 * time.
 */
#include "support/server_parts.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "support/process_tables.hpp"

namespace quorvex::test {

std::optional<std::chrono::milliseconds> give_back_limit() {
    const char* text = std::getenv("QUORVEX_TEST_GIVE_BACK_LIMIT_MS");
    // Unset means the default of 10 s.
    if (text == nullptr) return std::chrono::seconds(10);
    const std::string_view digits = text;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be one number in range. "1500" gives 1500 ms, while "", "15s" (end stops
    // at 's'), "-5" (negative) and anything over 86400000 give nothing.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value < 0 ||
        value > kLongestGiveBackLimit.count()) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(value);
}

std::vector<std::string> give_back_process_parts(std::chrono::milliseconds limit) {
    std::vector<std::string> left;
    const auto end = [&](bool ended, const char* what) {
        if (!ended) left.emplace_back(what);
    };
    // Each part is ended even after an earlier one failed, each waited for up to `limit` in the
    // order written, and the names that come back keep that order.
    end(agps::stop_agps_for_tests(limit), server_parts::kAgps);
    end(gateway::stop_mqtt_gateway_for_tests(limit), server_parts::kMqttGateway);
    end(mqtt::reset_gateway_link_for_tests(limit), server_parts::kGatewayLink);
    end(udp::stop_udp_gateway_for_tests(limit), server_parts::kUdpGateway);
    end(db::stop_sinks_for_tests(limit), server_parts::kSinks);
    end(reset_process_tables(limit), server_parts::kFutureWatch);
    return left;
}

}  // namespace quorvex::test
