#include "startup/startup.hpp"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "chat/chat_room.hpp"
#include "db/sinks.hpp"
#include "db/structs.hpp"
#include "env/env.hpp"
#include "http/server.hpp"
#include "kq4g/ota.hpp"
#include "kq4g/parse_0200.hpp"
#include "locator/constraint_graph.hpp"
#include "locator/constraint_store.hpp"
#include "locator/rssi_stair.hpp"
#include "locator/rssi_stair_store.hpp"
#include "redis/events.hpp"
#include "redis/messaging.hpp"
#include "startup/cli.hpp"
#include "util/background.hpp"
#include "util/log.hpp"

namespace quorvex::startup {

namespace {

// Neither success, failure (1) nor a usage error (2): nothing of the program has run.
constexpr int runtime_failure_status = 3;

unsigned worker_count() {
    const unsigned cpus = std::thread::hardware_concurrency();
    return cpus > 0 ? cpus : 1;
}

// The settings tables from Redis: the stairs first, since the constraint graph
// is built from the stored regions and connectors together with them.
boost::asio::awaitable<void> init_locator() {
    auto load_stairs = locator::load_rssi_stairs();
    co_await std::move(load_stairs);
    auto load_constraints = locator::load_uwb_constraints();
    auto constraints = co_await std::move(load_constraints);
    auto load_connectors = locator::load_uwb_constraint_connectors();
    auto connectors = co_await std::move(load_connectors);
    locator::rebuild_constraint_graph(std::move(constraints), std::move(connectors), locator::get_rssi_stairs());
}

}  // namespace

Runtime::Runtime(unsigned worker_threads)
    : context_(static_cast<int>(worker_threads)), keep_running_(boost::asio::make_work_guard(context_)) {
    util::set_background_executor(context_.get_executor());
    try {
        workers_.reserve(worker_threads);
        for (unsigned i = 0; i < worker_threads; ++i) {
            workers_.emplace_back([this] { context_.run(); });
        }
    } catch (...) {
        shut_down();
        throw;
    }
}

Runtime::~Runtime() { shut_down(); }

void Runtime::shut_down() {
    keep_running_.reset();
    context_.stop();
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    workers_.clear();
}

util::Result<void> start_server(Runtime& runtime) {
    if (!util::log::install()) return util::make_error("Unable to install global subscriber");

    if (auto built = env::init_env(); !built) return built;
    std::string line;
    env::debug_env(line, env::env());
    line += '\n';
    // The configuration line is written whatever the log filter says.
    std::cout << line << std::flush;

    // The history stores; a ClickHouse store that does not answer holds the start-up here.
    auto sinks =
        boost::asio::co_spawn(runtime.context(), db::init_history_sinks(env::env().db_uri), boost::asio::use_future);
    if (auto started = sinks.get(); !started) return started;

    // Redis; a server that does not answer holds the start-up here.
    auto redis =
        boost::asio::co_spawn(runtime.context(), redis::init_redis(env::env().redis_uri), boost::asio::use_future);
    if (auto started = redis.get(); !started) return started;
    redis::register_handler(db::event_id("kq2-od"), kq4g::set_ota_image);

    boost::asio::co_spawn(runtime.context(), init_locator(), boost::asio::use_future).get();

    boost::asio::co_spawn(runtime.context(), chat::load_chat_rooms(), boost::asio::use_future).get();

    // The HTTP API, last: serving it is what the process does from here on. Only a listener
    // that cannot be bound, or a serving loop that fails, comes back.
    auto serving = boost::asio::co_spawn(runtime.context(), http::start_http_server(), boost::asio::use_future);
    return serving.get();
}

int run(int argc, char** argv) {
    // A peer that closes its socket must cost that write an error, not the process its life.
    std::signal(SIGPIPE, SIG_IGN);

    std::optional<Runtime> runtime;
    try {
        runtime.emplace(worker_count());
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

    runtime.reset();
    return status;
}

}  // namespace quorvex::startup
