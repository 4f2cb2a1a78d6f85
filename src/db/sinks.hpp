#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <spdlog/logger.h>

#include "db/structs.hpp"
#include "util/log.hpp"
#include "util/result.hpp"

// The history sinks: the one way into history for every raw frame, position
// and height value. Each record goes, as the database URI said at start-up,
// to the MQTT redirect as one JSON message and to a ClickHouse row buffer
// that a flush task writes out in timed batches.
namespace quorvex::db {

// Starts the history stores that the database URI names, part after part;
// each ClickHouse part is awaited until its server has answered. Fails only
// for a ClickHouse URL that does not parse, which stops the start-up.
boost::asio::awaitable<util::Result<void>> db_init(std::string uri);

// Ends what db_init started, as if the process had not started it: the flush
// tasks end, the ClickHouse client goes, the redirect stops, and the row
// buffers are emptied. True when the flush tasks ended within `limit`; when
// they did not, the client is let go but kept, never freed, since a flush
// loop may still use it. The redirect is always kept: a sender may still hold
// it. Only tests call it, between cases; the server keeps its history stores
// until it exits.
bool stop_sinks_for_tests(std::chrono::milliseconds limit = std::chrono::seconds(10));

// The entry points. Each takes its record whole and returns once it is queued
// for the redirect (waiting while the redirect channel is full) and appended
// to its row buffer; neither store is talked to here.
boost::asio::awaitable<void> send_raw_data(RawBinData row);
// Positions of kind 0 (the cached position re-used) reach the redirect only.
boost::asio::awaitable<void> send_position_data(PositionData row);
boost::asio::awaitable<void> send_height_datums_value(HeightDatumValue row);

// The redirect message of one record: {"data": [record], "type": type},
// pretty printed with keys in byte order at every level.
std::string redirect_message(std::string_view type, const nlohmann::json& rows);

// ---- row buffers and flush tasks ----------------------------------------------------------------------------------

// Rows in the order appended. The lock is held only for one push or for
// taking the whole list, never across a ClickHouse call.
template <class Row>
class RowBuffer {
public:
    void push(Row row) {
        std::lock_guard lock(mutex_);
        rows_.push_back(std::move(row));
    }
    // Moves every row out in one step, leaving the buffer empty.
    std::vector<Row> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(rows_, {});
    }

private:
    std::mutex mutex_;
    std::vector<Row> rows_;
};

RowBuffer<RawBinData>& raw_bin_data_buffer();
RowBuffer<PositionData>& position_data_buffer();
RowBuffer<HeightDatumValue>& height_datum_values_buffer();

// The table and log texts of one flush task; "{}" stands for the error's
// text, or for the count in the inserted line.
struct FlushTexts {
    std::string_view table;
    std::string_view started;
    std::string_view create_failed;
    std::string_view write_failed;
    std::string_view inserted;
    std::string_view end_failed;
};

extern const FlushTexts kRawBinDataFlush;
extern const FlushTexts kPositionDataFlush;
extern const FlushTexts kHeightDatumValuesFlush;

inline constexpr auto& sinks_logger = util::log::logger<"quorvex::db::structs">;

// One flush cycle: takes the whole buffer and writes it as one insert. A
// batch that cannot be written is logged and dropped, never put back. `Store`
// is the ClickHouse client or anything with its insert<Row>(table).
template <class Row, class Store>
boost::asio::awaitable<void> flush_rows(RowBuffer<Row>& buffer, const Store& store, const FlushTexts& texts) {
    std::vector<Row> batch = buffer.take();
    if (batch.empty()) co_return;
    auto& log = sinks_logger();
    auto insert = co_await store.template insert<Row>(texts.table);
    if (!insert) {
        log.error(fmt::runtime(texts.create_failed), insert.error().message);
        co_return;
    }
    std::int32_t written = 0;
    for (const Row& row : batch) {
        if (auto wrote = co_await insert->write(row)) {
            ++written;
        } else {
            log.error(fmt::runtime(texts.write_failed), wrote.error().message);
        }
    }
    if (auto ended = co_await insert->end()) {
        log.info(fmt::runtime(texts.inserted), written);
    } else {
        log.error(fmt::runtime(texts.end_failed), ended.error().message);
    }
}

// The interval as a timer takes it; a value too large for the clock waits as
// good as forever instead of wrapping round to no wait at all.
inline std::chrono::milliseconds flush_interval(std::uint64_t itv) {
    constexpr std::uint64_t longest = std::uint64_t{1} << 40;  // about 35 years
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(itv, longest)));
}

// Sleeps the interval, flushes, and again, for ever; each cycle's sleep starts
// after the previous insert has ended.
template <class Row, class Store>
boost::asio::awaitable<void> flush_loop(RowBuffer<Row>& buffer, const Store& store, const FlushTexts& texts,
                                        std::uint64_t itv) {
    sinks_logger().debug(texts.started);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (true) {
        timer.expires_after(flush_interval(itv));
        co_await timer.async_wait(boost::asio::use_awaitable);
        co_await flush_rows(buffer, store, texts);
    }
}

// Starts the three flush tasks on the process's ClickHouse client, each with
// the interval in milliseconds; does nothing while no client is published.
// Every call starts three more tasks on the same buffers.
void start_write_buffer_timer(boost::asio::any_io_executor executor, std::uint64_t itv);

}  // namespace quorvex::db
