/*
 * Runs the UDP device gateway and the find-me beacon. start_udp_gateway binds the socket,
 * publishes it for udp_gateway_socket and spawns udp_receive_loop into a process-wide task group.
 * The loop records each datagram raw, decodes its position sources and saves a connection record
 * for each device the road locates. find_me_beacon broadcasts a fixed payload each
 * kBeaconInterval. stop_udp_gateway_for_tests stops the group and empties the cell.
 */
#include "udp/udp_gateway.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "db/sinks.hpp"
#include "mac_table/mac_connection.hpp"
#include "mac_table/mac_connections.hpp"
#include "util/host_port.hpp"
#include "util/log.hpp"
#include "util/task_group.hpp"

namespace quorvex::udp {

namespace {

using asio::ip::udp;
// Errors come back as tuple values rather than exceptions, so each wait checks its own.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

constexpr auto& logger = util::log::logger<"quorvex::udp">;

constexpr std::string_view kBeaconPayload = "quorvex";

// The bound socket: set once, before the receive loop starts, and read by the
// device messaging route from any thread; let go only by the tests' stop, which
// may come while a route still copies it, hence the lock: one route call reads
// it once, far from any hot path.
struct GatewaySocketCell {
    std::mutex mutex;
    std::shared_ptr<udp::socket> socket;  // under mutex
};

GatewaySocketCell& gateway_socket_cell() {
    // Never deleted, so no static destructor runs while a route may still read the cell at exit.
    static auto* const cell = new GatewaySocketCell;  // lives until the process ends
    return *cell;
}

// The receive loop and the beacon, kept for the tests' stop only: the server
// runs them until it exits.
util::TaskGroup& gateway_tasks() {
    static auto* const group = new util::TaskGroup;  // outlives every task
    return *group;
}

std::string endpoint_text(const udp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// One whole line per call, flushed at once, so that lines of other writers
// never cut into it and a reader of the output sees it as it happens.
void print_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

asio::awaitable<std::optional<udp::endpoint>> resolve_udp(std::string_view address, std::string* error_text) {
    const auto split = util::split_host_port(address);
    if (!split) {
        *error_text = split.error().message;
        co_return std::nullopt;
    }
    const auto executor = co_await asio::this_coro::executor;
    udp::resolver resolver(executor);
    auto resolve = resolver.async_resolve(split->host, std::to_string(split->port),
                                          udp::resolver::passive | udp::resolver::address_configured, kUseTuple);
    auto [error, endpoints] = co_await std::move(resolve);
    if (error) {
        *error_text = error.message();
        co_return std::nullopt;
    }
    // An empty result still gets a message, so every none comes with error text.
    if (endpoints.empty()) {
        *error_text = asio::error::make_error_code(asio::error::host_not_found).message();
        co_return std::nullopt;
    }
    co_return endpoints.begin()->endpoint();
}

}  // namespace

// Null before the bind and after the tests' stop. The caller's copy keeps the socket alive even
// once the cell lets it go.
std::shared_ptr<udp::socket> udp_gateway_socket() {
    auto& cell = gateway_socket_cell();
    std::lock_guard hold(cell.mutex);
    return cell.socket;
}

asio::awaitable<udp::socket> bind_udp_socket(std::string address) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    // Completes only with a bound socket. A failure to resolve, open or bind logs and waits
    // kBindRetry, then starts again from resolving.
    for (;;) {
        std::string error_text;
        auto resolve = resolve_udp(address, &error_text);
        const auto endpoint = co_await std::move(resolve);
        if (endpoint) {
            udp::socket socket(executor);
            boost::system::error_code error;
            socket.open(endpoint->protocol(), error);
            if (!error) socket.bind(*endpoint, error);
            if (!error) co_return socket;
            error_text = error.message();
        }
        logger().error("Failed to bind to {}: {}", address, error_text);
        pause.expires_after(kBindRetry);
        // With the plain token, a cancelled wait throws out of the coroutine instead of starting
        // another attempt.
        auto wait = pause.async_wait(asio::use_awaitable);
        co_await std::move(wait);
    }
}

asio::awaitable<void> start_udp_gateway(std::shared_ptr<const UdpGateway> gateway, std::optional<std::string> udp_port,
                                        std::optional<std::string> find_me) {
    const auto executor = co_await asio::this_coro::executor;
    // Without a port, nothing is bound and udp_gateway_socket stays null. The beacon still starts
    // when find_me is set.
    if (udp_port) {
        const std::string address = "0.0.0.0:" + *udp_port;
        auto bind = bind_udp_socket(address);
        udp::socket bound = co_await std::move(bind);
        auto socket = std::make_shared<udp::socket>(std::move(bound));
        logger().info("UDP listening on :{}", address);
        {
            auto& cell = gateway_socket_cell();
            std::lock_guard hold(cell.mutex);
            // Only the first bound socket is published. A later start keeps the earlier one in the
            // cell while its own loop still receives.
            if (!cell.socket) cell.socket = socket;
        }
        gateway_tasks().spawn(executor, udp_receive_loop(socket, std::move(gateway)));
    }
    if (find_me) {
        gateway_tasks().spawn(executor, find_me_beacon("0.0.0.0:" + *find_me, "255.255.255.255:" + *find_me));
    }
}

bool stop_udp_gateway_for_tests(std::chrono::milliseconds limit) {
    // The result says whether the tasks ended within limit. The cell is emptied either way.
    const bool ended = gateway_tasks().stop(limit);
    std::shared_ptr<udp::socket> socket;  // closed here, if last, once the lock is let go
    {
        auto& cell = gateway_socket_cell();
        std::lock_guard hold(cell.mutex);
        socket.swap(cell.socket);
    }
    return ended;
}

asio::awaitable<void> udp_receive_loop(std::shared_ptr<udp::socket> socket, std::shared_ptr<const UdpGateway> gateway) {
    std::vector<std::uint8_t> buffer(kReceiveBufferBytes);
    udp::endpoint source;
    for (;;) {
        auto receive = socket->async_receive_from(asio::buffer(buffer), source, kUseTuple);
        auto [error, n] = co_await std::move(receive);
        // Cancellation or a closed socket ends the loop. Any other error drops only that datagram.
        if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor) co_return;
        if (error) continue;
        const std::string source_text = endpoint_text(source);
        print_line(fmt::format("Received {} bytes from {}\n", n, source_text));

        const auto bytes = std::span<const std::uint8_t>(buffer.data(), n);
        db::RawBinData raw{std::chrono::system_clock::now(), "UDP " + source_text,
                           std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
        auto record = db::send_raw_data(std::move(raw));
        // Recorded before decoding, so even datagrams with no valid sources are kept.
        co_await std::move(record);

        auto sources =
            db::read_position_sources(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (!sources) {
            print_line(fmt::format("Failed to deserialize PositionSource from UDP: {}\n", sources.error().message));
            continue;
        }
        // Sources are located in the datagram's order, one at a time. An unlocated source leaves
        // no record, and a failed save is ignored.
        for (auto& position_source : *sources) {
            auto locate = gateway->road(gateway->store, std::move(position_source));
            const std::optional<std::uint64_t> mac = co_await std::move(locate);
            if (!mac) continue;
            auto saved = mac_table::save_mac_connection(gateway->store, *mac, mac_table::kProtocolUdp, source_text);
            (void)co_await std::move(saved);
        }
    }
}

asio::awaitable<void> find_me_beacon(std::string bind_address, std::string destination) {
    const auto executor = co_await asio::this_coro::executor;
    auto bind = bind_udp_socket(bind_address);
    udp::socket socket = co_await std::move(bind);
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::broadcast(true), ignored);

    std::string error_text;
    auto resolve = resolve_udp(destination, &error_text);
    // Resolved once: a destination that fails here is never tried again.
    const std::optional<udp::endpoint> target = co_await std::move(resolve);
    asio::steady_timer pause(executor);
    for (;;) {
        // A destination that does not resolve sends nothing, as a send that fails.
        if (target) {
            auto send = socket.async_send_to(asio::buffer(kBeaconPayload), *target, kUseTuple);
            (void)co_await std::move(send);
        }
        pause.expires_after(kBeaconInterval);
        auto wait = pause.async_wait(kUseTuple);
        auto [cancelled] = co_await std::move(wait);
        // Any wait error, such as cancellation, ends the beacon. A failed send only waits out the
        // interval.
        if (cancelled) co_return;
    }
}

}  // namespace quorvex::udp
