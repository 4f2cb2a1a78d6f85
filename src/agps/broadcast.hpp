#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agps/agps_data.hpp"

// The periodic push of the assistance data to the NB-IoT gateways: one gateway
// command on the gateway broker's downlink topic carrying a broadcast tm7e frame
// (kind 5, address 0xFFFFFF, command 0x13) with the time and ephemeris blocks.
namespace quorvex::agps {

struct AgpsBroadcast {
    std::string message;  // {"bc":<frame in upper-case hex>,"cmd":100,"fmt":"hex","src":0,"ver":"v2.0"}
    std::size_t blocks = 0;      // ephemeris blocks carried
    std::size_t frame_size = 0;  // bytes of the frame
    std::size_t left_out = 0;    // oldest ephemeris blocks left out to fit
};

// The message of at most `max_message` bytes: the hex text doubles the frame,
// so the oldest ephemeris blocks are left out until it fits. Nothing when the
// time block alone does not fit.
std::optional<AgpsBroadcast> build_agps_broadcast(const kq4g::AgpsSnapshot& data, std::size_t max_message);

// The task: a cycle at once and then every `itv` seconds (0: back to back,
// yielding between), each publishing the current data at QoS 0 without retain
// through the gateway client, looked up every cycle. Ends at once when no
// gateway broker is configured (no downlink topic).
boost::asio::awaitable<void> publish_agps_to_gateways(std::uint64_t itv);

}  // namespace quorvex::agps
