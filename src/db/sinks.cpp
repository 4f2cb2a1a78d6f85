#include "db/sinks.hpp"

#include <nlohmann/json.hpp>

#include "db/clickhouse.hpp"
#include "db/mqtt.hpp"
#include "json/tree.hpp"
#include "util/keep_until_exit.hpp"
#include "util/log.hpp"
#include "util/task_group.hpp"

namespace quorvex::db {

namespace asio = boost::asio;

const FlushTexts kRawBinDataFlush{
    "raw_bin_data",
    "Raw bin data buffer timer started",
    "Failed to create raw bin data inserter: {}",
    "Failed to write raw bin data: {}",
    "Inserted raw bin data: {} rows",
    "Failed to end raw bin data insert: {}",
};

const FlushTexts kPositionDataFlush{
    "position_data",
    "Position data buffer timer started",
    "Failed to create position data inserter: {}",
    "Failed to write position data: {}",
    "Inserted position data: {} rows",
    "Failed to end position data insert: {}",
};

const FlushTexts kHeightDatumValuesFlush{
    "height_datums",
    "Height datum value buffer timer started",
    "Failed to create height datum values inserter: {}",
    "Failed to write height datum value: {}",
    "Inserted height datum values: {} rows",
    "Failed to end height datum values insert: {}",
};

RowBuffer<RawBinData>& raw_bin_data_buffer() {
    static RowBuffer<RawBinData>* buffer = new RowBuffer<RawBinData>;  // lives until exit, like its flush task
    return *buffer;
}

RowBuffer<PositionData>& position_data_buffer() {
    static RowBuffer<PositionData>* buffer = new RowBuffer<PositionData>;
    return *buffer;
}

RowBuffer<HeightDatumValue>& height_datum_values_buffer() {
    static RowBuffer<HeightDatumValue>* buffer = new RowBuffer<HeightDatumValue>;
    return *buffer;
}

namespace {

// The flush tasks, kept for the tests' stop only: the server runs them until it exits.
util::TaskGroup& flush_tasks() {
    static auto* const group = new util::TaskGroup;  // outlives every task
    return *group;
}

asio::awaitable<void> raw_bin_data_buffer_timer(std::uint64_t itv) {
    co_await flush_loop(raw_bin_data_buffer(), *clickhouse_client(), kRawBinDataFlush, itv);
}

asio::awaitable<void> position_data_buffer_timer(std::uint64_t itv) {
    co_await flush_loop(position_data_buffer(), *clickhouse_client(), kPositionDataFlush, itv);
}

asio::awaitable<void> height_datum_values_buffer_timer(std::uint64_t itv) {
    co_await flush_loop(height_datum_values_buffer(), *clickhouse_client(), kHeightDatumValuesFlush, itv);
}

// The redirect step: the record travels in a list of one, and comes back out
// of it for the buffer step.
template <class Row>
asio::awaitable<void> redirect(Redirector& redirector, std::string_view type, Row& row, std::string_view failed) {
    std::vector<Row> one;
    one.push_back(std::move(row));
    std::string text = redirect_message(type, to_tree(one));
    row = std::move(one.front());
    if (auto sent = co_await redirector.send(std::move(text)); !sent) {
        sinks_logger().error("{}{}", failed, sent.error().message);
    }
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    while (true) {
        const auto at = text.find(from);
        out.append(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        out.append(to);
        text.remove_prefix(at + from.size());
    }
}

}  // namespace

std::string redirect_message(std::string_view type, const nlohmann::json& rows) {
    nlohmann::json message = nlohmann::json::object();
    message["data"] = rows;
    message["type"] = std::string(type);
    return json::dump_tree(message, 2);
}

asio::awaitable<void> send_raw_data(RawBinData row) {
    if (auto* r = redirector(); r && r->raw_data()) {
        co_await redirect(*r, "raw_data", row, "Failed to send raw data to mqtt: ");
    }
    if (clickhouse_client()) raw_bin_data_buffer().push(std::move(row));
}

asio::awaitable<void> send_position_data(PositionData row) {
    if (auto* r = redirector()) co_await redirect(*r, "position", row, "Failed to send position data to mqtt: ");
    if (clickhouse_client() && row.located_by != 0) position_data_buffer().push(std::move(row));
}

asio::awaitable<void> send_height_datums_value(HeightDatumValue row) {
    if (auto* r = redirector()) {
        co_await redirect(*r, "height_datums", row, "Failed to send height datums value to mqtt: ");
    }
    if (clickhouse_client()) height_datum_values_buffer().push(std::move(row));
}

void start_write_buffer_timer(asio::any_io_executor executor, std::uint64_t itv) {
    if (!clickhouse_client()) return;
    flush_tasks().spawn(executor, raw_bin_data_buffer_timer(itv));
    flush_tasks().spawn(executor, position_data_buffer_timer(itv));
    flush_tasks().spawn(executor, height_datum_values_buffer_timer(itv));
}

bool stop_sinks_for_tests(std::chrono::milliseconds limit) {
    const bool ended = flush_tasks().stop(limit);
    auto client = take_clickhouse_client_for_tests();
    // A flush loop that did not end holds the client by reference.
    if (!ended) util::keep_until_exit(std::move(client));
    // The producers (send_raw_data, send_position_data,
    // send_height_datums_value) hold the redirect by reference for as long
    // as they wait on its channel, and nothing counts them: it is stopped,
    // so that its client neither reconnects nor logs into later cases, and
    // kept, never freed.
    if (auto redirect = take_redirector_for_tests()) {
        redirect->stop();
        util::keep_until_exit(std::move(redirect));
    }
    raw_bin_data_buffer().take();
    position_data_buffer().take();
    height_datum_values_buffer().take();
    return ended;
}

asio::awaitable<util::Result<void>> db_init(std::string uri) {
    std::string_view rest = uri;
    while (true) {
        const auto bar = rest.find('|');
        const std::string_view part = rest.substr(0, bar);
        if (starts_with(part, "clickhouse://")) {
            auto started = co_await clickhouse_init(replace_all(part, "clickhouse://", "http://"));
            if (!started) co_return started;
        } else if (starts_with(part, "redirect+tcp://") || starts_with(part, "redirect+udp://")) {
            // Reserved schemes: accepted and left alone.
        } else if (starts_with(part, "redirect+mqtt://")) {
            redirector_init(co_await asio::this_coro::executor, replace_all(part, "redirect+mqtt://", "mqtt://"));
        }
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
    co_return util::Result<void>{};
}

}  // namespace quorvex::db
