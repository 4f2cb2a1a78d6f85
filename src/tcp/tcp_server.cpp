#include "tcp/tcp_server.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/logger.h>

#include "counter/traffic_bytes.hpp"
#include "db/sinks.hpp"
#include "kq4g/parser.hpp"
#include "mac_table/connection_batch.hpp"
#include "mac_table/mac_connection.hpp"
#include "mac_table/record_queue.hpp"
#include "mac_table/tcp_writers.hpp"
#include "tcp/tracker_stream.hpp"
#include "util/descriptors.hpp"
#include "util/host_port.hpp"
#include "util/log.hpp"

namespace quorvex::tcp {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

constexpr auto& logger = util::log::logger<"quorvex::tcp">;

// The state of a connection's read time-out. Rather than moving a timer on
// every read, each read only notes when it began; the watchdog wakes once per
// time-out period and ends the read that has waited longer. It runs on the
// connection's strand, as do the reads, so nothing here needs a lock.
struct ReadWatch {
    explicit ReadWatch(const asio::any_io_executor& strand, Clock::duration limit) : timer(strand), limit(limit) {}
    asio::steady_timer timer;
    Clock::duration limit;
    Clock::time_point read_started{};
    bool reading = false;
    bool expired = false;
    bool done = false;
};

// None when the time-out overflows a point in time: the read waits for ever.
std::optional<Clock::duration> read_time_out(std::uint64_t seconds) {
    using std::chrono::duration_cast;
    // A day of margin keeps every later "start + limit" representable.
    const auto room = duration_cast<std::chrono::seconds>(Clock::time_point::max() - Clock::now()) -
                      std::chrono::hours(24);
    if (room.count() <= 0 || seconds >= static_cast<std::uint64_t>(room.count())) return std::nullopt;
    return duration_cast<Clock::duration>(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

asio::awaitable<void> watch_reads(std::shared_ptr<ReadWatch> watch, std::shared_ptr<tcp::socket> socket) {
    while (!watch->done) {
        const auto now = Clock::now();
        if (watch->reading && now - watch->read_started >= watch->limit) {
            watch->expired = true;
            boost::system::error_code ignored;
            socket->cancel(ignored);
            co_return;
        }
        watch->timer.expires_at(watch->reading ? watch->read_started + watch->limit : now + watch->limit);
        auto wait = watch->timer.async_wait(kUseTuple);
        auto [error] = co_await std::move(wait);
        (void)error;  // cancelled only when the connection ends, which `done` tells
    }
}

// A chunk's records are answered before the connection reads on, so a slow
// store slows only this connection's reading; meanwhile the records of every
// connection waiting at that moment leave together in one batch.
asio::awaitable<void> records_answered(mac_table::RecordsAnswered& records) {
    while (records.unanswered.load() > 0) {
        auto wait = records.done.async_wait(kUseTuple);
        auto [ignored] = co_await std::move(wait);
        (void)ignored;
    }
}

// Running out of descriptors fails every accept at once until one is freed;
// a short pause keeps that from spinning a core.
bool exhausted(const boost::system::error_code& error) {
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
           error == asio::error::no_memory || error == boost::system::errc::too_many_files_open_in_system;
}

asio::awaitable<void> serve_counted(tcp::endpoint peer, std::shared_ptr<tcp::socket> socket,
                                    std::shared_ptr<const TcpGateway> gateway,
                                    std::shared_ptr<mac_table::RecordQueue> records, [[maybe_unused]] util::Counted counted) {
    auto serving = handle_tcp_client(peer, std::move(socket), std::move(gateway), std::move(records));
    co_await std::move(serving);
}

}  // namespace

std::size_t device_connection_cap(std::size_t max_connections) {
    if (max_connections > 0) return max_connections;
    return util::connections_within(util::descriptor_limit(), util::kDescriptorReserve + kHttpDescriptorRoom);
}

asio::awaitable<std::optional<tcp::acceptor>> bind_tcp_listener(std::string address, std::string* error_text) {
    const auto split = util::split_host_port(address);
    if (!split) {
        *error_text = split.error().message;
        co_return std::nullopt;
    }
    const auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto resolve = resolver.async_resolve(split->host, std::to_string(split->port),
                                          tcp::resolver::passive | tcp::resolver::address_configured, kUseTuple);
    auto [resolve_error, endpoints] = co_await std::move(resolve);
    if (resolve_error) {
        *error_text = resolve_error.message();
        co_return std::nullopt;
    }
    boost::system::error_code error = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
        tcp::acceptor listener(executor);
        const auto endpoint = entry.endpoint();
        listener.open(endpoint.protocol(), error);
        if (error) continue;
        // A restart binds at once over the previous run's connections still in TIME_WAIT.
        listener.set_option(tcp::acceptor::reuse_address(true), error);
        listener.bind(endpoint, error);
        if (error) continue;
        listener.listen(asio::socket_base::max_listen_connections, error);
        if (error) continue;
        co_return std::optional<tcp::acceptor>(std::move(listener));
    }
    *error_text = error.message();
    co_return std::nullopt;
}

void start_tcp_server(const asio::any_io_executor& executor, std::shared_ptr<const TcpGateway> gateway,
                      const std::optional<std::string>& tcp_port) {
    if (!tcp_port) return;
    util::raise_descriptor_limit();
    asio::co_spawn(executor, run_tcp_server("0.0.0.0:" + *tcp_port, std::move(gateway)), asio::detached);
}

asio::awaitable<void> run_tcp_server(std::string address, std::shared_ptr<const TcpGateway> gateway) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    for (;;) {
        std::string error_text;
        auto bind = bind_tcp_listener(address, &error_text);
        auto listener = co_await std::move(bind);
        if (listener) {
            logger().info("TCP Server listening on {}", address);
            asio::co_spawn(executor, accept_tcp_clients(std::move(*listener), std::move(gateway)), asio::detached);
            co_return;
        }
        logger().error("Failed to bind to {}: {}", address, error_text);
        pause.expires_after(kBindRetry);
        auto wait = pause.async_wait(kUseTuple);
        auto [cancelled] = co_await std::move(wait);
        if (cancelled) co_return;
    }
}

asio::awaitable<void> accept_tcp_clients(tcp::acceptor listener, std::shared_ptr<const TcpGateway> gateway) {
    asio::steady_timer pause(listener.get_executor());
    std::vector<asio::any_io_executor> homes = gateway->lanes;
    if (homes.empty()) homes.push_back(listener.get_executor());
    // A record queue per lane: a connection's batches go out from its own thread.
    std::vector<std::shared_ptr<mac_table::RecordQueue>> queues;
    queues.reserve(homes.size());
    for (const auto& home : homes) {
        queues.push_back(std::make_shared<mac_table::RecordQueue>(
            gateway->store, gateway->lanes.empty() ? gateway->executor : home));
    }
    const std::size_t cap = device_connection_cap(gateway->max_connections);
    const auto budget = gateway->budget ? gateway->budget : std::make_shared<util::ConnectionBudget>(cap);
    auto live = std::make_shared<std::atomic<std::size_t>>(0);
    std::size_t refused = 0;  // closed at once since the cap or the budget was reached
    bool by_budget = false;   // the budget, not the cap, began the refusals
    std::size_t next = 0;
    for (;;) {
        const std::size_t lane = next % homes.size();
        auto socket = std::make_shared<tcp::socket>(asio::make_strand(homes[lane]));
        auto accept = listener.async_accept(*socket, kUseTuple);
        auto [error] = co_await std::move(accept);
        if (error == asio::error::operation_aborted || !listener.is_open()) co_return;
        if (error) {
            if (exhausted(error)) {
                pause.expires_after(std::chrono::milliseconds(10));
                auto wait = pause.async_wait(kUseTuple);
                (void)co_await std::move(wait);
            }
            continue;
        }
        // Full: closed before it costs more than its descriptor, which goes
        // back at once to the connections already open and to the stores.
        std::optional<util::Counted> place =
            live->load(std::memory_order_relaxed) < cap ? budget->take(live) : std::nullopt;
        if (!place) {
            if (refused++ == 0) {
                by_budget = live->load(std::memory_order_relaxed) < cap;
                if (by_budget) {
                    logger().warn(
                        "{} device and HTTP connections open: new device connections are closed until some end",
                        budget->places());
                } else {
                    logger().warn("{} device connections open: new device connections are closed until some end", cap);
                }
            }
            boost::system::error_code ignored;
            socket->close(ignored);
            continue;
        }
        if (refused > 0) {
            if (by_budget) {
                logger().warn("{} new device connections were closed while {} device and HTTP connections were open",
                              refused, budget->places());
            } else {
                logger().warn("{} new device connections were closed while {} were open", refused, cap);
            }
            refused = 0;
        }
        boost::system::error_code ignored;
        socket->set_option(tcp::no_delay(true), ignored);
        boost::system::error_code gone;
        const auto peer = socket->remote_endpoint(gone);
        if (gone) continue;  // reset before it could be looked at
        if (logger().should_log(spdlog::level::trace)) {
            logger().trace("TCP client connected from {}", kq4g::peer_text(peer));
        }
        ++next;
        const auto strand = socket->get_executor();
        asio::co_spawn(strand, serve_counted(peer, std::move(socket), gateway, queues[lane], std::move(*place)),
                       asio::detached);
    }
}

asio::awaitable<void> handle_tcp_client(tcp::endpoint peer, std::shared_ptr<tcp::socket> socket,
                                        std::shared_ptr<const TcpGateway> gateway,
                                        std::shared_ptr<mac_table::RecordQueue> record_queue) {
    const std::string peer_text = kq4g::peer_text(peer);
    logger().info("TCP client connected from {}", peer_text);
    std::vector<std::uint8_t> buffer(kReadBufferBytes);
    const auto writer = mac_table::register_tcp_writer(peer, socket);
    std::optional<std::uint64_t> remembered_mac;
    const StreamContext context{gateway->store, gateway->executor};
    // Looked up once: the reads of the connection take no lock shared with other connections.
    const kq4g::PeerStreamHandle stream = kq4g::open_peer_stream(peer, writer);
    const std::string raw_tag = "TCP " + peer_text;

    // Rung on the connection's strand, where this task runs too.
    const auto records = std::make_shared<mac_table::RecordsAnswered>(socket->get_executor());

    std::shared_ptr<ReadWatch> watch;
    if (const auto limit = read_time_out(gateway->timeout_s)) {
        watch = std::make_shared<ReadWatch>(socket->get_executor(), *limit);
        asio::co_spawn(socket->get_executor(), watch_reads(watch, socket), asio::detached);
    }

    for (;;) {
        if (watch) {
            watch->read_started = Clock::now();
            watch->reading = true;
        }
        auto read = socket->async_read_some(asio::buffer(buffer), kUseTuple);
        auto [error, n] = co_await std::move(read);
        if (watch) watch->reading = false;
        if (watch && watch->expired) {
            logger().error("Connection read timeout");
            break;
        }
        if (error == asio::error::eof || (!error && n == 0)) {
            logger().trace("Connection closed by client");
            break;
        }
        if (error) {
            logger().error("Failed to read from socket: {}", error.message());
            break;
        }

        counter::tcp_traffic_bytes.fetch_add(n, std::memory_order_relaxed);
        db::RawBinData raw{std::chrono::system_clock::now(), raw_tag,
                           std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n))};
        auto record = db::send_raw_data(std::move(raw));
        co_await std::move(record);

        // The replies of the chunk's frames are queued here, before any locating.
        const auto parse_started = Clock::now();
        writer->hold();
        auto sources = parse_kq4g_stream(context, stream, std::span<const std::uint8_t>(buffer.data(), n));
        writer->release();
        if (gateway->times) gateway->times->parse.add(Clock::now() - parse_started);
        if (!sources || sources->empty()) continue;

        const auto road_started = Clock::now();
        auto located = gateway->road(gateway->store, std::move(*sources));
        std::vector<std::uint64_t> macs = co_await std::move(located);
        if (gateway->times) gateway->times->road.add(Clock::now() - road_started);
        if (macs.empty()) continue;
        for (const std::uint64_t mac : macs) {
            logger().debug("add_mac: {} {}", mac, peer_text);
            remembered_mac = mac;
        }
        // A failed record costs only that record: the device is recorded again
        // with its next located report.
        const auto records_started = Clock::now();
        records->unanswered.fetch_add(1);
        record_queue->submit(std::move(macs), mac_table::kProtocolTcp, peer_text, records);
        auto answered = records_answered(*records);
        co_await std::move(answered);
        if (gateway->times) gateway->times->records.add(Clock::now() - records_started);
    }

    if (watch) {
        watch->done = true;
        watch->timer.cancel();
    }
    mac_table::remove_tcp_writer(peer, writer);
    // A newer connection from the same address keeps the stream it is building.
    if (!mac_table::find_tcp_writer(peer)) kq4g::forget_peer(peer);
    if (remembered_mac) {
        auto deleted =
            mac_table::delete_mac_connection_if_still(gateway->store, *remembered_mac, mac_table::kProtocolTcp, peer_text);
        (void)co_await std::move(deleted);
    }
    boost::system::error_code ignored;
    socket->close(ignored);
    logger().info("TCP client disconnected from {}", peer_text);
}

}  // namespace quorvex::tcp
