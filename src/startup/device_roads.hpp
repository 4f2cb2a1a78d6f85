#pragma once

#include "env/env.hpp"
#include "tcp/tcp_server.hpp"
#include "udp/udp_gateway.hpp"

namespace quorvex::startup {

// The roads from the device gateways' position sources to located, stored
// positions: the TCP chunks' road through the position source pipeline, and
// the UDP sources' own road (locate, then optimize, without the white list and
// the height-datum step).
struct DeviceRoads {
    tcp::SourcesRoad tcp;
    udp::SourceRoad udp;
};

// TCP chunks go through the position-source road (height-datum stations,
// white list, locate, optimize); UDP sources are located and optimized alone.
DeviceRoads device_roads(const env::Env& config);

}  // namespace quorvex::startup
