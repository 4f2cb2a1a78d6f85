#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "db/structs.hpp"
#include "redis/ops.hpp"

// The UDP gateway: ready-made position sources as JSON datagrams, located and
// recorded without a reply; and the discovery beacon that tells the local
// network where the server is.
namespace quorvex::udp {

namespace asio = boost::asio;

// The road of one position source: locates it and optimizes the result in one
// turn of the device; gives the device number of the located position, or
// nothing when no position was located.
using SourceRoad = std::function<asio::awaitable<std::optional<std::uint64_t>>(redis::Store, db::PositionSource)>;

// What the receive loop needs.
struct UdpGateway {
    redis::Store store;
    SourceRoad road;
};

// The start-up step: with `udp_port` set, binds "0.0.0.0:" followed by it,
// again every 5 s until it is bound (ERROR "Failed to bind to {}: {}"; the
// caller waits meanwhile), logs INFO "UDP listening on :{}", keeps the socket
// in udp_gateway_socket and spawns the receive loop. Then, with `find_me` set,
// spawns the beacon. Returns once that is done.
asio::awaitable<void> start_udp_gateway(std::shared_ptr<const UdpGateway> gateway,
                                        std::optional<std::string> udp_port, std::optional<std::string> find_me);

// The gateway's bound socket, shared with the UDP sends of the device
// messaging route; empty until start_udp_gateway has bound it, and without
// `QXD_UDP_PORT`. Set once, and replaced only after the tests' stop.
std::shared_ptr<asio::ip::udp::socket> udp_gateway_socket();

// Ends what start_udp_gateway started, as if the process had not started it:
// the receive loop and the beacon end, and the socket is let go. True when both
// ended within `limit`. Only tests call it, between cases; a route still
// sending keeps its own copy of the socket. The server keeps the gateway until
// it exits.
bool stop_udp_gateway_for_tests(std::chrono::milliseconds limit = std::chrono::seconds(10));

// Binds a UDP socket to "host:port", again every 5 s until it is bound,
// logging each failure; the shared form of both binds.
asio::awaitable<asio::ip::udp::socket> bind_udp_socket(std::string address);

// For the life of the process: one datagram at a time, each handled to its
// end before the next is received. Prints "Received {} bytes from {}" and,
// for a datagram that is not a JSON array of position sources,
// "Failed to deserialize PositionSource from UDP: {}" on standard output.
asio::awaitable<void> udp_receive_loop(std::shared_ptr<asio::ip::udp::socket> socket,
                                       std::shared_ptr<const UdpGateway> gateway);

// Binds `bind_address` (again every 5 s until bound), allows broadcast, and
// sends the 7 bytes "quorvex" to `destination` at once and then every 5 s,
// for the life of the process. The start-up gives "0.0.0.0:" and
// "255.255.255.255:" followed by the configured port.
asio::awaitable<void> find_me_beacon(std::string bind_address, std::string destination);

// The receive buffer, and so the longest datagram read whole.
inline constexpr std::size_t kReceiveBufferBytes = 10240;
inline constexpr std::chrono::seconds kBindRetry{5};
inline constexpr std::chrono::seconds kBeaconInterval{5};

}  // namespace quorvex::udp
