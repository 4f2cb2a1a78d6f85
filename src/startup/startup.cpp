#include "startup/startup.hpp"

#include <sched.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "agps/agps_client.hpp"
#include "chat/chat_room.hpp"
#include "counter/traffic.hpp"
#include "db/sinks.hpp"
#include "db/structs.hpp"
#include "env/env.hpp"
#include "gateway/gateway.hpp"
#include "height_datum/height_datum.hpp"
#include "http/send_message.hpp"
#include "http/server.hpp"
#include "kq4g/ota.hpp"
#include "kq4g/parse_0200.hpp"
#include "kqnb/parse_7e.hpp"
#include "locator/gnss_reliability.hpp"
#include "locator/locate.hpp"
#include "mac_table/tcp_writers.hpp"
#include "optimizer/reload.hpp"
#include "redis/events.hpp"
#include "redis/messaging.hpp"
#include "startup/background.hpp"
#include "startup/cli.hpp"
#include "startup/device_roads.hpp"
#include "startup/reload_all.hpp"
#include "tcp/tcp_server.hpp"
#include "udp/udp_gateway.hpp"
#include "util/descriptors.hpp"
#include "util/lane.hpp"
#include "util/log.hpp"

namespace quorvex::startup {

namespace {

// Neither success, failure (1) nor a usage error (2): nothing of the program has run.
constexpr int runtime_failure_status = 3;

// The locator's settings: the satellite-fix scoring from the configuration,
// then every table Redis holds, before any listener starts.
boost::asio::awaitable<void> init_locator(redis::Store store, const env::Env& config) {
    locator::gnss_reliability_init(config.nops_reliabilities, config.nops_change_count, config.hdop_threshold);
    locator::set_locate_settings(locator::locate_settings_from(config));
    height_datum::set_height_datum_correction(config.height_datum);
    auto reload = reload_all_config(store, config);
    co_await std::move(reload);
}

// Redis comes up, and its store is kept in `store`: the start-up waits on a
// future, which needs a result it can make empty.
boost::asio::awaitable<util::Result<void>> start_redis(std::string uri, std::string_view ns,
                                                       std::optional<redis::Store>* store) {
    auto init = redis::init_redis(std::move(uri), ns);
    auto started = co_await std::move(init);
    if (!started) co_return std::move(started).error();
    store->emplace(*started);
    co_return util::Result<void>();
}

}  // namespace

unsigned available_cpus() {
    // The affinity mask, which taskset, cpusets and containers narrow: a server
    // given four of eight CPUs beside its Redis runs four workers, not eight
    // that crowd each other and Redis.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        if (const int count = CPU_COUNT(&set); count > 0) return static_cast<unsigned>(count);
    }
    const unsigned cpus = std::thread::hardware_concurrency();
    return cpus > 0 ? cpus : 1;
}

unsigned worker_count() { return available_cpus(); }

unsigned stream_worker_count() { return std::max(1u, (available_cpus() * 3 + 4) / 8); }

Runtime::Runtime(unsigned worker_threads, unsigned stream_threads, unsigned lanes)
    : context_(static_cast<int>(worker_threads)),
      keep_running_(boost::asio::make_work_guard(context_)),
      streams_(static_cast<int>(stream_threads)),
      keep_streams_(boost::asio::make_work_guard(streams_)) {
    set_background_executor(context_.get_executor());
    try {
        lanes_.reserve(lanes);
        keep_lanes_.reserve(lanes);
        for (unsigned i = 0; i < lanes; ++i) {
            // Run by one thread: the context takes no care for others.
            lanes_.push_back(std::make_unique<boost::asio::io_context>(1));
            keep_lanes_.push_back(boost::asio::make_work_guard(*lanes_.back()));
        }
        workers_.reserve(worker_threads + stream_threads + lanes);
        for (unsigned i = 0; i < worker_threads; ++i) {
            workers_.emplace_back([this] { context_.run(); });
        }
        for (unsigned i = 0; i < stream_threads; ++i) {
            workers_.emplace_back([this] { streams_.run(); });
        }
        for (unsigned i = 0; i < lanes; ++i) {
            workers_.emplace_back([this, i] {
                util::enter_lane(i);
                lanes_[i]->run();
            });
        }
    } catch (...) {
        shut_down();
        throw;
    }
}

Runtime::~Runtime() { shut_down(); }

std::vector<boost::asio::any_io_executor> Runtime::lanes() const {
    std::vector<boost::asio::any_io_executor> executors;
    executors.reserve(lanes_.size());
    for (const auto& lane : lanes_) executors.emplace_back(lane->get_executor());
    return executors;
}

void Runtime::shut_down() {
    keep_running_.reset();
    keep_streams_.reset();
    keep_lanes_.clear();
    context_.stop();
    streams_.stop();
    for (const auto& lane : lanes_) lane->stop();
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    workers_.clear();
}

util::Result<void> start_server(Runtime& runtime) {
    if (!util::log::install()) return util::make_error("Unable to install global subscriber");

    if (auto built = env::init_env(); !built) return built;
    const env::Env& config = env::env();
    std::string line;
    env::debug_env(line, config);
    line += '\n';
    // The configuration line is written whatever the log filter says.
    std::cout << line << std::flush;

    // The history stores; a ClickHouse store that does not answer holds the start-up here.
    auto sinks = boost::asio::co_spawn(runtime.context(), db::db_init(config.db_uri), boost::asio::use_future);
    if (auto started = sinks.get(); !started) return started;

    // Redis; a server that does not answer holds the start-up here. The store
    // it gives is the one every later step works on. Settings announced once
    // the message loop runs reload their tables.
    redis::register_device_message_handler(mac_table::send_message_to_macs);
    kqnb::register_send_message_handler([](const kqnb::NbContext& context, db::SendMessageParams params) {
        http::send_message(context.executor, context.store, std::move(params), context.hold);
    });
    redis::register_setting_reload(optimizer::reload_optimizer);
    std::optional<redis::Store> process_store;
    auto redis = boost::asio::co_spawn(
        runtime.context(), start_redis(config.redis_uri, config.redis_db, &process_store), boost::asio::use_future);
    if (auto started = redis.get(); !started) return started;
    const redis::Store store = *process_store;
    redis::register_handler(db::event_id("kq2-od"), kq4g::set_ota_image);

    boost::asio::co_spawn(runtime.context(), init_locator(store, config), boost::asio::use_future).get();

    // The device gateways: a UDP port that cannot be bound holds the start-up
    // here; the TCP listener binds in a task of its own.
    const DeviceRoads roads = device_roads(config);
    auto udp_gateway = std::make_shared<const udp::UdpGateway>(udp::UdpGateway{store, roads.udp});
    boost::asio::co_spawn(runtime.context(), udp::start_udp_gateway(udp_gateway, config.udp_port, config.find_me),
                          boost::asio::use_future)
        .get();
    const auto executor = runtime.context().get_executor();
    // Device and HTTP connections count against one budget, so that both
    // floods at once still leave the stores their descriptors.
    util::raise_descriptor_limit();
    const auto budget = util::ConnectionBudget::within_descriptor_limit();
    auto tcp_gateway = std::make_shared<const tcp::TcpGateway>(
        tcp::TcpGateway{store, roads.tcp, config.tcp_timeout_s, executor, nullptr, runtime.lanes(), 0, budget});
    tcp::start_tcp_server(executor, tcp_gateway, config.tcp_port);
    gateway::start_mqtt_gateway(executor, store, {config.mqtt_uri, config.nb_cmd_query_old, config.sse_position});

    boost::asio::co_spawn(runtime.context(), chat::load_chat_rooms(store), boost::asio::use_future).get();

    // Assistance data and the traffic counters; both run in the background.
    agps::start_agps(executor, config.agps_mqtt_uri, config.map_center);
    boost::asio::co_spawn(executor, counter::run_traffic_counter(store, config.timezone), boost::asio::detached);

    // The HTTP API, last: serving it is what the process does from here on. Only a listener
    // that cannot be bound, or a serving loop that fails, comes back.
    auto serving = boost::asio::co_spawn(
        runtime.context(), http::start_http_server(store, config.http_port, runtime.streams().get_executor(), budget),
        boost::asio::use_future);
    return serving.get();
}

int run(int argc, char** argv) {
    // A peer that closes its socket must cost that write an error, not the process its life.
    std::signal(SIGPIPE, SIG_IGN);

    std::optional<Runtime> runtime;
    try {
        runtime.emplace(worker_count(), stream_worker_count(), worker_count());
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", error.what());
        return runtime_failure_status;
    }

    const int status = [&] {
        const CliOutcome outcome = parse_cli(argc, argv, std::cout, std::cerr);
        if (!outcome.cli) return outcome.exit_status;
        const util::Result<void> result =
            outcome.cli->parse ? parse_808_hex(*outcome.cli->parse) : start_server(*runtime);
        if (!result) {
            std::fprintf(stderr, "Error: %s\n", result.error().message.c_str());
            return 1;
        }
        return 0;
    }();

    // The Redis message loop ends while the runtime still runs: stopped first,
    // it would be left waiting in its own queue, which it keeps alive.
    redis::stop_message_loop();
    // The one lifetime rule of process-wide tables: the runtime's threads are
    // joined here, before any static of the process is destroyed.
    runtime.reset();
    return status;
}

}  // namespace quorvex::startup
