// RowBinary encoding of history rows on one core, and the end-to-end rate at
// which a flush task with the default 500 ms interval gets rows into the real
// ClickHouse engine (the test gateway, started here on a free loopback port).

#include <chrono>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "db/clickhouse.hpp"
#include "db/clickhouse_client.hpp"
#include "db/rowbinary.hpp"
#include "db/sinks.hpp"
#include "support/clickhouse_gateway.hpp"

// One-column row type for reading back the single result of the count query; its field name
// matches the column alias "n".
struct CountRow {
    std::uint64_t n = 0;
};

template <>
struct quorvex::db::RowColumns<CountRow> {
    // Maps column "n" to CountRow::n, which is what lets query<CountRow> decode the count reply
    // into this struct.
    static constexpr auto columns = std::tuple{Column{"n", &CountRow::n}};
};

namespace {

using namespace quorvex;

// Builds `count` rows. The mac cycles through 5000 values (i % 5000), so rows 0 and 5000 share mac
// 860000000000. The ts rises by one millisecond per row from now, and the latitude by 1e-7 per
// row. Each custom_data holds `custom_values` copies of 0.25.
std::vector<db::PositionData> positions(std::size_t count, std::size_t custom_values) {
    std::vector<db::PositionData> rows(count);
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    for (std::size_t i = 0; i < count; ++i) {
        auto& pd = rows[i];
        pd.mac = 860000000000 + i % 5000;
        pd.ts = now + static_cast<std::int64_t>(i);
        pd.located_by = 21;
        pd.reliability = 2;
        pd.battery = 80;
        pd.area = 3;
        pd.latitude = 22.596192358944826 + 1e-7 * static_cast<double>(i);
        pd.longitude = 113.87007494845723;
        pd.height = 1.5f;
        pd.speed = 0.8f;
        pd.custom_data.assign(custom_values, 0.25f);
    }
    return rows;
}

// Encodes the same 10,000 rows per iteration. Arg 0 and Arg 8 compare an empty custom_data array
// with an eight-element one.
void BM_EncodePositionRows(benchmark::State& state) {
    const auto rows = positions(10000, static_cast<std::size_t>(state.range(0)));
    std::string out;
    for (auto _ : state) {
        // clear() keeps the string's capacity, so after the first iteration appending rarely
        // reallocates and the timing is mostly encoding.
        out.clear();
        for (const auto& row : rows) db::append_row(out, row);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
    // Uses the last iteration's output size. Every iteration encodes identical rows, so that size
    // times the iteration count gives the total bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodePositionRows)->Arg(0)->Arg(8);

// Each frame carries a fixed tag and a 64-byte payload. The timestamps are taken before the timed
// loop, so only encoding is measured.
void BM_EncodeRawFrames(benchmark::State& state) {
    std::vector<db::RawBinData> rows(10000);
    for (auto& row : rows) {
        row.dt = std::chrono::system_clock::now();
        row.tag = "TCP 192.0.2.10:53124";
        row.data.assign(64, 0x7E);
    }
    std::string out;
    for (auto _ : state) {
        out.clear();
        for (const auto& row : rows) db::append_row(out, row);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
}
BENCHMARK(BM_EncodeRawFrames);

// The reply is built by append_row and decoded by read_rows. The figure therefore depends on both
// sides agreeing on the HistoryItem layout.
void BM_ReadHistoryRows(benchmark::State& state) {
    std::string reply;
    for (std::size_t i = 0; i < 10000; ++i) {
        db::append_row(reply, db::HistoryItem{static_cast<std::int64_t>(i), 113.8, 22.5, 1.5f, 21, 80, 0, {0.5f}});
    }
    for (auto _ : state) {
        auto rows = db::read_rows<db::HistoryItem>(reply);
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 10000));
}
BENCHMARK(BM_ReadHistoryRows);

// ---- end to end -----------------------------------------------------------------------------------------------------

// The gateway and an io_context for the client, for the whole benchmark run.
struct Engine {
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;
    std::optional<test::ClickHouseGateway> gateway;
    std::string error;
    std::optional<db::ClickHouseClient> client;

    // If the gateway cannot start, only `error` is set and `client` stays empty. Callers must
    // check `error` before touching the client.
    Engine() {
        try {
            gateway.emplace();
        } catch (const std::exception& failure) {
            error = failure.what();
            return;
        }
        // The work guard keeps io.run() from returning while no task is pending, so the thread can
        // serve later run() calls.
        work.emplace(io.get_executor());
        thread = std::thread([this] { io.run(); });
        client.emplace(io.get_executor());
        (void)client->set_url(gateway->url());
        // The server must answer before the CREATE statements are sent.
        run(db::wait_until_ready(*client));
        run_ok(client->execute("CREATE DATABASE IF NOT EXISTS bench"));
        run_ok(client->execute(
            "CREATE TABLE IF NOT EXISTS bench.position_data (mac UInt64, ts Int64, located_by UInt8, reliability "
            "UInt8, sos UInt8, battery UInt8, area UInt16, fence UInt16, latitude Float64, longitude Float64, "
            "height Float32, speed Float32, custom_data Array(Float32)) ENGINE = MergeTree ORDER BY (mac, ts)"));
        client->set_database("bench");
    }

    // Dropping the guard lets io.run() return once outstanding work ends. Only then can the join
    // complete.
    ~Engine() {
        work.reset();
        if (thread.joinable()) thread.join();
    }

    // Spawns the task on `io` and blocks the caller on the future. It must not be called from the
    // io thread, which is the only thread that could run the task.
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        if constexpr (std::is_void_v<T>) {
            boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
        } else {
            // A non-void result travels through the future as std::optional<T> and is moved out
            // after get().
            auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
                co_return co_await std::move(inner);
            };
            return std::move(*boost::asio::co_spawn(io, wrapped(std::move(task)), boost::asio::use_future).get());
        }
    }

    // Records only the first failure message, leaving an earlier one in place.
    void run_ok(boost::asio::awaitable<util::Result<void>> task) {
        if (auto done = run(std::move(task)); !done && error.empty()) error = done.error().message;
    }
};

Engine& engine() {
    static Engine instance;
    return instance;
}

// One flush cycle as the flush task runs it: the interval's wait, then the
// whole buffer as one insert. Rows per second over interval and insert.
void BM_InsertPositionsEveryInterval(benchmark::State& state) {
    auto& e = engine();
    if (!e.error.empty()) {
        state.SkipWithError(e.error.c_str());
        return;
    }
    const auto batch = positions(static_cast<std::size_t>(state.range(0)), 4);
    // Starts the table empty so the final count covers this run only. The unqualified name
    // resolves through set_database("bench").
    e.run_ok(e.client->execute("TRUNCATE TABLE position_data"));
    db::RowBuffer<db::PositionData> buffer;
    double insert_seconds = 0;
    for (auto _ : state) {
        // The buffer is refilled each iteration and the 500 ms sleep stands for the flush
        // interval. Only the flush lands in insert_seconds, while real time includes the sleep.
        for (const auto& row : batch) buffer.push(row);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto started = std::chrono::steady_clock::now();
        e.run(db::flush_rows(buffer, *e.client, db::kPositionDataFlush));
        insert_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    // Every row must have landed, or the figure means nothing.
    auto counted = e.run(e.client->query<CountRow>("SELECT count() AS n FROM position_data"));
    // With Arg 10000 and 4 iterations, exactly 40,000 rows must be counted.
    if (!counted || counted->size() != 1 || (*counted)[0].n != state.iterations() * batch.size()) {
        state.SkipWithError("not every row reached ClickHouse");
        return;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch.size()));
    // Excludes the waits. For example, 40,000 rows over 0.8 s of inserts gives 50,000 rows/s.
    state.counters["insert_rows_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * batch.size()) / insert_seconds);
}
BENCHMARK(BM_InsertPositionsEveryInterval)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(500000)
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
