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

// The locate pass joins the gateways here. Until it is wired in, these roads
// locate nothing: the gateways read, answer and record raw data, and no
// source yields a position or a connection record.
DeviceRoads device_roads(const env::Env& config);

}  // namespace quorvex::startup
