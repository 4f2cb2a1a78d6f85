#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/history.hpp"
#include "db/structs.hpp"
#include "http/readers.hpp"
#include "http/router.hpp"
#include "json/record.hpp"

// The routes over the history in ClickHouse: the positions of one device in a
// time window, and the values of the height-datum stations. Without a
// ClickHouse store both answer 501; a failed query answers 500 with the
// client's error. Neither logs.
namespace quorvex::http {

// The query of GET /histories/:mac: an inclusive window, both ends required.
struct HistoryQuery {
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// The query of GET /height-datums-value; every key optional.
struct HeightDatumsValueQuery {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    std::optional<MacList> macs;
};

// The answer of GET /histories/:mac.
struct HistoryResponse {
    std::uint64_t mac = 0;
    std::vector<db::HistoryItem> items;
};

inline constexpr std::string_view kNotImplementedText = "Not implemented";
inline constexpr std::string_view kClickHouseFailedPrefix = "failed to query clickhouse: ";

// The statements, "?fields" still in them.
std::string history_statement(std::uint64_t mac, std::int64_t start, std::int64_t end);
// The condition on `mac` is printed from the read numbers, never from the request's text.
std::string height_datums_value_statement(const HeightDatumsValueQuery& query);

// The rows grouped by device as one JSON object: {"<mac>": [rows in order], ...},
// devices in ascending order.
std::string group_height_datums_values(const std::vector<db::HeightDatumValue>& rows);

// GET /histories/:mac
asio::awaitable<Response> get_histories(Request& request);
// GET /height-datums-value
asio::awaitable<Response> get_height_datums_value(Request& request);

}  // namespace quorvex::http

namespace quorvex::json {

template <>
struct Describe<http::HistoryQuery> {
    static constexpr std::string_view name = "HistoryQuery";
    static constexpr Shape shape = Shape::object_only;
    static constexpr auto fields = std::tuple{
        Field{"start", &http::HistoryQuery::start},
        Field{"end", &http::HistoryQuery::end},
    };
};

template <>
struct Describe<http::HeightDatumsValueQuery> {
    static constexpr std::string_view name = "HeightDatumsValueQuery";
    static constexpr Shape shape = Shape::object_only;
    static constexpr auto fields = std::tuple{
        Field{"start", &http::HeightDatumsValueQuery::start},
        Field{"end", &http::HeightDatumsValueQuery::end},
        Field{"macs", &http::HeightDatumsValueQuery::macs},
    };
};

template <>
struct Describe<http::HistoryResponse> {
    static constexpr std::string_view name = "HistoryResponse";
    static constexpr Shape shape = Shape::object_only;
    static constexpr auto fields = std::tuple{
        Field{"mac", &http::HistoryResponse::mac},
        Field{"items", &http::HistoryResponse::items},
    };
};

}  // namespace quorvex::json
