#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "db/structs.hpp"
#include "mac_table/record_queue.hpp"
#include "redis/ops.hpp"
#include "util/descriptors.hpp"

// The TCP device gateway: where the 4G trackers enter. One task per
// connection reads chunks and runs each through the whole road of a report:
// the traffic counter, the raw-data record, the tracker stream (which queues
// the replies as it cuts the frames), the road to located positions, and the
// connection records of the devices located.
namespace quorvex::tcp {

namespace asio = boost::asio;

// The road of one chunk's position sources: serves height-datum stations,
// applies the white list, locates and optimizes, and gives the device numbers
// of the sources that received a position, in order, repeats kept.
using SourcesRoad =
    std::function<asio::awaitable<std::vector<std::uint64_t>>(redis::Store, std::vector<db::PositionSource>)>;

// Where a load driver learns how a chunk's time divides: the stream cutter
// (with its replies queued), the road of the sources (locate and optimize)
// and the connection records. Each a count and a sum, added without a lock.
struct ChunkTimes {
    struct Part {
        std::atomic<std::uint64_t> count{0};
        std::atomic<std::uint64_t> total_ns{0};
        void add(std::chrono::steady_clock::duration took) {
            count.fetch_add(1, std::memory_order_relaxed);
            total_ns.fetch_add(static_cast<std::uint64_t>(std::chrono::nanoseconds(took).count()),
                               std::memory_order_relaxed);
        }
    };
    Part parse;
    Part road;
    Part records;
};

// What every connection of a listener shares.
struct TcpGateway {
    redis::Store store;
    SourcesRoad road;
    // The time-out of each read; a value too large for the clock means none.
    std::uint64_t timeout_s = 20;
    // Where the tracker stream's events and assistance replies are started.
    asio::any_io_executor executor;
    // Filled when set (load drivers); the server leaves it unset.
    std::shared_ptr<ChunkTimes> times = nullptr;
    // Lanes (util/lane.hpp) the connections are dealt to in turn, each with a
    // record queue of its own; without any they run on the listener's runtime.
    std::vector<asio::any_io_executor> lanes = {};
    // Connections served at once; 0: device_connection_cap's share of the
    // descriptor limit.
    std::size_t max_connections = 0;
    // The places the device connections share with the HTTP API's; none: a
    // budget of this listener's cap alone.
    std::shared_ptr<util::ConnectionBudget> budget = nullptr;
};

// Descriptors that device connections leave, beyond the process's reserve
// for its store, history and broker sockets, to the HTTP API's connections.
inline constexpr std::size_t kHttpDescriptorRoom = 256;

// How many device connections are served at once: `max_connections` when set,
// else what fits within the descriptor limit less the reserve and the HTTP
// API's room. A device costs a descriptor for as long as it keeps sending a
// byte within each read time-out, so devices alone could otherwise take every
// place of the budget they share with the API and leave the API none.
std::size_t device_connection_cap(std::size_t max_connections);

// Nothing when `tcp_port` is unset; else raises the descriptor limit to the
// hard one, starts run_tcp_server on "0.0.0.0:" followed by the port text, and
// returns at once.
void start_tcp_server(const asio::any_io_executor& executor, std::shared_ptr<const TcpGateway> gateway,
                      const std::optional<std::string>& tcp_port);

// Binds the listener, again every 5 s until it is bound (ERROR "Failed to bind
// to {}: {}"); then INFO "TCP Server listening on {}", spawns the accept loop
// and ends.
asio::awaitable<void> run_tcp_server(std::string address, std::shared_ptr<const TcpGateway> gateway);

// Binds a listener to "host:port" as configured, the port a decimal number.
// Separate so that the bind is tested and reused by the load driver.
asio::awaitable<std::optional<asio::ip::tcp::acceptor>> bind_tcp_listener(std::string address,
                                                                          std::string* error_text);

// Accepts for the rest of the process's life; each connection on a strand of
// its own (of its lane when there are lanes), shared by its reads and the
// writer of its replies. With device_connection_cap connections open, on
// whichever lanes, or every place of the budget taken, a new connection is
// closed at once: WARN once when that begins, and once more with the number
// closed when a connection is served again.
asio::awaitable<void> accept_tcp_clients(asio::ip::tcp::acceptor listener, std::shared_ptr<const TcpGateway> gateway);

// The task of one connection; ends when the peer closes, a read fails or a
// read times out, after the clean-up. The connection records of a listener's
// connections go out together through `records`.
asio::awaitable<void> handle_tcp_client(asio::ip::tcp::endpoint peer, std::shared_ptr<asio::ip::tcp::socket> socket,
                                        std::shared_ptr<const TcpGateway> gateway,
                                        std::shared_ptr<mac_table::RecordQueue> records);

// The read buffer of a connection, allocated once when it starts.
inline constexpr std::size_t kReadBufferBytes = 10240;

// The interval between two bind attempts.
inline constexpr std::chrono::seconds kBindRetry{5};

}  // namespace quorvex::tcp
